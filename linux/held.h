/*
 * Finding what holds a socket that no descriptor holds: a memory mapping
 * of it, or an io_uring ring it is registered with.  Neither gives drelk
 * the socket, nor tells which network namespace it is in, but either tells
 * that it exists and who keeps it.
 */
#ifndef DRELK_HELD_H
#define DRELK_HELD_H

#include <cstdint>

#include <sys/types.h>

#include "outcome.h"

namespace drelk {

struct HeldOtherwise {
	HeldBy	by = HeldBy::nothing;
	pid_t	pid = 0;	/* the process, as /proc numbers it */
};

/*
 * Looks through every process's memory maps under /proc for a mapping of
 * the socket with the inode, and through the io_uring rings of those that
 * map one for a registered file that is the socket.
 */
HeldOtherwise	find_held_otherwise(std::uint32_t inode);

}

#endif
