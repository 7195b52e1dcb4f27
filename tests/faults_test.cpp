/*
 * drelk under faults: no netlink, closed standard streams, little memory,
 * a signal to stop.  Each run still exits with the truth and says at most
 * one line, or ends by the signal.
 */
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "loopback.h"
#include "denial.h"
#include "process.h"

namespace {

using Faults = InPrivateNetns;

TEST_F(Faults, SaysSoWhenNetlinkCannotBeOpened)
{
	Fd listener = tcp_listener(AF_INET);
	auto [client, server] = tcp_connection(listener);
	ASSERT_TRUE(client);

	RunOptions sandboxed;
	sandboxed.before_exec = [] { return deny_netlink(); };
	expect_refused(drelk(number_of(client), sandboxed),
	    "error: cannot open the kernel's socket diagnostics interface: "
	    "Permission denied\n");
	EXPECT_TRUE(carries_data(client, server));
}

/* Without sock_diag, a TCP socket is still reached through its owner. */
TEST_F(Faults, ClosesThroughTheOwnerWithoutSockDiag)
{
	Fd listener = tcp_listener(AF_INET);
	auto [client, server] = tcp_connection(listener);
	auto [other_client, other_server] = tcp_connection(listener);
	Fd udp = udp_socket(AF_INET);
	ASSERT_TRUE(client && other_client && udp);

	RunOptions no_diag;
	no_diag.before_exec = [] { return deny_netlink(EPROTONOSUPPORT); };
	expect_closed(drelk(number_of(client), no_diag));
	EXPECT_EQ(receive_error(client), ECONNRESET);
	EXPECT_EQ(receive_error(server), ECONNRESET);
	EXPECT_TRUE(carries_data(other_client, other_server));
	expect_refused(drelk(number_of(udp), no_diag), "error: cannot close UDP socket " +
	    number_of(udp) + ": the kernel cannot destroy it, and a UDP socket has no "
	    "abort through its owner's descriptor\n");
}

/*
 * What the owner's descriptor shows of a TCP socket must give the line that
 * sock_diag gives, and exit 0 only for one aborted.
 */
struct ClosedOrNot {
	const char	*name;
	const char	*says;	/* the line's tail after the number, or null for none */
	bool		held;	/* the target keeps its port */
	/* The target: a TCP socket in the state the case is about, its peer if any. */
	void		(*make)(const Fd &listener, Fd &target, Fd &peer);
};

constexpr char bound_tail[] = " is a TCP socket that is bound but neither listening nor "
    "connected, which the kernel cannot abort\n";
constexpr char unconnected_tail[] = " is a TCP socket that is neither listening nor "
    "connected, which the kernel cannot abort\n";

Fd
unbound_tcp()
{
	return Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

void
bind_loopback(const Fd &fd, std::uint16_t port = 0)
{
	sockaddr_in sin{};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sin.sin_port = htons(port);
	if (bind(fd.get(), reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0)
		ADD_FAILURE() << "bind: " << std::strerror(errno);
}

/* A connection whose peer went with a reset, leaving target closed. */
void
reset_by_peer(const Fd &target, Fd &peer)
{
	linger abortive{1, 0};
	setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
	peer.reset();
	if (awaited_receive_error(target, 2000) != ECONNRESET)
		ADD_FAILURE() << "the reset did not come";
}

const ClosedOrNot closed_or_not[] = {
	{"Unbound", unconnected_tail, false, [](const Fd &, Fd &t, Fd &) {
		t = unbound_tcp();
	}},
	{"BoundOnly", bound_tail, true, [](const Fd &, Fd &t, Fd &) {
		t = unbound_tcp();
		bind_loopback(t);
	}},
	{"ResetByItsPeer", unconnected_tail, false, [](const Fd &l, Fd &t, Fd &p) {
		std::tie(t, p) = tcp_connection(l);
		reset_by_peer(t, p);
	}},
	/* What the kernel's destroy leaves, drelk tried on the socket once more. */
	{"AbortedOnce", unconnected_tail, false, [](const Fd &l, Fd &t, Fd &p) {
		std::tie(t, p) = tcp_connection(l);
		if (run(DRELK, {number_of(t)}).status != 0)
			ADD_FAILURE() << "the first close failed";
	}},
	{"Listener", nullptr, false, [](const Fd &, Fd &t, Fd &) {
		t = tcp_listener(AF_INET);
	}},
	{"Connection", nullptr, false, [](const Fd &l, Fd &t, Fd &p) {
		std::tie(t, p) = tcp_connection(l);
	}},
};

void
PrintTo(const ClosedOrNot &c, std::ostream *os)
{
	*os << c.name;
}

class ThroughTheOwner : public Faults, public testing::WithParamInterface<ClosedOrNot> {};

/* Whether another socket can bind the port target has. */
bool
port_is_free(const Fd &target)
{
	socklen_t len;
	sockaddr_storage at = local_address(target, len);
	Fd probe = unbound_tcp();
	return bind(probe.get(), reinterpret_cast<sockaddr *>(&at), len) == 0;
}

TEST_P(ThroughTheOwner, SaysWhatSockDiagSays)
{
	const ClosedOrNot &c = GetParam();
	Fd listener = tcp_listener(AF_INET);
	ASSERT_TRUE(listener);
	RunOptions no_diag;
	no_diag.before_exec = [] { return deny_netlink(EPROTONOSUPPORT); };
	for (const RunOptions &o : {RunOptions{}, no_diag}) {
		SCOPED_TRACE(o.before_exec ? "without sock_diag" : "with sock_diag");
		Fd target, peer;
		c.make(listener, target, peer);
		ASSERT_TRUE(target);
		RunResult r = drelk(number_of(target), o);
		if (c.says == nullptr) {
			expect_closed(r);
			EXPECT_FALSE(is_listening(target));
			EXPECT_NE(receive_error(target), EAGAIN);
		} else
			expect_refused(r, "error: socket " + number_of(target) + c.says);
		EXPECT_EQ(port_is_free(target), !c.held);
	}
}

INSTANTIATE_TEST_SUITE_P(Faults, ThroughTheOwner, testing::ValuesIn(closed_or_not),
    [](const testing::TestParamInfo<ClosedOrNot> &p) { return std::string(p.param.name); });

/*
 * Without CAP_SYS_ADMIN drelk reads no descriptor, so only the kernel's bind
 * table tells of a TCP socket only bound: where it cannot be read, drelk
 * says so, and not that no socket has the number.  Every request drelk
 * sends in the namespace fails, and with nothing else there to list, the
 * bind table's is the one that tells.
 */
TEST_F(Faults, SaysSoWhenTheBindTableCannotBeRead)
{
	/* The failing sends are told by the thread's namespace, read in our own /proc. */
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	RunResult r;
	std::thread([&r] {
		struct stat st;
		if (unshare(CLONE_NEWNET) != 0 || stat("/proc/thread-self/ns/net", &st) != 0) {
			ADD_FAILURE() << "no namespace of its own: " << std::strerror(errno);
			return;
		}
		Fd target = unbound_tcp();
		sockaddr_in any{};
		any.sin_family = AF_INET;
		if (bind(target.get(), reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
			ADD_FAILURE() << "bind: " << std::strerror(errno);
			return;
		}
		RunOptions failing;
		failing.before_exec = [netns = st.st_ino, blind = without_capability(CAP_SYS_ADMIN)] {
			return fail_sends_in(netns, ENOBUFS) && blind();
		};
		r = drelk(number_of(target), failing);
	}).join();
	expect_refused(r, std::string("error: cannot read the kernel's list of sockets in this "
	    "network namespace: ") + std::strerror(ENOBUFS) + "\n");
}

struct Closed {
	const char	*name;
	bool		target;		/* name a real connection, or an absent number */
	bool		close_stdout;
	bool		close_stderr;
	int		status;
};

class ClosedStreams : public Faults, public testing::WithParamInterface<Closed> {};

TEST_P(ClosedStreams, ExitStatusStillTellsTheTruth)
{
	const Closed &c = GetParam();
	Fd listener = tcp_listener(AF_INET);
	auto [client, server] = tcp_connection(listener);
	ASSERT_TRUE(client);

	RunOptions o;
	o.close_stdout = c.close_stdout;
	o.close_stderr = c.close_stderr;
	RunResult r = drelk(c.target ? number_of(client) : "-3", o);
	EXPECT_EQ(r.status, c.status);
	EXPECT_EQ(r.out, "");
	if (c.close_stderr || c.status == 0)
		EXPECT_EQ(r.err, "");
	else
		EXPECT_EQ(r.err.substr(0, 32), "error: no TCP/IP socket that can");
	if (c.target)
		EXPECT_EQ(receive_error(client), ECONNABORTED);
	else
		EXPECT_TRUE(carries_data(client, server));
}

INSTANTIATE_TEST_SUITE_P(Faults, ClosedStreams, testing::Values(
    Closed{"ClosesWithStdoutClosed", true, true, false, 0},
    Closed{"ClosesWithStderrClosed", true, false, true, 0},
    Closed{"ClosesWithBothClosed", true, true, true, 0},
    Closed{"FailsWithStdoutClosed", false, true, false, 1},
    Closed{"FailsWithStderrClosed", false, false, true, 1},
    Closed{"FailsWithBothClosed", false, true, true, 1}),
    [](const testing::TestParamInfo<Closed> &p) { return p.param.name; });

/*
 * Address space for drelk's threads and the kernel's types or not: short
 * of memory, drelk does without what it cannot have, or says so.
 */
TEST_F(Faults, ShortOfMemoryStillTellsTheTruth)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "a drelk built with the sanitizers takes more address space than any limit here";
#endif
	/* Every step, as where memory runs out moves with each one. */
	for (rlim_t mib = 4; mib <= 64; mib += 2) {
		SCOPED_TRACE(std::to_string(mib) + " MiB");
		RunOptions limited;
		limited.before_exec = [mib] {
			rlimit limit{mib << 20, mib << 20};
			return setrlimit(RLIMIT_AS, &limit) == 0;
		};
		Fd listener = tcp_listener(AF_INET);
		ASSERT_TRUE(listener);
		RunResult r = drelk(number_of(listener), limited);
		/*
		 * Below some limit the dynamic loader cannot map drelk's
		 * libraries, and drelk never runs: how low depends on how
		 * it was linked, as a distribution's flags differ.
		 */
		if (r.status == 127 &&
		    r.err.find("error while loading shared libraries") != std::string::npos)
			continue;
		/*
		 * Which of the two a limit gives is where drelk's own needs
		 * fall (its threads' stacks, the walk where the kernel has
		 * BPF), not something of the kernel's to probe: each is
		 * checked for being true.
		 */
		EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << ": " << r.err;
		EXPECT_EQ(r.out, "");
		if (r.status == 0) {
			EXPECT_EQ(r.err, "");
			EXPECT_FALSE(is_listening(listener));
		} else {
			EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
			/*
			 * Memory may run out after the destroy was sent, and
			 * the line then says it cannot tell: either state is
			 * the truth there.
			 */
			if (r.err.find("cannot tell whether") == std::string::npos) {
				EXPECT_TRUE(is_listening(listener)) << r.err;
			}
		}
		r = drelk("4294967293", limited);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
	}
}

TEST_F(Faults, ArgumentErrorsWithStdoutClosedStillExitOne)
{
	RunOptions o;
	o.close_stdout = true;
	for (const auto &args : {std::vector<std::string>{}, {"0"}, {"1", "2"}}) {
		RunResult r = run(DRELK, args, o);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "");
	}
}


struct Ending {
	const char	*name;
	int		signal;
	bool		blocked;	/* in the mask drelk is started with */
};

void
PrintTo(const Ending &e, std::ostream *os)
{
	*os << e.name;
}

class EndingSignals : public Faults, public testing::WithParamInterface<Ending> {};

/*
 * drelk still running, here waiting to write its line where no one reads,
 * ends at SIGINT or SIGTERM and by it, as other commands do, even started
 * with the signal blocked.
 */
TEST_P(EndingSignals, EndDrelkAtOnce)
{
	const Ending e = GetParam();
	RunOptions o;
	o.stderr_full = true;
	o.before_exec = [e] {
		sigset_t mask;
		sigemptyset(&mask);
		if (e.blocked)
			sigaddset(&mask, e.signal);
		return signal(e.signal, SIG_DFL) != SIG_ERR &&
		    sigprocmask(SIG_SETMASK, &mask, nullptr) == 0;
	};
	o.while_running = [e](pid_t pid) { kill(pid, e.signal); };
	o.limit = 10;
	RunResult r = drelk("-3", o);
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.signal, e.signal);
}

INSTANTIATE_TEST_SUITE_P(Faults, EndingSignals, testing::Values(
    Ending{"Interrupt", SIGINT, false},
    Ending{"Terminate", SIGTERM, false},
    Ending{"InterruptBlocked", SIGINT, true},
    Ending{"TerminateBlocked", SIGTERM, true}),
    [](const testing::TestParamInfo<Ending> &i) { return std::string(i.param.name); });

}
