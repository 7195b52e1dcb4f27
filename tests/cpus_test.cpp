/*
 * The CPUs a destroy is sent from: every number up to the highest the
 * system may have, where the numbers have gaps too.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "cpus.h"

namespace {

struct List {
	const char	*text;
	int		end;
};

TEST(CpuList, EndsAfterItsHighestNumber)
{
	for (const List &l : {List{"0\n", 1}, List{"0-3\n", 4}, List{"0-3,8-11\n", 12},
	    List{"0,2,4\n", 5}, List{"8-11,0-3\n", 12}, List{"0-3", 4}, List{"7\n", 8}}) {
		SCOPED_TRACE(l.text);
		int end = 0;
		EXPECT_EQ(drelk::cpu_list_end(l.text, std::strlen(l.text), end), 0);
		EXPECT_EQ(end, l.end);
	}
}

TEST(CpuList, RefusesWhatIsNoList)
{
	for (const char *text : {"", "\n", "x\n", "0-\n", "3-1\n", "0-3,\n", ",0\n", "0 1\n",
	    "-1\n", "0--3\n", "99999999999999999999\n", "0\n\n"}) {
		SCOPED_TRACE(text);
		int end = 0;
		EXPECT_EQ(drelk::cpu_list_end(text, std::strlen(text), end), -EINVAL);
	}
}

/* A sparse list put in place of this machine's, in the test's own mounts. */
class SparseCpus : public testing::Test {
protected:
	void SetUp() override
	{
		if (std::getenv("DRELK_TESTS_OWN_PROC") == nullptr)
			GTEST_SKIP() << "needs a mount namespace of its own";
		char path[] = "/tmp/drelk-cpus-XXXXXX";
		int fd = mkstemp(path);
		ASSERT_GE(fd, 0);
		constexpr char sparse[] = "0-3,8-11\n";
		bool written = write(fd, sparse, sizeof sparse - 1) == sizeof sparse - 1;
		close(fd);
		mounted_ = written && mount(path, target, nullptr, MS_BIND, nullptr) == 0;
		unlink(path);
		if (!mounted_)
			GTEST_SKIP() << "cannot mount a list over " << target;
	}
	void TearDown() override
	{
		if (mounted_)
			umount2(target, MNT_DETACH);
	}

private:
	static constexpr char	target[] = "/sys/devices/system/cpu/possible";
	bool	mounted_ = false;
};

/* A list mounted over the kernel's is not the kernel's: its bound is taken, which is higher. */
TEST_F(SparseCpus, ReachesTheHighestNumber)
{
	EXPECT_GE(drelk::possible_cpus(), 12);
	EXPECT_EQ(drelk::possible_cpus() % 64, 0);
}

}
