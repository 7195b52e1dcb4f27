#include "loopback.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string
bring_loopback_up()
{
	/* isolated_main made the namespaces, and made us their first process. */
	if (getpid() != 1)
		return "needs namespaces of its own (network, PID, mount): run as root";
	return loopback_up();
}

std::string
loopback_up()
{
	Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	ifreq ifr{};
	std::strcpy(ifr.ifr_name, "lo");
	if (!s || ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0)
		return std::string("cannot read loopback flags: ") + std::strerror(errno);
	ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
	if (ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0)
		return std::string("cannot bring loopback up: ") + std::strerror(errno);
	return "";
}

std::uint32_t
inode_of(const Fd &fd)
{
	struct stat st;
	if (fstat(fd.get(), &st) != 0)
		return 0;
	return static_cast<std::uint32_t>(st.st_ino);
}

std::string
number_of(const Fd &fd)
{
	return std::to_string(inode_of(fd));
}

namespace {

socklen_t
loopback(int family, const char *address, sockaddr_storage &ss)
{
	std::memset(&ss, 0, sizeof ss);
	if (family == AF_INET) {
		auto sin = reinterpret_cast<sockaddr_in *>(&ss);
		sin->sin_family = AF_INET;
		inet_pton(AF_INET, address ? address : "127.0.0.1", &sin->sin_addr);
		return sizeof *sin;
	}
	auto sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
	sin6->sin6_family = AF_INET6;
	inet_pton(AF_INET6, address ? address : "::1", &sin6->sin6_addr);
	return sizeof *sin6;
}

}

sockaddr_storage
local_address(const Fd &fd, socklen_t &len)
{
	sockaddr_storage ss{};
	len = sizeof ss;
	getsockname(fd.get(), reinterpret_cast<sockaddr *>(&ss), &len);
	return ss;
}

Fd
tcp_listener(int family, const char *address)
{
	sockaddr_storage ss;
	socklen_t len = loopback(family, address, ss);
	Fd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
	if (!fd || bind(fd.get(), reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
	    listen(fd.get(), 4096) != 0)
		return Fd();
	return fd;
}

Fd
tcp_connect(const sockaddr_storage &to, socklen_t len)
{
	Fd fd(socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
	if (!fd || connect(fd.get(), reinterpret_cast<const sockaddr *>(&to), len) != 0)
		return Fd();
	return fd;
}

std::pair<Fd, Fd>
tcp_connection(const Fd &listener)
{
	socklen_t len;
	sockaddr_storage to = local_address(listener, len);
	Fd client = tcp_connect(to, len);
	if (!client)
		return {};
	Fd server(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
	return {std::move(client), std::move(server)};
}

Fd
udp_socket(int family)
{
	sockaddr_storage ss;
	socklen_t len = loopback(family, nullptr, ss);
	Fd fd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	if (!fd || bind(fd.get(), reinterpret_cast<sockaddr *>(&ss), len) != 0)
		return Fd();
	return fd;
}

int
receive_error(const Fd &fd)
{
	char c;
	if (recv(fd.get(), &c, 1, MSG_DONTWAIT) >= 0)
		return 0;
	return errno;
}

namespace {

bool
one_byte(const Fd &from, const Fd &to)
{
	char c = 'x';
	if (send(from.get(), &c, 1, MSG_NOSIGNAL) != 1)
		return false;
	pollfd p{to.get(), POLLIN, 0};
	return poll(&p, 1, 5000) == 1 && recv(to.get(), &c, 1, 0) == 1 && c == 'x';
}

}

bool
carries_data(const Fd &a, const Fd &b)
{
	return one_byte(a, b) && one_byte(b, a);
}

std::string InPrivateNetns::why_not_;

void
InPrivateNetns::SetUpTestSuite()
{
	static const std::string why = bring_loopback_up();
	why_not_ = why;
}

void
InPrivateNetns::SetUp()
{
	if (!why_not_.empty())
		GTEST_SKIP() << why_not_;
}

RunResult
InPrivateNetns::drelk(const std::string &number, const RunOptions &o)
{
	/* An installed drelk can be tested in place of the one just built. */
	const char *installed = std::getenv("DRELK_BINARY");
	return run(installed != nullptr ? installed : DRELK, {number}, o);
}

bool
InPrivateNetns::own_proc()
{
	return std::getenv("DRELK_TESTS_OWN_PROC") != nullptr;
}

void
InPrivateNetns::expect_closed(const RunResult &r)
{
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
}

void
InPrivateNetns::expect_refused(const RunResult &r, const std::string &line)
{
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, line);
}
