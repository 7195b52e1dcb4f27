/*
 * The socket library on Linux.  A socket number is a socket's inode number,
 * and closing it asks the kernel to destroy that socket through sock_diag,
 * which aborts it the way a reset from the peer would.
 */
#include "sockets.h"

#include <cerrno>
#include <cstdint>

#include <unistd.h>

#include "closing.h"
#include "cpus.h"
#include "netlink.h"
#include "outcome.h"
#include "search.h"

namespace {

drelk::Outcome
nothing_yet()
{
	drelk::Outcome o;
	o.search.cause = drelk::Cause::none;
	return o;
}

/* As errno is: each thread's own, so that psock_errno tells its caller's failure. */
thread_local drelk::Outcome last = nothing_yet();

int
set_last(const drelk::Outcome &o)
{
	last = o;
	return o.cause() == drelk::Cause::closed ? 0 : -1;
}

drelk::Outcome
failed(std::uint32_t inode, drelk::Cause cause, int error = 0)
{
	drelk::Outcome o;
	o.inode = inode;
	o.search.cause = cause;
	o.search.error = error;
	return o;
}

/* Closed, or not, through its owner: no search found it. */
drelk::Outcome
through_owner(std::uint32_t inode, drelk::Cause unheld, int error = 0,
    std::uint8_t unlisted = 0)
{
	drelk::Outcome o;
	o.inode = inode;
	o.search.cause = drelk::Cause::found;
	o.closing = drelk::close_without_diag(inode, unheld, error, unlisted);
	return o;
}

bool
lacks_sock_diag(int error)
{
	return error == EPROTONOSUPPORT || error == EAFNOSUPPORT;
}

void
write_line(const char *line, std::size_t len)
{
	while (len > 0) {
		ssize_t n = ::write(STDERR_FILENO, line, len);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		line += n;
		len -= static_cast<std::size_t>(n);
	}
}

}

int
sock_init(void)
{
	drelk::Netlink nl;
	int error = -nl.open();
	if (error == 0)
		return 0;
	set_last(failed(0, drelk::Cause::no_diag, error));
	return -1;
}

namespace {

/* What the closing thread is handed, and what it leaves. */
struct Request {
	std::uint32_t	inode;
	drelk::Outcome	outcome;
};

drelk::Outcome
close_inode(std::uint32_t inode)
{
	/* Each call has a socket of its own, so calls on several threads never mix. */
	drelk::Netlink nl;
	int error = -nl.open();
	/* A kernel built without sock_diag still lets an owner's descriptor be reached. */
	if (lacks_sock_diag(error))
		return through_owner(inode, drelk::Cause::no_diag, error);
	if (error != 0)
		return failed(inode, drelk::Cause::no_diag, error);

	drelk::Found f = drelk::find_socket(nl, inode);
	/* sock_diag without its TCP/IP part, or a part of it, answers the dump so. */
	if (f.search.cause == drelk::Cause::lookup_failed && f.search.error == ENOENT)
		return through_owner(inode, drelk::Cause::no_inet_diag, 0, f.search.unlisted);
	drelk::Outcome o;
	o.inode = inode;
	o.search = f.search;
	if (o.search.cause == drelk::Cause::found)
		o.closing = drelk::close_located(o.search.where[0], f.namespaces);
	return o;
}

void *
close_request(void *data)
{
	auto r = static_cast<Request *>(data);
	r->outcome = close_inode(r->inode);
	return nullptr;
}

}

int
sock_close(int32_t s)
{
	auto inode = static_cast<std::uint32_t>(s);
	/* Orphaned TCP sockets, closed by their owners, all have inode 0. */
	if (inode == 0)
		return set_last(failed(inode, drelk::Cause::no_number));

	/*
	 * The caller's stack may be the smallest a thread can have: the work,
	 * and its buffers, go on a thread of the library's own.
	 */
	Request r{inode, {}};
	drelk::Thread t;
	if (!t.start(close_request, &r)) {
		r.outcome.inode = inode;
		r.outcome.search.cause = drelk::Cause::found;
		r.outcome.closing.cause = drelk::Cause::destroy_failed;
		r.outcome.closing.error = EAGAIN;
		return set_last(r.outcome);
	}
	t.join();
	return set_last(r.outcome);
}

void
psock_errno(const char *label)
{
	char line[1024];
	write_line(line, drelk::describe(last, label, line, sizeof line));
}
