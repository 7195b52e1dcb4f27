#include "sockstat.h"

#include <cstdio>
#include <cstring>

#include <linux/magic.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fd.h"
#include "procfs.h"

namespace drelk {

namespace {

/* The inuse count on the line that starts with name, or -1. */
long
count(const char *text, const char *name)
{
	char key[24];
	std::snprintf(key, sizeof key, "%s: inuse ", name);
	const char *p = text;
	std::size_t len = std::strlen(key);
	while (p != nullptr && std::strncmp(p, key, len) != 0) {
		p = std::strchr(p, '\n');
		if (p != nullptr)
			p++;
	}
	long n;
	if (p == nullptr || std::sscanf(p + len, "%ld", &n) != 1 || n < 0)
		return -1;
	return n;
}

}

long
InUse::of(std::uint8_t family, std::uint8_t protocol) const
{
	if (protocol == IPPROTO_TCP)
		return tcp;
	return count[index_of(kind_of_protocol(protocol))][family == AF_INET6 ? 1 : 0];
}

InUse
in_use_here()
{
	InUse u;
	/* Each thread may be in a namespace of its own. */
	char text[2][1024];
	const char *paths[2] = {"/proc/thread-self/net/sockstat",
	    "/proc/thread-self/net/sockstat6"};
	bool have[2];
	for (std::size_t f = 0; f < 2; f++) {
		std::size_t len;
		have[f] = read_kernel_file(paths[f], PROC_SUPER_MAGIC, text[f], sizeof text[f],
		    len) == 0 && len > 0;
		for (std::size_t k = 0; k < socket_kind_count && have[f]; k++)
			u.count[k][f] = count(text[f], socket_kinds[k].sockstat[f]);
	}
	constexpr std::size_t tcp = index_of_kind(IPPROTO_TCP);
	/* A kernel without IPv6 has no sockstat6, and no TCP6 sockets. */
	if (!have[1] && have[0])
		u.count[tcp][1] = 0;
	long tcp4 = u.count[tcp][0], tcp6 = u.count[tcp][1];
	u.tcp = tcp4 < 0 || tcp6 < 0 ? -1 : tcp4 + tcp6;
	return u;
}

}
