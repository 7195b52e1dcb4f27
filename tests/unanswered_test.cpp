/*
 * drelk and its listing beside a file system that never answers: a FUSE
 * server that has stopped, and a descriptor of one of its files held.  Any
 * user can make one, so nothing drelk does may wait on it.
 */
#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crowd.h"
#include "denial.h"
#include "loopback.h"
#include "process.h"

namespace {

/*
 * A FUSE mount whose server answers INIT and then reads every request and
 * answers none, as one that has stopped: a request read and unanswered
 * waits for good, killed or not.  The mount is owner's: root's requests
 * reach the server when owner is root, and are refused (EACCES) when it
 * is another user.  Its root stays stale, so a stat of it asks the server.
 * With unmounted, the mount is taken away once its root is held, and the
 * root's link then reads "/".  It is mounted on over, a directory of the
 * caller's, where given.
 */
class Unanswering {
public:
	explicit Unanswering(uid_t owner, bool unmounted = false, const std::string &over = "")
	{
		char dir[] = "/tmp/drelk-unanswered.XXXXXX";
		if (over.empty() && mkdtemp(dir) == nullptr)
			return;
		dir_ = over.empty() ? dir : over;
		own_dir_ = over.empty();
		dev_ = Fd(open("/dev/fuse", O_RDWR | O_CLOEXEC));
		if (!dev_)
			return;
		std::string options = "fd=" + std::to_string(dev_.get()) +
		    ",rootmode=40000,user_id=" + std::to_string(owner) + ",group_id=0";
		if (mount("drelk-test", dir_.c_str(), "fuse", MS_NOSUID | MS_NODEV,
		    options.c_str()) != 0)
			return;
		mounted_ = true;
		if ((server_ = fork()) == 0)
			_exit(serve(dev_.get()));
		if (server_ < 0)
			return;
		root_ = Fd(open(dir_.c_str(), O_PATH | O_CLOEXEC));
		if (root_ && unmounted) {
			if (umount2(dir_.c_str(), MNT_DETACH) != 0)
				root_.reset();
			mounted_ = false;
		}
	}

	~Unanswering()
	{
		abort();
		root_.reset();
		if (mounted_)
			umount2(dir_.c_str(), MNT_DETACH);
		if (own_dir_)
			rmdir(dir_.c_str());
	}

	Unanswering(const Unanswering &) = delete;
	Unanswering &operator=(const Unanswering &) = delete;

	/* Mounted and served, with an O_PATH descriptor of its root held. */
	bool	ok() const { return static_cast<bool>(root_); }

	/* Ends the connection: every request still waiting fails. */
	void
	abort()
	{
		if (server_ > 0) {
			kill(server_, SIGKILL);
			waitpid(server_, nullptr, 0);
			server_ = -1;
		}
		dev_.reset();
	}

private:
	static int
	serve(int dev)
	{
		std::vector<char> buf(FUSE_MIN_READ_BUFFER + 1024 * 1024);
		for (;;) {
			ssize_t n = read(dev, buf.data(), buf.size());
			if (n < 0 && (errno == EINTR || errno == ENOENT))
				continue;
			if (n < static_cast<ssize_t>(sizeof(fuse_in_header)))
				return 1;
			auto *in = reinterpret_cast<const fuse_in_header *>(buf.data());
			if (in->opcode != FUSE_INIT)
				continue;
			auto *init = reinterpret_cast<const fuse_init_in *>(in + 1);
			struct {
				fuse_out_header	h;
				fuse_init_out	o;
			} reply{};
			reply.h.len = sizeof reply;
			reply.h.unique = in->unique;
			reply.o.major = FUSE_KERNEL_VERSION;
			reply.o.minor = FUSE_KERNEL_MINOR_VERSION;
			reply.o.max_readahead = init->max_readahead;
			reply.o.max_write = 4096;
			reply.o.time_gran = 1;
			if (write(dev, &reply, sizeof reply) != sizeof reply)
				return 1;
		}
	}

	std::string	dir_;
	bool		own_dir_ = false;
	Fd		dev_;
	bool		mounted_ = false;
	pid_t		server_ = -1;
	Fd		root_;
};

struct Server {
	const char	*name;
	uid_t		owner;
	bool		unmounted;
};

struct Kernel {
	const char	*name;
	bool		bpf;	/* the kernel's own walk of descriptors may stand in for /proc */
};

void
PrintTo(const Server &s, std::ostream *os)
{
	*os << s.name;
}

void
PrintTo(const Kernel &k, std::ostream *os)
{
	*os << k.name;
}

class Unanswered : public InPrivateNetns,
    public testing::WithParamInterface<std::tuple<Server, Kernel>> {
protected:
	void
	SetUp() override
	{
		InPrivateNetns::SetUp();
		if (IsSkipped())
			return;
		if (!own_proc())
			GTEST_SKIP() << needs_own_proc;
		if (access("/dev/fuse", R_OK | W_OK) != 0)
			GTEST_SKIP() << "needs /dev/fuse";
		if (!std::get<1>(GetParam()).bpf)
			options_.before_exec = deny_bpf;
		else {
			crowd_ = std::make_unique<Crowd>();
			ASSERT_TRUE(crowd_->ok()) << "cannot open " << drelk::walk_pays_from << " files";
		}
	}

	const Server &server() const { return std::get<0>(GetParam()); }

	/* Ended, and reported hung, after 10 s, which only a hang takes. */
	RunOptions
	bounded(Unanswering &fuse) const
	{
		RunOptions o = options_;
		o.limit = 10;
		o.on_hang = [&fuse] { fuse.abort(); };
		return o;
	}

	RunOptions	options_;
	/* Where few files are open drelk reads /proc and never walks. */
	std::unique_ptr<Crowd>	crowd_;
};

/*
 * An absent number gets the line it gets without the mount: neither a
 * hang, nor a search called incomplete for a descriptor that is neither a
 * socket nor a namespace.
 */
TEST_P(Unanswered, AbsentNumberGetsItsUsualLine)
{
	RunResult usual = drelk("-3", options_);
	ASSERT_EQ(usual.status, 1);
	Unanswering fuse(server().owner, server().unmounted);
	ASSERT_TRUE(fuse.ok());
	RunResult r = drelk("-3", bounded(fuse));
	EXPECT_FALSE(r.hung);
	expect_refused(r, usual.err);
}

/*
 * Without BPF the scan runs beside the dumps, and must not keep them
 * waiting once they have found the socket.
 */
TEST_P(Unanswered, LiveConnectionIsClosed)
{
	Unanswering fuse(server().owner, server().unmounted);
	ASSERT_TRUE(fuse.ok());
	Fd listener = tcp_listener(AF_INET);
	auto [client, server] = tcp_connection(listener);
	ASSERT_TRUE(client);
	RunResult r = drelk(number_of(client), bounded(fuse));
	EXPECT_FALSE(r.hung);
	expect_closed(r);
	EXPECT_EQ(receive_error(client), ECONNABORTED);
}

/*
 * A network namespace bound to a file in a directory that the server's
 * mount then covers: the mount table still shows it, and the way to it
 * now asks the server.
 */
TEST_P(Unanswered, NamespaceBoundBelowIsNotWaitedFor)
{
	char dir[] = "/tmp/drelk-covered.XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	struct Bound {
		std::string	dir, file;
		~Bound()
		{
			umount2(file.c_str(), MNT_DETACH);
			unlink(file.c_str());
			rmdir(dir.c_str());
		}
	} bound{dir, std::string(dir) + "/net"};
	close(open(bound.file.c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0644));
	pid_t child = fork();
	if (child == 0)
		_exit(unshare(CLONE_NEWNET) != 0 || mount("/proc/thread-self/ns/net",
		    bound.file.c_str(), nullptr, MS_BIND, nullptr) != 0);
	int status = -1;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_EQ(status, 0) << "cannot bind a namespace of our own";
	Unanswering fuse(server().owner, server().unmounted, bound.dir);
	ASSERT_TRUE(fuse.ok());
	RunResult r = drelk("-3", bounded(fuse));
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.status, 1) << r.err;
	/* Covered, it is one that could not be listed; taken away with the server, one seen. */
	EXPECT_TRUE(r.err.find("not every other namespace could be listed") != std::string::npos ||
	    r.err.find("any of the 2 network namespaces") != std::string::npos) << r.err;
}

TEST_P(Unanswered, ListingEnds)
{
	Unanswering fuse(server().owner, server().unmounted);
	ASSERT_TRUE(fuse.ok());
	Fd listener = tcp_listener(AF_INET);
	ASSERT_TRUE(listener);
	RunResult r = run(LIST_SOCKETS, {}, bounded(fuse));
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.out.find(number_of(listener) + "\ttcp LISTEN"), std::string::npos) << r.out;
}

/*
 * A process's list of threads under /proc, with the server mounted over it
 * in a mount namespace drelk searches from, is refused unread: listing it
 * would wait on the server.
 */
TEST_P(Unanswered, ThreadsUnderProcAreNotListedThroughAMountOverThem)
{
	pid_t sleeper = fork();
	ASSERT_GE(sleeper, 0);
	if (sleeper == 0) {
		pause();
		_exit(0);
	}
	std::string task = "/proc/" + std::to_string(sleeper) + "/task";
	{
		Unanswering fuse(server().owner, server().unmounted, task);
		if (fuse.ok()) {
			RunResult r = drelk("-3", bounded(fuse));
			EXPECT_FALSE(r.hung);
			EXPECT_EQ(r.status, 1) << r.err;
		} else
			ADD_FAILURE() << "cannot mount over " << task;
	}
	kill(sleeper, SIGKILL);
	waitpid(sleeper, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Unanswered, Unanswered, testing::Combine(
    testing::Values(Server{"RootsServerWaits", 0, false},
	Server{"OthersServerRefusesRoot", 65534, false},
	Server{"UnmountedRootsServerWaits", 0, true}),
    testing::Values(Kernel{"WithBpf", true}, Kernel{"WithoutBpf", false})),
    [](const testing::TestParamInfo<std::tuple<Server, Kernel>> &i) {
	    return std::string(std::get<0>(i.param).name) + std::get<1>(i.param).name;
    });

}
