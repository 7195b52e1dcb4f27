#include "process.h"

#include <cerrno>
#include <chrono>
#include <map>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <linux/netlink.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

/* What fills a pipe. */
const char buf_of_full[4096] = {};

/* The netlink message type of a socket-destroy request. */
constexpr unsigned short sock_destroy = 21;

/*
 * Whether the traced child stopped at the entry of a send whose buffer
 * starts with a SOCK_DESTROY netlink message.
 */
bool
sends_destroy(pid_t pid)
{
#if defined(__x86_64__)
	user_regs_struct regs;
	if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0 ||
	    (regs.orig_rax != SYS_sendto && regs.orig_rax != SYS_sendmsg))
		return false;
	unsigned long buf = regs.rsi;
	if (regs.orig_rax == SYS_sendmsg) {
		msghdr msg;
		iovec iov;
		iovec local{&msg, sizeof msg}, remote{reinterpret_cast<void *>(buf), sizeof msg};
		if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != sizeof msg ||
		    msg.msg_iovlen < 1)
			return false;
		local = {&iov, sizeof iov};
		remote = {msg.msg_iov, sizeof iov};
		if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != sizeof iov)
			return false;
		buf = reinterpret_cast<unsigned long>(iov.iov_base);
	}
	nlmsghdr nlh;
	iovec local{&nlh, sizeof nlh}, remote{reinterpret_cast<void *>(buf), sizeof nlh};
	return process_vm_readv(pid, &local, 1, &remote, 1, 0) == sizeof nlh &&
	    nlh.nlmsg_type == sock_destroy;
#else
	(void)pid;
	return false;
#endif
}

/*
 * Runs the traced child to its end, calling hook once at its first destroy,
 * whichever of its threads sends it.  Only the child's own threads are
 * waited for: the test's other children are not ours to reap.
 */
bool
trace(pid_t pid, const std::function<void()> &hook, int &status)
{
	if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
		return false;
	ptrace(PTRACE_SETOPTIONS, pid, nullptr,
	    PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE);
	/* Each thread, and whether it is between the entry and the exit of a call. */
	std::map<pid_t, bool> threads{{pid, false}};
	bool called = false;
	if (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0)
		return false;
	for (;;) {
		bool moved = false;
		for (auto it = threads.begin(); it != threads.end();) {
			pid_t tid = it->first;
			int st;
			pid_t got = waitpid(tid, &st, WNOHANG | __WALL);
			if (got == 0) {
				++it;
				continue;
			}
			moved = true;
			if (got < 0 || WIFEXITED(st) || WIFSIGNALED(st)) {
				if (tid == pid) {
					status = st;
					return got == pid;
				}
				it = threads.erase(it);
				continue;
			}
			int sig = WSTOPSIG(st), pass = 0;
			if (st >> 8 == (SIGTRAP | PTRACE_EVENT_CLONE << 8)) {
				unsigned long child;
				if (ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &child) == 0)
					threads.emplace(static_cast<pid_t>(child), false);
			} else if (sig == (SIGTRAP | 0x80)) {
				if (!it->second && !called && sends_destroy(tid)) {
					hook();
					called = true;
				}
				it->second = !it->second;
			} else if (sig != SIGSTOP && sig != SIGTRAP)
				pass = sig;
			ptrace(PTRACE_SYSCALL, tid, nullptr, pass);
			++it;
		}
		if (!moved)
			usleep(100);
	}
}

/*
 * Reads the program's output until it closes both, killing it once it has
 * run past the limit, if the options set one (pid 0: none).
 */
void
drain(int out, int err, RunResult &r, pid_t pid = 0, const RunOptions &options = {})
{
	pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
	std::string *sinks[2] = {&r.out, &r.err};
	int open = 2;
	char buf[65536];
	using clock = std::chrono::steady_clock;
	bool limited = pid > 0 && options.limit > 0;
	clock::time_point end = clock::now() + std::chrono::seconds(options.limit);

	while (open > 0) {
		int wait = -1;
		if (limited && !r.hung) {
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
			    end - clock::now()).count();
			wait = left > 0 ? static_cast<int>(left) : 0;
		}
		int ready = poll(fds, 2, wait);
		if (ready < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		if (ready == 0 && wait >= 0) {
			kill(pid, SIGKILL);
			r.hung = true;
			if (options.on_hang)
				options.on_hang();
			continue;
		}
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || fds[i].revents == 0)
				continue;
			ssize_t n = read(fds[i].fd, buf, sizeof buf);
			if (n > 0) {
				sinks[i]->append(buf, static_cast<std::size_t>(n));
				continue;
			}
			if (n < 0 && errno == EINTR)
				continue;
			close(fds[i].fd);
			fds[i].fd = -1;
			open--;
		}
	}
}

}

RunResult
run(const std::string &path, const std::vector<std::string> &args,
    const RunOptions &options)
{
	RunResult r;
	int out[2], err[2];
	if (pipe2(out, O_CLOEXEC) != 0)
		return r;
	if (pipe2(err, O_CLOEXEC) != 0) {
		close(out[0]);
		close(out[1]);
		return r;
	}

	std::vector<std::string> env;
	for (char **e = environ; *e != nullptr; e++)
		env.emplace_back(*e);
	env.insert(env.end(), options.env.begin(), options.env.end());
	/* LeakSanitizer cannot work in a traced process; the others still do. */
	if (options.before_destroy)
		env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
	std::vector<char *> argv{const_cast<char *>(path.c_str())};
	for (const auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	std::vector<char *> envp;
	for (auto &e : env)
		envp.push_back(e.data());
	envp.push_back(nullptr);

	/* Closed by the exec: its end tells that the program is running. */
	int exec[2] = {-1, -1};
	if (options.while_running && pipe2(exec, O_CLOEXEC) != 0)
		exec[0] = exec[1] = -1;

	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], STDOUT_FILENO);
		dup2(err[1], STDERR_FILENO);
		if (options.close_stdout)
			close(STDOUT_FILENO);
		if (options.close_stderr)
			close(STDERR_FILENO);
		for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
			if (!(fd == STDOUT_FILENO ? options.stdout_unread : options.stderr_unread))
				continue;
			int unread[2];
			if (pipe(unread) != 0 || dup2(unread[1], fd) < 0)
				_exit(126);
			close(unread[0]);
			close(unread[1]);
			signal(SIGPIPE, SIG_DFL);
		}
		if (options.stderr_full) {
			int full[2];
			if (pipe2(full, O_NONBLOCK) != 0)
				_exit(126);
			while (write(full[1], buf_of_full, sizeof buf_of_full) > 0)
				;
			/* The reading end stays open, in the program itself, unread. */
			if (fcntl(full[1], F_SETFL, 0) != 0 || dup2(full[1], STDERR_FILENO) < 0)
				_exit(126);
			close(full[1]);
		}
		if (options.before_exec && !options.before_exec())
			_exit(126);
		if (options.before_destroy && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
			_exit(126);
		execve(path.c_str(), argv.data(), envp.data());
		_exit(127);
	}
	close(out[1]);
	close(err[1]);
	if (exec[1] >= 0) {
		close(exec[1]);
		char c;
		while (pid > 0 && read(exec[0], &c, 1) < 0 && errno == EINTR)
			;
		close(exec[0]);
	}
	if (pid < 0) {
		close(out[0]);
		close(err[0]);
		return r;
	}
	if (options.while_running && pid > 0)
		options.while_running(pid);
	int status;
	if (options.before_destroy) {
		/* The program's output is one line: the pipes hold it meanwhile. */
		if (!trace(pid, options.before_destroy, status)) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			close(out[0]);
			close(err[0]);
			return r;
		}
		drain(out[0], err[0], r);
	} else {
		drain(out[0], err[0], r, pid, options);
		while (waitpid(pid, &status, 0) < 0)
			if (errno != EINTR)
				return r;
	}
	if (WIFEXITED(status))
		r.status = WEXITSTATUS(status);
	if (WIFSIGNALED(status))
		r.signal = WTERMSIG(status);
	return r;
}

std::function<bool()>
without_capability(int cap)
{
	return [cap] { return prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0; };
}
