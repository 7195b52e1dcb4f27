/*
 * Gives the test fixtures their surroundings: a suite finds out whether it has namespaces of its
 * own and loopback up, each test then runs or skips with the stored reason, and shared helpers run
 * drelk and check its status and output. The derived fixture adds an empty /run after the base
 * set-up, and detaches it afterwards.
 */
#include "loopback.h"

#include <cstdint>
#include <cstdlib>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "missing.h"

std::string
bring_loopback_up()
{
	/* isolated_main made the namespaces, and made us their first process. */
	if (getpid() != 1)
		return "needs namespaces of its own (network, PID, mount): run as root";
	return loopback_up();
}

bool
kernel_lists_namespaces()
{
#ifdef __NR_listns
	ns_id_req req{NS_ID_REQ_SIZE_VER0, 0, 0, CLONE_NEWNET, 0, 0};
	std::uint64_t id;
	return syscall(__NR_listns, &req, &id, 1, 0) >= 0;
#else
	return false;
#endif
}

std::string InPrivateNetns::why_not_;

void
InPrivateNetns::SetUpTestSuite()
{
	// Every suite built on this fixture comes through here, but the static brings loopback up once
	// per program and hands later suites the same answer.
	static const std::string why = bring_loopback_up();
	why_not_ = why;
}

void
InPrivateNetns::SetUp()
{
	if (!why_not_.empty())
		GTEST_SKIP() << why_not_;
}

RunResult
InPrivateNetns::drelk(const std::string &number, const RunOptions &o)
{
	/* An installed drelk can be tested in place of the one just built. */
	const char *installed = std::getenv("DRELK_BINARY");
	return run(installed != nullptr ? installed : DRELK, {number}, o);
}

bool
InPrivateNetns::own_proc()
{
	static const bool own = std::getenv("DRELK_TESTS_OWN_PROC") != nullptr &&
	    !kernel_lists_namespaces();
	return own;
}

void
InPrivateNetns::expect_closed(const RunResult &r)
{
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
}

void
InPrivateNetns::expect_refused(const RunResult &r, const std::string &line)
{
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, line);
}

void
InPrivateNetnsAndRun::SetUp()
{
	InPrivateNetns::SetUp();
	// A skip in the base SetUp returns from that function alone, so without this check the mount
	// would still go ahead.
	if (IsSkipped())
		return;
	ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, nullptr), 0);
	ASSERT_EQ(mkdir("/run/netns", 0755), 0);
}

void
InPrivateNetnsAndRun::TearDown()
{
	// TearDown runs after a skipped SetUp too, when nothing was mounted here.
	if (!IsSkipped())
		umount2("/run", MNT_DETACH);
}
