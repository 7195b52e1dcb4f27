/*
 * The kernel's own walk of every descriptor, asked directly: it must see
 * the socket wherever it sits among the descriptors, past the walk's
 * pauses too, and a namespace only a descriptor keeps; and where the types
 * it is made from say wrong, it must fail rather than see nothing.  Where
 * the kernel has its types and the task_file iterator, a walk that cannot
 * be made is a failure: only a kernel without them is skipped.
 */
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <bpf/btf.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "child.h"
#include "denial.h"
#include "descriptor_walk.h"
#include "fd.h"
#include "loopback.h"

namespace {

constexpr std::uint32_t absent = 4294967293u;

constexpr char btf_path[] = "/sys/kernel/btf/vmlinux";

/*
 * Why this kernel cannot walk descriptors, or empty where it can: a build
 * without the walk, a kernel without BPF, without its types, or without
 * the task_file iterator (Linux 5.8).
 */
std::string
cannot_walk()
{
#ifndef DRELK_DESCRIPTOR_WALK
	return "drelk is built without the descriptor walk";
#else
	if (syscall(SYS_bpf, -1, nullptr, 0) < 0 && errno == ENOSYS)
		return "this kernel has no BPF";
	btf *types = btf__parse(btf_path, nullptr);
	if (types == nullptr)
		return "this kernel gives no types";
	bool iterator = btf__find_by_name_kind(types, "bpf_iter_task_file", BTF_KIND_FUNC) > 0;
	btf__free(types);
	return iterator ? "" : "this kernel has no task_file iterator";
#endif
}

/*
 * A child holding what make opens in it until the test ends, or null
 * where make could not open it all.
 */
std::unique_ptr<Child>
holding(bool (*make)(std::vector<Fd> &))
{
	auto child = std::make_unique<Child>([make](int told, int report) {
		std::vector<Fd> held;
		char c = make(held) ? 'r' : 'n';
		if (write(report, &c, 1) != 1 || read(told, &c, 1) < 0)
			return 1;
		return 0;
	}, Child::Holds::only_pipes);
	char c;
	if (!child->hear(c) || c != 'r')
		return nullptr;
	return child;
}

class DescriptorWalk : public InPrivateNetns {
protected:
	void SetUp() override
	{
		InPrivateNetns::SetUp();
		if (IsSkipped())
			return;
		std::string why = cannot_walk();
		if (!why.empty())
			GTEST_SKIP() << why;
	}
	/* Walks; this kernel can. */
	drelk::Walked walk(std::uint32_t inode, const std::vector<ino_t> *known)
	{
		drelk::Walked w;
		int error = drelk::walk_descriptors(inode, known, nullptr, w);
		EXPECT_EQ(error, 0) << std::strerror(-error);
		return w;
	}
};

/* The socket after so many other descriptors: the walk pauses every few hundred. */
TEST_F(DescriptorWalk, SeesTheSocketWhereverItSits)
{
	rlimit limit;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
	if (limit.rlim_max < 6000)
		GTEST_SKIP() << "the descriptor limit is below 6,000";
	rlimit raised{limit.rlim_max, limit.rlim_max};
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
	for (int before : {0, 300, 5000}) {
		SCOPED_TRACE(std::to_string(before) + " descriptors before it");
		std::vector<Fd> others;
		for (int i = 0; i < before; i++)
			others.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
		Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
		ASSERT_TRUE(s);
		drelk::Walked w = walk(inode_of(s), nullptr);
		EXPECT_TRUE(w.socket);
		EXPECT_FALSE(w.new_namespace);
	}
	EXPECT_FALSE(walk(absent, nullptr).socket);
	setrlimit(RLIMIT_NOFILE, &limit);
}

/* Only one not known counts: the walk's own namespace, ours, never does. */
TEST_F(DescriptorWalk, SeesANamespaceOnlyADescriptorKeeps)
{
	/* The child's namespace is opened through /proc, by the child's pid. */
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	Fd kept = a_namespace_only_a_descriptor_keeps();
	ASSERT_TRUE(kept);

	std::vector<ino_t> none;
	drelk::Walked w = walk(absent, &none);
	EXPECT_FALSE(w.socket);
	EXPECT_TRUE(w.new_namespace);
	std::vector<ino_t> known{inode_of(kept)};
	EXPECT_FALSE(walk(absent, &known).new_namespace);
}

bool
has_holder(const std::vector<drelk::WalkedHolder> &seen, pid_t pid, pid_t tid, int fd)
{
	for (const drelk::WalkedHolder &h : seen)
		if (h.pid == pid && h.tid == tid && h.fd == fd)
			return true;
	return false;
}

/*
 * Where it sees the socket, or a namespace not known, it tells where they
 * are held: the process, the thread whose table it is (one of its own here,
 * which a thread makes by unsharing its table) and the descriptor.
 */
TEST_F(DescriptorWalk, TellsWhereTheSocketAndANamespaceAreHeld)
{
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	Fd kept = a_namespace_only_a_descriptor_keeps();
	Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
	ASSERT_TRUE(kept && s);
	Fd far(fcntl(s.get(), F_DUPFD_CLOEXEC, 500));
	ASSERT_TRUE(far);

	int order[2], report[2];
	ASSERT_EQ(pipe2(order, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
	Fd order_out(order[0]), order_in(order[1]), report_out(report[0]), report_in(report[1]);
	/* Its own table holds the socket at 600 too, and what ours held when it was made. */
	std::thread own([&] {
		pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
		if (unshare(CLONE_FILES) != 0 || dup2(s.get(), 600) != 600)
			tid = 0;
		char c;
		if (write(report_in.get(), &tid, sizeof tid) == sizeof tid)
			(void)!read(order_out.get(), &c, 1);
	});
	pid_t tid = 0;
	ASSERT_EQ(read(report_out.get(), &tid, sizeof tid), static_cast<ssize_t>(sizeof tid));

	std::vector<ino_t> none;
	drelk::Walked w = walk(inode_of(s), &none);
	ASSERT_EQ(write(order_in.get(), "x", 1), 1);
	own.join();
	ASSERT_GT(tid, 0) << "the thread could not make a table of its own";

	pid_t pid = getpid();
	EXPECT_TRUE(w.socket);
	EXPECT_TRUE(has_holder(w.holders, pid, pid, s.get()));
	EXPECT_TRUE(has_holder(w.holders, pid, pid, far.get()));
	EXPECT_TRUE(has_holder(w.holders, pid, tid, 600));
	EXPECT_TRUE(has_holder(w.holders, pid, tid, far.get()));
	std::vector<drelk::WalkedHolder> keeping;
	for (const drelk::WalkedNamespace &n : w.namespaces)
		if (n.inode == inode_of(kept))
			keeping.push_back(n.at);
	EXPECT_TRUE(has_holder(keeping, pid, pid, kept.get()));
	EXPECT_TRUE(has_holder(keeping, pid, tid, kept.get()));
}

/*
 * Whether the walk is made where what is mounted over the kernel's types'
 * path is a copy of them on tmpfs, or their own file bound there; in a
 * child, so that its mounts stay in a mount namespace of its own.
 */
bool
walked_where_mounted_over(bool copy)
{
	pid_t pid = fork();
	if (pid == 0) {
		std::ifstream in(btf_path, std::ios::binary);
		std::string btf((std::istreambuf_iterator<char>(in)),
		    std::istreambuf_iterator<char>());
		/* This child runs nothing that /tmp may hold. */
		const char *source = copy ? "/tmp/vmlinux" : btf_path;
		if (unshare(CLONE_NEWNS) != 0 ||
		    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
		    mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) != 0)
			_exit(2);
		Fd f(open("/tmp/vmlinux", O_WRONLY | O_CREAT | O_CLOEXEC, 0444));
		if (write(f.get(), btf.data(), btf.size()) != static_cast<ssize_t>(btf.size()) ||
		    mount(source, btf_path, nullptr, MS_BIND, nullptr) != 0)
			_exit(2);
		drelk::Walked w;
		_exit(drelk::walk_descriptors(absent, nullptr, nullptr, w) == 0 ? 1 : 0);
	}
	int status;
	EXPECT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2) << "cannot mount over " << btf_path;
	return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST_F(DescriptorWalk, ReadsTypesOnlyFromTheKernelsOwnFileUnmountedOver)
{
	walk(absent, nullptr);
	EXPECT_FALSE(walked_where_mounted_over(true));
	EXPECT_FALSE(walked_where_mounted_over(false));
}

/*
 * The running kernel's types with two names of a structure's members, of
 * one length, swapped: where they say one lies, the other does, as if its
 * offset had been moved.  Empty where the kernel gives no types or either
 * name is not there.
 */
std::string
swapped(const std::string &a, const std::string &b)
{
	std::ifstream in(btf_path, std::ios::binary);
	std::string btf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	std::string za = '\0' + a + '\0', zb = '\0' + b + '\0';
	std::size_t at_a = btf.find(za), at_b = btf.find(zb);
	if (a.size() != b.size() || at_a == std::string::npos || at_b == std::string::npos)
		return {};
	btf.replace(at_a + 1, a.size(), b);
	btf.replace(at_b + 1, b.size(), a);
	return btf;
}

struct Misread {
	const char	*type;
	const char	*member;	/* what the walk reads */
	const char	*other;		/* what it reads in its place */
	bool		namespaces;	/* whether it is read for namespaces only */
};

/*
 * Types that say wrong, however they come, make a walk that reads the
 * wrong member: one that may pass the verifier and then see nothing of a
 * live netlink socket, or of a namespace only a descriptor keeps.  It must
 * fail instead, so that /proc is read.
 */
TEST_F(DescriptorWalk, FailsWhereTheTypesSayWrong)
{
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	Fd netlink(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
	Fd kept = a_namespace_only_a_descriptor_keeps();
	ASSERT_TRUE(netlink && kept);
	std::vector<ino_t> none;
	drelk::Walked right = walk(inode_of(netlink), &none);
	ASSERT_TRUE(right.socket && right.new_namespace);

	for (Misread m : {Misread{"inode", "i_ino", "i_uid", false},
	    Misread{"super_block", "s_magic", "s_flags", true},
	    Misread{"file", "f_inode", "f_owner", false}}) {
		SCOPED_TRACE(std::string(m.type) + "." + m.member + " read as " + m.other);
		std::string btf = swapped(m.member, m.other);
		if (btf.empty()) {
			ADD_FAILURE() << "the kernel's types have no such members";
			continue;
		}
		Fd wrong(memfd_create("vmlinux", MFD_CLOEXEC));
		ASSERT_TRUE(wrong);
		ASSERT_EQ(write(wrong.get(), btf.data(), btf.size()),
		    static_cast<ssize_t>(btf.size()));

		drelk::Walked w;
		int error = drelk::walk_descriptors(inode_of(netlink), &none, nullptr, w, &wrong);
		if (error == 0) {
			EXPECT_TRUE(m.namespaces ? w.new_namespace : w.socket);
		}
	}
}

/*
 * Each table comes with the thread it belongs to, numbered as our /proc
 * numbers it, and as many descriptors as the kernel counts in it.
 */
TEST_F(DescriptorWalk, CountsTheDescriptorsOfEachTable)
{
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	auto holder = holding([](std::vector<Fd> &many) {
		for (int i = 0; i < 700; i++)
			many.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
		return true;
	});
	ASSERT_NE(holder, nullptr);
	drelk::Walked w = walk(absent, nullptr);
	std::size_t checked = 0;
	for (const drelk::WalkedTable &t : w.tables) {
		std::string fd = "/proc/" + std::to_string(t.tid) + "/fd";
		struct stat st;
		ASSERT_EQ(stat(fd.c_str(), &st), 0) << fd;
		/* Ours changed while it walked: it opened the walk. */
		if (t.tid == getpid())
			continue;
		EXPECT_EQ(static_cast<off_t>(t.descriptors), st.st_size) << fd;
		checked += t.descriptors > 700;
	}
	EXPECT_EQ(checked, 1u);
}

/*
 * A process's copies of one socket are one file open, and a descriptor
 * each for a scan of /proc to read: what decides between the scan and the
 * walk counts them as descriptors.
 */
TEST_F(DescriptorWalk, CountsCopiesOfOneFileAsDescriptors)
{
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	struct stat st;
	if (stat("/proc/self/fd", &st) != 0 || st.st_size <= 0)
		GTEST_SKIP() << "this kernel counts no descriptors in /proc/PID/fd (Linux 6.2)";
	constexpr int copies = 12000;
	auto holder = holding([](std::vector<Fd> &many) {
		rlimit l;
		if (getrlimit(RLIMIT_NOFILE, &l) != 0)
			return false;
		l.rlim_cur = l.rlim_max;
		setrlimit(RLIMIT_NOFILE, &l);
		Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
		for (int i = 0; s && i < copies; i++) {
			Fd copy(fcntl(s.get(), F_DUPFD_CLOEXEC, 0));
			if (!copy)
				return false;
			many.push_back(std::move(copy));
		}
		return s && many.size() == copies;
	});
	if (holder == nullptr)
		GTEST_SKIP() << "the limit on descriptors allows no " << copies << " in one process";
	long files = drelk::files_in_use();
	ASSERT_GT(files, 0);
	if (files >= copies / 2)
		GTEST_SKIP() << "too many files open on this host to tell: " << files;
	EXPECT_GE(drelk::descriptors_in_use(1L << 40), copies);
	EXPECT_GE(drelk::descriptors_in_use(copies / 2), copies / 2);
}

/*
 * A kernel built without tmpfs makes no memfd to hand libbpf the kernel's
 * types cut down in: libbpf then reads the whole file, and the walk sees
 * what it sees with the cut.
 */
TEST_F(DescriptorWalk, WalksWhereNoMemfdCanBeMade)
{
	Child walker([](int, int report) {
		if (!deny_memfd())
			return 2;
		Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
		drelk::Walked w;
		int error = s ? drelk::walk_descriptors(inode_of(s), nullptr, nullptr, w) : -errno;
		int said = error != 0 ? error : w.socket ? 1 : 0;
		return write(report, &said, sizeof said) == sizeof said ? 0 : 1;
	}, Child::Holds::only_pipes);
	int said = 0;
	ASSERT_TRUE(walker.hear(said)) << "the child could not deny memfd_create()";
	EXPECT_EQ(said, 1) << (said < 0 ? std::strerror(-said) : "the walk did not see the socket");
}

}
