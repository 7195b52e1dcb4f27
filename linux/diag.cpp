#include "diag.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "cpus.h"
#include "kinds.h"
#include "partition.h"

namespace drelk {

namespace {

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

/* TCP is dumped for both families at once where the kernel can (dump_tcp_both). */
constexpr Dump tcp_dumps[] = {
	{AF_INET, IPPROTO_TCP},
	{AF_INET6, IPPROTO_TCP},
};
/* Every other kind, in each family. */
struct OtherDumps {
	Dump		dump[2 * (socket_kind_count - 1)];
	std::size_t	count;
};

constexpr OtherDumps
other_dumps_of_kinds()
{
	OtherDumps o{};
	for (const SocketKind &k : socket_kinds)
		if (k.protocol != IPPROTO_TCP) {
			o.dump[o.count++] = {AF_INET, k.protocol};
			o.dump[o.count++] = {AF_INET6, k.protocol};
		}
	return o;
}

constexpr OtherDumps other_dumps = other_dumps_of_kinds();
static_assert(other_dumps.count == sizeof other_dumps.dump / sizeof other_dumps.dump[0]);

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

/*
 * Sends the one request in nlh and runs its replies through on_data.
 * Returns 0, or a negative errno, the kernel's answer among them.
 * interrupted tells whether the kernel flagged the dump as inconsistent;
 * a caller that cannot redo it is told -EAGAIN.
 */
int
request(Netlink &nl, nlmsghdr *nlh, mnl_cb_t on_data, void *data, bool *interrupted = nullptr)
{
	Replies r;
	r.on_data = on_data;
	r.data = data;
	int error = nl.transact(nlh, nlh->nlmsg_len, r);
	if (interrupted != nullptr)
		*interrupted = r.interrupted;
	else if (error == 0 && r.interrupted)
		return -EAGAIN;
	if (error != 0 || r.interrupted)
		return error;
	return r.stopped ? 0 : r.error;
}

/*
 * inet_diag's cookie is two __u32 in host order, unlike the ports and
 * addresses beside it, and is compared as the kernel gave it.
 */
bool
same_cookie(const InetSocket &a, const InetSocket &b)
{
	return a.id.idiag_cookie[0] == b.id.idiag_cookie[0] &&
	    a.id.idiag_cookie[1] == b.id.idiag_cookie[1];
}

/*
 * Copies the inet_diag_msg at the head of a dumped message into msg.
 * Returns 0, or -EBADMSG when the message is too short to hold one.
 */
int
read_socket(const nlmsghdr *nlh, inet_diag_msg &msg)
{
	if (mnl_nlmsg_get_payload_len(nlh) < sizeof msg)
		return -EBADMSG;
	std::memcpy(&msg, mnl_nlmsg_get_payload(nlh), sizeof msg);
	return 0;
}

/* For a callback: MNL_CB_ERROR, with errno set from the negative errno error. */
int
callback_error(int error)
{
	errno = -error;
	return MNL_CB_ERROR;
}

}

static_assert(socket_kind_count <= 8, "the kinds unlisted are bits of a byte");

std::uint8_t
unlisted_bit(std::uint8_t protocol)
{
	return static_cast<std::uint8_t>(1u << index_of(kind_of_protocol(protocol)));
}

bool
same_socket(const InetSocket &a, const InetSocket &b)
{
	return a.protocol == b.protocol && same_cookie(a, b);
}

void
InetMatches::add(const InetSocket &s)
{
	std::size_t have = count < kept ? count : kept;
	for (std::size_t i = 0; i < have; i++)
		if (same_socket(socket[i], s))
			return;
	if (count < kept)
		socket[count] = s;
	count++;
}

void
InetMatches::add_all(const InetMatches &other)
{
	for (std::size_t i = 0; i < other.count && i < kept; i++)
		add(other.socket[i]);
	if (other.count > kept)
		count += other.count - kept;
}

int
on_inet_socket(const nlmsghdr *nlh, void *data)
{
	auto search = static_cast<InetSearch *>(data);
	if (nlh->nlmsg_type != search->reply_type)
		return MNL_CB_OK;
	inet_diag_msg msg;
	if (int error = read_socket(nlh, msg))
		return callback_error(error);
	if (search->every != nullptr ? msg.idiag_inode == 0 : msg.idiag_inode != search->inode)
		return MNL_CB_OK;
	InetSocket s;
	s.family = msg.idiag_family;
	s.protocol = search->protocol;
	s.state = msg.idiag_state;
	s.inode = msg.idiag_inode;
	s.id = msg.id;
	if (search->every != nullptr)
		search->every->push_back(s);
	else
		search->found->add(s);
	return MNL_CB_OK;
}

namespace {

/*
 * Reads one dump to its end, again while the kernel says it was interrupted,
 * and adds what it found where into says: into.found, or into.every.
 */
int
read_dump(Netlink &nl, nlmsghdr *nlh, std::uint8_t protocol, const InetSearch &into)
{
	std::size_t had = into.every != nullptr ? into.every->size() : 0;
	for (int tries = 0;; tries++) {
		InetMatches here;
		InetSearch search = into;
		search.protocol = protocol;
		search.reply_type = nlh->nlmsg_type;
		search.found = &here;
		bool interrupted = false;
		int error = request(nl, nlh, on_inet_socket, &search, &interrupted);
		if (error == 0 && !interrupted) {
			if (into.found != nullptr)
				into.found->add_all(here);
			return 0;
		}
		if (into.every != nullptr)
			into.every->resize(had);
		if (error != 0)
			return error;
		/* Never settled: what it read may have missed the socket. */
		if (tries == dump_retries)
			return dump_unsettled;
	}
}

void
put_dump(void *buf, const Dump &d, std::uint32_t states)
{
	auto req = put_request<inet_diag_req_v2>(buf, SOCK_DIAG_BY_FAMILY,
	    NLM_F_REQUEST | NLM_F_DUMP);
	req->sdiag_family = d.family;
	req->sdiag_protocol = d.protocol;
	req->idiag_states = states;
}

int
dump_once(Netlink &nl, const Dump &d, const InetSearch &into,
    std::uint32_t states = wanted_states)
{
	alignas(nlmsghdr) char buf[NLMSG_HDRLEN + sizeof(inet_diag_req_v2)];
	put_dump(buf, d, states);
	return read_dump(nl, reinterpret_cast<nlmsghdr *>(buf), d.protocol, into);
}

/*
 * Both families share one table of TCP sockets, which the kernel walks
 * bucket by bucket, empty ones included: on a large machine that walk is
 * most of a dump's fixed cost.  The older TCPDIAG_GETSOCK request dumps both
 * families in one walk, restricted by filter when it is given.
 */
int
dump_tcp_both(Netlink &nl, const InetSearch &into, const std::vector<unsigned char> *filter,
    std::uint32_t states = wanted_states)
{
	std::size_t code = filter != nullptr ? filter->size() : 0;
	std::vector<unsigned char> buf(NLMSG_ALIGN(NLMSG_HDRLEN + sizeof(inet_diag_req)) +
	    NLMSG_ALIGN(sizeof(nlattr)) + NLMSG_ALIGN(code));
	auto req = put_request<inet_diag_req>(buf.data(), TCPDIAG_GETSOCK,
	    NLM_F_REQUEST | NLM_F_DUMP);
	auto nlh = reinterpret_cast<nlmsghdr *>(buf.data());
	req->idiag_family = AF_INET;
	req->idiag_states = states;
	if (filter != nullptr) {
		if (code > 0xffff - sizeof(nlattr))
			return -EMSGSIZE;
		mnl_attr_put(nlh, INET_DIAG_REQ_BYTECODE, static_cast<std::uint16_t>(code),
		    filter->data());
	}
	return read_dump(nl, nlh, IPPROTO_TCP, into);
}

int
dump_tcp(Netlink &nl, const InetSearch &into, std::uint32_t states = wanted_states)
{
	/* A dump adds what it found only once it has read to the end. */
	if (dump_tcp_both(nl, into, nullptr, states) == 0)
		return 0;
	/* A kernel without TCPDIAG_GETSOCK: one dump per family. */
	std::size_t had = into.every != nullptr ? into.every->size() : 0;
	for (const Dump &d : tcp_dumps)
		if (int error = dump_once(nl, d, into, states)) {
			if (into.every != nullptr)
				into.every->resize(had);
			return error;
		}
	return 0;
}

/*
 * Dumps every protocol but TCP that the namespace has sockets of; a kind
 * the kernel cannot list is searched no further, and noted in unlisted.
 */
int
dump_other_protocols(Netlink &nl, const InUse &in_use, const InetSearch &into,
    std::uint8_t &unlisted)
{
	for (const Dump &d : other_dumps.dump) {
		if (in_use.of(d.family, d.protocol) == 0)
			continue;
		int error = dump_once(nl, d, into);
		if (error == -ENOENT)
			unlisted |= unlisted_bit(d.protocol);
		else if (error != 0)
			return error;
	}
	return 0;
}

/* One cell of a TCP dump split over threads; it touches nothing else. */
struct Cell {
	std::uint32_t			inode = 0;
	std::vector<unsigned char>	filter;
	InetMatches			found;
	int				error = 0;
};

void *
dump_cell(void *data)
{
	auto cell = static_cast<Cell *>(data);
	Netlink nl;
	if ((cell->error = nl.open()) == 0)
		cell->error = dump_tcp_both(nl, InetSearch{cell->inode, 0, 0, &cell->found},
		    &cell->filter);
	return nullptr;
}

/*
 * Dumps the TCP sockets in cells on threads of their own while this thread
 * dumps the other protocols.  Returns 0 or a negative errno; split says
 * whether the TCP sockets were read, or are left for the caller to dump
 * in one piece.
 */
int
find_in_parallel(Netlink &nl, std::uint32_t inode, const InUse &in_use, unsigned cells,
    InetMatches &found, bool &split)
{
	split = false;
	std::vector<Cell> cell(cells);
	std::vector<Thread> thread(cells);
	bool started = true;
	for (unsigned i = 0; i < cells && started; i++) {
		cell[i].inode = inode;
		cell[i].filter = cell_filter(i, cells);
		started = thread[i].start(dump_cell, &cell[i]);
	}
	int error = dump_other_protocols(nl, in_use, InetSearch{inode, 0, 0, &found},
	    found.unlisted);
	for (Thread &t : thread)
		t.join();
	if (error != 0 || !started)
		return error;
	for (const Cell &c : cell)
		if (c.error != 0)
			return 0;
	for (const Cell &c : cell)
		found.add_all(c.found);
	split = true;
	return 0;
}

struct ExactRequest {
	nlmsghdr		nlh;
	inet_diag_req_v2	req;
};
static_assert(sizeof(nlmsghdr) == NLMSG_HDRLEN);

/* An exact request for s, of type, in m. */
void
put_exact(ExactRequest &m, const InetSocket &s, std::uint16_t type, std::uint16_t flags)
{
	auto req = put_request<inet_diag_req_v2>(&m, type, flags);
	req->sdiag_family = s.family;
	req->sdiag_protocol = s.protocol;
	/* A raw socket's local port is its protocol, which its lookup needs. */
	if (s.protocol == IPPROTO_RAW)
		req->pad = static_cast<std::uint8_t>(ntohs(s.id.idiag_sport));
	req->idiag_states = ~0u;
	req->id = s.id;
}

/* A raw request's protocol sits where the general request has its pad. */
static_assert(offsetof(inet_diag_req_raw, sdiag_raw_protocol) ==
    offsetof(inet_diag_req_v2, pad));

}

int
find_inet_sockets(Netlink &nl, std::uint32_t inode, const InUse &in_use, unsigned cells,
    InetMatches &found)
{
	found = InetMatches{};
	bool split = false;
	int error = cells > 1 ? find_in_parallel(nl, inode, in_use, cells, found, split) : 0;
	InetSearch into{inode, 0, 0, &found};
	if (error == 0 && !split) {
		error = in_use.tcp != 0 ? dump_tcp(nl, into) : 0;
		if (error == 0 && cells <= 1)
			error = dump_other_protocols(nl, in_use, into, found.unlisted);
	}
	if (error != 0)
		return error;
	for (std::size_t i = 0; i < found.count && i < found.kept; i++) {
		InetSocket &s = found.socket[i];
		InetSocket now;
		if (s.protocol == IPPROTO_TCP && look_up_inet_socket(nl, s, now) == 0)
			s.mptcp = now.mptcp;
	}
	return 0;
}

namespace {

/*
 * The kernel finds the socket to destroy with its receive-path lookup.  For
 * a member of a SO_REUSEPORT group that lookup picks one member by hashing
 * the remote address and port, preferring one whose SO_INCOMING_CPU is the
 * CPU it runs on; a listener or an unconnected UDP socket has no remote
 * port of its own, so the port is free to vary, and the CPU too.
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

/*
 * Every request carries the socket's cookie, so a pick of another member
 * only answers ENOENT, and once the member asked for is destroyed no later
 * request can match anything.
 */
int
destroy_spread(Netlink &nl, const InetSocket &s, std::vector<ExactRequest> &batch)
{
	for (int port = 1; port < destroy_tries; port += spread_batch) {
		for (int i = 0; i < spread_batch; i++) {
			put_exact(batch[static_cast<std::size_t>(i)], s, SOCK_DESTROY,
			    NLM_F_REQUEST | NLM_F_ACK);
			batch[static_cast<std::size_t>(i)].req.id.idiag_dport =
			    htons(static_cast<std::uint16_t>(port + i));
		}
		Replies r;
		int error = nl.transact(batch.data(), batch.size() * sizeof(ExactRequest), r);
		if (error != 0)
			return error;
		if (r.acked > 0)
			return 0;
		if (r.error != -ENOENT)
			return r.error;
	}
	return -ENOENT;
}

int
destroy_exact(Netlink &nl, const InetSocket &s)
{
	ExactRequest m;
	put_exact(m, s, SOCK_DESTROY, NLM_F_REQUEST | NLM_F_ACK);
	return request(nl, &m.nlh, nullptr, nullptr);
}

}

int
destroy_inet_socket(Netlink &nl, const InetSocket &s, Reach reach)
{
	if (!is_picked_by_hash(s))
		return destroy_exact(nl, s);

	int error = -ENOENT;
	if (reach == Reach::group && (error = destroy_exact(nl, s)) != -ENOENT)
		return error;
	std::vector<ExactRequest> batch(spread_batch);
	if (reach == Reach::group && (error = destroy_spread(nl, s, batch)) != -ENOENT)
		return error;

	/*
	 * The member may prefer another CPU than this one.  The request is
	 * handled on the CPU that sends it, so it is sent from each in turn,
	 * those outside our affinity included: where the process may not
	 * run, the pin fails and the CPU is skipped.  Spreading the port from
	 * every CPU is the costly last resort.
	 */
	int cpus = possible_cpus();
	for (int cpu = 0; cpu < cpus && error == -ENOENT; cpu++)
		if (PinnedTo pin(cpu); pin)
			error = reach == Reach::group ? destroy_exact(nl, s) :
			    destroy_spread(nl, s, batch);
	return error;
}

namespace {

struct Lookup {
	InetSocket	*now;
	bool		seen = false;
};

/* In INET_DIAG_ULP_INFO: whether INET_ULP_INFO_NAME is "mptcp". */
int
on_ulp_info(const nlattr *attr, void *data)
{
	if (mnl_attr_get_type(attr) == INET_ULP_INFO_NAME &&
	    mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) == 0 &&
	    std::strcmp(mnl_attr_get_str(attr), "mptcp") == 0)
		*static_cast<bool *>(data) = true;
	return MNL_CB_OK;
}

/* After an inet_diag_msg: whether its ULP is MPTCP.  Malformed ones say no. */
int
on_inet_diag_attr(const nlattr *attr, void *data)
{
	if (mnl_attr_get_type(attr) == INET_DIAG_ULP_INFO &&
	    mnl_attr_validate(attr, MNL_TYPE_NESTED) == 0)
		mnl_attr_parse_nested(attr, on_ulp_info, data);
	return MNL_CB_OK;
}

int
on_lookup(const nlmsghdr *nlh, void *data)
{
	auto l = static_cast<Lookup *>(data);
	if (nlh->nlmsg_type != SOCK_DIAG_BY_FAMILY)
		return MNL_CB_OK;
	inet_diag_msg msg;
	if (int error = read_socket(nlh, msg))
		return callback_error(error);
	bool mptcp = false;
	mnl_attr_parse(nlh, sizeof msg, on_inet_diag_attr, &mptcp);
	l->now->family = msg.idiag_family;
	l->now->state = msg.idiag_state;
	l->now->inode = msg.idiag_inode;
	l->now->id = msg.id;
	l->now->mptcp = mptcp;
	l->seen = true;
	return MNL_CB_OK;
}

}

int
look_up_inet_socket(Netlink &nl, const InetSocket &s, InetSocket &now)
{
	ExactRequest m;
	put_exact(m, s, SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_ACK);
	/* The TCP ULP is told only with the info, and only to CAP_NET_ADMIN. */
	if (s.protocol == IPPROTO_TCP)
		m.req.idiag_ext = 1u << (INET_DIAG_INFO - 1);
	now = s;
	now.mptcp = false;
	Lookup l{&now};
	int error = request(nl, &m.nlh, on_lookup, &l);
	if (error != 0)
		return error;
	return l.seen ? 0 : -ENOENT;
}

namespace {

bool
same_address(const inet_diag_sockid &a, const inet_diag_sockid &b, bool remote)
{
	if (std::memcmp(a.idiag_src, b.idiag_src, sizeof a.idiag_src) != 0 ||
	    a.idiag_if != b.idiag_if)
		return false;
	return !remote || std::memcmp(a.idiag_dst, b.idiag_dst, sizeof a.idiag_dst) == 0;
}

bool
is_any(const std::uint32_t (&addr)[4])
{
	return (addr[0] | addr[1] | addr[2] | addr[3]) == 0;
}

/* Whether an address of a matches b's, a's wildcard matching any. */
bool
covers(const std::uint32_t (&a)[4], const std::uint32_t (&b)[4])
{
	return is_any(a) || std::memcmp(a, b, sizeof a) == 0;
}

/*
 * Whether the kernel's lookup of a raw socket for t's addresses could stop
 * at other: the lookup an incoming packet makes, where an unbound or
 * unconnected socket matches any address and an unbound device any device.
 */
bool
raw_lookup_matches(const inet_diag_sockid &other, const inet_diag_sockid &t)
{
	return covers(other.idiag_src, t.idiag_src) && covers(other.idiag_dst, t.idiag_dst) &&
	    (other.idiag_if == 0 || other.idiag_if == t.idiag_if);
}

}

int
on_alike_socket(const nlmsghdr *nlh, void *data)
{
	auto a = static_cast<Alike *>(data);
	inet_diag_msg msg;
	if (nlh->nlmsg_type != SOCK_DIAG_BY_FAMILY || read_socket(nlh, msg) != 0)
		return MNL_CB_OK;
	InetSocket other;
	other.family = msg.idiag_family;
	other.protocol = a->s->protocol;
	other.state = msg.idiag_state;
	other.inode = msg.idiag_inode;
	other.id = msg.id;
	const InetSocket &s = *a->s;
	if (same_cookie(other, s) || msg.id.idiag_sport != s.id.idiag_sport)
		return MNL_CB_OK;
	bool alike;
	if (!kind_of_protocol(s.protocol).destroy_checks_cookie)
		alike = raw_lookup_matches(msg.id, s.id);
	else
		alike = msg.id.idiag_dport == 0 && same_address(msg.id, s.id, false);
	if (alike) {
		if (static_cast<std::size_t>(a->count) < a->kept)
			a->first[a->count] = other;
		a->count++;
	}
	return MNL_CB_OK;
}

int
find_alike(Netlink &nl, const InetSocket &s, Alike &found)
{
	alignas(nlmsghdr) char buf[NLMSG_HDRLEN + sizeof(inet_diag_req_v2)];
	put_dump(buf, Dump{s.family, s.protocol}, ~0u);
	/* What an interrupted dump missed could be the one the destroy hits. */
	for (int tries = 0; tries <= dump_retries; tries++) {
		found = Alike{};
		found.s = &s;
		bool interrupted = false;
		int error = request(nl, reinterpret_cast<nlmsghdr *>(buf), on_alike_socket,
		    &found, &interrupted);
		if (error != 0 || !interrupted)
			return error;
	}
	found = Alike{};
	return dump_unsettled;
}

int
find_by_cookie(Netlink &nl, const InetSocket &s)
{
	InetMatches found;
	if (int error = dump_once(nl, Dump{s.family, s.protocol}, InetSearch{s.inode, 0, 0,
	    &found}, ~0u))
		return error;
	for (std::size_t i = 0; i < found.count && i < found.kept; i++)
		if (same_cookie(found.socket[i], s))
			return 0;
	return -ENOENT;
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
	alignas(nlmsghdr) char buf[NLMSG_HDRLEN + sizeof(unix_diag_req)];
	auto req = put_request<unix_diag_req>(buf, SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_ACK);
	req->sdiag_family = AF_UNIX;
	req->udiag_states = ~0u;
	req->udiag_ino = inode;
	req->udiag_cookie[0] = INET_DIAG_NOCOOKIE;
	req->udiag_cookie[1] = INET_DIAG_NOCOOKIE;

	bool seen = false;
	int error = request(nl, reinterpret_cast<nlmsghdr *>(buf), on_unix_socket, &seen);
	if (error != 0)
		return error;
	return seen ? 0 : -ENOENT;
}

int
find_bound_tcp_socket(Netlink &nl, std::uint32_t inode)
{
	InetMatches found;
	if (int error = dump_tcp(nl, InetSearch{inode, 0, 0, &found}, 1u << state_bound_inactive))
		return error;
	return found.count > 0 ? 0 : -ENOENT;
}

int
list_inet_sockets(Netlink &nl, const InUse &in_use, std::vector<InetSocket> &out)
{
	std::size_t had = out.size();
	InetSearch into;
	into.every = &out;
	std::uint8_t unlisted = 0;
	int error = in_use.tcp != 0 ? dump_tcp(nl, into) : 0;
	if (error == 0)
		error = dump_other_protocols(nl, in_use, into, unlisted);
	if (error != 0)
		out.resize(had);
	return error;
}

int
list_tcp_listeners(Netlink &nl, std::vector<InetSocket> &out)
{
	std::size_t had = out.size();
	InetSearch into;
	into.every = &out;
	int error = dump_tcp(nl, into, 1u << state_listen);
	if (error != 0)
		out.resize(had);
	return error;
}

}
