/*
 * The entry of the test programs that use the kernel.  They run as PID 1 of
 * a PID namespace of their own, with their own /proc and their own network
 * namespace, so drelk, which may search every network namespace it can
 * see, sees none but theirs.  Where that cannot be set up the tests still
 * run, and those that need it skip, saying why.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool
only_listing(int argc, char **argv)
{
	for (int i = 1; i < argc; i++)
		if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
			return true;
	return false;
}

}

int
main(int argc, char **argv)
{
	/* Before gtest takes its own flags out of argv. */
	bool listing = only_listing(argc, argv);
	testing::InitGoogleTest(&argc, argv);
	if (listing || unshare(CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWNET) != 0)
		return RUN_ALL_TESTS();

	std::fflush(stdout);
	pid_t pid = fork();
	if (pid < 0)
		return RUN_ALL_TESTS();
	if (pid == 0) {
		/*
		 * Where / is not a mount point, as in a package builder's
		 * chroot, it cannot be made private, and a /proc mounted here
		 * would show on the host: the host's /proc stays, and the tests
		 * that need a /proc of their own skip.
		 */
		if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
		    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
		    nullptr) == 0)
			setenv("DRELK_TESTS_OWN_PROC", "1", 1);
		std::exit(RUN_ALL_TESTS());
	}
	int status;
	while (waitpid(pid, &status, 0) < 0)
		;
	/*
	 * No process can be made in the PID namespace once its first process
	 * is gone, so nothing that would make one (LeakSanitizer's check at
	 * exit does) may run here now.
	 */
	_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}
