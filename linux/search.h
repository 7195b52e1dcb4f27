/*
 * The search for a socket by its number in every network namespace drelk
 * can reach, and the close of the one socket found.
 */
#ifndef DRELK_SEARCH_H
#define DRELK_SEARCH_H

#include <cstdint>

#include "netlink.h"
#include "outcome.h"

namespace drelk {

/*
 * Looks for the TCP/IP sockets with the inode in our own network namespace,
 * through home, and in every other one when we may enter them, and closes
 * the socket when exactly one has it.  Never touches a socket when several
 * have the number.
 */
Outcome	close_socket(Netlink &home, std::uint32_t inode);

/*
 * Where the kernel has no sock_diag to list sockets (error says why), closes
 * the socket through a descriptor its owner holds, if any does.
 */
Outcome	close_without_diag(std::uint32_t inode, int error);

}

#endif
