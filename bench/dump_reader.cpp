/*
 * The bound drelk is measured against: the same sock_diag dumps, in the same
 * order and with the same states, read and dropped with nothing else done.
 *
 *	dump_reader [in-turn | per-family | per-family-bound]
 *
 * Without an argument it reads as drelk does: the TCP sockets of both
 * families in one dump, split over threads by port filters when the system
 * has many, the other protocols meanwhile.  The arguments measure the levers drelk uses by
 * going without them: one TCP dump instead of a split one, then one per
 * family, then asking for bound-only TCP sockets too.
 */
#include <cstdint>
#include <cstring>

#include <thread>
#include <vector>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cpus.h"
#include "partition.h"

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
dump_tcp_both_families(int fd, std::uint32_t seq, const std::vector<unsigned char> &filter = {})
{
	std::vector<unsigned char> buf(sizeof(CompatRequest) + sizeof(nlattr) + filter.size());
	CompatRequest r{};
	r.nlh.nlmsg_len = static_cast<std::uint32_t>(buf.size());
	r.nlh.nlmsg_type = TCPDIAG_GETSOCK;
	r.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	r.nlh.nlmsg_seq = seq;
	r.req.idiag_family = AF_INET;
	r.req.idiag_states = states;
	std::memcpy(buf.data(), &r, sizeof r);
	if (filter.empty())
		buf.resize(sizeof r);
	else {
		nlattr a{static_cast<std::uint16_t>(sizeof a + filter.size()), INET_DIAG_REQ_BYTECODE};
		std::memcpy(buf.data() + sizeof r, &a, sizeof a);
		std::memcpy(buf.data() + sizeof r + sizeof a, filter.data(), filter.size());
	}
	r.nlh.nlmsg_len = static_cast<std::uint32_t>(buf.size());
	std::memcpy(buf.data(), &r.nlh, sizeof r.nlh);
	return send(fd, buf.data(), buf.size(), 0) == static_cast<ssize_t>(buf.size()) &&
	    read_replies(fd);
}

int
diag_socket()
{
	return socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

bool
read_replies(int fd)
{
	alignas(nlmsghdr) unsigned char buf[64 * 1024];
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
	unsigned cpus = drelk::usable_cpus();
	const unsigned n = argc == 1 ?
	    drelk::cells_for(drelk::tcp_sockets_here(), cpus < 8 ? cpus : 8) : 1;
	bool split = n > 1;
	if (argc > 1 && std::strcmp(argv[1], "per-family-bound") == 0)
		states |= 1u << 13;

	int fd = diag_socket();
	if (fd < 0)
		return 1;
	std::vector<std::thread> cells;
	bool cells_ok[4] = {true, true, true, true};
	if (split) {
		for (unsigned c = 0; c < n; c++)
			cells.emplace_back([c, n, &cells_ok] {
				int cfd = diag_socket();
				cells_ok[c] = cfd >= 0 &&
				    dump_tcp_both_families(cfd, 1, drelk::cell_filter(c, n));
				close(cfd);
			});
	}
	const std::uint8_t protocols[] = {IPPROTO_TCP, IPPROTO_UDP, IPPROTO_UDPLITE, IPPROTO_RAW};
	const std::uint8_t families[] = {AF_INET, AF_INET6};
	std::uint32_t seq = 1;
	for (std::uint8_t p : protocols) {
		if (p == IPPROTO_TCP && split)
			continue;
		if (p == IPPROTO_TCP && !per_family) {
			if (!dump_tcp_both_families(fd, seq++))
				return 1;
			continue;
		}
		for (std::uint8_t family : families)
			if (!dump(fd, family, p, seq++))
				return 1;
	}
	for (auto &t : cells)
		t.join();
	for (bool ok : cells_ok)
		if (!ok)
			return 1;
	return 0;
}
