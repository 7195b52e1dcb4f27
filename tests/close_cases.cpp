/*
 * Runs one row of a table at a time against the running kernel: it builds live sockets, hands the
 * target's number to drelk, and judges both what drelk printed and what became of the sockets. In
 * try_case, why_skip may end a row early, make fills a Scene, and the judge functions then examine
 * that Scene. Each judge returns an empty string when satisfied and a reason otherwise; the
 * reasons are gathered in the Verdict. The Scene must outlive the judging, because its descriptors
 * and its keeper process hold up what is being looked at. Judging receives from the sockets, so
 * the order of the judges matters.
 */
#include "close_cases.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child.h"
#include "loopback_sockets.h"
#include "missing.h"

namespace {

// The four values are drelk's exit status, what it prints, what the owner finds and what the far
// end sees.
constexpr Expected closed{0, Says::nothing, Owner::aborted, Peer::reset};
constexpr Expected by_owner{0, Says::nothing, Owner::aborted_or_reset, Peer::reset};
constexpr Expected disconnected{0, Says::nothing, Owner::disconnected, Peer::reset};
constexpr Expected listener_closed{0, Says::nothing, Owner::not_listening, Peer::none};
// Says::one_line leaves the wording open, whereas cannot, below, demands the exact text.
constexpr Expected refused{1, Says::one_line, Owner::untouched, Peer::none};
constexpr Expected cannot{1, Says::cannot_destroy, Owner::untouched, Peer::none};
/* A raw socket where the kernel has sock_diag but cannot list raw sockets. */
constexpr Expected unlisted_raw{1, Says::cannot_list, Owner::untouched, Peer::none};

}

// The last three columns are the outcomes on a kernel that destroys, one that cannot destroy and
// one that lists nothing, in that order. close_test.cpp makes the name a GoogleTest parameter
// name, so it must be unique and hold only letters, digits and underscores. A new Target also
// needs its place in the switches of make and judge_bystanders.
const std::vector<CloseCase> close_cases = {
	{"TcpByItsClient", Target::tcp_client, AF_INET, closed, by_owner, by_owner},
	{"TcpByItsServer", Target::tcp_server, AF_INET, closed, by_owner, by_owner},
	{"Tcp6ByItsClient", Target::tcp_client, AF_INET6, closed, by_owner, by_owner},
	{"Tcp6ByItsServer", Target::tcp_server, AF_INET6, closed, by_owner, by_owner},
	{"Listener", Target::listener, AF_INET, listener_closed, listener_closed,
	    listener_closed},
	{"Listener6", Target::listener, AF_INET6, listener_closed, listener_closed,
	    listener_closed},
	/* The kernel cannot destroy an MPTCP socket: drelk aborts it through its owner. */
	{"MptcpByItsClient", Target::mptcp_client, AF_INET, disconnected, disconnected,
	    disconnected},
	{"MptcpByItsServer", Target::mptcp_server, AF_INET, disconnected, disconnected,
	    disconnected},
	{"MptcpListener", Target::mptcp_listener, AF_INET, listener_closed, listener_closed,
	    listener_closed},
	{"TcpInAnotherNamespace", Target::tcp_elsewhere, AF_INET, closed, by_owner, by_owner},
	{"Udp", Target::udp, AF_INET, {0, Says::nothing, Owner::aborted, Peer::none},
	    cannot, refused},
	{"Udp6", Target::udp, AF_INET6, {0, Says::nothing, Owner::aborted, Peer::none},
	    cannot, refused},
	{"BoundUdp", Target::bound_udp, AF_INET,
	    {1, Says::stays_bound, Owner::aborted, Peer::none}, cannot, refused},
	{"Raw", Target::raw, AF_INET, {0, Says::nothing, Owner::aborted, Peer::none},
	    cannot, refused},
	/*
	 * The kernel's raw destroy looks the socket up as an incoming packet
	 * would, and the unbound twin matches first.
	 */
	{"RawBesideAnUnboundTwin", Target::raw_twin, AF_INET,
	    {1, Says::other_raw, Owner::untouched, Peer::none}, refused, refused},
	{"UnixDomain", Target::unix_stream, AF_UNIX,
	    {1, Says::not_tcp_ip, Owner::unchecked, Peer::none},
	    {1, Says::not_tcp_ip, Owner::unchecked, Peer::none},
	    {1, Says::not_tcp_ip, Owner::unchecked, Peer::none}},
	{"Absent", Target::absent, AF_INET, {1, Says::no_socket, Owner::unchecked, Peer::none},
	    {1, Says::no_socket, Owner::unchecked, Peer::none},
	    {1, Says::no_socket, Owner::unchecked, Peer::none}},
	{"AbsentBesideAHiddenNamespace", Target::absent_hidden, AF_INET,
	    {1, Says::no_socket, Owner::unchecked, Peer::none},
	    {1, Says::no_socket, Owner::unchecked, Peer::none},
	    {1, Says::no_socket, Owner::unchecked, Peer::none}},
	{"AbsentBesideANamespaceADescriptorKeeps", Target::absent_kept, AF_INET,
	    {1, Says::no_socket, Owner::unchecked, Peer::none},
	    {1, Says::no_socket, Owner::unchecked, Peer::none},
	    {1, Says::no_socket, Owner::unchecked, Peer::none}},
};

namespace {

/* How long an error or a packet that should come may take, under emulation too. */
constexpr int wait_ms = 2000;

/* Protocols of raw sockets no stack of the kernel answers. */
constexpr int twin_protocol = 253, other_protocol = 254;

/*
 * A process in our network namespace whose mount namespace alone keeps
 * another network namespace, by a bind mount of a child's that has exited.
 */
int
keep_hidden_namespace(int told, int report)
{
	/* What failed, or nothing, and its errno. */
	auto tell = [report](const char *failed) {
		// The size is agreed with make, whose hear wants exactly 128 bytes: a shorter line would
		// count as no answer.
		char line[128] = {};
		std::snprintf(line, sizeof line, "%s%s%s", failed, *failed ? ": " : "",
		    *failed ? std::strerror(errno) : "");
		// True only when the line went out whole and names no failure, so the callers that name
		// one return 1 through the negation.
		return write(report, line, sizeof line) == sizeof line && !*failed;
	};
	if (unshare(CLONE_NEWNS) != 0)
		return !tell("unshare(CLONE_NEWNS)");
	// Mounts are made private first, or the two mounts made here could spread to the mount
	// namespace this process came from, which would then hold the network namespace too.
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
	    mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) != 0)
		return !tell("mount");
	const char *failed;
	{
		// The child inside is killed at the end of this block, so the bind mount has to be in
		// place before that to keep the namespace alive.
		InANewNamespace inside;
		// The first step that fails gives its name. A failed open hands -1 to close, which refuses
		// it, so one comparison covers both calls.
		failed = inside.ns().empty() ? "unshare(CLONE_NEWNET)" :
		    close(open("/tmp/net", O_CREAT | O_RDONLY | O_CLOEXEC, 0600)) != 0 ?
		    "/tmp/net" :
		    mount(inside.ns().c_str(), "/tmp/net", nullptr, MS_BIND, nullptr) != 0 ?
		    "bind mount" : "";
	}
	if (!tell(failed))
		return 1;
	// The read ends when the test closes its end; until then this process keeps its mount
	// namespace, and with it the bind mount.
	for (char c; read(told, &c, 1) > 0;)
		;
	return 0;
}

/*
 * The test's own answer to what drelk asks before it says "on this
 * system", not drelk's code: where our namespace cannot be looked at, we
 * cannot tell, and drelk must claim only what it saw
 * (Namespaces.ClaimsOnlyItsPidNamespaceWhereItCannotTellWhichThatIs).
 */
bool
in_first_pid_namespace()
{
	// The kernel gives the first PID namespace a fixed inode number, and stat follows the /proc
	// link to the namespace itself. A failed stat counts as not the first, so judge_line then
	// expects the narrower claim.
	struct stat st;
	return stat("/proc/self/ns/pid", &st) == 0 && st.st_ino == PROC_PID_INIT_INO;
}

/* Whether the kernel resolves a path from its cache alone (RESOLVE_CACHED). */
bool
walks_from_cache()
{
	// Zeroing also leaves mode at 0, which openat2 demands when no file is created.
	open_how how{};
	how.flags = O_PATH | O_CLOEXEC;
	how.resolve = RESOLVE_CACHED;
	// The root directory needs no lookup on disk, so a failure speaks of the kernel: ENOSYS where
	// it has no openat2, EINVAL where it does not know the flag.
	drelk::Fd root(static_cast<int>(syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how)));
	return static_cast<bool>(root);
}

/* A process in our network namespace that keeps another by a descriptor alone. */
int
keep_namespace_by_descriptor(int told, int report)
{
	// This descriptor is all that holds the namespace, so it has to stay open through the loop
	// below.
	drelk::Fd kept = a_namespace_only_a_descriptor_keeps();
	char answer = kept ? 'y' : 'n';
	if (write(report, &answer, 1) != 1 || !kept)
		return 1;
	for (char c; read(told, &c, 1) > 0;)
		;
	return 0;
}

/* A case's sockets, made before drelk runs and looked at after. */
struct Scene {
	// Empty when make succeeded.
	std::string	why_not;	/* they could not be made */
	std::string	number;		/* what drelk is given */
	// The peer stays empty for a target without a connection, whose row must then expect
	// Peer::none.
	Fd		target, peer;
	Fd		listener;	/* the target's, or the bystander listener */
	Fd		bystander, bystander_peer;
	// Set only where another process is needed; its exit would take its namespace or mount away,
	// so it stays until the judging is done.
	std::unique_ptr<Child>	keeper;
};

bool
is_mptcp(const CloseCase &c)
{
	return c.target == Target::mptcp_client || c.target == Target::mptcp_server ||
	    c.target == Target::mptcp_listener;
}

// Both connections come from one listener, so that judge_bystanders can tell whether closing one
// harmed the other or the listener.
void
make_tcp(const CloseCase &c, Scene &s)
{
	s.listener = tcp_listener(c.family, nullptr, is_mptcp(c) ? IPPROTO_MPTCP : 0);
	auto [client, server] = tcp_connection(s.listener);
	auto [other_client, other_server] = tcp_connection(s.listener);
	if (!client || !server || !other_client || !other_server) {
		s.why_not = "cannot make the connections";
		return;
	}
	bool by_client = c.target == Target::tcp_client || c.target == Target::mptcp_client;
	// For tcp_server the target is the accepted end and the peer the connecting one; for
	// tcp_client it is the reverse.
	s.target = std::move(by_client ? client : server);
	s.peer = std::move(by_client ? server : client);
	s.bystander = std::move(other_client);
	s.bystander_peer = std::move(other_server);
}

void
make_listener(const CloseCase &c, Scene &s)
{
	int protocol = is_mptcp(c) ? IPPROTO_MPTCP : 0;
	s.target = tcp_listener(c.family, nullptr, protocol);
	s.listener = tcp_listener(c.family, nullptr, protocol);
	// The connection goes through the target, not the other listener: what a listener has accepted
	// must outlive it, and judge_bystanders checks that on these two ends.
	auto [client, server] = tcp_connection(s.target);
	if (!s.target || !s.listener || !client || !server) {
		s.why_not = "cannot make the listeners";
		return;
	}
	s.bystander = std::move(client);
	s.bystander_peer = std::move(server);
}

void
make_udp(const CloseCase &c, Scene &s)
{
	if (c.target == Target::bound_udp) {
		/* A port known free, chosen as an owner would. */
		Fd probe = udp_socket(c.family);
		socklen_t len;
		sockaddr_storage at = local_address(probe, len);
		// The port has to be free again before the target binds to it, or bind fails with
		// EADDRINUSE. Naming the port in bind, instead of leaving the choice to the kernel, is
		// what makes an aborted socket stay bound.
		probe.reset();
		s.target = Fd(socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
		if (bind(s.target.get(), reinterpret_cast<sockaddr *>(&at), len) != 0)
			s.target.reset();
	} else {
		s.target = udp_socket(c.family);
	}
	s.bystander = udp_socket(c.family);
	if (!s.target || !s.bystander)
		s.why_not = "cannot make the UDP sockets";
}

void
make_raw(const CloseCase &c, Scene &s)
{
	bool twin = c.target == Target::raw_twin;
	/* The twin comes after the target, so the kernel's lookup meets it first. */
	s.target = twin ? raw_socket(twin_protocol, true) : raw_socket(IPPROTO_ICMP, false);
	// Outside the twin case the protocols differ (ICMP and 254), so a packet sent for one socket
	// does not reach the other. The twins share 253 and differ in being bound or not.
	s.bystander = twin ? raw_socket(twin_protocol, false) : raw_socket(other_protocol, false);
	if (!s.target || !s.bystander)
		s.why_not = std::string("cannot make raw sockets: ") + std::strerror(errno);
}

/*
 * A process in a network namespace of its own, with two connections there
 * whose ends it passes back over pass and holds itself until told.
 */
int
hold_connections_elsewhere(int pass, int family, int told, int report)
{
	char made = 'n';
	Fd listener;
	std::pair<Fd, Fd> one, other;
	// A socket belongs to the network namespace it is made in, so unshare comes before any socket.
	// The loopback of a new namespace starts down, so it is brought up before connecting.
	if (unshare(CLONE_NEWNET) == 0 && loopback_up().empty()) {
		listener = tcp_listener(family);
		one = tcp_connection(listener);
		other = tcp_connection(listener);
		if (one.second && other.second &&
		    send_fds(pass, {one.first.get(), one.second.get()}) &&
		    send_fds(pass, {other.first.get(), other.second.get()}))
			made = 'y';
	}
	// Reported after both messages are sent, so once the test hears 'y' the descriptors are
	// already waiting for it.
	if (write(report, &made, 1) != 1 || made != 'y')
		return 1;
	for (char c; read(told, &c, 1) > 0;)
		;
	return 0;
}

void
make_elsewhere(const CloseCase &c, Scene &s)
{
	int pair[2];
	// Sequenced packets keep the two sets of descriptors apart and in order: the first receive
	// yields the target and its peer, the second the bystanders.
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
		s.why_not = std::string("socketpair: ") + std::strerror(errno);
		return;
	}
	Fd ours(pair[0]), theirs(pair[1]);
	// Plain numbers are enough for the lambda, because a Child by default keeps everything the
	// test has open. With Holds::only_pipes this descriptor would be gone in the child.
	int pass = theirs.get(), family = c.family;
	s.keeper = std::make_unique<Child>([pass, family](int told, int report) {
		return hold_connections_elsewhere(pass, family, told, report);
	});
	// Dropped only after the fork, when the child has its own copy.
	theirs.reset();
	char made = 'n';
	if (!s.keeper->hear(made) || made != 'y') {
		s.why_not = "cannot make connections in a network namespace of a child's";
		return;
	}
	std::vector<Fd> one = receive_fds(ours.get(), 0), other = receive_fds(ours.get(), 0);
	if (one.size() != 2 || other.size() != 2) {
		s.why_not = "the child's connections did not come";
		return;
	}
	s.target = std::move(one[0]);
	s.peer = std::move(one[1]);
	s.bystander = std::move(other[0]);
	s.bystander_peer = std::move(other[1]);
}

// The number is taken last, from whatever target the branch left; the absent cases leave none and
// so get -3.
Scene
make(const CloseCase &c)
{
	Scene s;
	switch (c.target) {
	case Target::tcp_client:
	case Target::tcp_server:
	case Target::mptcp_client:
	case Target::mptcp_server:
		make_tcp(c, s);
		break;
	case Target::listener:
	case Target::mptcp_listener:
		make_listener(c, s);
		break;
	case Target::tcp_elsewhere:
		make_elsewhere(c, s);
		break;
	case Target::udp:
	case Target::bound_udp:
		make_udp(c, s);
		break;
	case Target::raw:
	case Target::raw_twin:
		make_raw(c, s);
		break;
	case Target::unix_stream:
		s.target = Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
		break;
	case Target::absent_hidden: {
		s.keeper = std::make_unique<Child>(keep_hidden_namespace);
		// This text stands if the child ends without a word; a child that succeeds overwrites it
		// with an empty line.
		char failed[128] = "no answer";
		if (!s.keeper->hear(failed) || *failed)
			s.why_not = std::string("cannot keep a namespace by a mount in "
			    "another mount namespace: ") + failed;
		break;
	}
	case Target::absent_kept: {
		s.keeper = std::make_unique<Child>(keep_namespace_by_descriptor);
		char kept = 'n';
		if (!s.keeper->hear(kept) || kept != 'y')
			s.why_not = "cannot keep a namespace by a descriptor";
		break;
	}
	case Target::absent:
		break;
	}
	/* Inode numbers count up from 1: this one is far from any socket. */
	s.number = s.target ? number_of(s.target) : "-3";
	return s;
}

// An empty result lets the case run. A missing protocol is found here and skips the case, whereas
// a failure noted by make counts against it.
std::string
why_skip(const CloseCase &c, const Host &host)
{
	if (c.family == AF_INET6 && !Fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)))
		return "this kernel has no IPv6";
	if (is_mptcp(c) && !Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP)))
		return "this kernel has no MPTCP";
	if ((c.target == Target::absent || c.target == Target::absent_hidden ||
	    c.target == Target::absent_kept) && !host.own_proc)
		return "counts the namespaces drelk sees, and it sees more than the test's";
	return "";
}

// Needed only for outcomes that the table gives to raw and UDP targets, so what is not raw is UDP.
const char *
kind_name(const CloseCase &c)
{
	return c.target == Target::raw || c.target == Target::raw_twin ? "raw" : "UDP";
}

/* One line about the socket, which must not deny that it is there. */
bool
one_line_naming(const std::string &err, const std::string &number)
{
	// The counts 7 and 23 are the lengths of the two texts. back() needs a string that is not
	// empty, which the count of one newline before it ensures.
	return err.compare(0, 7, "error: ") == 0 &&
	    err.compare(0, 23, "error: no TCP/IP socket") != 0 &&
	    std::count(err.begin(), err.end(), '\n') == 1 && err.back() == '\n' &&
	    err.find(number) != std::string::npos;
}

/* What drelk printed, its line ends shown, for a report of one line. */
std::string
one_line(std::string s)
{
	// The replacement is a backslash and an n, with no newline in it, so each turn removes one and
	// the loop ends.
	for (std::size_t at; (at = s.find('\n')) != std::string::npos;)
		s.replace(at, 1, "\\n");
	return s;
}

/* The line drelk must print, or why what it printed is wrong. */
std::string
judge_line(const CloseCase &c, const Host &host, Says says, const Scene &s,
    const std::string &err)
{
	const std::string &n = s.number;
	std::string want;
	switch (says) {
	// The wanted text stays empty, so anything on standard error is a mismatch.
	case Says::nothing:
		break;
	case Says::stays_bound:
		want = "error: the owner of UDP socket " + n + " was sent ECONNABORTED, but the "
		    "socket stays bound to its port until its owner closes it\n";
		break;
	case Says::cannot_destroy:
		want = std::string("error: cannot close ") + kind_name(c) + " socket " + n +
		    ": the kernel cannot destroy it, and a " + kind_name(c) + " socket has no "
		    "abort through its owner's descriptor\n";
		break;
	case Says::cannot_list:
		want = std::string("error: cannot close ") + kind_name(c) + " socket " + n +
		    ": this kernel's sock_diag cannot list " + kind_name(c) + " sockets (that "
		    "needs CONFIG_INET_RAW_DIAG), and a " + kind_name(c) + " socket has no "
		    "abort through its owner's descriptor\n";
		break;
	case Says::not_tcp_ip:
		want = "error: socket " + n + " is a UNIX domain socket; only TCP/IP sockets "
		    "can be closed\n";
		break;
	case Says::no_socket:
		// The -3 from make comes back as an unsigned 32-bit number: 4294967296 - 3 = 4294967293.
		want = "error: no TCP/IP socket that can be closed has number 4294967293 ";
		/*
		 * A namespace only a mount of another mount namespace keeps is
		 * reached through that namespace's root only by a walk the
		 * kernel makes from its cache alone (Linux 5.12).
		 */
		if (c.target == Target::absent_hidden && !host.lists_namespaces &&
		    !walks_from_cache()) {
			want += "in this network namespace, but not every other namespace could "
			    "be listed (is /proc mounted, and are its processes' entries "
			    "readable?), so it may be in another\n";
			break;
		}
		// The test's own namespace is the only one for absent; the keeper's adds a second in the
		// other two cases.
		want += c.target == Target::absent ? "in this network namespace, the only one" :
		    "in any of the 2 network namespaces";
		want += in_first_pid_namespace() ? " on this system" :
		    " seen from this PID namespace";
		want += " that a process is in or a namespace file holds; one that sockets "
		    "alone hold is reached only through a descriptor of the socket\n";
		break;
	case Says::other_raw:
		// The number looked for is the twin's, not the target's, since the twin is what the
		// kernel's lookup would meet.
		return one_line_naming(err, number_of(s.bystander)) ? "" :
		    "want one line naming raw socket " + number_of(s.bystander) + ", got \"" +
		    one_line(err) + "\"";
	case Says::one_line:
		return one_line_naming(err, n) ? "" :
		    "want one line about socket " + n + " that does not deny it, got \"" +
		    one_line(err) + "\"";
	}
	return err == want ? "" : "want \"" + one_line(want) + "\", got \"" + one_line(err) + "\"";
}

std::string
errno_name(int e)
{
	// 0 means that the receive got something, EAGAIN that nothing was waiting.
	return e == 0 ? "data" : e == EAGAIN ? "nothing" : std::strerror(e);
}

/*
 * Whether the socket is unharmed and still gets what is sent to it; a raw
 * packet sent for another socket of its protocol counts.
 */
bool
still_receives(const CloseCase &c, const Fd &fd, int protocol)
{
	// Something already waiting (0) is proof enough, and an error such as ECONNABORTED is harm.
	// Only EAGAIN leads on to sending something and waiting up to 2000 ms for it.
	int e = receive_error(fd);
	if (e != EAGAIN)
		return e == 0;
	// A raw socket has no port, so its packet is aimed by protocol number; a UDP datagram goes to
	// the socket's own address.
	if (c.target == Target::raw || c.target == Target::raw_twin) {
		if (!send_raw(protocol))
			return false;
	} else {
		socklen_t len;
		sockaddr_storage at = local_address(fd, len);
		if (!send_udp(c.family, at, len))
			return false;
	}
	return awaited_receive_error(fd, wait_ms) == 0;
}

std::string
judge_owner(const CloseCase &c, Owner owner, const Scene &s)
{
	int e;
	switch (owner) {
	case Owner::aborted:
		e = awaited_receive_error(s.target, wait_ms);
		return e == ECONNABORTED ? "" : "owner saw " + errno_name(e) +
		    ", not an abort";
	case Owner::aborted_or_reset:
		e = awaited_receive_error(s.target, wait_ms);
		return e == ECONNABORTED || e == ECONNRESET ? "" : "owner saw " +
		    errno_name(e) + ", not an abort or a reset";
	case Owner::disconnected:
		e = awaited_receive_error(s.target, wait_ms);
		return e == ENOTCONN ? "" : "owner saw " + errno_name(e) + ", not " +
		    errno_name(ENOTCONN);
	// The table gives this outcome only to UDP and raw targets, because still_receives sends just
	// datagrams and raw packets; a TCP row would need another check. The protocol matters to raw
	// sockets alone.
	case Owner::untouched: {
		int protocol = c.target == Target::raw ? IPPROTO_ICMP : twin_protocol;
		return still_receives(c, s.target, protocol) ? "" :
		    "the target was harmed or gets nothing";
	}
	case Owner::not_listening: {
		socklen_t len;
		// The owner's descriptor is still open, so the test is a fresh connection to its address,
		// which has to fail.
		sockaddr_storage at = local_address(s.target, len);
		return tcp_connect(at, len) ? "the listener still takes connections" : "";
	}
	case Owner::unchecked:
		break;
	}
	return "";
}

std::string
judge_peer(Peer peer, const Scene &s)
{
	if (peer == Peer::none)
		return "";
	// A reset may still be on its way when drelk exits, so it is awaited.
	int e = peer == Peer::reset ? awaited_receive_error(s.peer, wait_ms) :
	    receive_error(s.peer);
	int want = peer == Peer::reset ? ECONNRESET : EAGAIN;
	return e == want ? "" : "peer saw " + errno_name(e) + ", not " + errno_name(want);
}

/* Whatever else the case made must live on. */
std::string
judge_bystanders(const CloseCase &c, const Scene &s)
{
	switch (c.target) {
	case Target::tcp_client:
	case Target::tcp_server:
	case Target::mptcp_client:
	case Target::mptcp_server: {
		if (!carries_data(s.bystander, s.bystander_peer))
			return "the other connection carries no data";
		// The old connection could live on with its listener gone, so a new one is made through
		// the listener as well.
		auto [client, server] = tcp_connection(s.listener);
		return client && server && carries_data(client, server) ? "" :
		    "the listener no longer makes connections that carry data";
	}
	case Target::tcp_elsewhere:
		// The listener stayed with the child, so only the existing connection can be tried.
		return carries_data(s.bystander, s.bystander_peer) ? "" :
		    "the other connection in that namespace carries no data";
	case Target::listener:
	case Target::mptcp_listener: {
		if (!carries_data(s.bystander, s.bystander_peer))
			return "the listener's connection carries no data";
		// Here s.listener is the second listener; the target itself should refuse connections by
		// now.
		auto [client, server] = tcp_connection(s.listener);
		return client && server && carries_data(client, server) ? "" :
		    "the other listener no longer makes connections that carry data";
	}
	case Target::udp:
	case Target::bound_udp:
		// The protocol is ignored for UDP, hence 0.
		return still_receives(c, s.bystander, 0) ? "" :
		    "the other UDP socket was harmed or gets nothing";
	case Target::raw:
		return still_receives(c, s.bystander, other_protocol) ? "" :
		    "the raw socket of another protocol was harmed or gets nothing";
	case Target::raw_twin:
		// The packet that judge_owner sends for the target carries 253 too, so the twin may
		// already hold a copy, which still_receives accepts without sending again.
		return still_receives(c, s.bystander, twin_protocol) ? "" :
		    "the unbound twin was harmed or gets nothing";
	case Target::unix_stream:
	case Target::absent:
	case Target::absent_hidden:
	case Target::absent_kept:
		break;
	}
	return "";
}

}

Verdict
try_case(const CloseCase &c, const Host &host,
    const std::function<RunResult(const std::string &)> &drelk)
{
	Verdict v;
	v.skipped = why_skip(c, host);
	if (!v.skipped.empty())
		return v;
	bool raw = c.target == Target::raw || c.target == Target::raw_twin;
	// A raw case on a kernel whose sock_diag works but leaves raw sockets out must end as
	// unlisted_raw, whatever its row says. Otherwise the kernel picks the column: for Udp,
	// destroys gives an abort, cannot_destroy the exact refusal and lists_none the one in open
	// words.
	const Expected &want = raw && host.kernel != Kernel::lists_none && !host.lists_raw ?
	    unlisted_raw : host.kernel == Kernel::destroys ? c.destroys :
	    host.kernel == Kernel::cannot_destroy ? c.cannot_destroy : c.lists_none;
	Scene s = make(c);
	if (!s.why_not.empty()) {
		// A failed setup goes into wrong, so that it fails the test instead of passing for a skip.
		v.wrong.push_back(s.why_not);
		return v;
	}
	RunResult r = drelk(s.number);
	v.said = r.err;
	// From here on no check ends the case, so one run reports each thing that went wrong.
	if (r.status != want.status)
		v.wrong.push_back("exit status " + std::to_string(r.status) + ", not " +
		    std::to_string(want.status));
	if (!r.out.empty())
		v.wrong.push_back("printed on standard output: " + r.out);
	// A braced list is evaluated from left to right, and BoundUdp relies on it where the kernel
	// destroys: the first judge_owner takes the pending ECONNABORTED off the socket, and the
	// second then finds EAGAIN, sends a datagram and sees it arrive, which shows the port still
	// bound. In the other order the abort would be taken for harm.
	for (const std::string &why : {judge_line(c, host, want.says, s, r.err),
	    judge_owner(c, want.owner, s), judge_peer(want.peer, s),
	    c.target == Target::bound_udp ? judge_owner(c, Owner::untouched, s) : "",
	    judge_bystanders(c, s)})
		if (!why.empty())
			v.wrong.push_back(why);
	return v;
}
