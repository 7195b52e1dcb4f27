/*
 * drelk knows each thing it finds by a handle the kernel checks, not by a
 * name another process can change: a namespace by its descriptor, an owner
 * by its pidfd, a descriptor by the socket it is.  Each test here gives it
 * a name that changes, or that leads twice to one thing, or one it cannot
 * follow, on this machine's kernel.
 */
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/mptcp.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child.h"
#include "crowd.h"
#include "loopback.h"
#include "denial.h"
#include "process.h"

#ifndef SOL_MPTCP
#define SOL_MPTCP 284
#endif

namespace {

/*
 * A process of the test's that runs body with a pipe to read orders from
 * and one to report on, holding no other descriptor of the test's.  It is
 * killed when it goes, wherever its body is.
 */
class OrderedChild : public Child {
public:
	explicit OrderedChild(const Body &body)
	    : Child(body, Holds::only_pipes, Ends::killed) {}
};

bool
tell(int report, std::uint32_t n)
{
	return write(report, &n, sizeof n) == sizeof n;
}

/* The next order, or false when the test has gone. */
bool
next_order(int order, std::uint32_t &n)
{
	return read(order, &n, sizeof n) == sizeof n;
}

/* A new network namespace for the calling thread, its loopback up. */
bool
new_netns()
{
	return unshare(CLONE_NEWNET) == 0 && loopback_up().empty();
}

Fd
own_netns()
{
	return Fd(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
}

/* Binds the calling thread's namespace of kind ("net", "uts") to path. */
bool
bind_namespace(const char *kind, const std::string &path)
{
	Fd file(open(path.c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0644));
	std::string ns = std::string("/proc/thread-self/ns/") + kind;
	return file && mount(ns.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

/* Whether what is sent on fd comes back. */
bool
echoes(const Fd &fd)
{
	char c = 'x';
	if (send(fd.get(), &c, 1, MSG_NOSIGNAL) != 1)
		return false;
	pollfd p{fd.get(), POLLIN, 0};
	return poll(&p, 1, 5000) == 1 && recv(fd.get(), &c, 1, 0) == 1 && c == 'x';
}

std::string
not_found(const std::string &number, const std::string &where)
{
	return "error: no TCP/IP socket that can be closed has number " + number + where + "\n";
}

/* The line for a TCP socket that is only bound. */
std::string
only_bound(const std::string &number)
{
	return "error: socket " + number + " is a TCP socket that is bound but neither "
	    "listening nor connected, which the kernel cannot abort\n";
}

/* How a line that says every one of the namespaces was searched begins. */
std::string
searched_all(const std::string &number, int namespaces)
{
	return "error: no TCP/IP socket that can be closed has number " + number +
	    " in any of the " + std::to_string(namespaces) + " network namespaces ";
}

std::string
in_all(int namespaces)
{
	return " in any of the " + std::to_string(namespaces) +
	    " network namespaces seen from this PID namespace that a process is in or a "
	    "namespace file holds; one that sockets alone hold is reached only through a "
	    "descriptor of the socket";
}

/* A run of drelk with the kernel's sock_diag missing, so owners are reached. */
RunOptions
without_sock_diag()
{
	RunOptions o;
	o.before_exec = [] { return deny_netlink(EPROTONOSUPPORT); };
	return o;
}

/* The tests, with a /run of their own, so that names made there stay there. */
using Identity = InPrivateNetnsAndRun;

/*
 * A descriptor that keeps a namespace at one moment and is a FIFO at the
 * next: drelk must never open what a number has become, which would block
 * there, but hold what it saw.  The FIFO has no writer, so an open for
 * reading waits for one.
 */
TEST_F(Identity, EndsWhenAFifoIsSwappedInForANamespaceDescriptor)
{
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	ASSERT_EQ(mkfifo("/run/fifo", 0600), 0);
	/* Numbers 100 and 200 are the only ones that keep the namespace. */
	OrderedChild looper([](int, int report) {
		Fd home = own_netns();
		if (!new_netns())
			return 1;
		Fd there = own_netns();
		if (setns(home.get(), CLONE_NEWNET) != 0 || dup2(there.get(), 200) != 200)
			return 1;
		there.reset();
		home.reset();
		int fifo = open("/run/fifo", O_RDONLY | O_NONBLOCK);
		if (fifo < 0 || !tell(report, 1))
			return 1;
		for (;;) {
			dup2(200, 100);
			dup2(fifo, 100);
		}
	});
	ASSERT_EQ(looper.heard(), 1u);

	RunOptions deadline;
	deadline.before_exec = [] {
		alarm(20);
		return true;
	};
	for (int i = 0; i < 20; i++) {
		SCOPED_TRACE("run " + std::to_string(i));
		RunResult r = drelk("-3", deadline);
		ASSERT_NE(r.status, -1) << "drelk was still running after 20 s";
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err.rfind(searched_all("4294967293", 2), 0), 0u) << r.err;
	}
}

/*
 * A namespace that two paths lead to is one namespace: a process that moves
 * between two namespaces leads to the one bound under /run/netns half the
 * time, and whatever drelk found by its path it must search as what it was.
 */
TEST_F(Identity, SearchesANamespaceThatTwoPathsLeadToOnce)
{
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	constexpr std::uint32_t rounds = 20;
	/* In the bound namespace, a connection for each round and a neighbour. */
	OrderedChild holder([](int order, int report) {
		if (!new_netns() || !bind_namespace("net", "/run/netns/two"))
			return 1;
		Fd listener = tcp_listener(AF_INET);
		std::vector<std::pair<Fd, Fd>> targets;
		for (std::uint32_t i = 0; i < rounds; i++) {
			targets.push_back(tcp_connection(listener));
			if (!tell(report, inode_of(targets.back().first)))
				return 1;
		}
		auto [neighbour, neighbour_peer] = tcp_connection(listener);
		for (std::uint32_t i; next_order(order, i) && i < rounds;) {
			int seen = receive_error(targets[i].first);
			if (!carries_data(neighbour, neighbour_peer))
				seen = -1;
			if (!tell(report, static_cast<std::uint32_t>(seen)))
				return 1;
		}
		return 0;
	});
	std::vector<std::string> targets;
	for (std::uint32_t i = 0; i < rounds; i++) {
		std::uint32_t n = holder.heard();
		ASSERT_NE(n, 0u);
		targets.push_back(std::to_string(n));
	}
	OrderedChild mover([](int, int report) {
		Fd two(open("/run/netns/two", O_RDONLY | O_CLOEXEC));
		if (!two || unshare(CLONE_NEWNET) != 0)
			return 1;
		Fd one = own_netns();
		if (!tell(report, 1))
			return 1;
		for (;;)
			if (setns(two.get(), CLONE_NEWNET) != 0 || setns(one.get(), CLONE_NEWNET) != 0)
				return 1;
	});
	ASSERT_EQ(mover.heard(), 1u);

	for (std::uint32_t i = 0; i < rounds; i++) {
		SCOPED_TRACE("round " + std::to_string(i));
		expect_closed(drelk(targets[i]));
		EXPECT_EQ(holder.ask(i), static_cast<std::uint32_t>(ECONNABORTED));
		/* Ours, the bound one and the one the mover leaves for it. */
		RunResult r = drelk("-3");
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err.rfind(searched_all("4294967293", 3), 0), 0u) << r.err;
	}
}

/*
 * An owner that drelk's PID namespace does not number: drelk reads a /proc
 * of an outer PID namespace, and the owner is in another one beside its
 * own.  No pid of drelk's can reach that owner, and the pid a naive mapping
 * gives is another process's, here the first of drelk's namespace, which
 * holds a connection of its own at the same descriptor number.
 */
TEST_F(Identity, SaysAnOwnerOutsideItsPidNamespaceCannotBeReached)
{
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	constexpr int at_fd = 50;
	Fd listener = tcp_listener(AF_INET);
	socklen_t len;
	sockaddr_storage to = local_address(listener, len);
	/* Its child is the owner, the first process of a PID namespace of its own. */
	OrderedChild outside([&to, len](int, int report) {
		if (unshare(CLONE_NEWPID) != 0)
			return 1;
		pid_t owner = fork();
		if (owner == 0) {
			/* Numbered as the test's /proc, an outer PID namespace's, numbers it. */
			char self[16]{};
			Fd s = tcp_connect(to, len);
			if (!s || dup2(s.get(), at_fd) != at_fd ||
			    readlink("/proc/self", self, sizeof self - 1) <= 0 ||
			    !tell(report, inode_of(s)) ||
			    !tell(report, static_cast<std::uint32_t>(std::atoi(self))))
				_exit(1);
			/* Echoes until the peer closes. */
			char c;
			while (read(at_fd, &c, 1) == 1 && write(at_fd, &c, 1) == 1)
				;
			_exit(0);
		}
		if (owner < 0)
			return 1;
		int status;
		waitpid(owner, &status, 0);
		return 0;
	});
	std::uint32_t target = outside.heard();
	pid_t owner = static_cast<pid_t>(outside.heard());
	ASSERT_NE(target, 0u);
	ASSERT_GT(owner, 0);
	Fd peer(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
	auto [bystander, bystander_peer] = tcp_connection(listener);
	ASSERT_TRUE(peer && bystander);

	RunOptions o;
	int held = bystander.get();
	o.before_exec = [held] {
		if (!deny_netlink(EPROTONOSUPPORT) || unshare(CLONE_NEWPID) != 0)
			return false;
		/* The first process of drelk's PID namespace, and drelk the second. */
		pid_t first = fork();
		if (first != 0) {
			int status = 0;
			if (first < 0 || waitpid(first, &status, 0) != first)
				_exit(126);
			_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
		}
		if (dup2(held, at_fd) != at_fd)
			_exit(126);
		pid_t d = fork();
		if (d == 0) {
			close(at_fd);
			return true;
		}
		int status = 0;
		if (d < 0 || waitpid(d, &status, 0) != d)
			_exit(126);
		_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
	};
	expect_refused(drelk(std::to_string(target), o), "error: cannot close socket " +
	    std::to_string(target) + " through its owner, process " + std::to_string(owner) +
	    " as /proc numbers it: it is outside drelk's PID namespace; run drelk there\n");
	EXPECT_TRUE(echoes(peer));
	EXPECT_TRUE(carries_data(bystander, bystander_peer));
}

/* A socket that only one thread of its process can reach. */
struct OneThread {
	const char	*name;
	bool		own_table;	/* the thread unshares its descriptor table */
	bool		leader_exits;
};

void
PrintTo(const OneThread &t, std::ostream *os)
{
	*os << t.name;
}

class HeldByOneThread : public Identity, public testing::WithParamInterface<OneThread> {};

TEST_P(HeldByOneThread, IsClosedThroughThatThread)
{
	const OneThread &t = GetParam();
	Fd listener = tcp_listener(AF_INET);
	socklen_t len;
	sockaddr_storage to = local_address(listener, len);
	OrderedChild owner([&t, &to, len](int order, int report) {
		std::thread holder([&t, &to, len, order, report] {
			if (t.own_table && unshare(CLONE_FILES) != 0)
				_exit(1);
			Fd s = tcp_connect(to, len);
			if (!s || !tell(report, inode_of(s)))
				_exit(1);
			std::uint32_t n;
			while (next_order(order, n))
				;
			_exit(0);
		});
		/* The leader alone ends, the thread goes on. */
		if (t.leader_exits)
			syscall(SYS_exit, 0);
		holder.join();
		return 1;
	});
	std::uint32_t target = owner.heard();
	ASSERT_NE(target, 0u);
	Fd peer(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
	ASSERT_TRUE(peer);

	expect_closed(drelk(std::to_string(target), without_sock_diag()));
	EXPECT_EQ(receive_error(peer), ECONNRESET);
}

INSTANTIATE_TEST_SUITE_P(Identity, HeldByOneThread, testing::Values(
    OneThread{"WithItsOwnDescriptorTable", true, false},
    OneThread{"WhoseLeaderExited", false, true}),
    [](const testing::TestParamInfo<OneThread> &p) { return p.param.name; });

/* A descriptor that names the socket but cannot act on it comes first. */
TEST_F(Identity, PassesOverAnOPathDescriptorOfTheSocket)
{
	Fd listener = tcp_listener(AF_INET);
	auto [first, server] = tcp_connection(listener);
	ASSERT_TRUE(first);
	Fd client(fcntl(first.get(), F_DUPFD_CLOEXEC, 90));
	first.reset();
	std::string self = "/proc/self/fd/" + std::to_string(client.get());
	Fd path(open(self.c_str(), O_PATH | O_CLOEXEC));
	ASSERT_TRUE(path);
	ASSERT_LT(path.get(), client.get());

	expect_closed(drelk(number_of(client), without_sock_diag()));
	EXPECT_EQ(receive_error(server), ECONNRESET);
}

/* An owner that keeps moving its descriptor from one number to another. */
TEST_F(Identity, FollowsADescriptorThatMoves)
{
	Fd listener = tcp_listener(AF_INET);
	socklen_t len;
	sockaddr_storage to = local_address(listener, len);
	for (int i = 0; i < 20; i++) {
		SCOPED_TRACE("run " + std::to_string(i));
		OrderedChild mover([&to, len](int, int report) {
			Fd s = tcp_connect(to, len);
			if (!s || !tell(report, inode_of(s)))
				return 1;
			int fd = s.release();
			for (;;) {
				dup2(fd, 10);
				close(fd);
				dup2(10, fd);
				close(10);
			}
		});
		std::uint32_t target = mover.heard();
		ASSERT_NE(target, 0u);
		Fd peer(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
		ASSERT_TRUE(peer);
		expect_closed(drelk(std::to_string(target), without_sock_diag()));
		EXPECT_EQ(receive_error(peer), ECONNRESET);
	}
}

std::string
ip_command()
{
	for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
		if (access(p, X_OK) == 0)
			return p;
	return "";
}

/* Moves the calling thread to a new network namespace, and back when it goes. */
class AwayFromHome {
public:
	AwayFromHome() : home_(own_netns()) { ok_ = home_ && new_netns(); }
	~AwayFromHome()
	{
		if (home_)
			(void)setns(home_.get(), CLONE_NEWNET);
	}
	bool ok() const { return ok_; }

private:
	Fd	home_;
	bool	ok_ = false;
};

int
subflows(const Fd &mptcp)
{
	mptcp_info info{};
	socklen_t len = sizeof info;
	if (getsockopt(mptcp.get(), SOL_MPTCP, MPTCP_INFO, &info, &len) != 0)
		return -1;
	return info.mptcpi_subflows;
}

/*
 * However many TCP subflows an MPTCP connection has, all of them carry its
 * number, and they are that one socket.
 */
TEST_F(Identity, AbortsAnMptcpConnectionWithSixSubflows)
{
	std::string ip = ip_command();
	if (ip.empty())
		GTEST_SKIP() << "needs ip (iproute2) to add MPTCP endpoints";
	/* The endpoints and limits set here go with a namespace of this test's own. */
	AwayFromHome away;
	ASSERT_TRUE(away.ok());
	Fd listener = tcp_listener(AF_INET, nullptr, IPPROTO_MPTCP);
	if (!listener)
		GTEST_SKIP() << "this kernel has no MPTCP: " << std::strerror(errno);
	RunResult r = run(ip, {"mptcp", "limits", "set", "subflow", "8", "add_addr_accepted", "8"});
	ASSERT_EQ(r.status, 0) << r.err;
	for (int k = 2; k <= 7; k++) {
		std::string at = "127.0.0." + std::to_string(k);
		r = run(ip, {"mptcp", "endpoint", "add", at, "dev", "lo", "subflow"});
		ASSERT_EQ(r.status, 0) << r.err;
	}
	auto [client, server] = tcp_connection(listener);
	ASSERT_TRUE(server);
	/* The subflows open once the connection carries data. */
	for (int i = 0; i < 500 && subflows(client) < 6; i++) {
		ASSERT_TRUE(carries_data(client, server));
		usleep(10000);
	}
	ASSERT_EQ(subflows(client), 6);

	expect_closed(drelk(number_of(client)));
	EXPECT_FALSE(carries_data(client, server));
	EXPECT_NE(receive_error(server), EAGAIN);
}

/* A UTS namespace bound under /run/netns is no network namespace. */
TEST_F(Identity, LeavesOutANamespaceOfAnotherKind)
{
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	OrderedChild binder([](int, int report) {
		if (unshare(CLONE_NEWUTS) != 0 || !bind_namespace("uts", "/run/netns/uts") ||
		    !new_netns() || !bind_namespace("net", "/run/netns/net"))
			return 1;
		return tell(report, 1) ? 0 : 1;
	});
	ASSERT_EQ(binder.heard(), 1u);
	expect_refused(drelk("-3"), not_found("4294967293", in_all(2)));
}

/* A process of root's in a network namespace of its own, holding a connection there. */
OrderedChild::Body
root_neighbourhood()
{
	return [](int order, int report) {
		if (!new_netns())
			return 1;
		Fd listener = tcp_listener(AF_INET);
		auto [target, peer] = tcp_connection(listener);
		if (!tell(report, inode_of(target)))
			return 1;
		for (std::uint32_t n; next_order(order, n);)
			if (!tell(report, static_cast<std::uint32_t>(receive_error(target))))
				return 1;
		return 0;
	};
}

/*
 * Runs as nobody with CAP_SYS_ADMIN and CAP_NET_ADMIN as ambient
 * capabilities, which stay across exec; CAP_DAC_OVERRIDE only until exec,
 * to reach the binary.
 */
bool
as_nobody_with_admin()
{
	if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setgroups(0, nullptr) != 0 ||
	    setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
		return false;
	std::uint32_t keep = 1u << CAP_SYS_ADMIN | 1u << CAP_NET_ADMIN;
	__user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
	data[0].effective = keep | 1u << CAP_DAC_OVERRIDE;
	data[0].permitted = keep | 1u << CAP_DAC_OVERRIDE;
	data[0].inheritable = keep;
	return syscall(SYS_capset, &header, data) == 0 &&
	    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_SYS_ADMIN, 0, 0) == 0 &&
	    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) == 0;
}

/*
 * With /proc hiding root's processes from drelk, the namespace only a
 * process of root's keeps cannot be seen: the search was incomplete.
 */
TEST_F(Identity, SaysTheSearchWasIncompleteWhenProcHidesProcesses)
{
	/* It mounts a /proc of drelk's own. */
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	OrderedChild there(root_neighbourhood());
	std::uint32_t target = there.heard();
	ASSERT_NE(target, 0u);
	RunOptions o;
	o.before_exec = [] {
		return unshare(CLONE_NEWNS) == 0 &&
		    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
		    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
		    "hidepid=invisible") == 0 && as_nobody_with_admin();
	};
	/* The sanitizers, when built in, would need to read /proc at exit. */
	o.env = {"ASAN_OPTIONS=detect_leaks=0"};
	expect_refused(drelk(std::to_string(target), o), not_found(std::to_string(target),
	    " in this network namespace, but not every other namespace could be listed "
	    "(is /proc mounted, and are its processes' entries readable?), so it may be "
	    "in another"));
	EXPECT_EQ(there.ask(0), static_cast<std::uint32_t>(EAGAIN));
}

/* Fifty namespaces bound under /run/netns, a connection in the last. */
OrderedChild::Body
fifty_namespaces()
{
	return [](int order, int report) {
		Fd home = own_netns();
		Fd listener;
		std::pair<Fd, Fd> target;
		for (int i = 0; i < 50; i++) {
			if (!new_netns() ||
			    !bind_namespace("net", "/run/netns/n" + std::to_string(i)))
				return 1;
		}
		listener = tcp_listener(AF_INET);
		target = tcp_connection(listener);
		if (setns(home.get(), CLONE_NEWNET) != 0 || !tell(report, inode_of(target.first)))
			return 1;
		for (std::uint32_t n; next_order(order, n);)
			if (!tell(report, static_cast<std::uint32_t>(receive_error(target.first))))
				return 1;
		return 0;
	};
}

RunOptions
with_descriptors(rlim_t n)
{
	RunOptions o;
	o.before_exec = [n] {
		rlimit limit{n, n};
		return setrlimit(RLIMIT_NOFILE, &limit) == 0;
	};
	return o;
}

/*
 * More namespaces than descriptors: drelk searches them a few at a time,
 * and where it still runs short, says the limit is why, never that /proc
 * could not be read or that namespaces could not be entered.
 */
TEST_F(Identity, SearchesMoreNamespacesThanItHasDescriptors)
{
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	OrderedChild many(fifty_namespaces());
	std::uint32_t target = many.heard();
	ASSERT_NE(target, 0u);

	const std::string short_of = ", but not every namespace could be listed: drelk ran out "
	    "of file descriptors (see ulimit -n), so it may be in another";
	const std::string all = not_found("4294967293", in_all(51));
	const std::string all_searched = not_found("4294967293",
	    " in the 51 network namespaces searched" + short_of);
	const std::string none_listed = not_found("4294967293", " in this network "
	    "namespace, but not every other namespace could be listed: drelk ran out of "
	    "file descriptors (see ulimit -n), so it may be in another");
	/* Where the limit leaves next to nothing, a descriptor inherited more or less tells. */
	const struct {
		rlim_t				limit;
		std::vector<std::string>	lines;
	} limits[] = {
		{16, {all, all_searched}},
		{6, {all, all_searched, none_listed}},
		{5, {all, all_searched, none_listed}},
	};
	for (const auto &l : limits) {
		SCOPED_TRACE(std::to_string(l.limit) + " descriptors");
		RunResult r = drelk("-3", with_descriptors(l.limit));
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(std::find(l.lines.begin(), l.lines.end(), r.err), l.lines.end()) << r.err;
	}
	expect_closed(drelk(std::to_string(target), with_descriptors(16)));
	EXPECT_EQ(many.ask(0), static_cast<std::uint32_t>(ECONNABORTED));
}

}

namespace {

/*
 * A TCP socket only bound, held by a process of another user whose
 * descriptors drelk may not read: the scan is incomplete, so the bind table
 * still tells what the socket is.
 */
TEST_F(Identity, SaysASocketIsOnlyBoundWhereItsHolderCannotBeRead)
{
	OrderedChild holder([](int order, int report) {
		if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
			return 1;
		Fd fd = tcp_bound(AF_INET);
		if (!fd)
			return 1;
		char c;
		return tell(report, inode_of(fd)) && read(order, &c, 1) >= 0 ? 0 : 1;
	});
	std::uint32_t inode = 0;
	ASSERT_TRUE(holder.hear(inode));

	RunOptions blind;
	blind.before_exec = without_capability(CAP_SYS_PTRACE);
	std::string number = std::to_string(inode);
	expect_refused(drelk(number, blind), only_bound(number));
}

}

namespace {

/*
 * Makes a connection in a network namespace of its own, which only its
 * sockets keep, and comes back home, telling report the client's number.
 * Returns false where it cannot.
 */
bool
connect_away(int report, Fd &client, Fd &server)
{
	Fd home = own_netns();
	if (!home || !new_netns())
		return false;
	Fd listener = tcp_listener(AF_INET);
	std::tie(client, server) = tcp_connection(listener);
	return server && setns(home.get(), CLONE_NEWNET) == 0 && tell(report, inode_of(client));
}

/*
 * A holder's loop: for each order, tells the error its end of a connection
 * has, so that the test sees whether the other end was aborted.
 */
int
tell_errors_of(const Fd &server, int order, int report)
{
	for (std::uint32_t n; next_order(order, n);)
		if (!tell(report, static_cast<std::uint32_t>(receive_error(server))))
			return 1;
	return 0;
}

/* Moves descriptor fd to other and back, for good, closing where it was each time. */
[[noreturn]] void
move_back_and_forth(int fd, int other)
{
	for (;;) {
		dup2(fd, other);
		close(fd);
		dup2(other, fd);
		close(other);
	}
}

struct Walking {
	const char	*name;
	bool		bpf;	/* the kernel may walk the descriptors itself */
};

void
PrintTo(const Walking &w, std::ostream *os)
{
	*os << w.name;
}

class MovedDescriptor : public Identity, public testing::WithParamInterface<Walking> {
protected:
	void SetUp() override
	{
		Identity::SetUp();
		if (GetParam().bpf) {
			crowd_ = std::make_unique<Crowd>();
			ASSERT_TRUE(crowd_->ok()) << "cannot open " << drelk::walk_pays_from << " files";
		}
	}

	RunOptions options() const
	{
		RunOptions o;
		if (!GetParam().bpf)
			o.before_exec = deny_bpf;
		return o;
	}

	/* Closes the connection whose number holder told, and sees its other end reset. */
	void expect_reset(OrderedChild &holder)
	{
		std::uint32_t target = holder.heard();
		ASSERT_NE(target, 0u);
		expect_closed(drelk(std::to_string(target), options()));
		EXPECT_EQ(holder.ask(0), static_cast<std::uint32_t>(ECONNRESET));
	}

private:
	/* Where few files are open drelk reads /proc and never walks. */
	std::unique_ptr<Crowd>	crowd_;
};

/*
 * A connection in a namespace that only its own sockets keep, so that only
 * its holder's descriptor leads there, and the holder moves that
 * descriptor between two numbers while drelk looks: a table read while it
 * moves can miss it at both.
 */
TEST_P(MovedDescriptor, StillLeadsToItsConnection)
{
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	for (int i = 0; i < 40; i++) {
		SCOPED_TRACE("run " + std::to_string(i));
		OrderedChild holder([](int order, int report) {
			Fd client, server;
			if (!connect_away(report, client, server))
				return 1;
			int fd = client.release();
			std::thread mover(move_back_and_forth, fd, fd + 20);
			mover.detach();
			return tell_errors_of(server, order, report);
		});
		expect_reset(holder);
	}
}

/* The same dance with a TCP socket only bound, which no dump lists. */
TEST_P(MovedDescriptor, StillShowsASocketOnlyBound)
{
	OrderedChild holder([](int, int report) {
		Fd fd = tcp_bound(AF_INET);
		if (!fd || !tell(report, inode_of(fd)))
			return 1;
		int n = fd.release();
		move_back_and_forth(n, n + 20);
	});
	std::uint32_t target = holder.heard();
	ASSERT_NE(target, 0u);
	std::string number = std::to_string(target);
	for (int i = 0; i < 30; i++) {
		SCOPED_TRACE("run " + std::to_string(i));
		expect_refused(drelk(number, options()), only_bound(number));
	}
}

INSTANTIATE_TEST_SUITE_P(Identity, MovedDescriptor, testing::Values(
    Walking{"WalkedByTheKernel", true},
    Walking{"ReadUnderProc", false}),
    [](const testing::TestParamInfo<Walking> &p) { return p.param.name; });

/*
 * Where the kernel's walk of descriptors sees the socket, or a namespace
 * not known, it tells where they are held, and /proc is not read for them:
 * each case must end as it does where /proc is read.
 */
class LedByTheWalk : public MovedDescriptor {};

/* A connection in a namespace that only its own sockets keep. */
TEST_P(LedByTheWalk, ToAConnectionInANamespaceOnlyItsSocketsKeep)
{
	OrderedChild holder([](int order, int report) {
		Fd client, server;
		if (!connect_away(report, client, server))
			return 1;
		return tell_errors_of(server, order, report);
	});
	expect_reset(holder);
}

/*
 * A connection in flight over a UNIX socket, which no descriptor holds, in
 * a namespace that only a descriptor of the namespace keeps besides its
 * sockets.
 */
TEST_P(LedByTheWalk, ToANamespaceOnlyADescriptorKeepsWhereASocketIsInFlight)
{
	OrderedChild holder([](int order, int report) {
		Fd home = own_netns();
		if (!home || !new_netns())
			return 1;
		Fd kept = own_netns();
		Fd listener = tcp_listener(AF_INET);
		auto [client, server] = tcp_connection(listener);
		int pair[2];
		if (!kept || !server ||
		    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
			return 1;
		Fd near(pair[0]), far(pair[1]);
		std::uint32_t inode = inode_of(client);
		if (!send_fds(near.get(), {client.get()}))
			return 1;
		client.reset();
		listener.reset();
		if (setns(home.get(), CLONE_NEWNET) != 0 || !tell(report, inode))
			return 1;
		return tell_errors_of(server, order, report);
	});
	expect_reset(holder);
}

/*
 * A TCP socket only bound, which no dump lists, held by a thread whose
 * descriptor table is its own: its descriptor is reached through that
 * thread, and tells what it is.
 */
TEST_P(LedByTheWalk, ToASocketOnlyBoundInAThreadsOwnTable)
{
	OrderedChild owner([](int order, int report) {
		std::thread holder([order, report] {
			if (unshare(CLONE_FILES) != 0)
				_exit(1);
			Fd fd = tcp_bound(AF_INET);
			if (!fd || !tell(report, inode_of(fd)))
				_exit(1);
			for (std::uint32_t n; next_order(order, n);)
				;
			_exit(0);
		});
		holder.join();
		return 1;
	});
	std::uint32_t target = owner.heard();
	ASSERT_NE(target, 0u);
	std::string number = std::to_string(target);
	expect_refused(drelk(number, options()), only_bound(number));
}

INSTANTIATE_TEST_SUITE_P(Identity, LedByTheWalk, testing::Values(
    Walking{"WalkedByTheKernel", true},
    Walking{"ReadUnderProc", false}),
    [](const testing::TestParamInfo<Walking> &p) { return p.param.name; });

}

namespace {

/*
 * Whether the kernel counts more descriptors in pid's table than /proc
 * lists there (Linux 6.2 counts them), as it does for a number taken by a
 * call that has not yet given it a file.
 */
bool
counts_more_than_it_lists(pid_t pid)
{
	std::string path = "/proc/" + std::to_string(pid) + "/fd";
	struct stat st;
	std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(path.c_str()), closedir);
	if (stat(path.c_str(), &st) != 0 || !d)
		return false;
	off_t listed = 0;
	while (dirent *e = readdir(d.get()))
		if (e->d_name[0] != '.')
			listed++;
	return st.st_size > listed;
}

/*
 * A thread blocked in accept() has taken the number its connection is to
 * get, which no listing of its table shows, so every scan of /proc sees
 * that table change and cannot tell a descriptor it missed, moved from
 * number to number, from none.  The socket here is only bound, and in
 * flight, at no number, as one moved at every listing would be: the
 * kernel's bind table still tells what it is.
 */
TEST_F(Identity, AsksTheBindTableWhereNoScanSettles)
{
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	OrderedChild holder([](int order, int report) {
		Fd listener = tcp_listener(AF_INET);
		Fd fd = tcp_bound(AF_INET);
		int pair[2];
		if (!listener || !fd || socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0)
			return 1;
		std::uint32_t inode = inode_of(fd);
		if (!send_fds(pair[0], {fd.get()}))
			return 1;
		fd.reset();
		std::thread([l = listener.get()] { accept(l, nullptr, nullptr); }).detach();
		char c;
		return tell(report, inode) && read(order, &c, 1) >= 0 ? 0 : 1;
	});
	std::uint32_t target = holder.heard();
	ASSERT_NE(target, 0u);
	/* The accepting thread blocks at once, but may not have been run yet. */
	bool counted = false;
	for (int i = 0; i < 500 && !(counted = counts_more_than_it_lists(holder.pid())); i++)
		usleep(10000);
	if (!counted)
		GTEST_SKIP() << "this kernel counts no number that a blocked accept() has taken";
	std::string number = std::to_string(target);
	expect_refused(drelk(number), only_bound(number));
}

}

namespace {

/*
 * A container that root may enter the mounts of alone, as nsenter -m does:
 * a PID and mount namespace of its own, with its own /proc, whose first
 * process runs first.  It reports that process's pid in ours first.
 */
OrderedChild
container_of(const std::function<int(int order, int report)> &first)
{
	return OrderedChild([first](int order, int report) {
		if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 ||
		    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
			return 1;
		pid_t pid = fork();
		if (pid == 0)
			_exit(mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
			    nullptr) != 0 ? 1 : first(order, report));
		if (pid < 0 || !tell(report, static_cast<std::uint32_t>(pid)))
			return 1;
		int status;
		waitpid(pid, &status, 0);
		return 0;
	});
}

/* Runs drelk in the mount namespace of the process pid alone. */
RunOptions
in_mounts_of(pid_t pid)
{
	RunOptions o;
	o.before_exec = [pid] {
		std::string mnt = "/proc/" + std::to_string(pid) + "/ns/mnt";
		Fd ns(open(mnt.c_str(), O_RDONLY | O_CLOEXEC));
		return ns && setns(ns.get(), CLONE_NEWNS) == 0;
	};
	return o;
}

/*
 * Root entering only the mount namespace of a container, as nsenter -m
 * does: its /proc is of the container's PID namespace, where drelk has no
 * pid, and the container's first process holds a connection in a
 * namespace only its sockets keep, and a netlink socket.  Neither pid
 * /proc gives is one of drelk's.
 */
TEST_F(Identity, SaysAnOwnerUnderAnotherPidNamespacesProcIsOutside)
{
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	OrderedChild container = container_of([](int order, int report) {
		Fd home = own_netns();
		if (!home || !new_netns())
			return 1;
		Fd listener = tcp_listener(AF_INET);
		auto [client, server] = tcp_connection(listener);
		Fd netlink(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
		if (!server || !netlink || setns(home.get(), CLONE_NEWNET) != 0 ||
		    !tell(report, inode_of(client)) || !tell(report, inode_of(netlink)))
			return 1;
		return tell_errors_of(server, order, report);
	});
	pid_t first = static_cast<pid_t>(container.heard());
	std::uint32_t connection = container.heard(), netlink = container.heard();
	ASSERT_GT(first, 0);
	ASSERT_NE(connection, 0u);
	ASSERT_NE(netlink, 0u);

	RunOptions entered = in_mounts_of(first);
	for (std::uint32_t target : {connection, netlink}) {
		std::string number = std::to_string(target);
		SCOPED_TRACE("socket " + number);
		/*
		 * The sanitizers, when built in, read their options and more
		 * from a /proc that has no pid of drelk's, and say so around
		 * the line.
		 */
		RunResult r = drelk(number, entered);
		std::size_t at = r.err.find("error: ");
		std::string line = at == std::string::npos ? r.err :
		    r.err.substr(at, r.err.find('\n', at) + 1 - at);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(line, "error: cannot close socket " + number + " through its owner, "
		    "process 1 as /proc numbers it: it is outside drelk's PID namespace; run "
		    "drelk there\n");
	}
	/* Its /proc shows the container's processes, not all there are. */
	RunResult absent = drelk("-3", entered);
	EXPECT_EQ(absent.status, 1);
	EXPECT_NE(absent.err.find(" seen from this PID namespace "), std::string::npos) <<
	    absent.err;
	EXPECT_EQ(container.ask(0), static_cast<std::uint32_t>(EAGAIN));
}

/*
 * The same, with the container's first process in a network namespace of
 * its own, holding a listener there and one in ours.  Its namespace is
 * seen under the container's /proc, but cannot be opened through ours,
 * which that mount namespace hides; and the pid that /proc gives the
 * listener's owner is no pid of ours.
 */
TEST_F(Identity, CountsWhatAnotherPidNamespacesProcShowsButCannotOpen)
{
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	OrderedChild container = container_of([](int order, int report) {
		Fd here = tcp_listener(AF_INET);
		if (!here || !new_netns())
			return 1;
		Fd there = tcp_listener(AF_INET);
		if (!there || !tell(report, inode_of(here)))
			return 1;
		for (std::uint32_t n; next_order(order, n);)
			if (!tell(report, 0))
				return 1;
		return 0;
	});
	pid_t first = static_cast<pid_t>(container.heard());
	std::uint32_t here = container.heard();
	ASSERT_GT(first, 0);
	ASSERT_NE(here, 0u);

	RunOptions entered = in_mounts_of(first);
	RunResult r = drelk("-3", entered);
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("not every other namespace could be listed"), std::string::npos) <<
	    r.err;

	/* Not its status: the leak check, when built in, fails without /proc/self. */
	RunResult list = run(LIST_SOCKETS, {}, entered);
	std::string entry = std::to_string(here) + "\ttcp LISTEN";
	std::size_t at = list.out.find(entry);
	ASSERT_NE(at, std::string::npos) << list.out;
	std::string line = list.out.substr(at, list.out.find('\n', at) - at);
	EXPECT_EQ(line.find("[1]"), std::string::npos) << "pid 1 is not ours: " << line;
	EXPECT_EQ(container.ask(0), 0u);
}

}
