#include "search.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cpus.h"
#include "descriptor_walk.h"
#include "diag.h"
#include "held.h"
#include "kinds.h"
#include "partition.h"
#include "sockstat.h"

namespace drelk {

namespace {

/*
 * A split dump, or searches at once in fewer namespaces than the threads,
 * on more threads than this contend more than they gain.
 */
constexpr unsigned most_threads = 8;

/* Whole dumps of as many namespaces share only the CPUs: up to this many at once. */
constexpr unsigned most_whole_dumps = 32;

/* A scan of descriptors on more threads than this contends more than it gains. */
constexpr unsigned most_scan_threads = 32;

/* Scans of the descriptors after one that saw a descriptor go, as closing through an owner makes. */
constexpr int rescans = 8;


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

/* Says in o that a dump of netns failed with error, a negative errno or dump_unsettled. */
void
failed_here(Search &o, int error, ino_t netns, bool home)
{
	o.cause = error == dump_unsettled ? Cause::unsettled : Cause::lookup_failed;
	o.error = -error;
	o.failed_in = netns;
	o.failed_home = home;
}

/*
 * Looks in the namespace the calling thread is in, netns, the list's
 * place'th, through nl, with the TCP dump in cells already taken from
 * budget for in_use, or 0 to read the namespace's counts and take them now.
 */
Search
search_here(Netlink &nl, std::uint32_t inode, Query query, Budget &budget,
    unsigned cells, InUse in_use, ino_t netns, std::size_t place)
{
	bool home = place == 0;
	Search o;
	o.scope.searched = 1;
	if (query == Query::bound_only) {
		int error = find_bound_tcp_socket(nl, inode);
		if (error == 0)
			o.cause = Cause::bound_only;
		/* A bind table that could not be read is no answer that none is bound. */
		else if (error != -ENOENT)
			failed_here(o, error, netns, home);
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
		failed_here(o, error, netns, home);
		return o;
	}
	o.unlisted = found.unlisted;

	/* All the subflows of an MPTCP socket carry its number: they are one socket. */
	bool mptcp = false;
	for (std::size_t i = 0; i < found.count && i < found.kept; i++) {
		const InetSocket &s = found.socket[i];
		if (s.mptcp && mptcp)
			continue;
		mptcp |= s.mptcp;
		add_found(o, Located{s, netns, home, place});
	}
	if (found.count > found.kept)
		o.found += found.count - found.kept;
	if (o.found > 0)
		o.cause = Cause::found;
	else if (find_unix_socket(nl, inode) == 0)
		o.cause = Cause::unix_socket;
	return o;
}

bool
out_of_descriptors(int error)
{
	return error == EMFILE || error == ENFILE;
}

ino_t
own_inode()
{
	struct stat st;
	return stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

/*
 * Enters ns, for good, and looks there.  short_of_fds says when it could
 * not for want of descriptors, to be tried again once others are closed.
 */
Search
search_there(const NetnsList &l, std::size_t place, std::uint32_t inode, Query query,
    Budget &budget, bool &short_of_fds)
{
	const Netns &ns = l.list[place];
	Search o;
	int error = enter(ns);
	/* A namespace that is gone holds no socket, and was not missed. */
	if (error == -ESTALE)
		return o;
	Netlink nl;
	if (error == 0)
		error = nl.open();
	if (out_of_descriptors(-error)) {
		short_of_fds = true;
		return o;
	}
	if (error != 0) {
		o.scope.unentered = 1;
		return o;
	}
	/* Sockets, and the threads of a split dump, belong to where they are made. */
	return search_here(nl, inode, query, budget, 0, {}, ns.inode != 0 ? ns.inode :
	    own_inode(), place);
}

/* What a searching thread is handed; each result is written by its taker only. */
struct Share {
	const NetnsList			*ns;
	const std::vector<std::size_t>	*todo;	/* indices into ns */
	std::uint32_t			inode;
	Query				query;
	Budget				*budget;
	std::atomic<std::size_t>	*next;
	std::vector<Search>		*results;
	std::vector<char>		*short_of_fds;
};

void *
searcher(void *data)
{
	auto s = static_cast<const Share *>(data);
	for (std::size_t i; (i = (*s->next)++) < s->todo->size();) {
		bool short_of_fds = false;
		(*s->results)[i] = search_there(*s->ns, (*s->todo)[i], s->inode, s->query,
		    *s->budget, short_of_fds);
		(*s->short_of_fds)[i] = short_of_fds;
	}
	return nullptr;
}

/* Searches the places todo on threads, as many as the budget allows, at least one. */
void
search_on_threads(const Share &s, unsigned want, Budget &budget)
{
	unsigned helpers = budget.take(want);
	std::vector<Thread> threads(helpers > 0 ? helpers : 1);
	std::size_t started = 0;
	for (Thread &t : threads)
		if (t.start(searcher, const_cast<Share *>(&s)))
			started++;
		else
			break;
	for (Thread &t : threads)
		t.join();
	budget.give(helpers);
	/* Without a thread no namespace can be entered. */
	if (started == 0)
		for (std::size_t i = s.next->load(); i < s.todo->size(); i++)
			(*s.results)[i].scope.unentered = 1;
}

/*
 * Whether a table the walk passed may hold more than it saw there: a
 * descriptor moved to a number the walk had passed is seen at neither.
 * The kernel counts a table's descriptors (Linux 6.2); where it does not,
 * or the table's thread is not known, the walk is not taken at its word.
 * Ours changes while it searches, and holds no socket but its own.
 */
bool
may_have_moved(const Walked &w)
{
	pid_t self = getpid();
	for (const WalkedTable &t : w.tables) {
		if (t.tid == self)
			continue;
		if (t.tid <= 0)
			return true;
		char path[32];
		std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(t.tid));
		struct stat st;
		if (stat(path, &st) != 0) {
			/* A thread gone since holds nothing. */
			if (errno == ENOENT || errno == ESRCH)
				continue;
			return true;
		}
		if (st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > t.descriptors)
			return true;
	}
	return false;
}

/*
 * What the walk found, as a scan of /proc would give it: the socket's
 * holders where it saw the socket, else the descriptors of namespaces not
 * known.  False where it cannot give them so: a task it found has no
 * number in our PID namespace, or it kept too few of them.
 */
bool
as_scanned(const Walked &w, Descriptors &d)
{
	auto holder = [](const WalkedHolder &h, Holder &out) {
		if (h.pid <= 0 || h.tid <= 0 || h.fd < 0)
			return false;
		out = Holder{h.pid, h.tid, h.fd, h.pid != h.tid};
		return true;
	};
	d = Descriptors{};
	if (w.socket) {
		for (const WalkedHolder &h : w.holders) {
			Holder at;
			if (!holder(h, at))
				return false;
			d.holders.push_back(at);
		}
		return !d.holders.empty();
	}
	if (w.namespaces_unkept)
		return false;
	for (const WalkedNamespace &n : w.namespaces) {
		Holder at;
		if (!holder(n.at, at))
			return false;
		d.namespaces.push_back(NetnsHolder{at, n.inode});
	}
	return true;
}

/*
 * The scan of descriptors on a thread of its own, beside the dumps.  The
 * dumps come first: where one finds no descriptor free, the scan is
 * cancelled to give its own back, and is made again once the dumps are done.
 */
class FdScan {
public:
	/*
	 * Where the kernel may walk every descriptor itself, known holds the
	 * namespaces already known, sorted.
	 */
	FdScan(const ScanRequest &r, bool walk, std::vector<ino_t> known)
	    : r_(r), walk_(walk), known_(std::move(known))
	{
		r_.cancel = &cancel_;
		r_.throttle = &throttled_;
	}
	~FdScan() { cancel(); }
	FdScan(const FdScan &) = delete;
	FdScan &operator=(const FdScan &) = delete;

	bool start() { return started_ = thread_.start(run, this); }
	/* The dumps are done: the scan may take every thread. */
	void dumps_done()
	{
		throttled_ = false;
		throttled_.notify_all();
	}
	void cancel()
	{
		cancel_ = true;
		dumps_done();
		thread_.join();
		whole_ = false;
	}
	/* A scan of /proc made now, which sees what a walk cannot: descriptors that went. */
	Descriptors rescan() const
	{
		ScanRequest r = r_;
		r.cancel = nullptr;
		r.throttle = nullptr;
		return scan_descriptors(r);
	}
	/* What it found, or, where it was not whole, what a scan made now finds. */
	Descriptors result()
	{
		thread_.join();
		/* Beside the dumps' descriptors it may have run short of its own. */
		if (started_ && whole_ && !found_.fd_limit)
			return std::move(found_);
		ScanRequest again = r_;
		again.cancel = nullptr;
		again.throttle = nullptr;
		return scan(again);
	}

private:
	static void *run(void *data)
	{
		auto f = static_cast<FdScan *>(data);
		f->found_ = f->scan(f->r_);
		return nullptr;
	}

	/*
	 * /proc is read only where the kernel's own walk, a hundred times
	 * cheaper a descriptor, shows it would find something: the socket,
	 * or a network namespace not yet known, and cannot say where they
	 * are held.  Where the walk cannot be made, may have missed a
	 * descriptor that moved, or costs more than the read it would save,
	 * /proc is read as before.  What the walk leads to is checked when
	 * it is opened, as what /proc leads to is.
	 */
	Descriptors scan(const ScanRequest &r) const
	{
		Walked w;
		long descriptors = walk_ ? descriptors_in_use(walk_pays_from) : 0;
		int error = walk_ && (descriptors < 0 || descriptors >= walk_pays_from) ?
		    walk_descriptors(r.inode, r.namespaces ? &known_ : nullptr, r.cancel, w) :
		    -ENOTSUP;
		if (error == 0 && !may_have_moved(w)) {
			Descriptors d;
			if (!w.socket && !w.new_namespace)
				return d;
			if (as_scanned(w, d))
				return d;
		}
		/* Cancelled: the dumps found it. */
		if (error == -ECANCELED)
			return {};
		/* Short of descriptors beside the dumps: it is made again after them. */
		if (out_of_descriptors(-error) && r.throttle != nullptr) {
			Descriptors d;
			d.fd_limit = true;
			return d;
		}
		/*
		 * Where the walk saw the socket, the dumps are likely to list
		 * it: /proc is read for its holder only once they have not.
		 */
		if (w.socket && r.throttle != nullptr)
			r.throttle->wait(true);
		if (r.cancel != nullptr && r.cancel->load())
			return {};
		return scan_descriptors(r);
	}

	ScanRequest		r_;
	bool			walk_;
	std::vector<ino_t>	known_;
	std::atomic<bool>	cancel_{false};
	std::atomic<bool>	throttled_{true};
	Descriptors		found_;
	bool			started_ = false;
	bool			whole_ = true;
	Thread			thread_;	/* last, so joined before the rest goes */
};

/*
 * Searches the namespaces todo, and ours through home unless it is null,
 * ours on the calling thread and the others on threads of their own.
 * Every search walks the kernel's whole table of TCP sockets, so they are
 * made at once.  A scan beside them, unless null, gives way when they run
 * short of descriptors.
 */
Search
search_all(Netlink *home, const NetnsList &ns, const std::vector<std::size_t> &todo,
    std::uint32_t inode, Query query, FdScan *scan = nullptr)
{
	/*
	 * Namespaces as many as the threads are each one unsplit dump, which
	 * contend for nothing but the CPUs: they are given every CPU.
	 */
	unsigned threads_in_all = search_threads();
	if (todo.size() >= threads_in_all)
		threads_in_all = std::max(threads_in_all, std::min(usable_cpus(), most_whole_dumps));
	Budget budget(threads_in_all);
	std::vector<Search> results(todo.size());
	std::vector<char> short_of_fds(todo.size());
	std::atomic<std::size_t> next{0};
	Share s{&ns, &todo, inode, query, &budget, &next, &results, &short_of_fds};

	/*
	 * Our own namespace takes its split first, as it is usually the
	 * largest, but leaves half the threads to the others.  Each cell of
	 * a split walks the whole table, as each other namespace's dump does:
	 * it is split only over threads the others would leave idle, and is
	 * dumped whole where they are as many as the threads.
	 */
	unsigned home_cells = 1;
	InUse home_in_use;
	if (home != nullptr && query == Query::sockets) {
		home_in_use = in_use_here();
		unsigned idle = todo.size() < threads_in_all ?
		    threads_in_all - static_cast<unsigned>(todo.size()) : 0;
		home_cells = todo.empty() ? take_cells(budget, home_in_use, threads_in_all) :
		    take_cells(budget, home_in_use, std::min(idle, threads_in_all / 2));
	}
	Search all;
	if (todo.empty()) {
		if (home != nullptr)
			all = search_here(*home, inode, query, budget, home_cells, home_in_use,
			    ns.list[0].inode, 0);
		return all;
	}

	/* The others start first; ours is searched meanwhile on this thread. */
	unsigned helpers = budget.take(static_cast<unsigned>(todo.size()));
	std::vector<Thread> threads(helpers > 0 ? helpers : 1);
	std::size_t started = 0;
	for (Thread &t : threads) {
		if (!t.start(searcher, &s))
			break;
		started++;
	}
	if (home != nullptr)
		all = search_here(*home, inode, query, budget, home_cells, home_in_use,
		    ns.list[0].inode, 0);
	/* The threads our split gave back take on those still waiting. */
	std::size_t taken = next.load();
	unsigned more = started > 0 && taken < todo.size() ?
	    budget.take(static_cast<unsigned>(todo.size() - taken)) : 0;
	std::vector<Thread> later(more);
	for (Thread &t : later)
		if (!t.start(searcher, &s))
			break;
	for (Thread &t : threads)
		t.join();
	for (Thread &t : later)
		t.join();
	budget.give(helpers + more);
	/* Without a thread of our own no namespace is entered. */
	if (started == 0)
		for (Search &r : results)
			r.scope.unentered = 1;

	/* Those that found no descriptor free are tried again, one at a time. */
	std::vector<std::size_t> again;
	for (std::size_t i = 0; i < todo.size(); i++)
		if (short_of_fds[i])
			again.push_back(todo[i]);
	if (!again.empty()) {
		if (scan != nullptr)
			scan->cancel();
		std::vector<Search> retried(again.size());
		std::vector<char> still(again.size());
		std::atomic<std::size_t> at{0};
		Share one{&ns, &again, inode, query, &budget, &at, &retried, &still};
		Budget single(1);
		search_on_threads(one, 1, single);
		for (std::size_t i = 0; i < again.size(); i++) {
			if (still[i])
				retried[i].scope.short_of_fds = 1;
			all = merge(all, retried[i]);
		}
	}
	for (std::size_t i = 0; i < todo.size(); i++)
		if (!short_of_fds[i])
			all = merge(all, results[i]);
	return all;
}

/* The namespaces from first on, which ours never is. */
std::vector<std::size_t>
namespaces_from(const NetnsList &ns, std::size_t first)
{
	std::vector<std::size_t> todo;
	for (std::size_t i = first; i < ns.list.size(); i++)
		todo.push_back(i);
	return todo;
}

/* What the socket's own descriptor, found by the scan, says of a socket no dump listed. */
struct DescriptorSays {
	bool		settled = false;	/* it says what the socket is */
	bool		unread = false;		/* it could not be read */
	/* A TCP socket that may be only bound, in the namespace with this inode. */
	bool		maybe_bound = false;
	/* A TCP socket closed: unless only bound, it has nothing to abort. */
	bool		unconnected = false;
	ino_t		netns = 0;
};

/*
 * Asks the socket's own descriptor what it is and where: a namespace not
 * yet known is added to ns.
 */
DescriptorSays
ask_the_descriptor(const Descriptors &d, std::uint32_t inode, NetnsList &ns, Search &all)
{
	DescriptorSays t;
	Fd dup;
	Holder from;
	int error = pidfd_getfd_any(d, inode, nullptr, dup, from);
	/* No pid of ours reaches its holder, so nothing can tell what it is. */
	if (error == -EXDEV) {
		all.cause = Cause::owner_outside;
		all.holder = d.holders[0].pid;
		t.settled = true;
		return t;
	}
	if (error != 0) {
		t.unread = true;
		return t;
	}
	SocketType type = type_of(dup);
	if (type.family == AF_UNIX || (type.family != AF_INET && type.family != AF_INET6)) {
		all.cause = type.family == AF_UNIX ? Cause::unix_socket : Cause::not_inet;
		t.settled = true;
		return t;
	}
	/* A kind the kernel cannot list is one it has no sock_diag for. */
	if (all.unlisted & unlisted_bit(static_cast<std::uint8_t>(type.protocol))) {
		all.cause = Cause::lookup_failed;
		all.error = ENOENT;
		t.settled = true;
		return t;
	}
	t.maybe_bound = may_be_bound_only(dup);
	t.unconnected = kind_of_protocol(type.protocol).protocol == IPPROTO_TCP &&
	    tcp_state_of(dup) == TCP_CLOSE;
	Fd there;
	struct stat st;
	if (namespace_of(dup, there) == 0 && fstat(there.get(), &st) == 0)
		t.netns = st.st_ino;
	add_descriptor(ns, std::move(there));
	return t;
}

}

unsigned
search_threads()
{
	unsigned cpus = usable_cpus();
	return cpus < most_threads ? cpus : most_threads;
}

Found
find_socket(Netlink &home, std::uint32_t inode)
{
	Found f;
	bool others = may_enter_namespaces();
	f.namespaces = network_namespaces(others);
	NetnsList &ns = f.namespaces;

	/*
	 * Without CAP_SYS_ADMIN neither descriptors nor other namespaces are
	 * ours to read.  With it, the process holding the socket tells what it
	 * is and where when no dump lists it.  Reading a descriptor under
	 * /proc costs the kernel several microseconds, far more than a socket
	 * costs a dump, so the scan starts with the dumps on the CPUs they
	 * leave, takes the rest once they are done, and is called off when
	 * they find the socket; where the kernel can walk the descriptors
	 * itself, /proc is read only when that walk finds something.  Beside
	 * the dumps on CPUs they use, the scan only slowed them.
	 */
	ScanRequest r;
	r.inode = inode;
	r.namespaces = !ns.by_kernel;
	r.nsfs = ns.nsfs;
	unsigned cpus = usable_cpus();
	r.threads = cpus < most_scan_threads ? cpus : most_scan_threads;
	r.throttled_threads = cpus > search_threads() ? cpus - search_threads() : 0;
	std::vector<ino_t> seen;
	for (const Netns &n : ns.list)
		seen.push_back(n.inode);
	std::sort(seen.begin(), seen.end());
	FdScan scan(r, others && may_read_every_process(), std::move(seen));
	if (others && r.throttled_threads > 0)
		scan.start();

	Search all = search_all(&home, ns, namespaces_from(ns, 1), inode, Query::sockets, &scan);
	scan.dumps_done();
	all.scope.others = others;
	all.scope.incomplete |= ns.incomplete;
	all.scope.fd_limit |= ns.fd_limit;
	all.scope.pid_bound = ns.pid_bound;
	if (all.cause != Cause::not_found) {
		scan.cancel();
		f.search = settle(all);
		return f;
	}

	bool walk = !others;
	DescriptorSays told;
	bool no_descriptor = false;
	if (others) {
		Descriptors d = scan.result();
		/*
		 * A descriptor moved while its table was read may have been
		 * missed at both numbers: as when closing through an owner, a
		 * scan that saw one go is made again.
		 */
		for (int i = 0; i < rescans && d.holders.empty() && d.changed; i++)
			d = scan.rescan();
		no_descriptor = d.holders.empty();
		all.scope.incomplete |= d.incomplete;
		all.scope.fd_limit |= d.fd_limit;
		/*
		 * Scans that still saw a table change may each have missed
		 * the descriptor: none told, as where one could not be read.
		 */
		walk |= d.incomplete || (no_descriptor && d.changed);
		std::size_t known = ns.list.size();
		if (!d.holders.empty()) {
			told = ask_the_descriptor(d, inode, ns, all);
			if (told.settled) {
				f.search = all;
				return f;
			}
			walk |= told.unread;
		} else if (!ns.by_kernel)
			add_held(ns, d.namespaces);
		if (ns.list.size() > known)
			all = merge(all, search_all(nullptr, ns, namespaces_from(ns, known), inode,
			    Query::sockets));
	}

	/*
	 * The kernel walks its whole bind table to answer this, so it is asked
	 * only where no descriptor told, or where one told of a TCP socket
	 * that may be only bound, and only of that socket's namespace.
	 */
	if (all.cause == Cause::not_found && (walk || told.maybe_bound)) {
		std::vector<std::size_t> where;
		bool home_too = walk;
		for (std::size_t i = 0; i < ns.list.size(); i++) {
			if (!walk && ns.list[i].inode != told.netns)
				continue;
			if (i == 0)
				home_too = true;
			else
				where.push_back(i);
		}
		Search bound = search_all(home_too ? &home : nullptr, ns, where, inode,
		    Query::bound_only);
		if (bound.cause == Cause::bound_only)
			all.cause = Cause::bound_only;
		/* Closed, it cannot be aborted, whether the bind table still holds it or not. */
		else if (bound.cause != Cause::not_found && !told.unconnected) {
			all.cause = bound.cause;
			all.error = bound.error;
			all.failed_in = bound.failed_in;
			all.failed_home = bound.failed_home;
		}
	}
	if (all.cause == Cause::not_found && told.unconnected)
		all.cause = Cause::unconnected;

	/*
	 * A socket that no descriptor holds may still be mapped, or registered
	 * with an io_uring ring: in a namespace that only it keeps, no search
	 * reaches it, but the line can say that it is there.
	 */
	if (all.cause == Cause::not_found && no_descriptor) {
		HeldOtherwise held = find_held_otherwise(inode);
		if (held.by != HeldBy::nothing) {
			all.cause = Cause::out_of_reach;
			all.held_by = held.by;
			all.holder = held.pid;
		}
	}
	f.search = settle(all);
	return f;
}

}
