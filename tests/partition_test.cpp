/*
 * The cell filters, run by a copy of the kernel's bytecode interpreter: every
 * pair of ports is accepted by exactly one cell, the one cell_of names.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <linux/inet_diag.h>

#include "partition.h"

namespace {

/* What inet_diag_bc_run does with the port conditions and jumps. */
bool
accepts(const std::vector<unsigned char> &code, unsigned sport, unsigned dport)
{
	long len = static_cast<long>(code.size());
	const unsigned char *bc = code.data();
	while (len > 0) {
		inet_diag_bc_op op, arg;
		std::memcpy(&op, bc, sizeof op);
		bool yes = true;
		switch (op.code) {
		case INET_DIAG_BC_JMP:
			yes = false;
			break;
		case INET_DIAG_BC_S_LE:
			std::memcpy(&arg, bc + sizeof op, sizeof arg);
			yes = sport <= arg.no;
			break;
		case INET_DIAG_BC_D_LE:
			std::memcpy(&arg, bc + sizeof op, sizeof arg);
			yes = dport <= arg.no;
			break;
		default:
			ADD_FAILURE() << "unexpected op " << int(op.code);
			return false;
		}
		long step = yes ? op.yes : op.no;
		if (step < 4 || step % 4 != 0)
			return false;
		len -= step;
		bc += step;
	}
	return len == 0;
}

TEST(Partition, EveryPortPairIsInExactlyTheCellItBelongsTo)
{
	for (unsigned cells : {2u, 4u}) {
		std::vector<std::vector<unsigned char>> filter;
		for (unsigned c = 0; c < cells; c++)
			filter.push_back(drelk::cell_filter(c, cells));
		/* The edges of every band, and a port inside it. */
		std::vector<unsigned> ports;
		for (unsigned b = 0; b < drelk::bands; b++)
			for (unsigned p : {b * drelk::band_width, b * drelk::band_width + 77,
			    (b + 1) * drelk::band_width - 1})
				ports.push_back(p);
		for (unsigned s : ports)
			for (unsigned d : ports) {
				unsigned accepted = 0, by = cells;
				for (unsigned c = 0; c < cells; c++)
					if (accepts(filter[c], s, d)) {
						accepted++;
						by = c;
					}
				ASSERT_EQ(accepted, 1u) << s << " " << d;
				ASSERT_EQ(by, drelk::cell_of(static_cast<std::uint16_t>(s),
				    static_cast<std::uint16_t>(d), cells)) << s << " " << d;
			}
	}
}

}
