#include "search.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "cpus.h"
#include "diag.h"
#include "netns.h"
#include "owner.h"
#include "partition.h"
#include "sockstat.h"

namespace drelk {

namespace {

/* Searches at once in more namespaces than this contend more than they gain. */
constexpr unsigned most_threads = 8;

/* The threads a search may use in all. */
unsigned
search_threads()
{
	unsigned cpus = usable_cpus();
	return cpus < most_threads ? cpus : most_threads;
}

struct Place {
	ino_t		netns = 0;
	std::string	path;		/* empty for our own */
};

enum class Query { sockets, bound_only };

/*
 * Threads the search may still start.  Each search of a namespace takes
 * what it can for a split dump and gives it back when done.
 */
class Budget {
public:
	explicit Budget(unsigned threads) : left_(threads) {}

	unsigned take(unsigned want)
	{
		unsigned have = left_.load();
		unsigned got;
		do
			got = want < have ? want : have;
		while (!left_.compare_exchange_weak(have, have - got));
		return got;
	}
	void give(unsigned n) { left_ += n; }

private:
	std::atomic<unsigned>	left_;
};

/*
 * The threads a namespace's TCP dump gets, at most most of them, as the
 * cells of a split or 1.
 */
unsigned
take_cells(Budget &budget, const InUse &in_use, unsigned most = most_threads)
{
	unsigned want = cells_for(in_use.tcp, most);
	if (want < 2)
		return 1;
	unsigned got = budget.take(want);
	if (got < 2) {
		budget.give(got);
		return 1;
	}
	return got;
}

/*
 * Looks in the namespace the calling thread is in, through nl, with the TCP
 * dump in cells already taken from budget for in_use, or 0 to read the
 * namespace's counts and take them now.
 */
Outcome
search_here(Netlink &nl, std::uint32_t inode, Query query, Budget &budget,
    unsigned cells, InUse in_use, const Place &place)
{
	Outcome o;
	o.inode = inode;
	o.searched = 1;
	if (query == Query::bound_only) {
		if (find_bound_tcp_socket(nl, inode) == 0)
			o.cause = Cause::bound_only;
		return o;
	}

	if (cells == 0) {
		in_use = in_use_here();
		cells = take_cells(budget, in_use);
	}
	InetMatches found;
	int error = find_inet_sockets(nl, inode, in_use, cells, found);
	if (cells > 1)
		budget.give(cells);
	if (error != 0) {
		o.cause = Cause::lookup_failed;
		o.error = error;
		return o;
	}

	/* All the subflows of an MPTCP socket carry its number: they are one socket. */
	bool mptcp = false;
	for (std::size_t i = 0; i < found.count && i < found.kept; i++) {
		const InetSocket &s = found.socket[i];
		if (s.mptcp && mptcp)
			continue;
		mptcp |= s.mptcp;
		add_found(o, Located{s, place.netns, place.path.empty()});
	}
	if (found.count > found.kept)
		o.found += found.count - found.kept;
	if (o.found > 0)
		o.cause = Cause::found;
	else if (find_unix_socket(nl, inode) == 0)
		o.cause = Cause::unix_socket;
	return o;
}

/*
 * Enters the namespace at place, unless it is our own, and looks there;
 * cells and in_use as for search_here.
 */
Outcome
search_place(Netlink *home, const Place &place, std::uint32_t inode, Query query,
    Budget &budget, unsigned cells = 0, const InUse &in_use = {})
{
	if (place.path.empty())
		return search_here(*home, inode, query, budget, cells, in_use, place);
	Outcome o;
	o.inode = inode;
	o.unentered = 1;
	InNetns there(place.path);
	if (there.error() != 0)
		return o;
	/* Sockets, and the threads of a split dump, belong to where they are made. */
	Netlink nl;
	if (nl.open() != 0)
		return o;
	return search_here(nl, inode, query, budget, cells, in_use, place);
}

/* What a searching thread is handed; each result is written by its taker only. */
struct Search {
	const std::vector<Place>	*places;
	std::uint32_t			inode;
	Query				query;
	Budget				*budget;
	std::atomic<std::size_t>	*next;
	std::vector<Outcome>		*results;
};

void
search_the_rest(const Search &s)
{
	for (std::size_t i; (i = (*s.next)++) < s.places->size();)
		(*s.results)[i] = search_place(nullptr, (*s.places)[i], s.inode, s.query,
		    *s.budget);
}

void *
searcher(void *data)
{
	search_the_rest(*static_cast<const Search *>(data));
	return nullptr;
}

/*
 * Searches every place, ours (the first) on this thread, the others on as
 * many threads as the budget leaves once our own dump has taken its share.
 * Every search walks the kernel's whole table of TCP sockets, so they are
 * made at once.
 */
Outcome
search_all(Netlink &home, const std::vector<Place> &places, std::uint32_t inode,
    Query query)
{
	unsigned threads_in_all = search_threads();
	Budget budget(threads_in_all);
	std::vector<Outcome> results(places.size());
	bool has_home = places[0].path.empty();
	std::atomic<std::size_t> next{has_home ? 1u : 0u};
	Search s{&places, inode, query, &budget, &next, &results};

	/*
	 * Our own namespace takes its split first, as it is usually the
	 * largest, but leaves half the threads to the others: each of their
	 * dumps walks the whole table too.
	 */
	unsigned home_cells = 1;
	InUse home_in_use;
	if (query == Query::sockets && has_home) {
		home_in_use = in_use_here();
		home_cells = take_cells(budget, home_in_use, places.size() > 1 ?
		    threads_in_all / 2 : threads_in_all);
	}
	unsigned helpers = budget.take(static_cast<unsigned>(places.size() - 1));
	std::vector<Thread> threads(helpers);
	for (Thread &t : threads)
		if (!t.start(searcher, &s))
			break;
	if (has_home)
		results[0] = search_place(&home, places[0], inode, query, budget, home_cells,
		    home_in_use);
	search_the_rest(s);
	for (Thread &t : threads)
		t.join();
	budget.give(helpers);

	Outcome all = results[0];
	for (std::size_t i = 1; i < results.size(); i++)
		all = merge(all, results[i]);
	return all;
}

bool
is_transient(int error)
{
	return error == ENOBUFS || error == EAGAIN || error == EINTR || error == ENOMEM ||
	    error == EBUSY;
}

bool
is_udp(const InetSocket &s)
{
	return s.protocol == IPPROTO_UDP || s.protocol == IPPROTO_UDPLITE;
}

/* s as it is among those found, or nullptr. */
const InetSocket *
find_among(const InetMatches &found, const InetSocket &s)
{
	for (std::size_t i = 0; i < found.count && i < found.kept; i++)
		if (same_socket(found.socket[i], s))
			return &found.socket[i];
	return nullptr;
}

/* The protocol as the dumps name it: an MPTCP socket is TCP, a raw one raw. */
std::uint8_t
protocol_of(const Kind &k)
{
	switch (k.protocol) {
	case IPPROTO_TCP:
	case IPPROTO_MPTCP:
		return IPPROTO_TCP;
	case IPPROTO_UDP:
	case IPPROTO_UDPLITE:
		return static_cast<std::uint8_t>(k.protocol);
	default:
		return IPPROTO_RAW;
	}
}

/* Aborts the socket through h's descriptor for it, and says how it went. */
Outcome
abort_held(const Holder &h, std::uint32_t inode)
{
	Outcome o;
	o.inode = inode;
	o.owner = h.pid;
	Fd dup;
	int error = borrow(h, inode, dup);
	if (error == 0) {
		Kind k = kind_of(dup);
		o.protocol = protocol_of(k);
		if (k.family != AF_INET && k.family != AF_INET6)
			error = EAFNOSUPPORT;
		else
			error = abort_borrowed(dup);
	}
	switch (error) {
	case 0:
		o.cause = Cause::closed;
		break;
	case ENOSYS:
		o.cause = Cause::no_pidfd;
		break;
	case EPERM:
	case EACCES:
		o.cause = Cause::owner_not_permitted;
		break;
	case ESRCH:
	case ESTALE:
		o.cause = Cause::vanished;
		break;
	case EAFNOSUPPORT:
		o.cause = Cause::not_inet;
		break;
	case EPROTONOSUPPORT:
		o.cause = Cause::no_abort;
		break;
	default:
		o.cause = Cause::destroy_failed;
		o.error = error;
		break;
	}
	return o;
}

/*
 * Where the kernel cannot destroy the socket by its number, its owner's
 * descriptor can still abort it; fallback is what to say when no process
 * holds it.
 */
Outcome
close_through_owner(std::uint32_t inode, std::uint8_t protocol, Cause fallback,
    int error = 0)
{
	Descriptors d;
	if (scan_descriptors(inode, false, d) != 0 || d.holder.pid == 0) {
		Outcome o;
		o.inode = inode;
		o.protocol = protocol;
		o.cause = d.incomplete ? Cause::owner_unseen : fallback;
		o.error = error;
		return o;
	}
	Outcome o = abort_held(d.holder, inode);
	if (o.protocol == 0)
		o.protocol = protocol;
	return o;
}

/* Closes s, found in the namespace nl belongs to, and says how it went. */
Outcome
close_found(Netlink &nl, InetSocket s)
{
	Outcome o;
	o.inode = s.inode;
	o.protocol = s.protocol;
	/* Its owner's descriptor is the MPTCP socket itself, which it can abort. */
	if (s.mptcp)
		return close_through_owner(s.inode, IPPROTO_TCP, Cause::mptcp);
	if (s.protocol == IPPROTO_RAW && count_alike(nl, s, o.sharers) == 0 && o.sharers > 0) {
		o.cause = Cause::raw_twin;
		return o;
	}

	/*
	 * A destroy that finds nothing means the socket closed, or changed (an
	 * unconnected UDP socket that connected), since it was dumped; one that
	 * failed for want of memory may have worked.  So it is looked up once
	 * more before anything is said.
	 */
	int error = 0;
	Reach reach = Reach::group;
	for (int round = 0; round < 3; round++) {
		error = destroy_inet_socket(nl, s, reach);
		if (error == 0) {
			/* An abort unhashes a UDP socket only if its port was not chosen. */
			if (is_udp(s) && find_by_cookie(nl, s) == 0)
				o.cause = Cause::still_bound;
			else
				o.cause = Cause::closed;
			return o;
		}
		if (error == EPERM || error == EACCES) {
			o.cause = Cause::not_permitted;
			return o;
		}
		if (error == EOPNOTSUPP)
			return close_through_owner(s.inode, s.protocol, Cause::no_destroy);
		if ((error != ENOENT && !is_transient(error)) || round == 2)
			break;

		InetMatches again;
		InUse in_use = in_use_here();
		int lookup = find_inet_sockets(nl, s.inode, in_use,
		    cells_for(in_use.tcp, search_threads()), again);
		if (lookup != 0) {
			o.cause = Cause::lookup_failed;
			o.error = lookup;
			return o;
		}
		const InetSocket *now = find_among(again, s);
		if (now == nullptr) {
			o.cause = is_transient(error) ? Cause::closed : Cause::vanished;
			return o;
		}
		bool moved = std::memcmp(&now->id, &s.id, sizeof s.id) != 0 ||
		    now->state != s.state;
		s = *now;
		/* Still there as it was: only the costly way is left. */
		if (error == ENOENT && !moved) {
			if (reach == Reach::every_cpu)
				break;
			reach = Reach::every_cpu;
		}
	}
	if (error != ENOENT) {
		o.cause = Cause::destroy_failed;
		o.error = error;
		return o;
	}
	if (is_udp(s) && s.id.idiag_dport == 0 && count_alike(nl, s, o.sharers) == 0 &&
	    o.sharers > 0)
		o.cause = Cause::shared_address;
	else
		o.cause = Cause::unreachable;
	return o;
}

/* Goes where at was found, unless that is here, and closes it there. */
Outcome
close_there(Netlink &home, const Located &at, const std::vector<Place> &places)
{
	if (at.home)
		return close_found(home, at.socket);
	Outcome o;
	o.inode = at.socket.inode;
	o.cause = Cause::vanished;
	for (const Place &p : places) {
		if (p.netns != at.netns || p.path.empty())
			continue;
		InNetns there(p.path);
		Netlink nl;
		if (there.error() != 0 || (o.error = nl.open()) != 0) {
			o.cause = Cause::destroy_failed;
			if (o.error == 0)
				o.error = there.error();
			return o;
		}
		return close_found(nl, at.socket);
	}
	return o;
}

}

Outcome
close_socket(Netlink &home, std::uint32_t inode)
{
	std::vector<Place> places{{own_network_namespace(), ""}};
	bool others = may_enter_namespaces();
	bool incomplete = false;
	if (others) {
		Namespaces ns = other_network_namespaces();
		incomplete = ns.incomplete;
		for (NetnsRef &r : ns.refs)
			places.push_back({r.inode, std::move(r.path)});
	}

	Outcome all = search_all(home, places, inode, Query::sockets);
	all.others = others;
	all.incomplete = incomplete;
	all.inode = inode;
	if (all.cause == Cause::not_found) {
		/* Asked for only now: it makes the kernel walk its whole bind table. */
		Outcome bound = search_all(home, places, inode, Query::bound_only);
		if (bound.cause == Cause::bound_only)
			all.cause = Cause::bound_only;
	}

	/*
	 * A namespace may be kept by nothing but a descriptor, or by its
	 * sockets alone: a process's descriptors lead there, and the socket's
	 * own descriptor says where it is.  Only looked for now: it means
	 * reading every process's descriptors.
	 */
	std::vector<Fd> held;
	if (all.cause == Cause::not_found && others) {
		std::vector<Place> more;
		auto known = [&](ino_t ns) {
			for (const auto *set : {&places, &more})
				for (const Place &p : *set)
					if (p.netns == ns)
						return true;
			return false;
		};
		Descriptors d;
		if (scan_descriptors(inode, true, d) != 0)
			d.incomplete = true;
		all.incomplete |= d.incomplete;
		for (NetnsRef &r : d.namespaces)
			if (!known(r.inode))
				more.push_back({r.inode, std::move(r.path)});
		Fd dup;
		if (d.holder.pid != 0 && borrow(d.holder, inode, dup) == 0) {
			Kind k = kind_of(dup);
			if (k.family != AF_INET && k.family != AF_INET6) {
				all.cause = Cause::not_inet;
				return all;
			}
			Fd ns = namespace_of(dup);
			struct stat st;
			if (ns && fstat(ns.get(), &st) == 0 && !known(st.st_ino)) {
				more.push_back({st.st_ino, "/proc/self/fd/" + std::to_string(ns.get())});
				held.push_back(std::move(ns));
			}
		}
		if (!more.empty()) {
			Outcome there = search_all(home, more, inode, Query::sockets);
			for (Place &p : more)
				places.push_back(std::move(p));
			all = merge(all, there);
		}
	}

	all = settle(all);
	if (all.cause == Cause::found) {
		Outcome done = close_there(home, all.where[0], places);
		done.searched = all.searched;
		done.unentered = all.unentered;
		done.others = others;
		done.found = all.found;
		done.where[0] = all.where[0];
		return done;
	}
	return all;
}

Outcome
close_without_diag(std::uint32_t inode, int error)
{
	return close_through_owner(inode, 0, Cause::no_diag, error);
}

}
