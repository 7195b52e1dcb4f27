/*
 * The table of closes that both the tests on this machine's kernel and the
 * test machines' first process run: what socket each case makes, beside
 * which bystander, and what drelk, the socket's owner and its peer must
 * show on each kind of kernel.
 */
#ifndef DRELK_TESTS_CLOSE_CASES_H
#define DRELK_TESTS_CLOSE_CASES_H

#include <functional>
#include <string>
#include <vector>

#include "process.h"

/* What the kernel's sock_diag can do with TCP/IP sockets. */
enum class Kernel {
	destroys,	/* lists them and destroys them */
	cannot_destroy,	/* lists them; CONFIG_INET_DIAG_DESTROY off */
	lists_none,	/* sock_diag without CONFIG_INET_DIAG: dumps fail, ENOENT */
};

/* The kernel a table runs on, and what drelk can see there. */
struct Host {
	Kernel	kernel = Kernel::destroys;
	bool	lists_raw = false;	/* raw sockets are in its dumps */
	bool	lists_namespaces = false;	/* it has listns() */
	bool	own_proc = false;	/* drelk sees no processes but the test's */
};

enum class Target {
	tcp_client,	/* a connection named by its client end ... */
	tcp_server,	/* ... or its server end, beside another connection */
	listener,	/* a listener with a connection, beside another listener */
	mptcp_client,	/* the same three of MPTCP */
	mptcp_server,
	mptcp_listener,
	tcp_elsewhere,	/* a connection in a network namespace a process of its own is in */
	udp,		/* a UDP socket on a port the kernel chose */
	bound_udp,	/* one bound to a port its owner chose */
	raw,		/* a raw socket, beside one of another protocol */
	raw_twin,	/* a bound raw socket, beside an unbound one of its protocol */
	unix_stream,	/* a UNIX domain socket */
	absent,		/* a number no socket has */
	absent_hidden,	/* the same, with a namespace only another mount namespace keeps */
	absent_kept,	/* the same, with a namespace only a descriptor keeps */
};

/* What drelk must print. */
enum class Says {
	nothing,
	stays_bound,	/* the owner was told, the port stays bound */
	cannot_destroy,	/* the kernel cannot, and there is no abort by the owner */
	cannot_list,	/* the kernel cannot list it, and there is no abort by the owner */
	not_tcp_ip,
	no_socket,	/* no socket has the number, in the namespaces it saw */
	other_raw,	/* one line that names the other raw socket */
	one_line,	/* one line about the socket, in words the table leaves open,
			   that does not say it is not there */
};

/* What the target's owner must see on its next receive. */
enum class Owner {
	aborted,		/* ECONNABORTED: the kernel destroyed it */
	aborted_or_reset,	/* aborted through the owner's descriptor */
	disconnected,		/* ENOTCONN: an MPTCP socket aborted through its owner's descriptor */
	untouched,		/* no error, and it still gets what is sent to it */
	not_listening,		/* a listener that no longer takes connections */
	unchecked,
};

/* What the far end of a connection must see. */
enum class Peer { reset, untouched, none };

struct Expected {
	int	status;
	Says	says;
	Owner	owner;
	Peer	peer;
};

struct CloseCase {
	const char	*name;
	Target		target;
	int		family;
	Expected	destroys, cannot_destroy, lists_none;
};

extern const std::vector<CloseCase>	close_cases;

/* What became of one case: skipped, with why, or what went wrong, if anything. */
struct Verdict {
	std::string			skipped;
	std::vector<std::string>	wrong;
	std::string			said;	/* drelk's standard error */
};

/* Makes the case's sockets, has drelk close the target, and judges what it did. */
Verdict	try_case(const CloseCase &c, const Host &host,
	    const std::function<RunResult(const std::string &number)> &drelk);

#endif
