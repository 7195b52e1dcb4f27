/*
 * drelk in a mount namespace where someone has mounted over the kernel's
 * own files, as a user may in a mount namespace of their own that root
 * then enters: it must end, and say what it says without them.
 */
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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
 * file is mounted over the kernel's types, and ends it after hang_seconds.
 */
std::function<bool()>
mounted_over(const std::string &file)
{
	return [file] {
		if (unshare(CLONE_NEWNS) != 0 ||
		    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
		    mount(file.c_str(), btf_path, nullptr, MS_BIND, nullptr) != 0)
			return false;
		alarm(hang_seconds);
		return true;
	};
}

struct Over {
	const char	*name;
	bool		fifo;
};

void
PrintTo(const Over &o, std::ostream *os)
{
	*os << o.name;
}

class KernelFiles : public InPrivateNetns, public testing::WithParamInterface<Over> {};

TEST_P(KernelFiles, MountedOverTheirTypesDrelkEndsAndTellsTheTruth)
{
	struct stat st;
	if (stat(btf_path, &st) != 0)
		GTEST_SKIP() << "this kernel gives no types at " << btf_path;
	std::string types = GetParam().fifo ? std::string() : misleading_types();
	if (!GetParam().fifo && types.empty())
		GTEST_SKIP() << "the kernel's types name no inode.i_ino and inode.i_uid";
	Scratch scratch(GetParam().fifo, types);
	ASSERT_TRUE(scratch.made());
	RunOptions over;
	over.before_exec = mounted_over(scratch.file());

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

INSTANTIATE_TEST_SUITE_P(KernelFiles, KernelFiles, testing::Values(
    Over{"Fifo", true}, Over{"CopyWithAMemberMoved", false}),
    [](const testing::TestParamInfo<Over> &p) { return p.param.name; });

}
