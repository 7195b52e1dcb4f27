/*
 * Finding a socket by inode number, and destroying it, through sock_diag.
 */
#ifndef DRELK_DIAG_H
#define DRELK_DIAG_H

#include <atomic>
#include <cstdint>

#include <linux/inet_diag.h>

#include "netlink.h"

namespace drelk {

/* A TCP/IP socket as the kernel dumped it: enough to name it exactly. */
struct InetSocket {
	std::uint8_t		family = 0;
	std::uint8_t		protocol = 0;
	std::uint8_t		state = 0;
	inet_diag_sockid	id{};
};

/* What a dump of inet sockets looks for, and where a match goes. */
struct InetSearch {
	std::uint32_t	inode = 0;
	std::uint8_t	protocol = 0;	/* of the sockets in this dump */
	std::uint16_t	reply_type = 0;	/* the message type of the dump's sockets */
	InetSocket	*found = nullptr;
	std::atomic<bool>	*stop = nullptr;	/* set once any dump has found it */
};

/*
 * Looks at one dumped message for search, an InetSearch: MNL_CB_STOP at the
 * match, MNL_CB_ERROR when the message is too short to be a socket.
 */
int	on_inet_socket(const nlmsghdr *nlh, void *search);

/*
 * Searches this network namespace's TCP, UDP, UDP-Lite and raw sockets, over
 * IPv4 and IPv6, for the one with the inode.  Returns 0 with found filled in,
 * ENOENT when there is none, or another errno value.  A match leaves the
 * dump unfinished, so nl is closed then.
 */
int	find_inet_socket(Netlink &nl, std::uint32_t inode, InetSocket &found);

/*
 * Asks the kernel to destroy exactly s: the same address, ports, interface
 * and cookie.  Returns 0 when the kernel acknowledged it, or an errno value:
 * ENOENT when its lookup did not reach s.
 */
int	destroy_inet_socket(Netlink &nl, const InetSocket &s);

/* How many lookups destroy_inet_socket tries at most for one socket. */
inline constexpr int destroy_tries = 4096;

/* Returns 0 when a UNIX domain socket has the inode, ENOENT when none does. */
int	find_unix_socket(Netlink &nl, std::uint32_t inode);

}

#endif
