/*
 * Finding TCP/IP sockets by inode number, and destroying them, through
 * sock_diag.  Everything here works in the network namespace that the
 * Netlink given was opened in.
 */
#ifndef DRELK_DIAG_H
#define DRELK_DIAG_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <linux/inet_diag.h>

#include "kinds.h"
#include "netlink.h"
#include "sockstat.h"

namespace drelk {

/* A TCP/IP socket as the kernel dumped it: enough to name it exactly. */
struct InetSocket {
	std::uint8_t		family = 0;
	std::uint8_t		protocol = 0;
	std::uint8_t		state = 0;
	bool			mptcp = false;	/* a subflow of an MPTCP socket */
	std::uint32_t		inode = 0;
	inet_diag_sockid	id{};
};

/* The bit of a kind of socket, by its protocol, in a set of kinds. */
std::uint8_t	unlisted_bit(std::uint8_t protocol);

/* Whether a and b are one socket: the same protocol and cookie. */
bool	same_socket(const InetSocket &a, const InetSocket &b);

/*
 * The sockets a search found: how many, and the first ones.  Enough are
 * kept that every subflow of an MPTCP socket, which all carry its number,
 * can be told apart from another socket with the number.
 */
struct InetMatches {
	static constexpr std::size_t kept = 32;
	std::size_t	count = 0;
	InetSocket	socket[kept]{};
	/* The kinds (unlisted_bit) the kernel could not list: it has no diag for them. */
	std::uint8_t	unlisted = 0;

	/* Counts s unless it is one already kept. */
	void	add(const InetSocket &s);
	/* Counts what another search found, the sockets beyond its kept too. */
	void	add_all(const InetMatches &other);
};

/* What a dump of inet sockets looks for, and where matches go. */
struct InetSearch {
	std::uint32_t	inode = 0;
	std::uint8_t	protocol = 0;	/* of the sockets in this dump */
	std::uint16_t	reply_type = 0;	/* the message type of the dump's sockets */
	InetMatches	*found = nullptr;
	/* Where set, every socket that has a number goes here, the inode aside. */
	std::vector<InetSocket>	*every = nullptr;
};

/*
 * Looks at one dumped message for search, an InetSearch: MNL_CB_OK, or
 * MNL_CB_ERROR when the message is too short to be a socket.
 */
int	on_inet_socket(const nlmsghdr *nlh, void *search);

/*
 * Reads this namespace's TCP, UDP, UDP-Lite and raw sockets, over IPv4 and
 * IPv6, to the end, for every one with the inode; kinds that in_use counts
 * none of are not asked for, and the TCP dump is split over cells threads
 * when cells > 1.  Returns 0, or a negative errno when the list could not
 * be read: -ENOENT when the kernel has no TCP/IP part of sock_diag, and
 * dump_unsettled when the list changed under every read.  TCP matches are
 * looked up once more to tell MPTCP subflows.
 */
inline constexpr int dump_unsettled = -EAGAIN;

int	find_inet_sockets(Netlink &nl, std::uint32_t inode, const InUse &in_use,
	    unsigned cells, InetMatches &found);

/*
 * How far a destroy goes to reach a member of a SO_REUSEPORT group, whose
 * lookup picks one member by a hash of the remote port, and prefers one
 * whose SO_INCOMING_CPU is the CPU that asks.
 */
enum class Reach {
	group,		/* the address as dumped, other remote ports, every CPU */
	every_cpu,	/* other remote ports from every CPU: the costly last resort */
};

/*
 * Asks the kernel to destroy exactly s: the same address, ports, interface
 * and cookie, so that no other socket can be hit.  Returns 0 when the kernel
 * acknowledged it, or a negative errno: -ENOENT when no lookup reached s.
 */
int	destroy_inet_socket(Netlink &nl, const InetSocket &s, Reach reach);

/* How many remote ports a destroy tries from each CPU. */
inline constexpr int destroy_tries = 4096;

/*
 * Looks s up by its address and cookie.  Returns 0 when it is there, with
 * now as the kernel has it, -ENOENT when it is not, or another negative
 * errno.
 */
int	look_up_inet_socket(Netlink &nl, const InetSocket &s, InetSocket &now);

/* The other sockets a lookup for one socket's addresses may reach. */
struct Alike {
	static constexpr std::size_t kept = 4;
	const InetSocket	*s = nullptr;
	int			count = 0;
	InetSocket		first[kept]{};
};

/*
 * Finds the other sockets the kernel's lookup cannot tell from s: for an
 * unconnected UDP socket, those bound to its address and port; for a raw
 * socket, every one of its family and protocol that the lookup for its
 * addresses would match as it matches an incoming packet, wildcards and
 * all, the dump read again where the kernel says it was interrupted.
 * Returns 0 or a negative errno, dump_unsettled when it never settled.
 */
int	find_alike(Netlink &nl, const InetSocket &s, Alike &found);

/* Looks at one dumped message for search, an Alike; never stops. */
int	on_alike_socket(const nlmsghdr *nlh, void *search);

/*
 * Whether s is still in the kernel's tables, found by its cookie in a dump
 * of its kind: a lookup by address could pick another member of its group.
 * Returns 0 when it is, -ENOENT when not, or another negative errno.
 */
int	find_by_cookie(Netlink &nl, const InetSocket &s);

/*
 * Returns 0 when a UNIX domain socket has the inode, -ENOENT when none
 * does, or another negative errno.
 */
int	find_unix_socket(Netlink &nl, std::uint32_t inode);

/*
 * Returns 0 when a TCP socket that is only bound has the inode, -ENOENT
 * when none does, or another negative errno.  The kernel walks its whole
 * bind table for it.
 */
int	find_bound_tcp_socket(Netlink &nl, std::uint32_t inode);

/*
 * Appends to out every socket in this namespace that find_inet_sockets
 * looks among and that has a number, of the kinds in_use counts any of,
 * each dump read to its end (again where the kernel says it was
 * interrupted).  MPTCP subflows are not told apart.  Returns 0, or a
 * negative errno with out as it was.
 */
int	list_inet_sockets(Netlink &nl, const InUse &in_use, std::vector<InetSocket> &out);

/*
 * Appends to out this namespace's listening TCP sockets, as
 * list_inet_sockets lists them and in its order.  For them the kernel
 * walks its table of listeners alone, not the table of connections that
 * every namespace shares.  Returns 0, or a negative errno with out as it
 * was.
 */
int	list_tcp_listeners(Netlink &nl, std::vector<InetSocket> &out);

}

#endif
