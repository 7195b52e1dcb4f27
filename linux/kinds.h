/*
 * The kinds of TCP/IP socket drelk knows, and what each allows: how the
 * kernel dumps and counts them, whether its destroy can be told which one
 * is meant, and whether an owner's descriptor can abort one.  A new kind is
 * a new row here.
 */
#ifndef DRELK_KINDS_H
#define DRELK_KINDS_H

#include <cstdint>

namespace drelk {

struct SocketKind {
	std::uint8_t	protocol;	/* as the dumps name it */
	const char	*name;
	/* The lines of /proc/net/sockstat and sockstat6 that count them. */
	const char	*sockstat[2];
	/* The kernel's destroy compares the cookie, so it hits only the one named. */
	bool		destroy_checks_cookie;
	/* connect(AF_UNSPEC) on an owner's descriptor aborts it. */
	bool		owner_abort;
	/* What the kernel needs to list them in its dumps. */
	const char	*diag_config;
};

/* TCP first: it alone is dumped for both families at once. */
inline constexpr SocketKind socket_kinds[] = {
	{6, "TCP", {"TCP", "TCP6"}, true, true, "CONFIG_INET_TCP_DIAG"},
	{17, "UDP", {"UDP", "UDP6"}, true, false, "CONFIG_INET_UDP_DIAG"},
	{136, "UDP-Lite", {"UDPLITE", "UDPLITE6"}, true, false, "CONFIG_INET_UDP_DIAG"},
	{255, "raw", {"RAW", "RAW6"}, false, false, "CONFIG_INET_RAW_DIAG"},
};

/*
 * The kind of protocol as a dump names it, or as a socket reports it
 * (SO_PROTOCOL): MPTCP is TCP, and any protocol not listed is raw.
 */
const SocketKind	&kind_of_protocol(int protocol);

}

#endif
