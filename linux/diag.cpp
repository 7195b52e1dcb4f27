#include "diag.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <pthread.h>

#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "partition.h"

namespace drelk {

namespace {

constexpr std::size_t header_len = NLMSG_HDRLEN;

/* The kernel's TCP states. */
enum : std::uint8_t {
	state_time_wait = 6,
	state_listen = 10,
	state_new_syn_recv = 12,
	state_bound_inactive = 13,
};

/*
 * Every state that can carry an inode, less those the kernel cannot destroy
 * or that never have one: TIME_WAIT and request sockets have no inode, and
 * a TCP socket that is only bound cannot be aborted (asking for those also
 * makes the kernel walk its whole bind hash).
 */
constexpr std::uint32_t wanted_states = ~((1u << state_time_wait) |
    (1u << state_new_syn_recv) | (1u << state_bound_inactive));

struct Dump {
	std::uint8_t	family;
	std::uint8_t	protocol;
};

/*
 * TCP first: it is what operators close, and it is dumped for both families
 * at once where the kernel can (see dump_tcp).  IPv4-mapped sockets are IPv6.
 */
constexpr Dump tcp_dumps[] = {
	{AF_INET, IPPROTO_TCP},
	{AF_INET6, IPPROTO_TCP},
};
constexpr Dump other_dumps[] = {
	{AF_INET, IPPROTO_UDP},
	{AF_INET6, IPPROTO_UDP},
	{AF_INET, IPPROTO_UDPLITE},
	{AF_INET6, IPPROTO_UDPLITE},
	{AF_INET, IPPROTO_RAW},
	{AF_INET6, IPPROTO_RAW},
};

/* An interrupted dump may have missed the socket, so it is read again. */
constexpr int dump_retries = 8;

/* Lays a request of type and flags in buf, and returns its body to fill in. */
template <class Body>
Body *
put_request(void *buf, std::uint16_t type, std::uint16_t flags)
{
	nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
	nlh->nlmsg_type = type;
	nlh->nlmsg_flags = flags;
	return static_cast<Body *>(mnl_nlmsg_put_extra_header(nlh, sizeof(Body)));
}

}

int
on_inet_socket(const nlmsghdr *nlh, void *data)
{
	auto search = static_cast<InetSearch *>(data);
	if (search->stop != nullptr && search->stop->load(std::memory_order_relaxed))
		return MNL_CB_STOP;
	if (nlh->nlmsg_type != search->reply_type)
		return MNL_CB_OK;
	if (mnl_nlmsg_get_payload_len(nlh) < sizeof(inet_diag_msg)) {
		errno = EBADMSG;
		return MNL_CB_ERROR;
	}
	inet_diag_msg msg;
	std::memcpy(&msg, mnl_nlmsg_get_payload(nlh), sizeof msg);
	if (msg.idiag_inode != search->inode)
		return MNL_CB_OK;
	search->found->family = msg.idiag_family;
	search->found->protocol = search->protocol;
	search->found->state = msg.idiag_state;
	search->found->id = msg.id;
	if (search->stop != nullptr)
		search->stop->store(true, std::memory_order_relaxed);
	return MNL_CB_STOP;
}

namespace {

/* Reads one dump for search, again while the kernel says it was interrupted. */
int
read_dump(Netlink &nl, nlmsghdr *nlh, InetSearch &search)
{
	search.reply_type = nlh->nlmsg_type;
	for (int tries = 0;; tries++) {
		*search.found = InetSocket{};
		bool interrupted = false;
		int error = nl.transact(nlh, on_inet_socket, &search, &interrupted);
		if (error != 0 || search.found->family != 0)
			return error;
		bool found_elsewhere = search.stop != nullptr && search.stop->load();
		if (!interrupted || found_elsewhere || tries == dump_retries)
			return 0;
	}
}

int
dump_once(Netlink &nl, const Dump &d, InetSearch &search)
{
	alignas(nlmsghdr) char buf[header_len + sizeof(inet_diag_req_v2)];
	auto req = put_request<inet_diag_req_v2>(buf, SOCK_DIAG_BY_FAMILY,
	    NLM_F_REQUEST | NLM_F_DUMP);
	req->sdiag_family = d.family;
	req->sdiag_protocol = d.protocol;
	req->idiag_states = wanted_states;
	search.protocol = d.protocol;
	return read_dump(nl, reinterpret_cast<nlmsghdr *>(buf), search);
}

/*
 * Both families share one table of TCP sockets, which the kernel walks
 * bucket by bucket, empty ones included: on a large machine that walk is
 * most of a dump's fixed cost.  The older TCPDIAG_GETSOCK request dumps both
 * families in one walk, restricted by filter when it is given.
 */
int
dump_tcp_both(Netlink &nl, InetSearch &search, const std::vector<unsigned char> *filter)
{
	constexpr std::size_t attr_header = sizeof(nlattr);
	alignas(nlmsghdr) unsigned char buf[header_len + sizeof(inet_diag_req) +
	    attr_header + 32768];
	auto req = put_request<inet_diag_req>(buf, TCPDIAG_GETSOCK, NLM_F_REQUEST | NLM_F_DUMP);
	auto nlh = reinterpret_cast<nlmsghdr *>(buf);
	req->idiag_family = AF_INET;
	req->idiag_states = wanted_states;
	if (filter != nullptr) {
		if (filter->size() > sizeof buf - nlh->nlmsg_len - attr_header)
			return EMSGSIZE;
		mnl_attr_put(nlh, INET_DIAG_REQ_BYTECODE,
		    static_cast<std::uint16_t>(filter->size()), filter->data());
	}
	search.protocol = IPPROTO_TCP;
	return read_dump(nl, nlh, search);
}

/*
 * Dumps every protocol but TCP until one has the socket, or another dump
 * that shares search's stop flag has found it.
 */
int
dump_other_protocols(Netlink &nl, InetSearch &search)
{
	for (const Dump &d : other_dumps) {
		if (search.found->family != 0 || (search.stop != nullptr && *search.stop))
			return 0;
		int error = dump_once(nl, d, search);
		/* A protocol this kernel cannot dump has no sockets. */
		if (error != 0 && error != ENOENT)
			return error;
	}
	return 0;
}

/* One cell of a TCP dump split over threads. */
struct Cell {
	pthread_t			thread;
	std::vector<unsigned char>	filter;
	InetSearch			search;
	InetSocket			found;
	int				error = 0;
};

void *
dump_cell(void *data)
{
	auto cell = static_cast<Cell *>(data);
	Netlink nl;
	if ((cell->error = nl.open()) == 0)
		cell->error = dump_tcp_both(nl, cell->search, &cell->filter);
	return nullptr;
}

/*
 * Dumps the TCP sockets in cells on threads of their own while this thread
 * dumps the other protocols; the first match stops them all.  Returns -1
 * when the split dump could not be made, so that the caller dumps in turn.
 */
int
find_in_parallel(Netlink &nl, InetSearch &search, unsigned cells)
{
	std::atomic<bool> stop{false};
	std::vector<Cell> cell(cells);
	unsigned started = 0;
	for (; started < cells; started++) {
		Cell &c = cell[started];
		c.filter = cell_filter(started, cells);
		c.search = InetSearch{search.inode, IPPROTO_TCP, 0, &c.found, &stop};
		if (pthread_create(&c.thread, nullptr, dump_cell, &c) != 0)
			break;
	}

	int error = -1;
	search.stop = &stop;
	if (started == cells)
		error = dump_other_protocols(nl, search);
	if (error != 0)
		stop = true;
	for (unsigned i = 0; i < started; i++)
		pthread_join(cell[i].thread, nullptr);
	search.stop = nullptr;

	for (unsigned i = 0; i < started; i++)
		if (cell[i].found.family != 0) {
			*search.found = cell[i].found;
			return 0;
		}
	if (error != 0 || search.found->family != 0)
		return error;
	for (unsigned i = 0; i < started; i++)
		if (cell[i].error != 0)
			return -1;
	return 0;
}

/* The same search, one dump after another. */
int
find_in_turn(Netlink &nl, InetSearch &search)
{
	int error = dump_tcp_both(nl, search, nullptr);
	if (error != 0 && search.found->family == 0) {
		/* A kernel without TCPDIAG_GETSOCK: one dump per family. */
		error = 0;
		for (const Dump &d : tcp_dumps)
			if ((error = dump_once(nl, d, search)) != 0 || search.found->family != 0)
				break;
	}
	return error != 0 ? error : dump_other_protocols(nl, search);
}

}

int
find_inet_socket(Netlink &nl, std::uint32_t inode, InetSocket &found)
{
	found = InetSocket{};
	InetSearch search{inode, 0, 0, &found};
	unsigned cells = dump_cells();
	int error = cells > 1 ? find_in_parallel(nl, search, cells) : -1;
	if (error == -1)
		error = find_in_turn(nl, search);
	if (error != 0)
		return error;
	if (found.family == 0)
		return ENOENT;
	nl.close();
	return 0;
}

namespace {

struct DestroyRequest {
	nlmsghdr		nlh;
	inet_diag_req_raw	req;
};
static_assert(sizeof(nlmsghdr) == header_len);

void
put_destroy(DestroyRequest &m, const InetSocket &s)
{
	auto req = put_request<inet_diag_req_raw>(&m, SOCK_DESTROY, NLM_F_REQUEST | NLM_F_ACK);
	req->sdiag_family = s.family;
	req->sdiag_protocol = s.protocol;
	/* A raw socket's local port is its protocol, which its lookup needs. */
	if (s.protocol == IPPROTO_RAW)
		req->sdiag_raw_protocol =
		    static_cast<std::uint8_t>(ntohs(s.id.idiag_sport));
	req->idiag_states = ~0u;
	req->id = s.id;
}

/*
 * The kernel finds the socket to destroy with its receive-path lookup.  For
 * a member of a SO_REUSEPORT group that lookup picks one member by hashing
 * the remote address and port; a listener or an unconnected UDP socket has
 * none, so they are free to vary until the pick is the member asked for.
 */
bool
is_picked_by_hash(const InetSocket &s)
{
	if (s.protocol == IPPROTO_TCP)
		return s.state == state_listen;
	return s.protocol != IPPROTO_RAW && s.id.idiag_dport == 0;
}

/* Lookups sent in one datagram while spreading the remote port. */
constexpr int spread_batch = 64;

}

int
destroy_inet_socket(Netlink &nl, const InetSocket &s)
{
	DestroyRequest exact;
	put_destroy(exact, s);
	int error = nl.transact(&exact.nlh, nullptr, nullptr);
	if (error != ENOENT || !is_picked_by_hash(s))
		return error;

	/*
	 * Every request carries the socket's cookie, so a pick of another
	 * member only answers ENOENT, and once the member asked for is
	 * destroyed no later request can match anything.
	 */
	DestroyRequest batch[spread_batch];
	for (int port = 1; port < destroy_tries; port += spread_batch) {
		for (int i = 0; i < spread_batch; i++) {
			put_destroy(batch[i], s);
			batch[i].req.id.idiag_dport =
			    htons(static_cast<std::uint16_t>(port + i));
		}
		Replies r;
		error = nl.transact_batch(batch, sizeof batch, r);
		if (error != 0)
			return error;
		if (r.acked > 0)
			return 0;
		if (r.error != ENOENT)
			return r.error;
	}
	return ENOENT;
}

namespace {

int
on_unix_socket(const nlmsghdr *nlh, void *data)
{
	if (nlh->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
	    mnl_nlmsg_get_payload_len(nlh) >= sizeof(unix_diag_msg))
		*static_cast<bool *>(data) = true;
	return MNL_CB_OK;
}

}

int
find_unix_socket(Netlink &nl, std::uint32_t inode)
{
	alignas(nlmsghdr) char buf[header_len + sizeof(unix_diag_req)];
	auto req = put_request<unix_diag_req>(buf, SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_ACK);
	req->sdiag_family = AF_UNIX;
	req->udiag_states = ~0u;
	req->udiag_ino = inode;
	req->udiag_cookie[0] = INET_DIAG_NOCOOKIE;
	req->udiag_cookie[1] = INET_DIAG_NOCOOKIE;

	bool seen = false;
	int error = nl.transact(reinterpret_cast<nlmsghdr *>(buf), on_unix_socket, &seen);
	if (error != 0)
		return error;
	return seen ? 0 : ENOENT;
}

}
