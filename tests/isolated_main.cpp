/*
 * The entry of the test programs that use the kernel.  They run as PID 1 of
 * a PID namespace of their own, with their own /proc, their own network
 * namespace, and a mount namespace of their own in which no namespace the
 * host bound to a file is left, so drelk, which may search every network
 * namespace it can see, sees none but theirs.  Where that cannot be set up
 * the tests still run, and those that need it skip, saying why.
 */
#include "isolation.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

/* Undoes the octal escapes of a path in mountinfo. */
std::string
unescaped(const std::string &p)
{
	std::string out;
	for (std::size_t i = 0; i < p.size(); i++) {
		if (p[i] == '\\' && i + 3 < p.size() && p[i + 1] >= '0' && p[i + 1] <= '3') {
			out += static_cast<char>((p[i + 1] - '0') * 64 + (p[i + 2] - '0') * 8 +
			    (p[i + 3] - '0'));
			i += 3;
		} else
			out += p[i];
	}
	return out;
}

/* Where namespaces are bound to files in our mount namespace, or false. */
bool
bound_namespaces(std::vector<std::string> &at)
{
	std::unique_ptr<FILE, int (*)(FILE *)> f(fopen("/proc/self/mountinfo", "re"), fclose);
	if (!f)
		return false;
	char *line = nullptr;
	std::size_t cap = 0;
	while (getline(&line, &cap, f.get()) > 0) {
		/* id parent major:minor root mount-point options ... - type source super */
		char point[4096];
		const char *type = std::strstr(line, " - ");
		if (type == nullptr || std::strncmp(type + 3, "nsfs ", 5) != 0 ||
		    std::sscanf(line, "%*s %*s %*s %*s %4095s", point) != 1)
			continue;
		at.push_back(unescaped(point));
	}
	free(line);
	return true;
}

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
hide_bound_namespaces()
{
	/* One bound over another shows the lower once the upper is gone. */
	for (int round = 0; round < 8; round++) {
		std::vector<std::string> at;
		if (!bound_namespaces(at))
			return -1;
		if (at.empty())
			return 0;
		bool any = false;
		for (const std::string &path : at)
			any |= umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0;
		if (!any)
			return static_cast<int>(at.size());
	}
	std::vector<std::string> at;
	return bound_namespaces(at) ? static_cast<int>(at.size()) : -1;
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
		 * that need a /proc of their own skip.  Namespaces the host
		 * bound to files (a container's, one of unshare --net=FILE)
		 * would be searched too: they are let go of here, where it
		 * shows nowhere else.
		 */
		if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
		    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
		    nullptr) == 0 && hide_bound_namespaces() == 0)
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
