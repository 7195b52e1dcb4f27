#include "owner.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "cpus.h"
#include "procfs.h"

namespace drelk {

namespace {

/* Searches at once in more processes' tables than this gains nothing. */
constexpr unsigned most_threads = 8;

/* What a searching thread is handed; what it finds is its own. */
struct Scan {
	const std::vector<pid_t>	*pids;
	std::atomic<std::size_t>	*next;
	std::atomic<bool>		*found;
	bool				namespaces;
	char				link[32];	/* socket:[inode] */
	std::size_t			link_len;

	Holder				holder;
	std::vector<NetnsRef>		kept;
	bool				incomplete = false;
};

/* Looks at every descriptor of process pid. */
void
look_at(pid_t pid, Scan &s)
{
	char path[32];
	std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
	Dir d(opendir(path));
	if (!d) {
		/* A process that has just exited holds nothing. */
		s.incomplete |= errno != ENOENT && errno != ESRCH;
		return;
	}
	char target[64];
	while (dirent *e = readdir(d.get())) {
		if (e->d_name[0] == '.')
			continue;
		ssize_t n = readlinkat(dirfd(d.get()), e->d_name, target, sizeof target - 1);
		if (n <= 0) {
			s.incomplete |= errno == EACCES || errno == EPERM;
			continue;
		}
		if (s.holder.pid == 0 && n == static_cast<ssize_t>(s.link_len) &&
		    std::memcmp(target, s.link, s.link_len) == 0) {
			s.holder = Holder{pid, std::atoi(e->d_name)};
			if (!s.namespaces)
				*s.found = true;
			continue;
		}
		if (s.namespaces && n > 5 && std::memcmp(target, "net:[", 5) == 0) {
			target[n] = '\0';
			auto ns = static_cast<ino_t>(std::strtoull(target + 5, nullptr, 10));
			s.kept.push_back({ns, std::string(path) + "/" + e->d_name});
		}
	}
}

void *
scan(void *data)
{
	auto s = static_cast<Scan *>(data);
	for (std::size_t i; !*s->found && (i = (*s->next)++) < s->pids->size();)
		look_at((*s->pids)[i], *s);
	return nullptr;
}

/* The pids on the NSpid line of /proc/what/status, outermost first. */
std::vector<pid_t>
ns_pids(const char *what)
{
	std::vector<pid_t> pids;
	char path[40];
	std::snprintf(path, sizeof path, "/proc/%s/status", what);
	std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path, "re"), std::fclose);
	if (!f)
		return pids;
	char line[256];
	while (std::fgets(line, sizeof line, f.get()) != nullptr) {
		if (std::strncmp(line, "NSpid:", 6) != 0)
			continue;
		char *p = line + 6, *end;
		for (long n; (n = std::strtol(p, &end, 10)), end != p; p = end)
			pids.push_back(static_cast<pid_t>(n));
		break;
	}
	return pids;
}

/*
 * The pid, in our own PID namespace, of the process /proc names pid: a
 * /proc mounted for an outer PID namespace numbers processes as that one
 * does, and pidfd_open takes our numbers.  0 when it has none here.
 */
pid_t
pid_here(pid_t pid)
{
	std::vector<pid_t> self = ns_pids("self");
	if (self.size() <= 1)
		return pid;
	std::vector<pid_t> there = ns_pids(std::to_string(pid).c_str());
	return there.size() >= self.size() ? there[self.size() - 1] : 0;
}

}

int
scan_descriptors(std::uint32_t inode, bool namespaces, Descriptors &found)
{
	found = Descriptors{};
	std::vector<pid_t> pids;
	{
		Dir proc(opendir("/proc"));
		if (!proc)
			return errno;
		while (dirent *e = readdir(proc.get()))
			if (is_pid_name(e->d_name))
				pids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
	}
	if (pids.empty()) {
		found.incomplete = true;
		return 0;
	}

	std::atomic<std::size_t> next{0};
	std::atomic<bool> done{false};
	unsigned cpus = usable_cpus();
	std::size_t n = cpus < most_threads ? cpus : most_threads;
	if (n > pids.size())
		n = pids.size();
	std::vector<Scan> scans(n);
	for (Scan &s : scans) {
		s.pids = &pids;
		s.next = &next;
		s.found = &done;
		s.namespaces = namespaces;
		int len = std::snprintf(s.link, sizeof s.link, "socket:[%u]", inode);
		s.link_len = static_cast<std::size_t>(len);
	}
	{
		std::vector<Thread> threads(n - 1);
		for (std::size_t i = 1; i < n; i++)
			if (!threads[i - 1].start(scan, &scans[i]))
				break;
		scan(&scans[0]);
	}
	for (Scan &s : scans) {
		found.incomplete |= s.incomplete;
		if (found.holder.pid == 0 && s.holder.pid != 0) {
			found.holder = s.holder;
			found.holder.pid = pid_here(s.holder.pid);
		}
		for (NetnsRef &r : s.kept)
			found.namespaces.push_back(std::move(r));
	}
	return 0;
}

int
borrow(const Holder &h, std::uint32_t inode, Fd &dup)
{
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_getfd)
	Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, h.pid, 0)));
	if (!pidfd)
		return errno;
	Fd got(static_cast<int>(syscall(SYS_pidfd_getfd, pidfd.get(), h.fd, 0)));
	if (!got)
		return errno == EBADF ? ESTALE : errno;
	/* The descriptor may have been closed and reused since the scan. */
	struct stat st;
	if (fstat(got.get(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
	    static_cast<std::uint32_t>(st.st_ino) != inode)
		return ESTALE;
	dup = std::move(got);
	return 0;
#else
	(void)h;
	(void)inode;
	(void)dup;
	return ENOSYS;
#endif
}

Kind
kind_of(const Fd &dup)
{
	Kind k;
	socklen_t len = sizeof k.family;
	if (getsockopt(dup.get(), SOL_SOCKET, SO_DOMAIN, &k.family, &len) != 0)
		k.family = 0;
	len = sizeof k.protocol;
	if (getsockopt(dup.get(), SOL_SOCKET, SO_PROTOCOL, &k.protocol, &len) != 0)
		k.protocol = 0;
	return k;
}

int
abort_borrowed(const Fd &dup)
{
	Kind k = kind_of(dup);
	if ((k.family != AF_INET && k.family != AF_INET6) ||
	    (k.protocol != IPPROTO_TCP && k.protocol != IPPROTO_MPTCP))
		return EPROTONOSUPPORT;
	/* A stream socket connected to AF_UNSPEC is disconnected, with a reset. */
	sockaddr unspec{};
	unspec.sa_family = AF_UNSPEC;
	if (connect(dup.get(), &unspec, sizeof unspec) != 0)
		return errno;
	return 0;
}

Fd
namespace_of(const Fd &dup)
{
	return Fd(ioctl(dup.get(), SIOCGSKNS));
}


namespace {

/* What a thread of the owner scan is handed; what it finds is its own. */
struct OwnerScan {
	const std::vector<pid_t>	*pids;
	std::atomic<std::size_t>	*next;

	std::vector<SocketOwner>	found;
	bool				incomplete = false;
};

/* The name in /proc/PID/comm, without the newline the file ends with. */
void
read_comm(pid_t pid, char (&comm)[16])
{
	char path[32], buf[sizeof comm + 1];
	std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
	Fd f(open(path, O_RDONLY | O_CLOEXEC));
	ssize_t n = f ? read(f.get(), buf, sizeof buf) : -1;
	if (n > 0 && buf[n - 1] == '\n')
		n--;
	std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 0;
	if (len > sizeof comm - 1)
		len = sizeof comm - 1;
	std::memcpy(comm, buf, len);
	comm[len] = '\0';
}

/* The inode of a descriptor's link "socket:[N]", or 0. */
std::uint32_t
socket_inode(const char *link, ssize_t len)
{
	static constexpr char prefix[] = "socket:[";
	constexpr ssize_t prefix_len = sizeof prefix - 1;
	if (len <= prefix_len + 1 || std::memcmp(link, prefix, prefix_len) != 0 ||
	    link[len - 1] != ']')
		return 0;
	std::uint32_t inode = 0;
	for (ssize_t i = prefix_len; i < len - 1; i++) {
		if (link[i] < '0' || link[i] > '9')
			return 0;
		inode = inode * 10 + static_cast<std::uint32_t>(link[i] - '0');
	}
	return inode;
}

void
look_for_sockets(pid_t pid, OwnerScan &s)
{
	char path[32];
	std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
	Dir d(opendir(path));
	if (!d) {
		s.incomplete |= errno != ENOENT && errno != ESRCH;
		return;
	}
	std::size_t first = s.found.size();
	char target[64];
	while (dirent *e = readdir(d.get())) {
		if (e->d_name[0] == '.')
			continue;
		ssize_t n = readlinkat(dirfd(d.get()), e->d_name, target, sizeof target);
		if (n <= 0) {
			s.incomplete |= errno == EACCES || errno == EPERM;
			continue;
		}
		if (std::uint32_t inode = socket_inode(target, n)) {
			SocketOwner o;
			o.inode = inode;
			o.pid = pid;
			s.found.push_back(o);
		}
	}
	if (s.found.size() == first)
		return;
	read_comm(pid, s.found[first].comm);
	for (std::size_t i = first + 1; i < s.found.size(); i++)
		std::memcpy(s.found[i].comm, s.found[first].comm, sizeof s.found[i].comm);
}

void *
scan_owners(void *data)
{
	auto s = static_cast<OwnerScan *>(data);
	for (std::size_t i; (i = (*s->next)++) < s->pids->size();)
		look_for_sockets((*s->pids)[i], *s);
	return nullptr;
}

/* Gives each owner its pid in our own PID namespace, as pid_here does. */
void
translate_pids(std::vector<SocketOwner> &owners)
{
	std::size_t depth = ns_pids("self").size();
	if (depth <= 1)
		return;
	pid_t from = 0, to = 0;
	for (SocketOwner &o : owners) {
		if (o.pid != from) {
			from = o.pid;
			std::vector<pid_t> there = ns_pids(std::to_string(from).c_str());
			to = there.size() >= depth ? there[depth - 1] : 0;
		}
		o.pid = to;
	}
}

}

int
scan_socket_owners(std::vector<SocketOwner> &owners, bool &incomplete)
{
	owners.clear();
	incomplete = false;
	std::vector<pid_t> pids;
	{
		Dir proc(opendir("/proc"));
		if (!proc)
			return errno;
		while (dirent *e = readdir(proc.get()))
			if (is_pid_name(e->d_name))
				pids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
	}
	if (pids.empty()) {
		incomplete = true;
		return 0;
	}

	std::atomic<std::size_t> next{0};
	unsigned cpus = usable_cpus();
	std::size_t n = cpus < most_threads ? cpus : most_threads;
	if (n > pids.size())
		n = pids.size();
	std::vector<OwnerScan> scans(n);
	for (OwnerScan &s : scans) {
		s.pids = &pids;
		s.next = &next;
	}
	{
		std::vector<Thread> threads(n - 1);
		for (std::size_t i = 1; i < n; i++)
			if (!threads[i - 1].start(scan_owners, &scans[i]))
				break;
		scan_owners(&scans[0]);
	}
	for (OwnerScan &s : scans) {
		incomplete |= s.incomplete;
		owners.insert(owners.end(), s.found.begin(), s.found.end());
		s.found = {};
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
	translate_pids(owners);
	std::sort(owners.begin(), owners.end(), [](const SocketOwner &a, const SocketOwner &b) {
		return a.inode < b.inode;
	});
	return 0;
}

}
