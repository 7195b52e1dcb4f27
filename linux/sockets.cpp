/*
 * The socket library on Linux.  A socket number is a socket's inode number,
 * and closing it asks the kernel to destroy that socket through sock_diag,
 * which aborts it the way a reset from the peer would.
 */
#include "sockets.h"

#include <cerrno>
#include <cstdint>

#include <unistd.h>

#include "netlink.h"
#include "outcome.h"
#include "search.h"

namespace {

/* Written only by the caller's thread, in sock_init and sock_close. */
struct Library {
	bool		initialised = false;
	int		init_error = 0;
	drelk::Netlink	netlink;
	drelk::Outcome	last;
};

Library lib;

int
keep(const drelk::Outcome &o)
{
	lib.last = o;
	return o.cause == drelk::Cause::closed ? 0 : -1;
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
	lib.initialised = true;
	lib.init_error = lib.netlink.open();
	if (lib.init_error == 0)
		return 0;
	drelk::Outcome o;
	o.cause = drelk::Cause::no_diag;
	o.error = lib.init_error;
	return keep(o);
}

int
sock_close(int32_t s)
{
	drelk::Outcome o;
	o.inode = static_cast<std::uint32_t>(s);
	/* Orphaned TCP sockets, closed by their owners, all have inode 0. */
	if (o.inode == 0) {
		o.cause = drelk::Cause::no_number;
		return keep(o);
	}
	if (!lib.initialised)
		sock_init();
	/* A kernel built without sock_diag still lets an owner's descriptor be reached. */
	if (lib.init_error == EPROTONOSUPPORT || lib.init_error == EAFNOSUPPORT)
		return keep(drelk::close_without_diag(o.inode, lib.init_error));
	if (lib.init_error != 0) {
		o.cause = drelk::Cause::no_diag;
		o.error = lib.init_error;
		return keep(o);
	}
	return keep(drelk::close_socket(lib.netlink, o.inode));
}

void
psock_errno(const char *label)
{
	char line[1024];
	write_line(line, drelk::describe(lib.last, label, line, sizeof line));
}
