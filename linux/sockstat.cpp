#include "sockstat.h"

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace drelk {

namespace {

/* Reads a small /proc file whole into buf; false when it cannot. */
bool
slurp(const char *path, char *buf, std::size_t len)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	ssize_t n = read(fd, buf, len - 1);
	close(fd);
	if (n <= 0)
		return false;
	buf[n] = '\0';
	return true;
}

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
	int f = family == AF_INET6 ? 1 : 0;
	switch (protocol) {
	case IPPROTO_TCP:
		return tcp;
	case IPPROTO_UDP:
		return udp[f];
	case IPPROTO_UDPLITE:
		return udplite[f];
	default:
		return raw[f];
	}
}

InUse
in_use_here()
{
	InUse u;
	/* Each thread may be in a namespace of its own. */
	char v4[1024], v6[1024];
	bool have4 = slurp("/proc/thread-self/net/sockstat", v4, sizeof v4);
	bool have6 = slurp("/proc/thread-self/net/sockstat6", v6, sizeof v6);
	if (have4) {
		u.udp[0] = count(v4, "UDP");
		u.udplite[0] = count(v4, "UDPLITE");
		u.raw[0] = count(v4, "RAW");
	}
	if (have6) {
		u.udp[1] = count(v6, "UDP6");
		u.udplite[1] = count(v6, "UDPLITE6");
		u.raw[1] = count(v6, "RAW6");
	}
	/* A kernel without IPv6 has no sockstat6, and no TCP6 sockets. */
	long tcp4 = have4 ? count(v4, "TCP") : -1;
	long tcp6 = have6 ? count(v6, "TCP6") : have4 ? 0 : -1;
	u.tcp = tcp4 < 0 || tcp6 < 0 ? -1 : tcp4 + tcp6;
	return u;
}

}
