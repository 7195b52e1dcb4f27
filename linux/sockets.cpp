/*
 * The socket library on Linux.  A socket number is a socket's inode number,
 * and closing it asks the kernel to destroy that socket through sock_diag,
 * which aborts it the way a reset from the peer would.
 */
#include "sockets.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <netinet/in.h>
#include <pthread.h>
#include <unistd.h>

#include "diag.h"
#include "netlink.h"
#include "netns.h"

namespace {

enum class Cause {
	none,
	no_diag,
	lookup_failed,
	not_found,
	unix_socket,
	not_permitted,
	no_destroy,
	vanished,
	unreachable,
	destroy_failed,
};

struct Library {
	bool		initialised = false;
	int		init_error = 0;
	/* Dumps are read on one socket; a request made mid-dump goes on the other. */
	drelk::Netlink	dump;
	drelk::Netlink	request;

	Cause		cause = Cause::none;
	int		error = 0;
	std::uint32_t	inode = 0;
	std::uint8_t	protocol = 0;		/* of the socket found */
	bool		elsewhere = false;	/* other namespaces were searched */
	int		searched = 0;		/* namespaces searched, ours included */
	int		unentered = 0;		/* namespaces that could not be entered */
};

Library lib;

int
fail(Cause cause, int error = 0)
{
	lib.cause = cause;
	lib.error = error;
	return -1;
}

Cause
destroy_cause(int error)
{
	switch (error) {
	case EPERM:
	case EACCES:
		return Cause::not_permitted;
	case EOPNOTSUPP:
		return Cause::no_destroy;
	default:
		return Cause::destroy_failed;
	}
}

const char *
protocol_name(std::uint8_t protocol)
{
	switch (protocol) {
	case IPPROTO_TCP:
		return "TCP";
	case IPPROTO_UDP:
		return "UDP";
	case IPPROTO_UDPLITE:
		return "UDP-Lite";
	default:
		return "raw";
	}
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
	lib.init_error = lib.dump.open();
	if (lib.init_error == 0)
		lib.init_error = lib.request.open();
	if (lib.init_error != 0)
		return fail(Cause::no_diag, lib.init_error);
	return 0;
}

namespace {

/*
 * Closes the socket if it is in the namespace that dump and request were
 * opened in, and says how it went.
 */
Cause
close_in(drelk::Netlink &dump, drelk::Netlink &request, int &error,
    std::uint8_t &protocol)
{
	/*
	 * A destroy that finds nothing means the socket closed, or changed (an
	 * unconnected UDP socket that connected), since it was dumped: so it is
	 * looked up once more, and only a socket found twice and missed twice
	 * is reported as out of reach.
	 */
	for (int round = 0;; round++) {
		drelk::InetSocket found;
		error = drelk::find_inet_socket(dump, lib.inode, found);
		if (error == ENOENT && round > 0)
			return Cause::vanished;
		if (error == ENOENT) {
			if (drelk::find_unix_socket(request, lib.inode) == 0)
				return Cause::unix_socket;
			return Cause::not_found;
		}
		if (error != 0)
			return Cause::lookup_failed;

		protocol = found.protocol;
		error = drelk::destroy_inet_socket(request, found);
		if (error == 0)
			return Cause::none;
		if (error != ENOENT)
			return destroy_cause(error);
		if (round > 0)
			return Cause::unreachable;
		/* The match left the dump unfinished, and its socket closed. */
		if ((error = dump.open()) != 0)
			return Cause::lookup_failed;
	}
}

/*
 * The search of the other namespaces, shared by the threads that make it:
 * each takes the next namespace not yet taken until one has the socket.
 */
struct Elsewhere {
	std::vector<drelk::NetnsRef>	namespaces;
	std::atomic<std::size_t>	next{0};
	std::atomic<bool>		done{false};
	std::atomic<int>		searched{0};
	std::atomic<int>		unentered{0};

	std::mutex	lock;
	Cause		cause = Cause::not_found;
	int		error = 0;
	std::uint8_t	protocol = 0;
};

struct Visit {
	Elsewhere	*search;
	bool		entered = false;
};

/*
 * Runs inside another namespace: sockets, and the threads of a split dump,
 * belong to the namespace they are made in.
 */
void
close_there(void *data)
{
	auto v = static_cast<Visit *>(data);
	drelk::Netlink dump, request;
	if (dump.open() != 0 || request.open() != 0)
		return;
	v->entered = true;
	int error = 0;
	std::uint8_t protocol = 0;
	Cause cause = close_in(dump, request, error, protocol);
	if (cause == Cause::not_found)
		return;
	std::lock_guard<std::mutex> hold(v->search->lock);
	v->search->cause = cause;
	v->search->error = error;
	v->search->protocol = protocol;
	v->search->done = true;
}

void *
search_elsewhere(void *data)
{
	auto e = static_cast<Elsewhere *>(data);
	for (std::size_t i; !e->done && (i = e->next++) < e->namespaces.size();) {
		Visit v{e};
		if (drelk::in_namespace(e->namespaces[i].path, close_there, &v) != 0 ||
		    !v.entered)
			e->unentered++;
		else
			e->searched++;
	}
	return nullptr;
}

/*
 * Searches the other network namespaces, each once, until one has the
 * socket.  Every search walks the kernel's whole table of TCP sockets, so
 * several threads search at once, each in a namespace of its own: setns
 * moves only the thread that calls it.
 */
Cause
close_elsewhere(int &error)
{
	Elsewhere e;
	e.namespaces = drelk::other_network_namespaces();
	long cpus = sysconf(_SC_NPROCESSORS_ONLN);
	std::size_t helpers = std::min<std::size_t>(
	    static_cast<std::size_t>(cpus > 8 ? 8 : cpus > 1 ? cpus : 1) - 1,
	    e.namespaces.size() > 0 ? e.namespaces.size() - 1 : 0);
	std::vector<pthread_t> threads(helpers);
	std::size_t started = 0;
	while (started < helpers &&
	    pthread_create(&threads[started], nullptr, search_elsewhere, &e) == 0)
		started++;
	search_elsewhere(&e);
	for (std::size_t i = 0; i < started; i++)
		pthread_join(threads[i], nullptr);

	lib.searched += e.searched;
	lib.unentered += e.unentered;
	lib.protocol = e.protocol;
	error = e.error;
	return e.cause;
}

}

int
sock_close(int32_t s)
{
	lib.inode = static_cast<std::uint32_t>(s);
	if (!lib.initialised)
		sock_init();
	if (lib.init_error != 0)
		return fail(Cause::no_diag, lib.init_error);

	int error = 0;
	lib.searched = 1;
	Cause cause = close_in(lib.dump, lib.request, error, lib.protocol);
	/*
	 * A socket number names one socket on the whole system, so a socket
	 * not at home may be in another network namespace.
	 */
	if (cause == Cause::not_found) {
		lib.elsewhere = drelk::may_enter_namespaces();
		if (lib.elsewhere)
			cause = close_elsewhere(error);
	}
	if (cause != Cause::none)
		return fail(cause, error);
	lib.cause = Cause::none;
	return 0;
}

void
psock_errno(const char *label)
{
	char line[512];
	unsigned long n = lib.inode;
	const char *reason = std::strerror(lib.error);
	int len;

	switch (lib.cause) {
	case Cause::none:
		len = std::snprintf(line, sizeof line, "%s: no error\n", label);
		break;
	case Cause::no_diag:
		len = std::snprintf(line, sizeof line,
		    "%s: cannot open the kernel's socket diagnostics interface: %s\n",
		    label, reason);
		break;
	case Cause::lookup_failed:
		len = std::snprintf(line, sizeof line,
		    "%s: cannot read the kernel's list of sockets: %s\n",
		    label, reason);
		break;
	case Cause::not_found:
		if (!lib.elsewhere)
			len = std::snprintf(line, sizeof line,
			    "%s: no TCP/IP socket that can be closed has number %lu in "
			    "this network namespace, and others were not searched: that "
			    "needs CAP_SYS_ADMIN\n", label, n);
		else if (lib.searched == 1 && lib.unentered == 0)
			len = std::snprintf(line, sizeof line,
			    "%s: no TCP/IP socket that can be closed has number %lu in "
			    "this network namespace; ss -tuwaep lists them\n", label, n);
		else if (lib.unentered == 0)
			len = std::snprintf(line, sizeof line,
			    "%s: no TCP/IP socket that can be closed has number %lu in any "
			    "of the %d network namespaces on this system\n",
			    label, n, lib.searched);
		else
			len = std::snprintf(line, sizeof line,
			    "%s: no TCP/IP socket that can be closed has number %lu in the "
			    "%d network namespaces searched; %d more could not be "
			    "entered\n", label, n, lib.searched, lib.unentered);
		break;
	case Cause::unix_socket:
		len = std::snprintf(line, sizeof line,
		    "%s: socket %lu is a UNIX domain socket; only TCP/IP sockets "
		    "can be closed\n", label, n);
		break;
	case Cause::not_permitted:
		len = std::snprintf(line, sizeof line,
		    "%s: not permitted to close socket %lu: that needs CAP_NET_ADMIN; "
		    "run drelk as root\n", label, n);
		break;
	case Cause::no_destroy:
		len = std::snprintf(line, sizeof line,
		    "%s: cannot close socket %lu: this kernel cannot destroy %s sockets "
		    "(that needs CONFIG_INET_DIAG_DESTROY, and not every kind has it)\n",
		    label, n, protocol_name(lib.protocol));
		break;
	case Cause::vanished:
		len = std::snprintf(line, sizeof line,
		    "%s: socket %lu went away before it could be closed\n", label, n);
		break;
	case Cause::unreachable:
		len = std::snprintf(line, sizeof line,
		    "%s: socket %lu is there, but the kernel's lookup did not reach "
		    "it in %d tries; a BPF program may steer its port\n",
		    label, n, drelk::destroy_tries);
		break;
	case Cause::destroy_failed:
	default:
		len = std::snprintf(line, sizeof line,
		    "%s: cannot close socket %lu: %s\n", label, n, reason);
		break;
	}
	if (len < 0)
		return;
	/* A label too long for the line still ends it with a newline. */
	if (static_cast<std::size_t>(len) >= sizeof line) {
		len = sizeof line - 1;
		line[len - 1] = '\n';
	}
	write_line(line, static_cast<std::size_t>(len));
}
