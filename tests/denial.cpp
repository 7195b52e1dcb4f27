/*
 * Installs seccomp filters on the calling process, which its children and whatever it execs
 * inherit. Three of the functions have the kernel itself answer a call with an errno. The fourth
 * forks a judge process, loads a filter that hands sends to a listener descriptor, and passes that
 * listener to the judge over a socket pair.
 */
#include "denial.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <linux/seccomp.h>
#include <poll.h>
#include <seccomp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "loopback_sockets.h"

namespace {

bool
load(scmp_filter_ctx ctx, bool ok)
{
	// A rule that could not be added loads nothing, but the context is released either way; a
	// loaded filter stays in the kernel without it.
	ok = ok && seccomp_load(ctx) == 0;
	seccomp_release(ctx);
	return ok;
}

/* Answers each send the filter on listener stops: error where netns is, else it goes on. */
[[noreturn]] void
judge_sends(int listener, ino_t netns, int error)
{
	seccomp_notif *req;
	seccomp_notif_resp *resp;
	if (seccomp_notify_alloc(&req, &resp) != 0)
		_exit(1);
	for (;;) {
		pollfd p{listener, POLLIN, 0};
		/* Once the program has ended, no one is left to stop. */
		if (poll(&p, 1, -1) != 1 || (p.revents & POLLIN) == 0)
			_exit(0);
		// The kernel refuses a request buffer that is not zeroed.
		std::memset(req, 0, sizeof *req);
		if (seccomp_notify_receive(listener, req) != 0)
			continue;
		char path[40];
		std::snprintf(path, sizeof path, "/proc/%u/ns/net", req->pid);
		struct stat st;
		bool there = stat(path, &st) == 0 && st.st_ino == netns;
		std::memset(resp, 0, sizeof *resp);
		resp->id = req->id;
		// The kernel wants the errno negated: for 13 the response carries -13. Going on instead
		// requires error and val to be zero, as the memset leaves them.
		if (there)
			resp->error = -error;
		else
			resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
		(void)seccomp_notify_respond(listener, resp);
	}
}

}

bool
fail_sends_in(ino_t netns, int error)
{
	/* The judge is made first, so that no filter stops its own calls. */
	int pair[2];
	if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0)
		return false;
	pid_t judge = fork();
	if (judge < 0)
		return false;
	if (judge == 0) {
		std::vector<Fd> got = receive_fds(pair[1], 0);
		if (got.size() != 1)
			_exit(1);
		int listener = got[0].release();
		/* Holding nothing of the program's, its output pipes least of all. */
		close_range(0, static_cast<unsigned>(listener) - 1, 0);
		// With the listener at 5, the two calls close 0 to 4 and 6 upwards.
		close_range(static_cast<unsigned>(listener) + 1, ~0u, 0);
		judge_sends(listener, netns, error);
	}
	close(pair[1]);
	scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
	// Only sendto is stopped: sendmsg, which passing a descriptor takes, still works once the
	// filter is loaded.
	if (ctx == nullptr || seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(sendto), 0) != 0 ||
	    seccomp_load(ctx) != 0) {
		if (ctx != nullptr)
			seccomp_release(ctx);
		return false;
	}
	int listener = seccomp_notify_fd(ctx);
	bool sent = listener >= 0 && send_fds(pair[0], {listener});
	close(listener);
	close(pair[0]);
	seccomp_release(ctx);
	return sent;
}

bool
deny_netlink(int error)
{
	scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
	// Sockets of other families do not match the comparison and open as before.
	return ctx != nullptr && load(ctx, seccomp_rule_add(ctx,
	    SCMP_ACT_ERRNO(static_cast<std::uint32_t>(error)), SCMP_SYS(socket), 1,
	    SCMP_A0(SCMP_CMP_EQ, AF_NETLINK)) == 0);
}

bool
deny_bpf()
{
	scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
	return ctx != nullptr && load(ctx, seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS),
	    SCMP_SYS(bpf), 0) == 0);
}

bool
deny_memfd()
{
	// No argument is compared, so the rule matches whatever the flags.
	scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
	return ctx != nullptr && load(ctx, seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS),
	    SCMP_SYS(memfd_create), 0) == 0);
}
