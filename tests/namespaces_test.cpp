/*
 * A socket number names one socket on the whole system: drelk closes it in
 * whichever network namespace it is, and touches nothing in the others.
 */
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child.h"
#include "crowd.h"
#include "denial.h"
#include "isolation.h"
#include "loopback.h"
#include "closing.h"
#include "diag.h"
#include "namespaces.h"
#include "process.h"

namespace {

/* What keeps a neighbourhood's namespace, and so leads drelk there. */
enum class Keeper {
	process,	/* the process that made it is in it */
	name,		/* a name under /run/netns */
	mount,		/* a bind mount elsewhere */
	descriptor,	/* an open descriptor of a process that left it */
	/* The same, opened where it was bound to a file, since unmounted. */
	unmounted,
	sockets,	/* nothing but its sockets, held by a process that left it */
	thread,		/* a thread that is not its process's leader */
	orphan_thread,	/* a thread whose leader has exited */
};

/*
 * A process with a network namespace of its own, holding a target and a
 * neighbour connection there.  Unless its keeper is the process itself, it
 * leaves the namespace for ours once the sockets are made, so that only
 * the keeper leads there.
 */
class Neighbourhood {
public:
	/* Other neighbourhoods' pipes must not be held open there. */
	/* With far, what keeps it sits at that number among thousands of descriptors. */
	explicit Neighbourhood(Keeper keeper = Keeper::process, int far = 0)
	    : keeper_(keeper), child_([keeper, far](int order, int report) {
		    if (keeper == Keeper::thread || keeper == Keeper::orphan_thread)
			    in_a_thread(keeper, order, report);
		    return live(keeper, order, report, far);
	    }, Child::Holds::only_pipes)
	{
		ok_ = child_.hear(target_);
	}

	bool		ok() const { return ok_; }
	std::string	target() const { return std::to_string(target_); }

	/* What the target's owner sees, and whether the neighbour still talks. */
	std::pair<int, bool> check()
	{
		std::pair<int, bool> seen{-1, false};
		if (!child_.tell('?') || !child_.hear(seen))
			return {-1, false};
		return seen;
	}

private:
	struct Orders {
		Keeper	keeper;
		int	order, report;
	};

	/* The namespace is the thread's alone; the leader waits or exits. */
	[[noreturn]] static void in_a_thread(Keeper keeper, int order, int report)
	{
		static Orders o;
		o = {keeper, order, report};
		pthread_t t;
		if (pthread_create(&t, nullptr, [](void *) -> void * {
			_exit(live(o.keeper, o.order, o.report, 0));
		    }, nullptr) != 0)
			_exit(1);
		/* The leader alone ends, without unwinding the test's stack. */
		if (keeper == Keeper::orphan_thread)
			syscall(SYS_exit, 0);
		pthread_join(t, nullptr);
		_exit(1);
	}

	/*
	 * Moves fd to far, then fills every number free below 3000 and for 200
	 * past far: a table read in pieces, one of them with a gap.
	 */
	static bool crowd(Fd &fd, int far)
	{
		rlimit room{static_cast<rlim_t>(far + 300), static_cast<rlim_t>(far + 300)};
		Fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
		if (setrlimit(RLIMIT_NOFILE, &room) != 0 || !null || dup2(fd.get(), far) != far)
			return false;
		fd = Fd(far);
		for (int n = 0; n < far + 200; n++)
			if ((n < 3000 || n > far) && fcntl(n, F_GETFD) < 0 && dup2(null.get(), n) != n)
				return false;
		return true;
	}

	static int live(Keeper keeper, int order, int report, int far)
	{
		int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
		if (unshare(CLONE_NEWNET) != 0 || !loopback_up().empty())
			return 1;
		Fd listener = tcp_listener(AF_INET);
		auto [target, peer] = tcp_connection(listener);
		auto [neighbour, neighbour_peer] = tcp_connection(listener);
		Fd kept;
		if (keeper == Keeper::name || keeper == Keeper::mount) {
			std::string path = keeper == Keeper::name ? "/run/netns/drelk-test" :
			    "/run/elsewhere/net";
			mkdir("/run/elsewhere", 0755);
			close(open(path.c_str(), O_CREAT | O_RDONLY, 0644));
			if (mount("/proc/thread-self/ns/net", path.c_str(), nullptr, MS_BIND,
			    nullptr) != 0)
				return 1;
		}
		if (keeper == Keeper::descriptor)
			kept = Fd(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
		if (keeper == Keeper::unmounted) {
			std::string path = "/run/unmounted-" + std::to_string(getpid());
			close(open(path.c_str(), O_CREAT | O_RDONLY, 0644));
			if (mount("/proc/thread-self/ns/net", path.c_str(), nullptr, MS_BIND,
			    nullptr) != 0)
				return 1;
			kept = Fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
			if (umount2(path.c_str(), MNT_DETACH) != 0)
				return 1;
			unlink(path.c_str());
		}
		if (far > 0 && !crowd(keeper == Keeper::descriptor ? kept : target, far))
			return 1;
		if (keeper != Keeper::process && keeper != Keeper::thread &&
		    keeper != Keeper::orphan_thread && setns(home, CLONE_NEWNET) != 0)
			return 1;
		std::uint32_t inode = inode_of(target);
		if (write(report, &inode, sizeof inode) != sizeof inode)
			return 1;
		char c;
		while (read(order, &c, 1) == 1) {
			std::pair<int, bool> seen{receive_error(target),
			    carries_data(neighbour, neighbour_peer)};
			if (write(report, &seen, sizeof seen) != sizeof seen)
				return 1;
		}
		return 0;
	}

	Keeper		keeper_;
	Child		child_;
	std::uint32_t	target_ = 0;
	bool		ok_ = false;
};

using Namespaces = InPrivateNetnsAndRun;

TEST_F(Namespaces, ClosesASocketInAnotherNamespaceAndNothingElse)
{
	Neighbourhood there;
	ASSERT_TRUE(there.ok());
	Fd listener = tcp_listener(AF_INET);
	auto [client, server] = tcp_connection(listener);

	expect_closed(drelk(there.target()));
	EXPECT_EQ(there.check(), std::make_pair(ECONNABORTED, true));
	EXPECT_TRUE(carries_data(client, server));
}

TEST_F(Namespaces, FindsItAmongSeveral)
{
	std::vector<std::unique_ptr<Neighbourhood>> many;
	for (int i = 0; i < 6; i++) {
		many.push_back(std::make_unique<Neighbourhood>());
		ASSERT_TRUE(many.back()->ok());
	}
	expect_closed(drelk(many[3]->target()));
	for (std::size_t i = 0; i < many.size(); i++)
		EXPECT_EQ(many[i]->check(),
		    std::make_pair(i == 3 ? ECONNABORTED : EAGAIN, true)) << "namespace " << i;
}

struct Kept {
	const char	*name;
	Keeper		keeper;
	int		far = 0;
};

void
PrintTo(const Kept &k, std::ostream *os)
{
	*os << k.name;
}

class KeptNamespace : public Namespaces, public testing::WithParamInterface<Kept> {};

TEST_P(KeptNamespace, IsFoundWhateverKeepsIt)
{
	Neighbourhood there(GetParam().keeper, GetParam().far);
	ASSERT_TRUE(there.ok());
	/*
	 * Its owner gets ECONNABORTED from a destroy, on a kernel built with
	 * CONFIG_INET_DIAG_DESTROY, and ECONNRESET from the disconnect drelk
	 * makes through its descriptor on one built without.
	 */
	static const bool destroys = kernel_destroys_sockets();
	expect_closed(drelk(there.target()));
	auto [seen, neighbour_alive] = there.check();
	EXPECT_EQ(seen, destroys ? ECONNABORTED : ECONNRESET);
	EXPECT_TRUE(neighbour_alive);
}

INSTANTIATE_TEST_SUITE_P(Namespaces, KeptNamespace, testing::Values(
    Kept{"ByAName", Keeper::name},
    Kept{"ByABindMountElsewhere", Keeper::mount},
    Kept{"ByAnOpenDescriptor", Keeper::descriptor},
    Kept{"ByItsSocketsAlone", Keeper::sockets},
    Kept{"ByADescriptorPastAGapAmongThousands", Keeper::descriptor, 4000},
    Kept{"ByItsSocketsAloneAmongThousands", Keeper::sockets, 1500},
    Kept{"ByItsSocketsAlonePastAGapAmongThousands", Keeper::sockets, 4000},
    Kept{"ByAThreadNotTheLeader", Keeper::thread},
    Kept{"ByAThreadWhoseLeaderExited", Keeper::orphan_thread}),
    [](const testing::TestParamInfo<Kept> &p) { return p.param.name; });

bool
write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	ssize_t n = write(fd, text, std::strlen(text));
	close(fd);
	return n == static_cast<ssize_t>(std::strlen(text));
}

/*
 * Runs the program in a PID namespace of its own, under our /proc, with
 * the same pid there as here: its /proc then names it as its own, though
 * it shows processes the program's namespace does not hold.
 */
bool
in_a_pid_namespace_with_our_pid()
{
	int go[2];
	if (unshare(CLONE_NEWPID) != 0 || pipe(go) != 0)
		return false;
	pid_t init = fork();
	if (init < 0)
		return false;
	if (init > 0) {
		/* The pid both namespaces give next, ours set here, its own by its first process. */
		bool set = write_file("/proc/sys/kernel/ns_last_pid", "29999");
		close(go[0]);
		if (!set || write(go[1], "g", 1) != 1)
			_exit(1);
		close(go[1]);
		int status;
		_exit(waitpid(init, &status, 0) == init && WIFEXITED(status) ?
		    WEXITSTATUS(status) : 1);
	}
	close(go[1]);
	char c;
	if (read(go[0], &c, 1) != 1 || !write_file("/proc/sys/kernel/ns_last_pid", "29999"))
		_exit(1);
	close(go[0]);
	pid_t program = fork();
	if (program < 0)
		_exit(1);
	if (program == 0)
		return getpid() == 30000;
	int status;
	_exit(waitpid(program, &status, 0) == program && WIFEXITED(status) ?
	    WEXITSTATUS(status) : 1);
}

/*
 * Under a /proc of an outer PID namespace the kernel's walk of descriptors
 * would see only drelk's own namespace's processes: a namespace that only
 * an outer process's descriptor keeps must still be counted, even where
 * the pids agree.
 */
TEST_F(Namespaces, CountsANamespaceAnOuterProcessKeepsUnderItsProc)
{
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	Neighbourhood kept(Keeper::descriptor);
	ASSERT_TRUE(kept.ok());
	RunOptions inner;
	inner.before_exec = in_a_pid_namespace_with_our_pid;
	expect_refused(drelk("-3", inner),
	    "error: no TCP/IP socket that can be closed has number 4294967293 in any "
	    "of the 2 network namespaces seen from this PID namespace that a process "
	    "is in or a namespace file holds; one that sockets alone hold is reached "
	    "only through a descriptor of the socket\n");
}

TEST_F(Namespaces, ListsEachNamespaceOnceHoweverManyShareIt)
{
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	Neighbourhood one, two, named(Keeper::name);
	ASSERT_TRUE(one.ok() && two.ok() && named.ok());
	/* More processes in a namespace already seen: ours. */
	pid_t extra[3];
	for (pid_t &p : extra)
		if ((p = fork()) == 0) {
			pause();
			_exit(0);
		}
	/* Ours, the two neighbourhoods' and the named one. */
	EXPECT_EQ(drelk::network_namespaces(true).list.size(), 4u);
	for (pid_t p : extra) {
		kill(p, SIGKILL);
		waitpid(p, nullptr, 0);
	}
}

/*
 * The kernel's own walk of every descriptor stands in for reading them
 * under /proc where it finds nothing: it must count the namespaces only a
 * descriptor keeps, one opened where it was bound to a file that has since
 * been unmounted among them, and where there is no BPF, /proc still does.
 */
TEST_F(Namespaces, SaysHowManyItSearchedWhenNoneHasTheNumber)
{
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	Neighbourhood one, two, kept(Keeper::descriptor), unmounted(Keeper::unmounted);
	ASSERT_TRUE(one.ok() && two.ok() && kept.ok() && unmounted.ok());
	/* Where few files are open drelk reads /proc and never walks. */
	Crowd crowd;
	ASSERT_TRUE(crowd.ok()) << "cannot open " << drelk::walk_pays_from << " files";
	RunOptions without_bpf;
	without_bpf.before_exec = deny_bpf;
	for (const RunOptions &o : {RunOptions{}, without_bpf}) {
		SCOPED_TRACE(o.before_exec ? "without BPF" : "with BPF where the kernel has it");
		expect_refused(drelk("-3", o),
		    "error: no TCP/IP socket that can be closed has number 4294967293 in any "
		    "of the 5 network namespaces seen from this PID namespace that a process "
	    "is in or a namespace file holds; one that sockets alone hold is reached "
	    "only through a descriptor of the socket\n");
	}
}

TEST_F(Namespaces, SearchesAndClosesWithA64KiBStack)
{
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	/* Threads get a stack of the same size as the process's limit. */
	std::vector<std::unique_ptr<Neighbourhood>> many;
	for (int i = 0; i < 4; i++) {
		many.push_back(std::make_unique<Neighbourhood>());
		ASSERT_TRUE(many.back()->ok());
	}
	RunOptions small;
	small.before_exec = [] {
		rlimit limit{64 * 1024, 64 * 1024};
		return setrlimit(RLIMIT_STACK, &limit) == 0;
	};
	expect_closed(drelk(many[2]->target(), small));
	EXPECT_EQ(many[2]->check(), std::make_pair(ECONNABORTED, true));
	expect_refused(drelk("-3", small),
	    "error: no TCP/IP socket that can be closed has number 4294967293 in any "
	    "of the 5 network namespaces seen from this PID namespace that a process "
	    "is in or a namespace file holds; one that sockets alone hold is reached "
	    "only through a descriptor of the socket\n");
}

/* A search that could not see every namespace must not read like a whole one. */
TEST_F(Namespaces, SaysWhenTheSearchWasIncomplete)
{
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	Neighbourhood there;
	ASSERT_TRUE(there.ok());
	RunOptions without_proc;
	without_proc.before_exec = [] {
		return unshare(CLONE_NEWNS) == 0 &&
		    mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
	};
	/* The sanitizers, when built in, need /proc and complain without it. */
	without_proc.env = {"ASAN_OPTIONS=detect_leaks=0"};
	RunResult r = drelk(there.target(), without_proc);
	EXPECT_EQ(r.status, 1);
	std::size_t at = r.err.find("error: ");
	EXPECT_EQ(r.err.substr(at == std::string::npos ? 0 : at,
	    r.err.find('\n', at) + 1 - (at == std::string::npos ? 0 : at)), "error: no TCP/IP socket that can be closed has number " +
	    there.target() + " in this network namespace, but not every other namespace "
	    "could be listed (is /proc mounted, and are its processes' entries "
	    "readable?), so it may be in another\n");

	/*
	 * drelk starts with 0 to 2 alone, whatever the test holds, and has one
	 * descriptor more: without listns() (Linux before 6.19) it runs out
	 * reading /proc for the namespaces, and says they could not all be
	 * listed; with listns() the list takes no descriptor, and it runs out
	 * opening the namespaces listed.
	 */
	RunOptions few_descriptors;
	few_descriptors.before_exec = [] {
		rlimit limit{4, 4};
		return close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0 &&
		    setrlimit(RLIMIT_NOFILE, &limit) == 0;
	};
	r = drelk(there.target(), few_descriptors);
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(r.err.find("could not be entered") != std::string::npos ||
	    r.err.find("could be listed") != std::string::npos) << r.err;
	if (!kernel_lists_namespaces()) {
		EXPECT_NE(r.err.find("could be listed: drelk ran out of file descriptors"),
		    std::string::npos) << r.err;
	}
	EXPECT_EQ(there.check(), std::make_pair(EAGAIN, true));
}

TEST_F(Namespaces, StaysHomeWithoutCapSysAdmin)
{
	Neighbourhood there;
	ASSERT_TRUE(there.ok());
	RunOptions o;
	o.before_exec = without_capability(CAP_SYS_ADMIN);
	expect_refused(drelk(there.target(), o),
	    "error: no TCP/IP socket that can be closed has number " + there.target() +
	    " in this network namespace, and others were not searched: that needs "
	    "CAP_SYS_ADMIN\n");
	EXPECT_EQ(there.check(), std::make_pair(EAGAIN, true));
}


/*
 * What the test programs' entry does to the host's namespaces bound to
 * files, done again to one bound here: drelk counts it no longer.
 */
TEST_F(Namespaces, CountsNoneWhoseMountsTheTestsHid)
{
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	Neighbourhood bound(Keeper::mount);
	ASSERT_TRUE(bound.ok());
	std::string absent = "error: no TCP/IP socket that can be closed has number "
	    "4294967293 in ";
	const std::string covered = " seen from this PID namespace that a process is in or "
	    "a namespace file holds; one that sockets alone hold is reached only through a "
	    "descriptor of the socket\n";
	expect_refused(drelk("-3"), absent + "any of the 2 network namespaces" + covered);
	ASSERT_EQ(hide_bound_namespaces(), 0);
	expect_refused(drelk("-3"), absent + "this network namespace, the only one" + covered);
}

/*
 * Where drelk cannot look at its own PID namespace it cannot tell whether
 * that is the first, whose processes are all there are, and it claims no
 * more than it saw from this one.
 */
TEST_F(Namespaces, ClaimsOnlyItsPidNamespaceWhereItCannotTellWhichThatIs)
{
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	Neighbourhood there;
	ASSERT_TRUE(there.ok());
	RunOptions unseen;
	unseen.before_exec = [] {
		/* Its own /proc entry's namespaces, but not its thread's. */
		std::string ns = "/proc/" + std::to_string(getpid()) + "/ns";
		struct stat st;
		return unshare(CLONE_NEWNS) == 0 &&
		    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
		    mount("none", ns.c_str(), "tmpfs", 0, nullptr) == 0 &&
		    stat("/proc/self/ns/pid", &st) != 0 &&
		    stat("/proc/thread-self/ns/net", &st) == 0;
	};
	expect_refused(drelk("-3", unseen), "error: no TCP/IP socket that can be closed has "
	    "number 4294967293 in any of the 2 network namespaces seen from this PID "
	    "namespace that a process is in or a namespace file holds; one that sockets "
	    "alone hold is reached only through a descriptor of the socket\n");
}
}

namespace {

/*
 * A socket with the number in one namespace and a search that failed in
 * another: the other may hold a socket with the number too, so none is
 * closed, and the line says where the search failed.
 */
TEST_F(Namespaces, ClosesNothingWhenAnotherNamespaceCouldNotBeRead)
{
	/* Without a /proc of its own drelk cannot see the namespace that fails. */
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	Child unread([](int told, int report) {
		if (unshare(CLONE_NEWNET) != 0 || !loopback_up().empty())
			return 1;
		Fd listener = tcp_listener(AF_INET);
		struct stat st;
		if (!listener || stat("/proc/thread-self/ns/net", &st) != 0)
			return 1;
		ino_t netns = st.st_ino;
		if (write(report, &netns, sizeof netns) != sizeof netns)
			return 1;
		char c;
		return read(told, &c, 1) < 0 ? 1 : 0;
	}, Child::Holds::only_pipes);
	ino_t netns = 0;
	ASSERT_TRUE(unread.hear(netns));
	Fd listener = tcp_listener(AF_INET);
	auto [client, server] = tcp_connection(listener);
	ASSERT_TRUE(client);

	RunOptions failing;
	failing.before_exec = [netns] { return fail_sends_in(netns, ENOBUFS); };
	RunResult r = drelk(number_of(client), failing);
	EXPECT_EQ(r.status, 1);
	std::string head = "error: cannot read the kernel's list of sockets in network namespace "
	    "net:[" + std::to_string(netns) + "]: " + std::strerror(ENOBUFS) + ", so socket " +
	    number_of(client) + " (TCP ";
	std::string tail = " in this network namespace) was not closed: the namespace that "
	    "could not be read may hold another socket with its number\n";
	EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
	ASSERT_GE(r.err.size(), head.size() + tail.size()) << r.err;
	EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
	EXPECT_TRUE(carries_data(client, server));
}

}

namespace {

/*
 * A namespace that listns() gave but that could not be held for want of
 * descriptors has no inode in the list until it is opened to be searched:
 * a socket found there is closed in the namespace it was found in.
 */
TEST_F(Namespaces, ClosesWhereItFoundASocketInANamespaceOfUnknownInode)
{
	Fd home(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
	ASSERT_TRUE(home);
	ASSERT_EQ(unshare(CLONE_NEWNET), 0);
	Fd there(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
	std::string up = loopback_up();
	Fd listener = tcp_listener(AF_INET);
	auto [client, server] = tcp_connection(listener);
	drelk::Netlink nl;
	int opened = -nl.open();
	drelk::InetMatches found;
	int error = opened == 0 ? -drelk::find_inet_sockets(nl, inode_of(client),
	    drelk::in_use_here(), 1, found) : opened;
	ASSERT_EQ(setns(home.get(), CLONE_NEWNET), 0);
	ASSERT_EQ(up, "");
	ASSERT_EQ(error, 0) << std::strerror(error);
	ASSERT_EQ(found.count, 1u);

	drelk::NetnsList ns;
	ns.list.resize(2);
	ns.list[0].inode = inode_of(home);
	ns.list[0].home = true;
	ns.list[1].fd = std::move(there);
	drelk::Located at{found.socket[0], inode_of(ns.list[1].fd), false};
	at.found_in = 1;
	drelk::Closing c = drelk::close_located(at, ns);
	EXPECT_EQ(c.cause, drelk::Cause::closed) << static_cast<int>(c.cause);
	EXPECT_EQ(receive_error(client), ECONNABORTED);
}

}
