#include "owner.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <linux/magic.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "cpus.h"
#include "missing.h"
#include "procfs.h"

namespace drelk {

namespace {

/* A table larger than this is shared among the threads, a piece of this size each. */
constexpr std::size_t piece = 1024;

/* Holders kept of one socket: a process may hold it more than once. */
constexpr std::size_t most_holders = 16;

/* Scans of the descriptors after those found had moved or gone. */
constexpr int rescans = 3;

/* Tries of the holders one scan found, before it is made again. */
constexpr int passes = 8;

/* Reads of a small table that changed under each, before the scan goes on. */
constexpr int rereads = 8;

/* A piece of a large table: where its listing reaches it, and what it held. */
struct FdRange {
	long	at;
	int	first;
	int	last;
	/* It held every number from first to last, which need not be listed again. */
	bool	dense;
};

/* A large descriptor table, left for the second round: all that is kept of it. */
struct Table {
	Holder			at;	/* the thread whose table it is; fd unset */
	std::vector<FdRange>	pieces;
};

/* The thread's descriptor table, as /proc lists it. */
int
open_table(const Holder &at, Dir &out)
{
	char path[48];
	std::snprintf(path, sizeof path, "/proc/%d/task/%d/fd", static_cast<int>(at.pid),
	    static_cast<int>(at.tid));
	return list_kernel_dir(path, PROC_SUPER_MAGIC, out);
}

/* Up to piece descriptor numbers from where d is, and whether its listing ended. */
bool
list_piece(DIR *d, std::vector<int> &fds)
{
	fds.clear();
	while (fds.size() < piece) {
		dirent *e = readdir(d);
		if (e == nullptr)
			return true;
		if (e->d_name[0] != '.')
			fds.push_back(std::atoi(e->d_name));
	}
	return false;
}

/* What a scanning thread is handed, and what it finds; nothing else is shared. */
struct Scanner {
	const ScanRequest		*r;
	const std::vector<pid_t>	*pids;
	std::atomic<std::size_t>	*next;
	std::atomic<bool>		*found;	/* some thread holds the socket */
	pid_t				self = 0;	/* our own process, as /proc numbers it */
	/*
	 * Descriptors it may still read again in tables that changed: any
	 * user can make tables that change all the time.
	 */
	std::size_t			rereads_left = rereads * piece;
	/* The second round's pieces: a large table's, and which of its pieces. */
	const std::vector<Table>	*tables = nullptr;
	const std::vector<std::pair<std::size_t, std::size_t>>	*pieces = nullptr;
	struct WorkerPool			*pool = nullptr;	/* the first's: its round's threads */

	std::vector<Holder>		holders;
	std::vector<NetnsHolder>	kept;
	std::vector<std::pair<std::uint32_t, Holder>>	sockets;
	std::vector<Table>		large;	/* left for the second round */
	bool				incomplete = false;
	bool				fd_limit = false;
	bool				changed = false;
};

bool
cancelled(const Scanner &s)
{
	return s.r->cancel != nullptr && s.r->cancel->load(std::memory_order_relaxed);
}

bool
stopped(const Scanner &s)
{
	/* The socket's own descriptor says where it is: no namespace is wanted then. */
	return cancelled(s) || (!s.r->every_socket && s.found->load(std::memory_order_relaxed));
}

/*
 * Whether to stop reading a table, holders the number of the socket's
 * descriptors it held before: once the socket is found there, the rest of
 * that table is read too, as the first found may be an O_PATH one.
 */
bool
stopped_in(const Scanner &s, std::size_t holders)
{
	return s.holders.size() > holders ? cancelled(s) : stopped(s);
}

/* Gone is fine: a process that has just exited holds nothing. */
void
note_error(Scanner &s, int error)
{
	if (error == EMFILE || error == ENFILE)
		s.fd_limit = true;
	if (error != ENOENT && error != ESRCH)
		s.incomplete = true;
}

/*
 * Looks at descriptor fd of the table dir is open on, by its link alone: a
 * stat would follow it to the file and ask that file's own file system,
 * which any user can make one that never answers.
 */
void
look_at(Scanner &s, int dir, const Holder &table, int fd)
{
	char name[16];
	std::snprintf(name, sizeof name, "%d", fd);
	FdLink link;
	if (int error = read_fd_link(dir, name, link)) {
		if (error == -EACCES || error == -EPERM)
			s.incomplete = true;
		/* Closed since the table was listed: it may have moved to a number read already. */
		if (error == -ENOENT)
			s.changed = true;
		return;
	}
	Holder h = table;
	h.fd = fd;
	if (link.kind == FdLink::socket && s.r->every_socket) {
		s.sockets.emplace_back(static_cast<std::uint32_t>(link.inode), h);
		return;
	}
	if (link.kind == FdLink::socket && link.inode == s.r->inode) {
		if (s.holders.size() < most_holders)
			s.holders.push_back(h);
		s.found->store(true, std::memory_order_relaxed);
		return;
	}
	if (!s.r->namespaces)
		return;
	if (link.kind == FdLink::root) {
		if (int error = root_on_nsfs(dir, name, s.r->nsfs, link.inode)) {
			note_error(s, -error);
			return;
		}
		if (link.inode == 0)
			return;
	}
	if (link.kind == FdLink::netns || link.kind == FdLink::root) {
		NetnsHolder k;
		k.at = h;
		k.inode = static_cast<ino_t>(link.inode);
		s.kept.push_back(k);
	}
}

/*
 * A descriptor moved back and forth while its table is listed can be
 * missed at both numbers, and then no number the scan looks at is gone:
 * the kernel's count of the table's descriptors (Linux 6.2) then exceeds
 * the listing's.
 */
void
note_count(Scanner &s, DIR *d, std::size_t listed)
{
	struct stat st;
	if (fstat(dirfd(d), &st) == 0 && st.st_size > 0 &&
	    static_cast<std::size_t>(st.st_size) > listed)
		s.changed = true;
}

void
look_at_all(Scanner &s, int dir, const Holder &table, const std::vector<int> &fds)
{
	std::size_t had = s.holders.size();
	for (int n : fds) {
		if (stopped_in(s, had))
			return;
		look_at(s, dir, table, n);
	}
}

/*
 * Reads a table listed whole as fds; true when it changed under the read.
 * Our own table changes as our threads open and close their sockets, and
 * never holds one that another process moves about.
 */
bool
read_listed(Scanner &s, DIR *d, const Holder &table, const std::vector<int> &fds)
{
	bool before = s.changed;
	s.changed = false;
	note_count(s, d, fds.size());
	look_at_all(s, dirfd(d), table, fds);
	bool changed = s.changed && table.pid != s.self;
	s.changed = before || changed;
	return changed;
}

/*
 * Reads one table, or when it is large lists it, to be shared out in the
 * second round: the threads then end their work together.
 *
 * A small table that changed under its read, without the socket in it, is
 * read again at once: a descriptor moved about is most likely seen by the
 * next read, where a scan made again later reads every table.  A table
 * listed the same twice is left as it is: a thread blocked in accept()
 * holds a number that the kernel counts and no listing shows.  What a
 * thread reads again is bounded, as tables that never stop changing cost
 * their owner nothing.
 */
void
read_table(Scanner &s, const Holder &table)
{
	Dir d;
	if (int error = open_table(table, d)) {
		note_error(s, -error);
		return;
	}
	std::vector<int> fds;
	if (list_piece(d.get(), fds)) {
		std::size_t had = s.holders.size();
		std::vector<int> last;
		for (int read = 1;; read++) {
			bool changed = read_listed(s, d.get(), table, fds);
			if (!changed || s.holders.size() > had || fds == last || read == rereads ||
			    stopped(s) || fds.size() > s.rereads_left)
				return;
			s.rereads_left -= fds.size();
			last.swap(fds);
			rewinddir(d.get());
			/* Grown past a piece since: the scan made again reads it. */
			if (!list_piece(d.get(), fds))
				return;
		}
	}
	/*
	 * Larger: it is only listed now.  Listing costs the kernel much of
	 * what looking does, so a piece is listed again only where it had gaps.
	 */
	Table t{table, {}};
	long at = 0;
	std::size_t listed = 0;
	for (bool end = false;;) {
		if (!fds.empty())
			t.pieces.push_back(FdRange{at, fds.front(), fds.back(),
			    static_cast<std::size_t>(fds.back() - fds.front()) + 1 == fds.size()});
		listed += fds.size();
		if (end)
			break;
		at = telldir(d.get());
		end = list_piece(d.get(), fds);
	}
	note_count(s, d.get(), listed);
	s.large.push_back(std::move(t));
}

/*
 * The tables of process pid: its own, and those of threads that have a
 * table of their own (unshare(CLONE_FILES)); a thread whose leader has
 * exited still shows the table they shared.
 */
void
read_process(Scanner &s, pid_t pid)
{
	Holder leader{pid, pid, -1, false};
	read_table(s, leader);
	char path[32];
	std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
	std::vector<pid_t> tids;
	if (int error = list_pids(path, tids)) {
		note_error(s, -error);
		return;
	}
	bool leader_gone = false;
	for (pid_t tid : tids) {
		if (tid == pid || stopped(s))
			continue;
		/* kcmp tells a table of its own; where it cannot, each is read. */
		long same = leader_gone ? 1 : syscall(SYS_kcmp, pid, tid, KCMP_FILES, 0, 0);
		if (same == 0)
			continue;
		if (same < 0 && errno == ESRCH)
			leader_gone = true;
		read_table(s, Holder{pid, tid, -1, same > 0 || leader_gone});
	}
}

/* The threads of a round; threads[i] runs scanner i + 1, the caller the first. */
struct WorkerPool {
	std::vector<Scanner>	*scanners;
	void			*(*fn)(void *);
	std::vector<Thread>	threads;
	std::size_t		started = 1;
	bool			failed = false;
};

/* Threads start one at a time, so a scan called off meanwhile starts no more. */
void
start(WorkerPool &c, std::size_t upto)
{
	for (; !c.failed && c.started < upto && !cancelled((*c.scanners)[0]); c.started++)
		c.failed = !c.threads[c.started - 1].start(c.fn, &(*c.scanners)[c.started]);
}

/* Starts the round's other threads once the request is no longer throttled. */
void
unthrottle(Scanner &s)
{
	if (s.pool != nullptr && !s.r->throttle->load(std::memory_order_relaxed)) {
		start(*s.pool, s.pool->scanners->size());
		s.pool = nullptr;
	}
}

void *
scan_processes(void *data)
{
	auto s = static_cast<Scanner *>(data);
	for (std::size_t i; !stopped(*s) && (i = (*s->next)++) < s->pids->size();) {
		unthrottle(*s);
		read_process(*s, (*s->pids)[i]);
	}
	return nullptr;
}

void *
scan_pieces(void *data)
{
	auto s = static_cast<Scanner *>(data);
	std::vector<int> fds;
	for (std::size_t i; !stopped(*s) && (i = (*s->next)++) < s->pieces->size();) {
		unthrottle(*s);
		const Table &t = (*s->tables)[(*s->pieces)[i].first];
		const FdRange &range = t.pieces[(*s->pieces)[i].second];
		Dir d;
		if (int error = open_table(t.at, d)) {
			note_error(*s, -error);
			continue;
		}
		if (range.dense) {
			fds.clear();
			for (int n = range.first; n <= range.last; n++)
				fds.push_back(n);
		} else {
			seekdir(d.get(), range.at);
			list_piece(d.get(), fds);
		}
		look_at_all(*s, dirfd(d.get()), t.at, fds);
	}
	return nullptr;
}

/*
 * Runs fn on every scanner, the first on this thread, and on only
 * r.throttled_threads of them while r.throttle is set.
 */
void
run_all(std::vector<Scanner> &scanners, void *(*fn)(void *), const ScanRequest &r)
{
	WorkerPool c{&scanners, fn, std::vector<Thread>(scanners.size() - 1)};
	std::size_t first = scanners.size();
	if (r.throttle != nullptr && r.throttle->load() && r.throttled_threads < first)
		first = r.throttled_threads > 1 ? r.throttled_threads : 1;
	start(c, first);
	scanners[0].pool = first < scanners.size() ? &c : nullptr;
	fn(&scanners[0]);
	scanners[0].pool = nullptr;
}

}

Descriptors
scan_descriptors(const ScanRequest &r)
{
	Descriptors found;
	std::vector<pid_t> pids;
	if (int error = list_pids("/proc", pids)) {
		found.error = -error;
		found.incomplete = true;
		found.fd_limit = error == -EMFILE || error == -ENFILE;
		return found;
	}
	if (pids.empty()) {
		found.incomplete = true;
		return found;
	}

	std::atomic<std::size_t> next{0};
	std::atomic<bool> holds{false};
	/* Our own pid as this /proc numbers it, the first on our NSpid line. */
	std::vector<pid_t> own;
	pid_t self = ns_pids("self", own) == 0 && !own.empty() ? own[0] : 0;
	auto scanner = [&] {
		Scanner s;
		s.r = &r;
		s.pids = &pids;
		s.next = &next;
		s.found = &holds;
		s.self = self;
		return s;
	};
	std::size_t threads = r.threads > 0 ? r.threads : 1;
	std::vector<Scanner> scanners;
	while (scanners.size() < threads && scanners.size() < pids.size())
		scanners.push_back(scanner());
	run_all(scanners, scan_processes, r);

	/* A server with a hundred thousand connections is one process: share it out. */
	std::vector<Table> large;
	for (Scanner &s : scanners)
		large.insert(large.end(), std::make_move_iterator(s.large.begin()),
		    std::make_move_iterator(s.large.end()));
	if (!large.empty() && !stopped(scanners[0])) {
		/*
		 * Reading a descriptor locks its process's task a few times, and
		 * threads reading one table at once wait on each other, so the
		 * pieces are dealt one from each table in turn.
		 */
		std::vector<std::pair<std::size_t, std::size_t>> pieces;
		for (std::size_t k = 0, dealt = 1; dealt > 0; k++) {
			dealt = 0;
			for (std::size_t t = 0; t < large.size(); t++)
				if (k < large[t].pieces.size()) {
					pieces.emplace_back(t, k);
					dealt++;
				}
		}
		next = 0;
		while (scanners.size() < threads)
			scanners.push_back(scanner());
		for (Scanner &s : scanners) {
			s.tables = &large;
			s.pieces = &pieces;
		}
		run_all(scanners, scan_pieces, r);
	}

	for (Scanner &s : scanners) {
		found.incomplete |= s.incomplete;
		found.fd_limit |= s.fd_limit;
		found.changed |= s.changed;
		for (const Holder &h : s.holders)
			if (found.holders.size() < most_holders)
				found.holders.push_back(h);
		for (const NetnsHolder &k : s.kept)
			found.namespaces.push_back(k);
		for (const auto &k : s.sockets)
			found.sockets.push_back(k);
	}
	return found;
}

namespace {

bool
short_of_resources(int error)
{
	return error == -EMFILE || error == -ENFILE || error == -ENOMEM;
}

/*
 * The pid that /proc numbers pid has in our own PID namespace: a /proc
 * mounted for an outer one numbers processes as that one does, and
 * pidfd_open takes our numbers.  -EXDEV when it has none here, or when
 * /proc has no pid of ours: it is of a PID namespace beside or below ours,
 * as a container's is to root entering its mounts alone, and its numbers
 * are not ours.  Running short of descriptors or memory is told as it
 * is, so that it is not taken for another namespace.  Only a guess until
 * the pidfd it opens is checked.
 */
int
pid_here(pid_t pid, pid_t &here)
{
	std::vector<pid_t> self, there;
	int error = ns_pids("self", self);
	if (short_of_resources(error))
		return error;
	if (error == -ENOENT)
		return -EXDEV;
	/* A kernel before 4.1 says nothing, nor a status file we may not read: /proc is ours. */
	if (self.size() <= 1) {
		here = pid;
		return 0;
	}
	error = ns_pids(std::to_string(pid).c_str(), there);
	if (short_of_resources(error))
		return error;
	if (error == -ENOENT)
		return -ESRCH;
	if (there.size() < self.size())
		return -EXDEV;
	here = there[self.size() - 1];
	return 0;
}

/*
 * The pid /proc gives the process pidfd refers to: -ESRCH when it is gone,
 * -EXDEV where fdinfo does not say.
 */
int
pid_of(const Fd &pidfd, pid_t &pid)
{
	char path[48];
	std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", pidfd.get());
	File f;
	if (int error = open_kernel_stream(path, PROC_SUPER_MAGIC, f); error != 0)
		return short_of_resources(error) ? error : -EXDEV;
	char line[128];
	while (std::fgets(line, sizeof line, f.get()) != nullptr)
		if (std::strncmp(line, "Pid:", 4) == 0) {
			pid = static_cast<pid_t>(std::strtol(line + 4, nullptr, 10));
			return pid == -1 ? -ESRCH : 0;
		}
	return -EXDEV;
}

/* A pidfd for the thread whose table holds the descriptor, checked to be it. */
int
open_owner(const Holder &h, Fd &pidfd)
{
	pid_t task = h.own_table ? h.tid : h.pid;
	pid_t here = 0;
	if (int error = pid_here(task, here); error != 0)
		return error;
	/* A thread with a table of its own is reached by a pidfd for it alone. */
	Fd fd(pidfd_open(here, h.own_table ? PIDFD_THREAD : 0));
	if (!fd)
		return errno == EINVAL && h.own_table ? -ENOSYS : -errno;
	/*
	 * The number may have been another process's in our namespace all
	 * along (the owner's PID namespace is not ours), or have been taken by
	 * another since the scan: /proc must still give the pidfd's process
	 * the number it gave the holder, and a pidfd it says nothing of is
	 * not known to be the holder's.
	 */
	pid_t seen = 0;
	if (int error = pid_of(fd, seen); error != 0)
		return error;
	if (seen != task)
		return -EXDEV;
	pidfd = std::move(fd);
	return 0;
}

std::uint64_t
cookie_of(const InetSocket &s)
{
	return s.id.idiag_cookie[0] | std::uint64_t{s.id.idiag_cookie[1]} << 32;
}

}

int
pidfd_getfd_socket(const Holder &h, std::uint32_t inode, const InetSocket *expect, Fd &dup)
{
	Fd pidfd;
	if (int error = open_owner(h, pidfd))
		return error;
	Fd got(pidfd_getfd(pidfd.get(), h.fd, 0));
	if (!got)
		return errno == EBADF ? -ESTALE : -errno;
	/*
	 * The descriptor may have been closed and reused since the scan, for
	 * any file: only a socket's own file system is asked for its inode.
	 * An O_PATH descriptor names the socket but cannot act on it, and one
	 * of another file is no better.
	 */
	int flags = fcntl(got.get(), F_GETFL);
	if (flags < 0)
		return -ESTALE;
	if ((flags & O_PATH) != 0)
		return -ENOTSOCK;
	int type;
	socklen_t len = sizeof type;
	struct stat st;
	if (getsockopt(got.get(), SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
	    fstat(got.get(), &st) != 0 || static_cast<std::uint32_t>(st.st_ino) != inode)
		return -ESTALE;
	/* A number that wrapped names another socket: the cookie does not. */
	if (expect != nullptr) {
		std::uint64_t cookie = 0;
		len = sizeof cookie;
		if (getsockopt(got.get(), SOL_SOCKET, SO_COOKIE, &cookie, &len) == 0 &&
		    cookie != cookie_of(*expect))
			return -ESTALE;
	}
	dup = std::move(got);
	return 0;
}

namespace {

/* Which of two pidfd_getfd_socket errors says more about why the socket was not reached. */
int
weight(int error)
{
	switch (error) {
	case -EPERM:
	case -EACCES:
		return 5;
	case -ENOSYS:
		return 4;
	case -EXDEV:
		return 3;
	case -ESTALE:
	case -ESRCH:
	case -ENOTSOCK:
		return 1;
	default:
		return 2;
	}
}

bool
moved(int error)
{
	return error == -ESTALE || error == -ESRCH || error == -ENOTSOCK;
}

/* pidfd_getfd_socket on each of holders; false with the error that says most in worst. */
bool
pidfd_getfd_one_of(const std::vector<Holder> &holders, std::uint32_t inode,
    const InetSocket *expect, Fd &dup, Holder &from, int &worst)
{
	for (const Holder &h : holders) {
		int error = pidfd_getfd_socket(h, inode, expect, dup);
		if (error == 0) {
			from = h;
			return true;
		}
		if (weight(error) > weight(worst))
			worst = error;
	}
	return false;
}

}

int
pidfd_getfd_any(const Descriptors &d, std::uint32_t inode, const InetSocket *expect, Fd &dup,
    Holder &from)
{
	int worst = -ESRCH;
	Descriptors again;
	const Descriptors *now = &d;
	for (int round = 0; round <= rescans; round++) {
		/* One being moved about may be back at its number a moment later. */
		for (int pass = 0; pass < passes && (pass == 0 || moved(worst)); pass++)
			if (pidfd_getfd_one_of(now->holders, inode, expect, dup, from, worst))
				return 0;
		/* Or it is found again where it went. */
		if (!moved(worst) || round == rescans)
			break;
		ScanRequest r;
		r.inode = inode;
		again = scan_descriptors(r);
		if (again.holders.empty() && !again.changed)
			break;
		now = &again;
	}
	return worst;
}

SocketType
type_of(const Fd &dup)
{
	SocketType t;
	socklen_t len = sizeof t.family;
	if (getsockopt(dup.get(), SOL_SOCKET, SO_DOMAIN, &t.family, &len) != 0)
		t.family = 0;
	len = sizeof t.protocol;
	if (getsockopt(dup.get(), SOL_SOCKET, SO_PROTOCOL, &t.protocol, &len) != 0)
		t.protocol = 0;
	return t;
}

namespace {

/* The kernel's TCP state of a socket that is neither connected nor listening. */
constexpr int state_close = 7;

/* dup's TCP_INFO, as much of it as the kernel gives.  Returns 0, or a negative errno. */
int
info_of(const Fd &dup, tcp_info &info, socklen_t &len)
{
	info = tcp_info{};
	len = sizeof info;
	if (getsockopt(dup.get(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
		return -errno;
	return 0;
}

}

int
tcp_state_of(const Fd &dup)
{
	tcp_info info;
	socklen_t len;
	if (int error = info_of(dup, info, len))
		return error;
	return info.tcpi_state;
}

bool
may_be_bound_only(const Fd &dup)
{
	SocketType t = type_of(dup);
	if ((t.family != AF_INET && t.family != AF_INET6) || t.protocol != IPPROTO_TCP ||
	    tcp_state_of(dup) != state_close)
		return false;
	sockaddr_storage local{};
	socklen_t len = sizeof local;
	if (getsockname(dup.get(), reinterpret_cast<sockaddr *>(&local), &len) != 0)
		return false;
	/* The port sits at the same offset in both families' addresses. */
	return reinterpret_cast<const sockaddr_in *>(&local)->sin_port != 0;
}

bool
never_connected(const Fd &dup)
{
	tcp_info info;
	socklen_t len;
	constexpr socklen_t counted = offsetof(tcp_info, tcpi_segs_out) +
	    sizeof info.tcpi_segs_out;
	return info_of(dup, info, len) == 0 && len >= counted && info.tcpi_segs_out == 0;
}

int
tcp_disconnect(const Fd &dup)
{
	SocketType t = type_of(dup);
	if ((t.family != AF_INET && t.family != AF_INET6) ||
	    (t.protocol != IPPROTO_TCP && t.protocol != IPPROTO_MPTCP))
		return -EPROTONOSUPPORT;
	/*
	 * A closed socket has nothing to abort, and a connect to AF_UNSPEC
	 * succeeds on it all the same, leaving a bound port bound.
	 */
	int state = tcp_state_of(dup);
	if (state < 0)
		return state;
	if (state == state_close)
		return -ENOTCONN;
	/* A stream socket connected to AF_UNSPEC is disconnected, with a reset. */
	sockaddr unspec{};
	unspec.sa_family = AF_UNSPEC;
	if (connect(dup.get(), &unspec, sizeof unspec) != 0)
		return -errno;
	return 0;
}

int
namespace_of(const Fd &dup, Fd &out)
{
	Fd ns(ioctl(dup.get(), SIOCGSKNS));
	if (!ns)
		return -errno;
	out = std::move(ns);
	return 0;
}


namespace {

/* The name in /proc/PID/comm, without the newline the file ends with. */
void
read_comm(pid_t pid, char (&comm)[16])
{
	char path[32], buf[sizeof comm + 1];
	std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
	std::size_t len = 0;
	if (read_kernel_file(path, PROC_SUPER_MAGIC, buf, sizeof buf, len) != 0)
		len = 0;
	if (len > 0 && buf[len - 1] == '\n')
		len--;
	if (len > sizeof comm - 1)
		len = sizeof comm - 1;
	std::memcpy(comm, buf, len);
	comm[len] = '\0';
}

/* Gives each owner its pid in our own PID namespace, as pid_here does. */
void
translate_pids(std::vector<SocketOwner> &owners)
{
	std::vector<pid_t> self;
	ns_pids("self", self);
	std::size_t depth = self.size();
	/* A kernel too old to list pids by namespace has its /proc's numbers ours. */
	if (depth == 1 || (depth == 0 && access("/proc/self/status", F_OK) == 0))
		return;
	pid_t from = 0, to = 0;
	for (SocketOwner &o : owners) {
		if (o.pid != from) {
			from = o.pid;
			std::vector<pid_t> there;
			ns_pids(std::to_string(from).c_str(), there);
			to = depth > 0 && there.size() >= depth ? there[depth - 1] : 0;
		}
		o.pid = to;
	}
}

}

int
scan_socket_owners(std::vector<SocketOwner> &owners, bool &incomplete)
{
	ScanRequest r;
	r.every_socket = true;
	r.threads = usable_cpus() < 8 ? usable_cpus() : 8;
	Descriptors d = scan_descriptors(r);
	incomplete = d.incomplete;
	owners.clear();
	if (d.error != 0)
		return -d.error;
	for (const auto &[inode, h] : d.sockets) {
		SocketOwner o;
		o.inode = inode;
		o.pid = h.pid;
		owners.push_back(o);
	}
	std::sort(owners.begin(), owners.end(), [](const SocketOwner &a, const SocketOwner &b) {
		return a.inode != b.inode ? a.inode < b.inode : a.pid < b.pid;
	});
	owners.erase(std::unique(owners.begin(), owners.end(),
	    [](const SocketOwner &a, const SocketOwner &b) { return a.inode == b.inode; }),
	    owners.end());
	/* Sorted by pid for the translation, which reads each process's status once. */
	std::sort(owners.begin(), owners.end(), [](const SocketOwner &a, const SocketOwner &b) {
		return a.pid < b.pid;
	});
	for (std::size_t i = 0; i < owners.size(); i++) {
		if (i > 0 && owners[i].pid == owners[i - 1].pid)
			std::memcpy(owners[i].comm, owners[i - 1].comm, sizeof owners[i].comm);
		else
			read_comm(owners[i].pid, owners[i].comm);
	}
	translate_pids(owners);
	std::sort(owners.begin(), owners.end(), [](const SocketOwner &a, const SocketOwner &b) {
		return a.inode < b.inode;
	});
	return 0;
}

}
