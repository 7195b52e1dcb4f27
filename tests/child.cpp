#include "child.h"

#include <algorithm>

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
