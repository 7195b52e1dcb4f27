/*
 * Makes real loopback sockets and reports what becomes of them. Constructors pick a free port by
 * binding to port 0, and local_address reads it back so that a client or a later socket can use
 * it. Failures come back as an empty Fd, an empty vector or false, so callers test the result
 * before going on. Separate helpers ask the kernel over sock_diag what it can list or destroy, and
 * others probe a socket for errors, exchange bytes or pass descriptors between processes.
 */
#include "loopback_sockets.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string
loopback_up()
{
	Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	ifreq ifr{};
	std::strcpy(ifr.ifr_name, "lo");
	if (!s || ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0)
		return std::string("cannot read loopback flags: ") + std::strerror(errno);
	// The flags were read first so that the others are written back unchanged with IFF_UP added.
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
	// Zeroing leaves the port at 0, which makes bind choose a free one. The length returned is the
	// family's own, 16 bytes for IPv4 and 28 for IPv6, not that of sockaddr_storage.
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

/* A socket of type bound to loopback, on any port. */
Fd
bound_to_loopback(int family, int type)
{
	sockaddr_storage ss;
	socklen_t len = loopback(family, nullptr, ss);
	Fd fd(socket(family, type | SOCK_CLOEXEC, 0));
	if (!fd || bind(fd.get(), reinterpret_cast<sockaddr *>(&ss), len) != 0)
		return Fd();
	return fd;
}

}

sockaddr_storage
local_address(const Fd &fd, socklen_t &len)
{
	sockaddr_storage ss{};
	// Goes in as the room available and comes out as the address's real size, which callers hand
	// on to connect or bind.
	len = sizeof ss;
	getsockname(fd.get(), reinterpret_cast<sockaddr *>(&ss), &len);
	return ss;
}

Fd
tcp_listener(int family, const char *address, int protocol)
{
	sockaddr_storage ss;
	socklen_t len = loopback(family, address, ss);
	Fd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol));
	if (!fd || bind(fd.get(), reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
	    listen(fd.get(), 4096) != 0)
		return Fd();
	return fd;
}

Fd
tcp_connect(const sockaddr_storage &to, socklen_t len, int protocol)
{
	Fd fd(socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, protocol));
	if (!fd || connect(fd.get(), reinterpret_cast<const sockaddr *>(&to), len) != 0)
		return Fd();
	return fd;
}

std::pair<Fd, Fd>
tcp_connection(const Fd &listener)
{
	socklen_t len;
	sockaddr_storage to = local_address(listener, len);
	/* The client speaks what the listener does: TCP or MPTCP. */
	int protocol = 0;
	socklen_t size = sizeof protocol;
	if (getsockopt(listener.get(), SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0)
		return {};
	// The kernel completes the handshake from the listen queue, so one thread can connect first
	// and accept afterwards without blocking itself.
	Fd client = tcp_connect(to, len, protocol);
	if (!client)
		return {};
	Fd server(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
	return {std::move(client), std::move(server)};
}

Fd
tcp_bound(int family)
{
	return bound_to_loopback(family, SOCK_STREAM);
}

Fd
udp_socket(int family)
{
	return bound_to_loopback(family, SOCK_DGRAM);
}

bool
send_udp(int family, const sockaddr_storage &to, socklen_t len)
{
	Fd sender = udp_socket(family);
	return sender && sendto(sender.get(), "x", 1, 0,
	    reinterpret_cast<const sockaddr *>(&to), len) == 1;
}

Fd
raw_socket(int protocol, bool bound)
{
	Fd fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, protocol));
	// A failed socket goes back empty by this path as well, so the caller's one check covers both
	// cases.
	if (!fd || !bound)
		return fd;
	sockaddr_storage ss;
	socklen_t len = loopback(AF_INET, nullptr, ss);
	if (bind(fd.get(), reinterpret_cast<sockaddr *>(&ss), len) != 0)
		return Fd();
	return fd;
}

bool
send_raw(int protocol)
{
	Fd sender(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, protocol));
	sockaddr_storage ss;
	socklen_t len = loopback(AF_INET, nullptr, ss);
	/* As long as an ICMP header, which raw ICMP sockets drop anything shorter than. */
	const char payload[8] = {};
	return sender && sendto(sender.get(), payload, sizeof payload, 0,
	    reinterpret_cast<sockaddr *>(&ss), len) == sizeof payload;
}

bool
kernel_lists_raw_sockets()
{
	return kernel_lists_sockets_of(AF_INET, IPPROTO_RAW);
}

namespace {

struct DiagRequest {
	nlmsghdr		nlh;
	inet_diag_req_v2	req;
};

DiagRequest
diag_request(std::uint16_t type, std::uint16_t flags, int family, int protocol)
{
	DiagRequest msg{};
	// The length covers header and request together, 16 + 56 = 72 bytes.
	msg.nlh.nlmsg_len = sizeof msg;
	msg.nlh.nlmsg_type = type;
	msg.nlh.nlmsg_flags = NLM_F_REQUEST | flags;
	msg.req.sdiag_family = static_cast<std::uint8_t>(family);
	msg.req.sdiag_protocol = static_cast<std::uint8_t>(protocol);
	// Every state bit is set, so that a dump leaves no socket out because of its state.
	msg.req.idiag_states = ~0u;
	return msg;
}

}

// Sends one dump request and reads replies until the kernel ends the dump or refuses it. Sockets
// listed on the way are skipped: an empty list that ends without error still counts as support.
bool
kernel_lists_sockets_of(int family, int protocol)
{
	Fd nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
	DiagRequest msg = diag_request(SOCK_DIAG_BY_FAMILY, NLM_F_DUMP, family, protocol);
	if (!nl || send(nl.get(), &msg, sizeof msg, 0) != sizeof msg)
		return false;
	/* A kernel without the raw part fails the dump; one with it ends it. */
	char buf[32768];
	for (;;) {
		ssize_t got = recv(nl.get(), buf, sizeof buf, 0);
		if (got <= 0)
			return false;
		for (std::size_t at = 0; at + sizeof(nlmsghdr) <= static_cast<std::size_t>(got);) {
			nlmsghdr h;
			std::memcpy(&h, buf + at, sizeof h);
			// A length of 0 would never move the offset on, and the loop would not end.
			if (h.nlmsg_len < sizeof h)
				return false;
			if (h.nlmsg_type == NLMSG_ERROR)
				return false;
			if (h.nlmsg_type == NLMSG_DONE) {
				int error = 0;
				std::memcpy(&error, buf + at + sizeof h, sizeof error);
				return error == 0;
			}
			// Messages start on 4-byte boundaries: one of 70 bytes is followed by the next at 72.
			at += (h.nlmsg_len + 3u) & ~3u;
		}
	}
}

// Tries it on a listener made for the purpose, which has to stay open until the answer comes, or
// there would be no socket to find.
bool
kernel_destroys_sockets()
{
	Fd listener = tcp_listener(AF_INET);
	Fd nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
	if (!listener || !nl)
		return false;
	sockaddr_in at{};
	socklen_t len = sizeof at;
	if (getsockname(listener.get(), reinterpret_cast<sockaddr *>(&at), &len) != 0)
		return false;
	DiagRequest msg = diag_request(SOCK_DESTROY, NLM_F_ACK, AF_INET, IPPROTO_TCP);
	// The port is already in network byte order, as the request wants it. An IPv4 address fills
	// the first of the four words of idiag_src.
	msg.req.id.idiag_sport = at.sin_port;
	std::memcpy(msg.req.id.idiag_src, &at.sin_addr, sizeof at.sin_addr);
	// The listener's cookie is not known here, and this value tells the kernel not to compare it.
	msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
	if (send(nl.get(), &msg, sizeof msg, 0) != sizeof msg)
		return false;
	/* The acknowledgement: 0 where it was destroyed, -EOPNOTSUPP where it cannot be. */
	struct {
		nlmsghdr	nlh;
		nlmsgerr	err;
	} ack{};
	// Netlink acknowledges success with an NLMSG_ERROR message too, so the error field has to be
	// read as well as the type.
	return recv(nl.get(), &ack, sizeof ack, 0) >= static_cast<ssize_t>(sizeof ack) &&
	    ack.nlh.nlmsg_type == NLMSG_ERROR && ack.err.error == 0;
}

int
receive_error(const Fd &fd)
{
	char c;
	// An orderly end of the stream makes recv return 0, so it counts as no error, just as data
	// does. Data costs a byte, and a pending error is cleared once it is reported.
	if (recv(fd.get(), &c, 1, MSG_DONTWAIT) >= 0)
		return 0;
	return errno;
}

int
awaited_receive_error(const Fd &fd, int wait_ms)
{
	pollfd p{fd.get(), POLLIN, 0};
	// The result is not needed: after a timeout the receive gives EAGAIN, and poll reports errors
	// without being asked for them.
	poll(&p, 1, wait_ms);
	return receive_error(fd);
}

namespace {

bool
one_byte(const Fd &from, const Fd &to)
{
	char c = 'x';
	// On a closed connection this gives EPIPE instead of a SIGPIPE that would end the test
	// program.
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

std::vector<Fd>
reuseport_group(int type, int family, int members, int option, bool incoming_cpu)
{
	std::vector<Fd> group;
	sockaddr_storage at{};
	socklen_t len = 0;
	for (int i = 0; i < members; i++) {
		Fd fd(socket(family, type | SOCK_CLOEXEC, 0));
		int on = 1;
		// The option has to be set before bind, which is when the kernel decides whether the port
		// can be shared.
		setsockopt(fd.get(), SOL_SOCKET, option, &on, sizeof on);
		if (incoming_cpu &&
		    setsockopt(fd.get(), SOL_SOCKET, SO_INCOMING_CPU, &i, sizeof i) != 0)
			return {};
		// The first round finds a free port with a temporary socket, and all members then bind to
		// it. That socket lacks the option, so it must be gone before the bind below or the port
		// would be refused.
		if (i == 0) {
			Fd first = type == SOCK_STREAM ? tcp_listener(family) : udp_socket(family);
			at = local_address(first, len);
			/* Rebind with SO_REUSEPORT set, on the port the kernel chose. */
			first.reset();
		}
		if (bind(fd.get(), reinterpret_cast<sockaddr *>(&at), len) != 0 ||
		    (type == SOCK_STREAM && listen(fd.get(), 16) != 0))
			return {};
		group.push_back(std::move(fd));
	}
	return group;
}

bool
is_listening(const Fd &fd)
{
	int on = 0;
	socklen_t len = sizeof on;
	return getsockopt(fd.get(), SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on;
}

bool
send_fds(int sock, const std::vector<int> &fds)
{
	// The control buffer below has room for most_passed descriptors and no more.
	if (fds.empty() || fds.size() > most_passed)
		return false;
	// A stream socket carries descriptors only along with ordinary data, so one byte goes with
	// them; it is also why success is a result of 1.
	char data = 'f';
	iovec iov{&data, 1};
	alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int) * most_passed)]{};
	msghdr m{};
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = space;
	m.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
	cmsghdr *c = CMSG_FIRSTHDR(&m);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	// CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts: on a 64-bit machine one
	// descriptor has length 20 in a space of 24, and two have 24 in 24.
	c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
	std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
	return sendmsg(sock, &m, 0) == 1;
}

std::vector<Fd>
receive_fds(int sock, int flags)
{
	char data;
	iovec iov{&data, 1};
	alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int) * most_passed)]{};
	msghdr m{};
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = space;
	m.msg_controllen = sizeof space;
	std::vector<Fd> got;
	// End of stream, an error and, with MSG_DONTWAIT, an empty queue all give an empty vector.
	// Close-on-exec is set on receipt, leaving no moment in which another thread's exec could
	// inherit the descriptors.
	if (recvmsg(sock, &m, flags | MSG_CMSG_CLOEXEC) != 1)
		return got;
	for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
			continue;
		// Taking off the header leaves the descriptors: on a 64-bit machine a length of 24 gives
		// (24 - 16) / 4 = 2.
		std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
		for (std::size_t i = 0; i < n; i++) {
			int fd;
			std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
			got.emplace_back(fd);
		}
	}
	return got;
}
