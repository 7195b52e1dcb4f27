#include "partition.h"

#include <cstring>
#include <utility>

#include <linux/inet_diag.h>

namespace drelk {

namespace {

constexpr std::size_t op_size = sizeof(inet_diag_bc_op);
constexpr std::size_t compare_size = 2 * op_size;	/* the op, then its port */

/* Bytes of a search tree over n bands whose leaves take leaf bytes each. */
constexpr std::size_t
tree_size(unsigned n, std::size_t leaf)
{
	return compare_size * (n - 1) + n * leaf;
}

/* inet_diag bytecode, written one inet_diag_bc_op at a time. */
class Bytecode {
public:
	explicit Bytecode(std::size_t len) : code_(len) {}

	/* Bytes left from the write position to the end of the program. */
	std::size_t left() const { return code_.size() - at_; }

	void op(std::uint8_t code, std::size_t yes, std::size_t no)
	{
		inet_diag_bc_op o{code, static_cast<std::uint8_t>(yes),
		    static_cast<std::uint16_t>(no)};
		std::memcpy(code_.data() + at_, &o, sizeof o);
		at_ += sizeof o;
	}

	/* Falls through when port <= limit, else skips skip bytes past itself. */
	void at_most(std::uint8_t code, unsigned limit, std::size_t skip)
	{
		op(code, compare_size, compare_size + skip);
		op(INET_DIAG_BC_NOP, 0, limit);
	}

	void accept() { op(INET_DIAG_BC_JMP, op_size, left()); }
	void reject() { op(INET_DIAG_BC_JMP, op_size, left() + op_size); }

	std::vector<unsigned char> done() { return std::move(code_); }

private:
	std::vector<unsigned char>	code_;
	std::size_t			at_ = 0;
};

template <class Leaf>
void
tree(Bytecode &w, std::uint8_t code, unsigned lo, unsigned hi, std::size_t leaf_size,
    const Leaf &leaf)
{
	if (hi - lo == 1) {
		leaf(lo);
		return;
	}
	unsigned mid = (lo + hi) / 2;
	w.at_most(code, mid * band_width - 1, tree_size(mid - lo, leaf_size));
	tree(w, code, lo, mid, leaf_size, leaf);
	tree(w, code, mid, hi, leaf_size, leaf);
}

}

namespace {

/* Where splitting began to pay in the benchmark (docs/bench.txt). */
constexpr long split_from_sockets = 12000;

/*
 * Every cell walks the whole table, and the walks contend: past this many
 * cells they cost more than they save (docs/bench.txt).
 */
constexpr unsigned most_cells = 8;

}

unsigned
cells_for(long sockets, unsigned budget)
{
	if (sockets < split_from_sockets || budget < 2)
		return 1;
	return budget < most_cells ? budget : most_cells;
}

std::vector<unsigned char>
cell_filter(unsigned cell, unsigned cells)
{
	const std::size_t remote = tree_size(bands, op_size);
	Bytecode w(tree_size(bands, remote));
	tree(w, INET_DIAG_BC_S_LE, 0, bands, remote, [&](unsigned local) {
		tree(w, INET_DIAG_BC_D_LE, 0, bands, op_size, [&](unsigned peer) {
			if ((local + peer) % cells == cell)
				w.accept();
			else
				w.reject();
		});
	});
	return w.done();
}

}
