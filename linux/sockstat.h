/*
 * How many sockets of each kind the calling thread's network namespace has
 * in the kernel's tables, as /proc/net/sockstat and sockstat6 count them.
 * A dump walks a whole table, which all namespaces share, even when the
 * namespace has none of its kind: those dumps are not made.
 */
#ifndef DRELK_SOCKSTAT_H
#define DRELK_SOCKSTAT_H

#include <cstdint>

namespace drelk {

struct InUse {
	/* -1 where the count could not be read: such a kind is dumped. */
	long	tcp = -1;			/* both families */
	long	udp[2] = {-1, -1};		/* IPv4, IPv6 */
	long	udplite[2] = {-1, -1};
	long	raw[2] = {-1, -1};

	/* The count for a dump of family and protocol. */
	long	of(std::uint8_t family, std::uint8_t protocol) const;
};

InUse	in_use_here();

}

#endif
