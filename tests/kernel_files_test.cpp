/*
 * drelk in a mount namespace where someone has mounted over the kernel's
 * own files in /sys and /proc, as a user may in a mount namespace of their
 * own that root then enters: it must end, and say what it says without
 * them.
 */
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crowd.h"
#include "descriptor_walk.h"
#include "loopback.h"

namespace {

constexpr char btf_path[] = "/sys/kernel/btf/vmlinux";

/* Ends drelk where it hangs; far more than any run here takes. */
constexpr unsigned hang_seconds = 10;

/* The kernel's types, with inode.i_ino and inode.i_uid named each other's. */
std::string
misleading_types()
{
	std::ifstream in(btf_path, std::ios::binary);
	std::string btf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	std::size_t ino = btf.find(std::string("\0i_ino\0", 7));
	std::size_t uid = btf.find(std::string("\0i_uid\0", 7));
	if (ino == std::string::npos || uid == std::string::npos)
		return {};
	btf.replace(ino + 1, 5, "i_uid");
	btf.replace(uid + 1, 5, "i_ino");
	return btf;
}

/* A FIFO or a file of contents in a directory of its own, gone with it. */
class Scratch {
public:
	Scratch(bool fifo, const std::string &contents)
	{
		const char *tmp = std::getenv("TMPDIR");
		dir_ = std::string(tmp != nullptr ? tmp : "/tmp") + "/drelk-types-XXXXXX";
		if (mkdtemp(dir_.data()) == nullptr) {
			dir_.clear();
			return;
		}
		file_ = dir_ + "/vmlinux";
		if (fifo) {
			made_ = mkfifo(file_.c_str(), 0644) == 0;
			return;
		}
		Fd f(open(file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0444));
		made_ = f && write(f.get(), contents.data(), contents.size()) ==
		    static_cast<ssize_t>(contents.size());
	}
	~Scratch()
	{
		if (!file_.empty())
			unlink(file_.c_str());
		if (!dir_.empty())
			rmdir(dir_.c_str());
	}
	Scratch(const Scratch &) = delete;
	Scratch &operator=(const Scratch &) = delete;

	bool made() const { return made_; }
	const std::string &file() const { return file_; }

private:
	std::string	dir_, file_;
	bool		made_ = false;
};

/*
 * A before_exec that puts drelk in a mount namespace of its own where
 * file is mounted over each of paths, PID in them drelk's pid, and ends it
 * after hang_seconds.
 */
std::function<bool()>
mounted_over(const std::string &file, const std::vector<std::string> &paths)
{
	return [file, paths] {
		if (unshare(CLONE_NEWNS) != 0 ||
		    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
			return false;
		std::string pid = std::to_string(getpid());
		for (std::string path : paths) {
			for (std::size_t at; (at = path.find("PID")) != std::string::npos;)
				path.replace(at, 3, pid);
			if (mount(file.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
				return false;
		}
		alarm(hang_seconds);
		return true;
	};
}

struct Over {
	const char			*name;
	bool				fifo;	/* or the kernel's types, misleading */
	std::vector<std::string>	paths;
};

void
PrintTo(const Over &o, std::ostream *os)
{
	*os << o.name;
}

class KernelFiles : public InPrivateNetns, public testing::WithParamInterface<Over> {};

TEST_P(KernelFiles, MountedOverDrelkEndsAndTellsTheTruth)
{
	const Over &o = GetParam();
	for (const std::string &path : o.paths) {
		struct stat st;
		if (path.find("PID") != std::string::npos && !own_proc())
			GTEST_SKIP() << needs_own_proc;
		if (path.find("PID") == std::string::npos && stat(path.c_str(), &st) != 0)
			GTEST_SKIP() << "this kernel has no " << path;
	}
	std::string types = o.fifo ? std::string() : misleading_types();
	if (!o.fifo && types.empty())
		GTEST_SKIP() << "the kernel's types name no inode.i_ino and inode.i_uid";
	Scratch scratch(o.fifo, types);
	ASSERT_TRUE(scratch.made());
	Crowd crowd;
	ASSERT_TRUE(crowd.ok()) << "cannot open " << drelk::walk_pays_from << " files";
	RunOptions over;
	over.before_exec = mounted_over(scratch.file(), o.paths);

	Fd listener = tcp_listener(AF_INET);
	auto [client, server] = tcp_connection(listener);
	Fd netlink(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
	ASSERT_TRUE(client && netlink);
	expect_closed(drelk(number_of(client), over));
	EXPECT_EQ(receive_error(client), ECONNABORTED);
	for (const std::string &number : {std::string("4294967293"), number_of(netlink)}) {
		SCOPED_TRACE(number);
		RunResult truth = drelk(number);
		ASSERT_EQ(truth.status, 1);
		RunResult r = drelk(number, over);
		EXPECT_EQ(r.status, truth.status);
		EXPECT_EQ(r.out, truth.out);
		EXPECT_EQ(r.err, truth.err);
	}
}

/* What drelk reads of /proc on its first thread: the others' pids are not known before. */
INSTANTIATE_TEST_SUITE_P(KernelFiles, KernelFiles, testing::Values(
    Over{"TypesByAFifo", true, {btf_path}},
    Over{"TypesByACopyWithAMemberMoved", false, {btf_path}},
    Over{"ProcByAFifo", true, {"/proc/PID/mountinfo", "/proc/PID/status",
	"/proc/PID/task/PID/net/sockstat", "/proc/PID/task/PID/net/sockstat6"}}),
    [](const testing::TestParamInfo<Over> &p) { return p.param.name; });

}
