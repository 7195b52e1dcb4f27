/*
 * The bound drelk is measured against: the same sock_diag dumps, in the same
 * order and with the same states, read and dropped with nothing else done.
 *
 *	dump_reader [per-family | per-family-bound]
 *
 * The arguments measure what drelk does not do: one TCP dump per family
 * instead of one for both, and also asking for bound-only TCP sockets.
 */
#include <cstdint>
#include <cstring>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Request {
	nlmsghdr		nlh;
	inet_diag_req_v2	req;
};

struct CompatRequest {
	nlmsghdr	nlh;
	inet_diag_req	req;
};

std::uint32_t states = ~((1u << 6) | (1u << 12) | (1u << 13));

bool read_replies(int fd);

bool
dump(int fd, std::uint8_t family, std::uint8_t protocol, std::uint32_t seq)
{
	Request r{};
	r.nlh.nlmsg_len = sizeof r;
	r.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
	r.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	r.nlh.nlmsg_seq = seq;
	r.req.sdiag_family = family;
	r.req.sdiag_protocol = protocol;
	r.req.idiag_states = states;
	return send(fd, &r, sizeof r, 0) == sizeof r && read_replies(fd);
}

bool
dump_tcp_both_families(int fd, std::uint32_t seq)
{
	CompatRequest r{};
	r.nlh.nlmsg_len = sizeof r;
	r.nlh.nlmsg_type = TCPDIAG_GETSOCK;
	r.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	r.nlh.nlmsg_seq = seq;
	r.req.idiag_family = AF_INET;
	r.req.idiag_states = states;
	return send(fd, &r, sizeof r, 0) == sizeof r && read_replies(fd);
}

bool
read_replies(int fd)
{
	alignas(nlmsghdr) static unsigned char buf[64 * 1024];
	for (;;) {
		ssize_t n = recv(fd, buf, sizeof buf, 0);
		if (n <= 0)
			return false;
		const unsigned char *p = buf;
		for (auto left = static_cast<std::size_t>(n); left >= sizeof(nlmsghdr);) {
			auto nlh = reinterpret_cast<const nlmsghdr *>(p);
			if (nlh->nlmsg_type == NLMSG_DONE || nlh->nlmsg_type == NLMSG_ERROR)
				return true;
			std::size_t step = NLMSG_ALIGN(std::size_t{nlh->nlmsg_len});
			if (step < sizeof(nlmsghdr) || step > left)
				break;
			p += step;
			left -= step;
		}
	}
}

}

int
main(int argc, char *argv[])
{
	bool per_family = argc > 1 && std::strncmp(argv[1], "per-family", 10) == 0;
	if (argc > 1 && std::strcmp(argv[1], "per-family-bound") == 0)
		states |= 1u << 13;

	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
	if (fd < 0)
		return 1;
	const std::uint8_t protocols[] = {IPPROTO_TCP, IPPROTO_UDP, IPPROTO_UDPLITE, IPPROTO_RAW};
	const std::uint8_t families[] = {AF_INET, AF_INET6};
	std::uint32_t seq = 1;
	for (std::uint8_t p : protocols) {
		if (p == IPPROTO_TCP && !per_family) {
			if (!dump_tcp_both_families(fd, seq++))
				return 1;
			continue;
		}
		for (std::uint8_t family : families)
			if (!dump(fd, family, p, seq++))
				return 1;
	}
	return 0;
}
