/*
 * Forks a child to run a body of code, joined to its parent by one pipe each way. A report from
 * the child also tells the parent that a step is done, as when the namespace has been made.
 * Destroying the Child closes the telling pipe, kills if asked, and reaps.
 */
#include "child.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

Child::Child(const Body &body, Holds holds, Ends ends) : ends_(ends)
{
	int told[2], report[2];
	if (pipe2(told, O_CLOEXEC) != 0)
		return;
	if (pipe2(report, O_CLOEXEC) != 0) {
		close(told[0]);
		close(told[1]);
		return;
	}
	pid_ = fork();
	if (pid_ == 0) {
		close(told[1]);
		close(report[0]);
		int t = told[0], r = report[1];
		if (holds == Holds::only_pipes) {
			/*
			 * Dup'ed past 4 first, so that neither lands on the
			 * other, and no further than it must: how large the
			 * table is is something drelk reads.
			 */
			t = fcntl(t, F_DUPFD, 5);
			r = fcntl(r, F_DUPFD, 5);
			// dup2 leaves 3 and 4 without close-on-exec, so they survive an exec; the other branch
			// clears the flag itself.
			if (t < 0 || r < 0 || dup2(t, 3) != 3 || dup2(r, 4) != 4)
				_exit(1);
			close_range(5, ~0u, 0);
			t = 3;
			r = 4;
		} else if (fcntl(t, F_SETFD, 0) != 0 || fcntl(r, F_SETFD, 0) != 0)
			_exit(1);
		_exit(body(t, r));
	}
	close(told[0]);
	close(report[1]);
	if (pid_ < 0) {
		close(told[1]);
		close(report[0]);
		return;
	}
	tell_ = drelk::Fd(told[1]);
	report_ = drelk::Fd(report[0]);
}

Child::~Child()
{
	// Closed before the wait: a body blocked reading told can then see end of file and return,
	// where waiting first could hang.
	tell_.reset();
	if (pid_ <= 0)
		return;
	if (ends_ == Ends::killed)
		kill(pid_, SIGKILL);
	waitpid(pid_, nullptr, 0);
}

std::uint32_t
Child::heard() const
{
	std::uint32_t n = 0;
	return hear(n) ? n : 0;
}

std::uint32_t
Child::ask(std::uint32_t n) const
{
	return tell(n) ? heard() : 0;
}

std::string
Child::heard_to_end() const
{
	std::string text;
	char buf[512];
	for (ssize_t n; (n = read(report_.get(), buf, sizeof buf)) > 0;)
		text.append(buf, static_cast<std::size_t>(n));
	return text;
}

InANewNamespace::InANewNamespace()
    : child_([](int told, int report) {
	    char c = 'n';
	    if (unshare(CLONE_NEWNET) != 0 || write(report, &c, 1) != 1)
		    return 1;
	    return read(told, &c, 1) < 0 ? 1 : 0;
      }, Child::Holds::only_pipes, Child::Ends::killed)
{
	char c = 0;
	if (child_.started() && child_.hear(c))
		ns_ = "/proc/" + std::to_string(child_.pid()) + "/ns/net";
}

drelk::Fd
a_namespace_only_a_descriptor_keeps()
{
	// The descriptor is opened before inside is destroyed and its child killed, so the namespace
	// outlives the process.
	InANewNamespace inside;
	return drelk::Fd(inside.ns().empty() ? -1 :
	    open(inside.ns().c_str(), O_RDONLY | O_CLOEXEC));
}
