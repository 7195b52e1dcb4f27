/*
 * The kinds of TCP/IP socket drelk knows, and what each allows: how the
 * kernel dumps and counts them, whether its destroy can be told which one
 * is meant, and whether an owner's descriptor can abort one.  The dumps,
 * the counts read, the listing's names and the messages all come from this
 * table: a new kind is a new row here.
 */
#ifndef DRELK_KINDS_H
#define DRELK_KINDS_H

#include <cstddef>
#include <cstdint>

#include <netinet/in.h>

namespace drelk {

struct SocketKind {
	std::uint8_t	protocol;	/* as the dumps name it */
	const char	*name;		/* in drelk's messages */
	const char	*listed_as;	/* in drelk-list-sockets' lines */
	/* The lines of /proc/net/sockstat and sockstat6 that count them. */
	const char	*sockstat[2];
	/* The kernel's destroy compares the cookie, so it hits only the one named. */
	bool		destroy_checks_cookie;
	/* connect(AF_UNSPEC) on an owner's descriptor aborts it. */
	bool		owner_abort;
	/*
	 * The kernel aborts them with udp_abort(), which unhashes one only
	 * where its port was not bound by the user.
	 */
	bool		udp_abort;
	/* What the kernel needs to list them in its dumps. */
	const char	*diag_config;
};

/*
 * TCP is dumped apart from the rest, for both families at once; raw stands
 * for every protocol not listed.
 */
inline constexpr SocketKind socket_kinds[] = {
	{IPPROTO_TCP, "TCP", "tcp", {"TCP", "TCP6"}, true, true, false,
	    "CONFIG_INET_TCP_DIAG"},
	{IPPROTO_UDP, "UDP", "udp", {"UDP", "UDP6"}, true, false, true,
	    "CONFIG_INET_UDP_DIAG"},
	{IPPROTO_UDPLITE, "UDP-Lite", "udplite", {"UDPLITE", "UDPLITE6"}, true, false, true,
	    "CONFIG_INET_UDP_DIAG"},
	{IPPROTO_RAW, "raw", "raw", {"RAW", "RAW6"}, false, false, false,
	    "CONFIG_INET_RAW_DIAG"},
};

inline constexpr std::size_t socket_kind_count = sizeof socket_kinds / sizeof socket_kinds[0];

/* The row of the table that protocol names. */
constexpr std::size_t
index_of_kind(int protocol)
{
	for (std::size_t i = 0; i < socket_kind_count; i++)
		if (socket_kinds[i].protocol == protocol)
			return i;
	return socket_kind_count;
}

static_assert(index_of_kind(IPPROTO_TCP) < socket_kind_count &&
    index_of_kind(IPPROTO_RAW) < socket_kind_count);

/*
 * The kind of protocol as a dump names it, or as a socket reports it
 * (SO_PROTOCOL): MPTCP is TCP, and any protocol not listed is raw.
 */
const SocketKind	&kind_of_protocol(int protocol);

/* Its row in the table. */
inline std::size_t
index_of(const SocketKind &k)
{
	return static_cast<std::size_t>(&k - socket_kinds);
}

}

#endif
