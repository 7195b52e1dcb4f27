/*
 * The kernel's own walk of every descriptor, asked directly: it must see
 * the socket wherever it sits among the descriptors, past the walk's
 * pauses too, and a namespace only a descriptor keeps.
 */
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "child.h"
#include "descriptor_walk.h"
#include "fd.h"
#include "loopback.h"

namespace {

class DescriptorWalk : public InPrivateNetns {
protected:
	/* Walks, or skips where this kernel cannot walk descriptors so. */
	drelk::Walked walk(std::uint32_t inode, bool namespaces)
	{
		drelk::Walked w;
		int error = drelk::walk_descriptors(inode, namespaces, nullptr, w);
		if (error == ENOSYS || error == EPERM || error == ENOTSUP)
			skip_ = std::string("this kernel cannot walk descriptors with BPF: ") +
			    std::strerror(error);
		else
			EXPECT_EQ(error, 0) << std::strerror(error);
		return w;
	}
	std::string	skip_;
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
		drelk::Walked w = walk(inode_of(s), false);
		if (!skip_.empty())
			GTEST_SKIP() << skip_;
		EXPECT_TRUE(w.socket);
		EXPECT_TRUE(w.namespaces.empty());
	}
	EXPECT_FALSE(walk(4294967293u, false).socket);
	setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(DescriptorWalk, SeesANamespaceOnlyADescriptorKeeps)
{
	/* The child's namespace is opened through /proc, by the child's pid. */
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	Fd kept = a_namespace_only_a_descriptor_keeps();
	ASSERT_TRUE(kept);

	drelk::Walked w = walk(4294967293u, true);
	if (!skip_.empty())
		GTEST_SKIP() << skip_;
	EXPECT_FALSE(w.socket);
	ino_t want = inode_of(kept);
	bool seen = false;
	for (ino_t n : w.namespaces)
		seen |= n == want;
	EXPECT_TRUE(seen);
}

}
