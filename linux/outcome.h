/*
 * What became of a request to close a socket: what the search of every
 * network namespace found and where it looked, and what became of the one
 * socket closed.  sock_close keeps it, and psock_errno tells it.
 */
#ifndef DRELK_OUTCOME_H
#define DRELK_OUTCOME_H

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

#include "diag.h"

namespace drelk {

enum class Cause : std::uint8_t {
	/* Nothing has been asked yet. */
	none,
	closed,
	/* Found, and to be closed. */
	found,
	/* Found, but not closed. */
	unix_socket,
	bound_only,
	unconnected,
	collision,
	raw_twin,
	mptcp,
	not_permitted,
	not_permitted_root,
	not_permitted_there,
	forbidden,
	no_destroy,
	vanished,
	unreachable,
	shared_address,
	still_bound,
	bind_unknown,
	not_inet,
	no_pidfd,
	owner_not_permitted,
	owner_unseen,
	owner_outside,
	/* Held where drelk cannot reach it, nor learn its namespace. */
	out_of_reach,
	no_abort,
	unlisted_kind,
	unlisted_inet,
	destroy_failed,
	/* The search itself failed. */
	no_number,
	no_diag,
	no_inet_diag,
	lookup_failed,
	unsettled,
	/* Nothing had the number. */
	not_found,
};

/* A TCP/IP socket found, and the network namespace it was found in. */
struct Located {
	InetSocket	socket;
	ino_t		netns = 0;
	bool		home = false;	/* the caller's own namespace */
	/* The namespace it was found in, as the list searched numbers them. */
	std::size_t	found_in = 0;
};

/* Where a search looked. */
struct Scope {
	int	searched = 0;		/* namespaces searched, ours included */
	int	unentered = 0;		/* namespaces that could not be entered */
	int	short_of_fds = 0;	/* not searched for want of descriptors */
	bool	others = false;		/* other namespaces were looked for */
	bool	incomplete = false;	/* not every namespace could be listed */
	bool	fd_limit = false;	/* listing them ran out of descriptors */
	/* Only the namespaces a PID namespace's processes show were listed. */
	bool	pid_bound = false;
};

/* How a socket no descriptor leads to is held, for out_of_reach. */
enum class HeldBy : std::uint8_t {
	nothing,
	mapping,	/* a memory mapping of the socket (TCP's, for zerocopy receive) */
	ring,		/* a file registered with an io_uring ring */
};

/* What a search of one namespace, or of all, found. */
struct Search {
	Cause		cause = Cause::not_found;
	int		error = 0;	/* errno value, for a failed search */
	/* Where a failed search failed. */
	ino_t		failed_in = 0;
	bool		failed_home = false;
	Scope		scope;
	HeldBy		held_by = HeldBy::nothing;	/* for out_of_reach */
	/* The process that holds it so, or that drelk cannot reach, for owner_outside. */
	pid_t		holder = 0;
	std::uint8_t	unlisted = 0;	/* kinds the kernel could not list (unlisted_bit) */

	/* The sockets with the number, the first few of them. */
	static constexpr std::size_t kept = 4;
	std::size_t	found = 0;
	Located		where[kept]{};
};

/* What became of the one socket a search found. */
struct Closing {
	Cause		cause = Cause::closed;
	int		error = 0;	/* errno value, where one says more */
	std::uint8_t	protocol = 0;
	pid_t		owner = 0;	/* the process reached for the socket */
	int		sharers = 0;	/* others on its address, for shared_address */

	/* Other sockets the kernel's lookup could take for it, for raw_twin. */
	static constexpr std::size_t kept = 4;
	std::size_t	others = 0;
	Located		other[kept]{};
};

struct Outcome {
	std::uint32_t	inode = 0;
	Search		search;
	Closing		closing;	/* when the search found one socket */

	Cause cause() const
	{
		return search.cause == Cause::found ? closing.cause : search.cause;
	}
};

/*
 * The search of two namespaces as one: the one that says more (what a
 * socket found is, if it cannot be closed, then a failed search, which
 * may have missed another socket with the number, then a socket found,
 * then nothing found), with the namespaces and sockets of both counted.
 */
Search	merge(const Search &a, const Search &b);

/*
 * What the search of every namespace, merged, leaves to do: a failed
 * search, a collision when several sockets have the number, found when one
 * does, or what it said.
 */
Search	settle(Search all);

/* Adds a socket found to s, unless it is one already there. */
void	add_found(Search &s, const Located &at);

/*
 * Writes label, ": " and what o means, ending in a newline, into buf of
 * size len (len > 1), cut short to fit; a null or empty label gives the
 * meaning alone.  Returns the length written.
 */
std::size_t	describe(const Outcome &o, const char *label, char *buf, std::size_t len);

}

#endif
