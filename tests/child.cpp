#include "child.h"

#include <algorithm>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

namespace {

void
keep_only(int a, int b)
{
	if (a > b)
		std::swap(a, b);
	close_range(3, static_cast<unsigned>(a) - 1, 0);
	close_range(static_cast<unsigned>(a) + 1, static_cast<unsigned>(b) - 1, 0);
	close_range(static_cast<unsigned>(b) + 1, ~0u, 0);
}

}

Child::Child(const std::function<int(int, int)> &body, bool only_pipes)
{
	int told[2], report[2];
	if (pipe(told) != 0)
		return;
	if (pipe(report) != 0) {
		close(told[0]);
		close(told[1]);
		return;
	}
	pid_ = fork();
	if (pid_ == 0) {
		close(told[1]);
		close(report[0]);
		if (only_pipes)
			keep_only(told[0], report[1]);
		_exit(body(told[0], report[1]));
	}
	close(told[0]);
	close(report[1]);
	tell_ = drelk::Fd(told[1]);
	report_ = drelk::Fd(report[0]);
}

Child::~Child()
{
	tell_.reset();
	if (pid_ > 0)
		waitpid(pid_, nullptr, 0);
}

Inside
in_a_new_namespace()
{
	Inside inside;
	int ready[2];
	if (pipe(ready) != 0)
		return inside;
	inside.pid = fork();
	if (inside.pid == 0) {
		char c = 'n';
		if (unshare(CLONE_NEWNET) != 0 || write(ready[1], &c, 1) != 1)
			_exit(1);
		pause();
		_exit(0);
	}
	close(ready[1]);
	char c = 0;
	if (inside.pid > 0 && read(ready[0], &c, 1) == 1)
		inside.ns = "/proc/" + std::to_string(inside.pid) + "/ns/net";
	close(ready[0]);
	return inside;
}

void
end(const Inside &inside)
{
	if (inside.pid <= 0)
		return;
	kill(inside.pid, SIGKILL);
	waitpid(inside.pid, nullptr, 0);
}

drelk::Fd
a_namespace_only_a_descriptor_keeps()
{
	Inside inside = in_a_new_namespace();
	drelk::Fd kept(inside.ns.empty() ? -1 : open(inside.ns.c_str(), O_RDONLY | O_CLOEXEC));
	end(inside);
	return kept;
}
