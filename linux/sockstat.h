/*
 * How many sockets of each kind the calling thread's network namespace has
 * in the kernel's tables, as /proc/net/sockstat and sockstat6 count them.
 * A dump walks a whole table, which all namespaces share, even when the
 * namespace has none of its kind: those dumps are not made.
 */
#ifndef DRELK_SOCKSTAT_H
#define DRELK_SOCKSTAT_H

#include <cstddef>
#include <cstdint>

#include "kinds.h"

namespace drelk {

struct InUse {
	/*
	 * By row of socket_kinds and family; -1 where the count could not
	 * be read: such a kind is dumped.
	 */
	long	count[socket_kind_count][2];
	long	tcp = -1;			/* both families */

	InUse()
	{
		for (long (&c)[2] : count)
			c[0] = c[1] = -1;
	}

	/* The count for a dump of family and protocol. */
	long	of(std::uint8_t family, std::uint8_t protocol) const;
};

InUse	in_use_here();

}

#endif
