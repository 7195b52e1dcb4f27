/*
 * Outcomes from several network namespaces merge into the one that says the
 * most, and each is told in one line.
 */
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "outcome.h"

namespace {

using drelk::Cause;
using drelk::Located;
using drelk::Outcome;
using drelk::Search;

// Stands for what the search of one namespace came to, so scope.searched starts at 1 and a merge
// of several can be checked by adding up. A test for a namespace that was not searched must set
// the count back to 0 itself.
Search
searched(Cause c, int error = 0)
{
	Search o;
	o.cause = c;
	o.error = error;
	o.scope.searched = 1;
	return o;
}

/* What a search of number 77 came to, told as psock_errno would. */
Outcome
outcome(const Search &s)
{
	Outcome o;
	o.inode = 77;
	o.search = s;
	return o;
}

// Builds a socket as a dump would report it. A netns of 1 stands for the caller's own namespace
// and sets home; other numbers are foreign. The inode is fixed at 77, the number outcome() asks
// about, so that two of these in different namespaces collide unless a test changes it.
Located
tcp_socket(ino_t netns, std::uint32_t cookie, const char *from, int from_port,
    const char *to, int to_port)
{
	Located at;
	at.netns = netns;
	at.home = netns == 1;
	at.socket.family = AF_INET;
	at.socket.protocol = IPPROTO_TCP;
	at.socket.inode = 77;
	at.socket.id.idiag_cookie[0] = cookie;
	// The addresses must be dotted IPv4 literals: for AF_INET inet_pton writes four bytes in
	// network order, and its result is not looked at here.
	inet_pton(AF_INET, from, at.socket.id.idiag_src);
	inet_pton(AF_INET, to, at.socket.id.idiag_dst);
	// Ports are given in host order and must fit 16 bits; htons puts them in the network order
	// that inet_diag uses, so 80 is stored as the bytes 0x00 0x50.
	at.socket.id.idiag_sport = htons(static_cast<std::uint16_t>(from_port));
	at.socket.id.idiag_dport = htons(static_cast<std::uint16_t>(to_port));
	return at;
}

// One row of the merge table: a and b go in, and merged is the cause that must come out in either
// order.
struct Merge {
	// Becomes the last part of the test's name, so it must be unique in the table and hold only
	// characters that GoogleTest allows there.
	const char	*name;
	Cause		a, b, merged;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the raw bytes of the struct.
void
PrintTo(const Merge &m, std::ostream *os)
{
	*os << m.name;
}

class Merging : public testing::TestWithParam<Merge> {};

TEST_P(Merging, KeepsWhatSaysMostWhicheverComesFirst)
{
	const Merge &m = GetParam();
	// Only a failed lookup carries an errno. That lets the last check below see whether the error
	// follows the cause: when a Unix socket wins over a failed lookup, ENOBUFS must be gone and
	// error be 0.
	Search a = searched(m.a, m.a == Cause::lookup_failed ? ENOBUFS : 0);
	Search b = searched(m.b, m.b == Cause::lookup_failed ? ENOBUFS : 0);
	for (const Search &o : {drelk::merge(a, b), drelk::merge(b, a)}) {
		EXPECT_EQ(o.cause, m.merged);
		// Both sides came with one namespace searched, so the sum is 2 even when the cause of one
		// side is dropped.
		EXPECT_EQ(o.scope.searched, 2);
		EXPECT_EQ(o.error, m.merged == Cause::lookup_failed ? ENOBUFS : 0);
	}
}

/* A search that failed may have missed another socket with the number: nothing found is closed. */
const Merge merges[] = {
	{"AFailedLookupHidesFound", Cause::found, Cause::lookup_failed, Cause::lookup_failed},
	{"FoundHidesNothingFound", Cause::found, Cause::not_found, Cause::found},
	{"AnUnsettledListHidesFound", Cause::found, Cause::unsettled, Cause::unsettled},
	{"UnixSocketHidesAFailedLookup", Cause::unix_socket, Cause::lookup_failed,
	    Cause::unix_socket},
	{"UnixSocketHidesNothingFound", Cause::unix_socket, Cause::not_found,
	    Cause::unix_socket},
	{"FailedLookupHidesNothingFound", Cause::not_found, Cause::lookup_failed,
	    Cause::lookup_failed},
	{"NothingAndNothingIsNothing", Cause::not_found, Cause::not_found,
	    Cause::not_found},
	{"AnUnsettledListHidesNothingFound", Cause::not_found, Cause::unsettled,
	    Cause::unsettled},
};

// The lambda puts the row's name in place of an index, giving for instance
// Outcomes/Merging.KeepsWhatSaysMostWhicheverComesFirst/FoundHidesNothingFound.
INSTANTIATE_TEST_SUITE_P(Outcomes, Merging, testing::ValuesIn(merges),
    [](const testing::TestParamInfo<Merge> &p) { return p.param.name; });

TEST(Outcomes, CountTheNamespacesAndSocketsOfBoth)
{
	Search home = searched(Cause::found), there = searched(Cause::found);
	Search absent = searched(Cause::not_found), shut = searched(Cause::not_found);
	// A namespace that could not be entered counts as unentered and not as searched, so its 1
	// moves from one counter to the other.
	shut.scope.searched = 0;
	shut.scope.unentered = 1;
	drelk::add_found(home, tcp_socket(1, 10, "127.0.0.1", 80, "127.0.0.1", 5000));
	drelk::add_found(there, tcp_socket(9, 11, "10.1.2.3", 443, "10.1.2.4", 6000));
	/* A socket dumped twice is one socket. */
	drelk::add_found(there, tcp_socket(9, 11, "10.1.2.3", 443, "10.1.2.4", 6000));

	// Searched adds up to 1 + 1 + 1 + 0 = 3, and found to 1 + 0 + 1 = 2 because the repeated
	// socket does not count again. The cause is still found with two sockets: merging alone does
	// not declare a collision, settle does.
	Search all = drelk::merge(drelk::merge(drelk::merge(home, absent), there), shut);
	EXPECT_EQ(all.cause, Cause::found);
	EXPECT_EQ(all.found, 2u);
	EXPECT_EQ(all.scope.searched, 3);
	EXPECT_EQ(all.scope.unentered, 1);
}

// Uses the count that describe returns as the length of the line, so comparing the string checks
// text and count together. A count that is too large would leave null bytes at the end and fail
// the comparison.
std::string
told(const Outcome &o, const char *label = "error", std::size_t len = 1024)
{
	std::string buf(len, '\0');
	buf.resize(drelk::describe(o, label, buf.data(), len));
	return buf;
}

/*
 * The same number in two namespaces is a collision; and a search that
 * failed anywhere closes nothing, and says where it failed and what it
 * left open.
 */
TEST(Outcomes, TwoSocketsWithTheNumberAnywhereAreACollision)
{
	Search home = searched(Cause::found), there = searched(Cause::found);
	Search failed = searched(Cause::lookup_failed, ENOBUFS);
	failed.failed_in = 4026532999;
	drelk::add_found(home, tcp_socket(1, 10, "127.0.0.1", 80, "127.0.0.1", 5000));
	drelk::add_found(there, tcp_socket(9, 11, "10.1.2.3", 443, "10.1.2.4", 6000));
	EXPECT_EQ(drelk::settle(drelk::merge(home, there)).cause, Cause::collision);
	// The failure is merged in between the two finds, and still outweighs the collision that they
	// make without it.
	EXPECT_EQ(drelk::settle(drelk::merge(drelk::merge(home, failed), there)).cause,
	    Cause::lookup_failed);
	// With one socket found and one namespace unread, the line has to give the failure, the socket
	// left open and the reason it was left.
	Search unclosed = drelk::settle(drelk::merge(home, failed));
	EXPECT_EQ(unclosed.cause, Cause::lookup_failed);
	EXPECT_EQ(told(outcome(unclosed)), "error: cannot read the kernel's list of sockets in "
	    "network namespace net:[4026532999]: " + std::string(std::strerror(ENOBUFS)) +
	    ", so socket 77 (TCP 127.0.0.1:80 to 127.0.0.1:5000 in this network namespace) was "
	    "not closed: the namespace that could not be read may hold another socket with its "
	    "number\n");
	// Moves the failure to the caller's own namespace: the line then says "this network namespace"
	// instead of a number, and as no socket was found it ends after the error text.
	failed.failed_in = 0;
	failed.failed_home = true;
	Search nothing = drelk::settle(drelk::merge(failed, searched(Cause::not_found)));
	EXPECT_EQ(nothing.cause, Cause::lookup_failed);
	EXPECT_EQ(told(outcome(nothing)), "error: cannot read the kernel's list of sockets in "
	    "this network namespace: " + std::string(std::strerror(ENOBUFS)) + "\n");
}

TEST(Outcomes, ACollisionNamesEverySocketAndWhereItIs)
{
	Search o = searched(Cause::collision);
	drelk::add_found(o, tcp_socket(1, 10, "127.0.0.1", 80, "127.0.0.1", 5000));
	drelk::add_found(o, tcp_socket(4026532999, 11, "10.1.2.3", 443, "0.0.0.0", 0));
	EXPECT_EQ(told(outcome(o)), "error: 2 TCP/IP sockets have number 77: TCP "
	    "127.0.0.1:80 to 127.0.0.1:5000 in this network namespace, TCP 10.1.2.3:443 in "
	    "network namespace net:[4026532999]; so none was closed: name the one meant "
	    "by its addresses, as ss -K does\n");
}

TEST(Outcomes, ALineTooLongIsCutAndStillEnds)
{
	std::string label(2000, 'x');
	// The label alone overflows the 64 bytes. The line must come to 63 characters, one less than
	// the buffer as for a string with its terminating null, and the newline must survive the cut.
	std::string line = told(outcome(searched(Cause::no_number)), label.c_str(), 64);
	EXPECT_EQ(line.size(), 63u);
	EXPECT_EQ(line.back(), '\n');
	EXPECT_EQ(told(outcome(searched(Cause::no_number))), "error: 0 is not a socket number\n");
}

TEST(Outcomes, ARawTwinIsNamedByItsNumberAndAddresses)
{
	Outcome o = outcome(searched(Cause::found));
	// The search itself succeeded; it is the cause under closing that decides the line.
	o.closing.cause = Cause::raw_twin;
	o.closing.sharers = 1;
	o.closing.others = 1;
	o.closing.other[0] = tcp_socket(1, 12, "0.0.0.0", 253, "0.0.0.0", 0);
	// tcp_socket() makes a TCP socket numbered 77, so protocol and number are both replaced to
	// make a raw socket distinct from the one meant.
	o.closing.other[0].socket.protocol = IPPROTO_RAW;
	o.closing.other[0].socket.inode = 78;
	EXPECT_EQ(told(o), "error: socket 77 is a raw socket, and the kernel's destroy, "
	    "which checks no cookie, could take 1 more of its protocol for it (socket 78: "
	    "raw 0.0.0.0:253 in this network namespace), so none was closed\n");
}

/* Where a search that found nothing looked, as each limit it met says. */
TEST(Outcomes, NothingFoundSaysWhereItLooked)
{
	struct Row {
		// Changes a fresh not_found search, which has one namespace searched; a row that leaves
		// that count alone expects the "only one" wording.
		void		(*set)(Search &);
		const char	*where;
	} rows[] = {
		{[](Search &s) { s.scope.others = true; s.scope.searched = 3; },
		    " in any of the 3 network namespaces on this system that a process is in or "
		    "a namespace file holds; one that sockets alone hold is reached only "
		    "through a descriptor of the socket"},
		{[](Search &s) { s.scope.others = true; }, " in this network namespace, the "
		    "only one on this system that a process is in or a namespace file holds; "
		    "one that sockets alone hold is reached only through a descriptor of the "
		    "socket"},
		{[](Search &s) {
			s.scope.others = true;
			s.scope.searched = 3;
			s.scope.pid_bound = true;
		    }, " in any of the 3 network namespaces seen from this PID namespace that a "
		    "process is in or a namespace file holds; one that sockets alone hold is "
		    "reached only through a descriptor of the socket"},
		{[](Search &s) { s.scope.others = true; s.scope.pid_bound = true; },
		    " in this network namespace, the only one seen from this PID namespace "
		    "that a process is in or a namespace file holds; one that sockets alone "
		    "hold is reached only through a descriptor of the socket"},
		{[](Search &s) {
			s.scope.others = true;
			s.scope.searched = 51;
			// With the listing cut short the line may no longer say "any of the", only how many
			// were searched.
			s.scope.fd_limit = true;
		    }, " in the 51 network namespaces searched, but not every namespace could "
		    "be listed: drelk ran out of file descriptors (see ulimit -n), so it may be "
		    "in another"},
		{[](Search &s) {
			s.scope.others = true;
			s.scope.searched = 4;
			s.scope.unentered = 1;
			// Kept apart from unentered: the line gives 1 and 2 as separate counts, each with its
			// own wording.
			s.scope.short_of_fds = 2;
		    }, " in the 4 network namespaces searched; 1 more could not be entered, and "
		    "2 more could not be searched: drelk ran out of file descriptors (see ulimit "
		    "-n)"},
	};
	for (const Row &r : rows) {
		Search s = searched(Cause::not_found);
		r.set(s);
		EXPECT_EQ(told(outcome(s)), std::string("error: no TCP/IP socket that can be "
		    "closed has number 77") + r.where + "\n");
	}
}

/*
 * A socket found and not closed, for want of what: where CAP_NET_ADMIN is
 * missing, or what the kernel cannot list.
 */
TEST(Outcomes, ARefusalSaysWhatIsMissingAndWhere)
{
	struct Row {
		Cause		cause;
		ino_t		netns;	/* 1: ours */
		// Goes into closing.protocol, while the socket added to the search stays TCP. The rows for
		// raw, UDP and UDP-Lite thus show that the kind named in the line comes from the closing.
		std::uint8_t	protocol;
		const char	*says;
	} rows[] = {
		{Cause::not_permitted, 1, IPPROTO_TCP, "not permitted to close socket 77: "
		    "that needs CAP_NET_ADMIN; run drelk as root"},
		{Cause::not_permitted_root, 1, IPPROTO_TCP, "not permitted to close socket 77: "
		    "that needs CAP_NET_ADMIN, which drelk lacks although it runs as root"},
		{Cause::not_permitted_there, 1, IPPROTO_TCP, "not permitted to close socket "
		    "77: that needs CAP_NET_ADMIN in the user namespace that owns this "
		    "network namespace"},
		{Cause::not_permitted_there, 4026532999, IPPROTO_TCP, "not permitted to close "
		    "socket 77: that needs CAP_NET_ADMIN in the user namespace that owns "
		    "network namespace net:[4026532999]"},
		{Cause::forbidden, 4026532999, IPPROTO_TCP, "not permitted to close socket 77, "
		    "though drelk has CAP_NET_ADMIN over network namespace net:[4026532999]: a "
		    "security module may forbid it"},
		{Cause::unlisted_kind, 1, IPPROTO_RAW, "cannot close raw socket 77: this "
		    "kernel's sock_diag cannot list raw sockets (that needs "
		    "CONFIG_INET_RAW_DIAG), and a raw socket has no abort through its owner's "
		    "descriptor"},
		{Cause::unlisted_kind, 1, IPPROTO_UDPLITE, "cannot close UDP-Lite socket 77: "
		    "this kernel's sock_diag cannot list UDP-Lite sockets (that needs "
		    "CONFIG_INET_UDP_DIAG), and a UDP-Lite socket has no abort through its "
		    "owner's descriptor"},
		{Cause::unlisted_inet, 1, IPPROTO_UDP, "cannot close UDP socket 77: this "
		    "kernel's sock_diag cannot list TCP/IP sockets (that needs "
		    "CONFIG_INET_DIAG), and a UDP socket has no abort through its owner's "
		    "descriptor"},
	};
	for (const Row &r : rows) {
		Search s = searched(Cause::found);
		// The row's namespace reaches the line through this socket: 1 gives "this network
		// namespace", another number gives net:[number].
		drelk::add_found(s, tcp_socket(r.netns, 10, "127.0.0.1", 80, "127.0.0.1", 5000));
		Outcome o = outcome(s);
		o.closing.cause = r.cause;
		o.closing.protocol = r.protocol;
		EXPECT_EQ(told(o), std::string("error: ") + r.says + "\n");
	}
}

TEST(Outcomes, ANullOrEmptyLabelGivesTheLineAlone)
{
	// The cast gives both elements the type const char *; a bare nullptr beside a string literal
	// would leave the list's type undeducible.
	for (const char *label : {static_cast<const char *>(nullptr), ""})
		EXPECT_EQ(told(outcome(searched(Cause::no_number)), label),
		    "0 is not a socket number\n");
}

}
