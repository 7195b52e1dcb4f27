/*
 * The reply handling fed with datagrams, well formed and not: it takes only
 * its own answers, and refuses what is cut short or malformed.
 */
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include "diag.h"
#include "namespaces.h"
#include "netlink.h"

namespace {

constexpr std::uint32_t seq = 7, portid = 4242, inode = 31337;

struct Message {
	std::uint16_t		type;
	std::uint16_t		flags = 0;
	std::vector<unsigned char>	payload = {};
	std::uint32_t		seq = ::seq;
	std::uint32_t		pid = portid;
	std::int32_t		len_change = 0;	/* added to nlmsg_len as written */
};

template <class T>
std::vector<unsigned char>
bytes_of(const T &v)
{
	std::vector<unsigned char> b(sizeof v);
	std::memcpy(b.data(), &v, sizeof v);
	return b;
}

std::vector<unsigned char>
socket_with(std::uint32_t ino, std::uint32_t cookie = 1)
{
	inet_diag_msg m{};
	m.idiag_family = AF_INET;
	m.idiag_state = 1;
	m.id.idiag_sport = 80;
	m.id.idiag_cookie[0] = cookie;
	m.idiag_inode = ino;
	return bytes_of(m);
}

std::vector<unsigned char>
error_of(int code)
{
	nlmsgerr e{};
	e.error = code;
	return bytes_of(e);
}

std::vector<unsigned char>
datagram(const std::vector<Message> &msgs)
{
	std::vector<unsigned char> d;
	for (const Message &m : msgs) {
		nlmsghdr h{};
		h.nlmsg_len = static_cast<std::uint32_t>(
		    static_cast<std::int64_t>(NLMSG_HDRLEN + m.payload.size()) + m.len_change);
		h.nlmsg_type = m.type;
		h.nlmsg_flags = m.flags;
		h.nlmsg_seq = m.seq;
		h.nlmsg_pid = m.pid;
		auto hb = bytes_of(h);
		d.insert(d.end(), hb.begin(), hb.end());
		d.insert(d.end(), m.payload.begin(), m.payload.end());
		d.resize(NLMSG_ALIGN(d.size()));
	}
	return d;
}

struct Case {
	const char		*name;
	std::vector<Message>	msgs;
	std::size_t		cut = 0;	/* bytes taken off the end */
	int			ret;
	int			err = 0;	/* errno when ret is MNL_CB_ERROR */
	std::uint32_t		answered = 0;
	std::uint32_t		acked = 0;
	int			error = 0;	/* the negative errno answered */
	bool			stopped = false;
	bool			interrupted = false;
	std::size_t		matches = 0;	/* sockets with the inode seen */
};

void
PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

class Replies : public testing::TestWithParam<Case> {};

TEST_P(Replies, AreHandledAsTheKernelMeansThem)
{
	const Case &c = GetParam();
	std::vector<unsigned char> d = datagram(c.msgs);
	ASSERT_LE(c.cut, d.size());
	d.resize(d.size() - c.cut);

	drelk::InetMatches found;
	drelk::InetSearch search{inode, IPPROTO_TCP, SOCK_DIAG_BY_FAMILY, &found};
	drelk::Replies r;
	r.seq = seq;
	r.portid = portid;
	r.on_data = drelk::on_inet_socket;
	r.data = &search;
	errno = 0;
	int ret = drelk::run_replies(r, d.data(), d.size());

	EXPECT_EQ(ret, c.ret);
	if (c.ret == MNL_CB_ERROR) {
		EXPECT_EQ(errno, c.err);
	}
	EXPECT_EQ(r.answered, c.answered);
	EXPECT_EQ(r.acked, c.acked);
	EXPECT_EQ(r.error, c.error);
	EXPECT_EQ(r.stopped, c.stopped);
	EXPECT_EQ(r.interrupted, c.interrupted);
	EXPECT_EQ(found.count, c.matches);
	if (found.count > 0) {
		EXPECT_EQ(found.socket[0].family, AF_INET);
		EXPECT_EQ(found.socket[0].protocol, IPPROTO_TCP);
		EXPECT_EQ(found.socket[0].inode, inode);
	}
}

const Message other{SOCK_DIAG_BY_FAMILY, 0, socket_with(inode + 1)};
const Message match{SOCK_DIAG_BY_FAMILY, 0, socket_with(inode)};
/* Another socket with the same number: the kernel's counter wrapped. */
const Message match2{SOCK_DIAG_BY_FAMILY, 0, socket_with(inode, 2)};
const Message done{NLMSG_DONE, 0, bytes_of(0)};
const Message ack{NLMSG_ERROR, 0, error_of(0)};

const Case cases[] = {
	{"MatchIsCountedAndTheDumpGoesOn", {other, match, other}, 0, MNL_CB_OK,
	    0, 0, 0, 0, false, false, 1},
	{"EveryMatchIsCounted", {match, other, match2, done}, 0, MNL_CB_STOP,
	    0, 1, 1, 0, false, false, 2},
	{"TheSameSocketTwiceIsOne", {match, match, done}, 0, MNL_CB_STOP,
	    0, 1, 1, 0, false, false, 1},
	{"NoMatchWantsMore", {other, other}, 0, MNL_CB_OK},
	{"DoneAnswers", {other, done}, 0, MNL_CB_STOP, 0, 1, 1},
	{"DoneWithoutPayloadAnswers", {{NLMSG_DONE}}, 0, MNL_CB_STOP, 0, 1, 1},
	{"DoneCarriesTheDumpsError", {{NLMSG_DONE, 0, bytes_of(-ENOBUFS)}}, 0,
	    MNL_CB_STOP, 0, 1, 0, -ENOBUFS},
	{"AckAnswers", {ack}, 0, MNL_CB_STOP, 0, 1, 1},
	{"ErrorAnswers", {{NLMSG_ERROR, 0, error_of(-EPERM)}}, 0, MNL_CB_STOP, 0, 1, 0, -EPERM},
	{"ErrorOfIntMinIsProtocolError", {{NLMSG_ERROR, 0, error_of(INT_MIN)}}, 0,
	    MNL_CB_STOP, 0, 1, 0, -EPROTO},
	{"PositiveErrorIsProtocolError", {{NLMSG_ERROR, 0, error_of(5)}}, 0,
	    MNL_CB_STOP, 0, 1, 0, -EPROTO},
	/* What follows the first flagged message is worth nothing: the dump is redone. */
	{"InterruptedDumpStopsAtOnce", {match, {SOCK_DIAG_BY_FAMILY, NLM_F_DUMP_INTR,
	    socket_with(inode, 2)}, {NLMSG_DONE, NLM_F_DUMP_INTR, bytes_of(0)}}, 0,
	    MNL_CB_ERROR, EINTR, 0, 0, 0, false, true, 1},
	{"OtherSequenceIsSkipped", {{SOCK_DIAG_BY_FAMILY, 0, socket_with(inode), seq + 1},
	    {NLMSG_DONE, 0, bytes_of(0), seq - 1}}, 0, MNL_CB_OK},
	{"OtherPortIsSkipped", {{SOCK_DIAG_BY_FAMILY, 0, socket_with(inode), seq, 1},
	    {NLMSG_ERROR, 0, error_of(0), seq, 0}}, 0, MNL_CB_OK},
	{"NoopIsSkipped", {{NLMSG_NOOP}, done}, 0, MNL_CB_STOP, 0, 1, 1},
	{"EmptyDatagramWantsMore", {}, 0, MNL_CB_OK},
	{"OverrunFails", {{NLMSG_OVERRUN}}, 0, MNL_CB_ERROR, ENOBUFS},
	{"ShortSocketFails", {{SOCK_DIAG_BY_FAMILY, 0, {1, 2, 3, 4}}}, 0,
	    MNL_CB_ERROR, EBADMSG},
	{"ShortErrorFails", {{NLMSG_ERROR, 0, {0, 0}}}, 0, MNL_CB_ERROR, EBADMSG},
	{"HeaderCutShortFails", {other, done}, sizeof(inet_diag_msg) + 10,
	    MNL_CB_ERROR, EBADMSG},
	{"MessageCutShortFails", {other}, 8, MNL_CB_ERROR, EBADMSG},
	{"LengthPastTheEndFails", {{SOCK_DIAG_BY_FAMILY, 0, socket_with(inode), seq,
	    portid, 4}}, 0, MNL_CB_ERROR, EBADMSG},
	{"LengthOfAllOnesFails", {{SOCK_DIAG_BY_FAMILY, 0, socket_with(inode), seq,
	    portid, -89}}, 0, MNL_CB_ERROR, EBADMSG},
	{"LengthOf2To31Fails", {{SOCK_DIAG_BY_FAMILY, 0, socket_with(inode), seq,
	    portid, 2147483560}}, 0, MNL_CB_ERROR, EBADMSG},
	{"LengthBelowHeaderFails", {{NLMSG_DONE, 0, bytes_of(0), seq, portid, -8}}, 0,
	    MNL_CB_ERROR, EBADMSG},
};

INSTANTIATE_TEST_SUITE_P(Datagrams, Replies, testing::ValuesIn(cases),
    [](const testing::TestParamInfo<Case> &p) { return p.param.name; });

TEST(Batch, CountsEachAnswerAndPrefersATellingError)
{
	std::vector<unsigned char> d = datagram({
	    {NLMSG_ERROR, 0, error_of(-ENOENT), seq},
	    {NLMSG_ERROR, 0, error_of(-EPERM), seq + 1},
	    {NLMSG_ERROR, 0, error_of(-ENOENT), seq + 2},
	    {NLMSG_ERROR, 0, error_of(0), seq + 3},
	});
	drelk::Replies r;
	r.seq = seq;
	r.count = 4;
	r.portid = portid;
	EXPECT_EQ(drelk::run_replies(r, d.data(), d.size() - 40), MNL_CB_ERROR);
	r = {};
	r.seq = seq;
	r.count = 4;
	r.portid = portid;
	EXPECT_EQ(drelk::run_replies(r, d.data(), d.size()), MNL_CB_STOP);
	EXPECT_EQ(r.answered, 4u);
	EXPECT_EQ(r.acked, 1u);
	EXPECT_EQ(r.error, -EPERM);
}

/*
 * A process with CAP_NET_ADMIN may send to another's netlink port.  An
 * ACK forged for the next request must not be taken for the kernel's
 * answer, which is that no such socket exists.
 */
TEST(Netlink, TakesAnswersFromTheKernelOnly)
{
	drelk::Netlink nl;
	ASSERT_EQ(nl.open(), 0);
	drelk::Fd forger(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
	ASSERT_TRUE(forger);
	std::vector<Message> acks;
	for (std::uint32_t s = 1; s <= 4; s++)
		acks.push_back({NLMSG_ERROR, 0, error_of(0), s, nl.portid()});
	std::vector<unsigned char> forged = datagram(acks);
	sockaddr_nl to{};
	to.nl_family = AF_NETLINK;
	to.nl_pid = nl.portid();
	ssize_t sent = sendto(forger.get(), forged.data(), forged.size(), 0,
	    reinterpret_cast<sockaddr *>(&to), sizeof to);
	int send_error = errno;

	struct {
		nlmsghdr		nlh;
		inet_diag_req_v2	req;
	} m{};
	m.nlh.nlmsg_len = sizeof m;
	m.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
	m.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	m.req.sdiag_family = AF_INET;
	m.req.sdiag_protocol = IPPROTO_TCP;
	m.req.idiag_states = ~0u;
	m.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
	m.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
	drelk::Replies r;
	ASSERT_EQ(nl.transact(&m, sizeof m, r), 0);
	EXPECT_EQ(r.answered, 1u);
	EXPECT_EQ(r.error, -ENOENT) << "a forged ACK was taken for the kernel's";
	/*
	 * The socket is connected to the kernel, which refuses every other
	 * sender; without CAP_NET_ADMIN, as a package builder runs, the
	 * kernel lets no one send to a port of sock_diag in the first place.
	 */
	EXPECT_EQ(sent, -1);
	EXPECT_EQ(send_error, drelk::may_destroy_sockets() ? ECONNREFUSED : EPERM);
}

}

namespace {

struct Dumped {
	std::uint32_t	cookie;
	const char	*src;
	std::uint16_t	sport;
	const char	*dst;
	std::uint16_t	dport;
	std::uint32_t	dev = 0;	/* the device it is bound to */
};

std::vector<unsigned char>
dumped(const Dumped &d)
{
	inet_diag_msg m{};
	m.idiag_family = AF_INET;
	m.idiag_inode = d.cookie;
	m.id.idiag_cookie[0] = d.cookie;
	inet_pton(AF_INET, d.src, m.id.idiag_src);
	inet_pton(AF_INET, d.dst, m.id.idiag_dst);
	m.id.idiag_sport = htons(d.sport);
	m.id.idiag_dport = htons(d.dport);
	m.id.idiag_if = d.dev;
	return bytes_of(m);
}

drelk::InetSocket
target(std::uint8_t protocol, const Dumped &d)
{
	inet_diag_msg m;
	std::vector<unsigned char> b = dumped(d);
	std::memcpy(&m, b.data(), sizeof m);
	drelk::InetSocket s;
	s.family = AF_INET;
	s.protocol = protocol;
	s.inode = m.idiag_inode;
	s.id = m.id;
	return s;
}

int
alike_in(const drelk::InetSocket &s, const std::vector<Dumped> &dump)
{
	std::vector<Message> msgs;
	for (const Dumped &d : dump)
		msgs.push_back({SOCK_DIAG_BY_FAMILY, 0, dumped(d)});
	msgs.push_back(done);
	std::vector<unsigned char> d = datagram(msgs);
	drelk::Alike search;
	search.s = &s;
	drelk::Replies r;
	r.seq = seq;
	r.portid = portid;
	r.on_data = drelk::on_alike_socket;
	r.data = &search;
	EXPECT_EQ(drelk::run_replies(r, d.data(), d.size()), MNL_CB_STOP);
	return search.count;
}

/*
 * The kernel's destroy of a raw socket checks no cookie, and looks the
 * socket up as an incoming packet would: any raw socket of the protocol
 * whose addresses, or device, are its own or unset could be hit instead.
 */
TEST(Alike, RawTwinsAreThoseTheLookupForItsAddressesMatches)
{
	/* A raw socket's local port is its protocol, 1 for ICMP here. */
	const Dumped icmp{1, "127.0.0.1", 1, "127.0.0.2", 0};
	drelk::InetSocket s = target(IPPROTO_RAW, icmp);
	EXPECT_EQ(alike_in(s, {icmp}), 0);
	EXPECT_EQ(alike_in(s, {icmp, {2, "127.0.0.1", 1, "127.0.0.2", 0}}), 1);
	EXPECT_EQ(alike_in(s, {{3, "127.0.0.1", 58, "127.0.0.2", 0},
	    {4, "127.0.0.1", 1, "127.0.0.3", 0}, {5, "127.0.0.9", 1, "127.0.0.2", 0},
	    {6, "0.0.0.0", 1, "0.0.0.0", 0, 7}}), 0);
	EXPECT_EQ(alike_in(s, {{7, "0.0.0.0", 1, "0.0.0.0", 0},
	    {8, "127.0.0.1", 1, "0.0.0.0", 0}, {9, "0.0.0.0", 1, "127.0.0.2", 0}}), 3);

	/* Bound, unconnected, beside one bound to nothing: that one is reachable. */
	drelk::InetSocket bound = target(IPPROTO_RAW, {10, "127.0.0.1", 253, "0.0.0.0", 0});
	EXPECT_EQ(alike_in(bound, {{11, "0.0.0.0", 253, "0.0.0.0", 0}}), 1);
	/* Bound to nothing, beside one bound: a lookup for no address misses that one. */
	drelk::InetSocket unbound = target(IPPROTO_RAW, {11, "0.0.0.0", 253, "0.0.0.0", 0});
	EXPECT_EQ(alike_in(unbound, {{10, "127.0.0.1", 253, "0.0.0.0", 0}}), 0);
}

TEST(Alike, UdpSharersAreUnconnectedOnTheSameAddressAndPort)
{
	const Dumped mine{1, "127.0.0.1", 53, "0.0.0.0", 0};
	drelk::InetSocket s = target(IPPROTO_UDP, mine);
	EXPECT_EQ(alike_in(s, {mine, {2, "127.0.0.1", 53, "0.0.0.0", 0},
	    {3, "127.0.0.1", 53, "0.0.0.0", 0}}), 2);
	EXPECT_EQ(alike_in(s, {{4, "127.0.0.1", 53, "127.0.0.5", 9},
	    {5, "127.0.0.1", 54, "0.0.0.0", 0}, {6, "127.0.0.2", 53, "0.0.0.0", 0}}), 0);
}

}
