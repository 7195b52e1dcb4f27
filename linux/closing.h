/*
 * Closing the one socket a search found, held by what the search found it
 * by: its namespace's descriptor and its cookie; and closing a socket
 * through its owner where the kernel has no sock_diag to find it by.
 */
#ifndef DRELK_CLOSING_H
#define DRELK_CLOSING_H

#include <cstdint>

#include "namespaces.h"
#include "outcome.h"

namespace drelk {

/*
 * Closes the socket at, found in one of ns, on a thread of its own that
 * enters its namespace and may pin itself to each CPU in turn.
 */
Closing	close_located(const Located &at, const NetnsList &ns);

/*
 * Where the kernel cannot list sockets, closes the socket through a
 * descriptor its owner holds, if any does; if none does, says unheld, with
 * error where it says why.  unlisted is the kinds the kernel could not list
 * (unlisted_bit), where unheld is no_inet_diag.
 */
Closing	close_without_diag(std::uint32_t inode, Cause unheld, int error = 0,
	    std::uint8_t unlisted = 0);

}

#endif
