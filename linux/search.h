/*
 * The search for a socket by its number in every network namespace drelk
 * can reach.  It finds; closing.h closes.
 */
#ifndef DRELK_SEARCH_H
#define DRELK_SEARCH_H

#include <cstdint>

#include "namespaces.h"
#include "netlink.h"
#include "outcome.h"
#include "owner.h"

namespace drelk {

/* What the search found, and the namespaces it found them in, still held. */
struct Found {
	Search		search;
	NetnsList	namespaces;
};

/* The threads a search may use in all. */
unsigned	search_threads();

/*
 * Looks for the TCP/IP sockets with the inode in our own network namespace,
 * through home, and in every other one when we may enter them, on threads
 * of its own: the caller's thread enters no namespace.  When none has it,
 * every process's descriptors lead to the socket or to namespaces not yet
 * searched.
 */
Found	find_socket(Netlink &home, std::uint32_t inode);

}

#endif
