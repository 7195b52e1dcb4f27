/*
 * A socket number names one socket on the whole system: drelk closes it in
 * whichever network namespace it is, and touches nothing in the others.
 */
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "loopback.h"
#include "netns.h"
#include "process.h"

namespace {

/*
 * A process with a network namespace of its own, holding a target and a
 * neighbour connection there.  Named, it leaves the namespace for ours once
 * the sockets are made and names it under /run/netns, so that no process
 * is in it and only its name leads there.
 */
class Neighbourhood {
public:
	explicit Neighbourhood(const std::string &name = "")
	{
		int order[2], report[2];
		if (pipe(order) != 0 || pipe(report) != 0)
			return;
		pid_ = fork();
		if (pid_ == 0) {
			keep_only(order[0], report[1]);
			_exit(live(name, order[0], report[1]));
		}
		close(order[0]);
		close(report[1]);
		order_ = Fd(order[1]);
		report_ = Fd(report[0]);
		ok_ = read(report_.get(), &target_, sizeof target_) == sizeof target_;
	}
	~Neighbourhood()
	{
		order_.reset();
		if (pid_ > 0)
			waitpid(pid_, nullptr, 0);
	}

	bool		ok() const { return ok_; }
	std::string	target() const { return std::to_string(target_); }

	/* What the target's owner sees, and whether the neighbour still talks. */
	std::pair<int, bool> check()
	{
		char c = '?';
		std::pair<int, bool> seen{-1, false};
		if (write(order_.get(), &c, 1) != 1 ||
		    read(report_.get(), &seen, sizeof seen) != sizeof seen)
			return {-1, false};
		return seen;
	}

private:
	/* Other neighbourhoods' pipes must not be held open here. */
	static void keep_only(int a, int b)
	{
		if (a > b)
			std::swap(a, b);
		close_range(3, static_cast<unsigned>(a) - 1, 0);
		close_range(static_cast<unsigned>(a) + 1, static_cast<unsigned>(b) - 1, 0);
		close_range(static_cast<unsigned>(b) + 1, ~0u, 0);
	}

	static int live(const std::string &name, int order, int report)
	{
		int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
		if (unshare(CLONE_NEWNET) != 0 || !loopback_up().empty())
			return 1;
		Fd listener = tcp_listener(AF_INET);
		auto [target, peer] = tcp_connection(listener);
		auto [neighbour, neighbour_peer] = tcp_connection(listener);
		if (!name.empty()) {
			std::string path = "/run/netns/" + name;
			close(open(path.c_str(), O_CREAT | O_RDONLY, 0644));
			if (mount("/proc/self/ns/net", path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
			    setns(home, CLONE_NEWNET) != 0)
				return 1;
		}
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

	pid_t		pid_ = -1;
	Fd		order_, report_;
	std::uint32_t	target_ = 0;
	bool		ok_ = false;
};

class Namespaces : public InPrivateNetns {
protected:
	void SetUp() override
	{
		InPrivateNetns::SetUp();
		if (IsSkipped())
			return;
		/* A /run of our own, so names made here stay here. */
		ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, nullptr), 0);
		ASSERT_EQ(mkdir("/run/netns", 0755), 0);
	}
	void TearDown() override
	{
		if (!IsSkipped())
			umount2("/run", MNT_DETACH);
	}
};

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

TEST_F(Namespaces, FindsANamedNamespaceThatNoProcessIsIn)
{
	Neighbourhood named("drelk-test");
	ASSERT_TRUE(named.ok());
	expect_closed(drelk(named.target()));
	EXPECT_EQ(named.check(), std::make_pair(ECONNABORTED, true));
}

TEST_F(Namespaces, ListsEachNamespaceOnceHoweverManyShareIt)
{
	Neighbourhood one, two, named("drelk-test");
	ASSERT_TRUE(one.ok() && two.ok() && named.ok());
	/* More processes in a namespace already seen: ours. */
	pid_t extra[3];
	for (pid_t &p : extra)
		if ((p = fork()) == 0) {
			pause();
			_exit(0);
		}
	EXPECT_EQ(drelk::other_network_namespaces().size(), 3u);
	for (pid_t p : extra) {
		kill(p, SIGKILL);
		waitpid(p, nullptr, 0);
	}
}

TEST_F(Namespaces, SaysHowManyItSearchedWhenNoneHasTheNumber)
{
	Neighbourhood one, two;
	ASSERT_TRUE(one.ok() && two.ok());
	expect_refused(drelk("-3"),
	    "error: no TCP/IP socket that can be closed has number 4294967293 in any "
	    "of the 3 network namespaces on this system\n");
}

TEST_F(Namespaces, SearchesAndClosesWithA64KiBStack)
{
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
	    "of the 5 network namespaces on this system\n");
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

}
