/*
 * What became of a request to close a socket: one value, made by the search
 * of a network namespace or by the close, merged across namespaces, kept by
 * sock_close and told by psock_errno.
 */
#ifndef DRELK_OUTCOME_H
#define DRELK_OUTCOME_H

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

#include "diag.h"

namespace drelk {

enum class Cause : std::uint8_t {
	closed,
	/* Found, but not closed. */
	found,
	unix_socket,
	bound_only,
	collision,
	raw_twin,
	mptcp,
	not_permitted,
	no_destroy,
	vanished,
	unreachable,
	shared_address,
	still_bound,
	not_inet,
	no_pidfd,
	owner_not_permitted,
	owner_unseen,
	no_abort,
	destroy_failed,
	/* The search itself failed. */
	no_number,
	no_diag,
	lookup_failed,
	/* Nothing had the number. */
	not_found,
};

/* A TCP/IP socket found, and the network namespace it was found in. */
struct Located {
	InetSocket	socket;
	ino_t		netns = 0;
	bool		home = false;	/* the caller's own namespace */
};

struct Outcome {
	Cause		cause = Cause::not_found;
	int		error = 0;	/* errno value, where one says more */
	std::uint32_t	inode = 0;
	std::uint8_t	protocol = 0;	/* of the socket found */
	int		sharers = 0;	/* other sockets on its address, for shared_address */
	pid_t		owner = 0;	/* the process reached for the socket */

	int		searched = 0;	/* namespaces searched, ours included */
	int		unentered = 0;	/* namespaces that could not be entered */
	bool		others = false;	/* other namespaces were looked for */
	bool		incomplete = false;	/* not every namespace could be listed */

	/* The sockets with the number, the first few of them. */
	static constexpr std::size_t kept = 4;
	std::size_t	found = 0;
	Located		where[kept]{};
};

/*
 * How much an outcome says, lower first: a close, then a socket found but
 * not closed, then a failed search, then nothing found.
 */
int	precedence(Cause c);

/*
 * The outcome of two searches, or of a search and a close: the one that says
 * more, with the namespaces and sockets of both counted.
 */
Outcome	merge(const Outcome &a, const Outcome &b);

/*
 * What the search of every namespace, merged into all, leaves to do: a
 * collision when several sockets have the number, found when one does (it
 * is to be closed), or what the search said.
 */
Outcome	settle(Outcome all);

/* Adds a socket found to o, unless it is one already there. */
void	add_found(Outcome &o, const Located &at);

/*
 * Writes label, ": " and what o means, ending in a newline, into buf of
 * size len (len > 1), cut short to fit.  Returns the length written.
 */
std::size_t	describe(const Outcome &o, const char *label, char *buf, std::size_t len);

}

#endif
