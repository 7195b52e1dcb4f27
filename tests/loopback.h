/*
 * The tests that run drelk on real loopback sockets in a network namespace
 * of the test's own, so that drelk never sees a socket the test did not make.
 */
#ifndef DRELK_TESTS_LOOPBACK_H
#define DRELK_TESTS_LOOPBACK_H

#include <string>

#include <gtest/gtest.h>

#include "process.h"
#include "loopback_sockets.h"

/*
 * Brings loopback up in the test's own network namespace.  Returns an empty
 * string, or why the test cannot run.
 */
std::string	bring_loopback_up();

/*
 * Whether drelk is shown every network namespace by the kernel (listns(),
 * Linux 6.19), the host's too, and not only those the test's /proc and
 * mounts show.
 */
bool	kernel_lists_namespaces();

/* Why a test that counts the namespaces drelk sees cannot run here. */
inline constexpr char needs_own_proc[] =
    "needs drelk to see the test's namespaces alone, which it does not where / is not "
    "a mount point (no /proc of the test's own), where a namespace bound to a file "
    "could not be hidden, or where the kernel lists every namespace (listns)";

/*
 * Tests that run the built drelk on real sockets, in the namespaces that
 * isolated_main gave the test program, or skip saying why.
 */
class InPrivateNetns : public testing::Test {
protected:
	static void	SetUpTestSuite();
	void		SetUp() override;

	static RunResult	drelk(const std::string &number,
				    const RunOptions &o = {});
	/*
	 * Whether drelk sees the test's processes and namespaces only: where
	 * it sees the host's, it searches the host's namespaces too, and a
	 * test that counts them must skip.  A kernel with listns() shows
	 * drelk every namespace of the system, whatever /proc shows.
	 */
	static bool	own_proc();

	static void	expect_closed(const RunResult &r);
	static void	expect_refused(const RunResult &r, const std::string &line);

private:
	static std::string	why_not_;
};

/* The same, with a /run of the test's own, so names made there stay there. */
class InPrivateNetnsAndRun : public InPrivateNetns {
protected:
	void	SetUp() override;
	void	TearDown() override;
};

#endif
