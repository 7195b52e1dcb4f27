#include "namespaces.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/kcmp.h>
#include <linux/magic.h>
#include <linux/nsfs.h>
#include <linux/openat2.h>
#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "missing.h"
#include "procfs.h"

namespace drelk {

namespace {

bool
has_capability(int cap)
{
	__user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
	if (syscall(SYS_capget, &header, data) != 0)
		return false;
	return data[CAP_TO_INDEX(cap)].effective & CAP_TO_MASK(cap);
}

bool
out_of_descriptors(int error)
{
	return error == EMFILE || error == ENFILE;
}

/*
 * Opens what the path-only descriptor at leads to, through our own /proc
 * entry for it, and checks that it is a network namespace: a root on the
 * namespace file system may be a namespace of another kind, a UTS one
 * bound under /run/netns say.  A /proc of another PID namespace, as root
 * entering a container's mounts alone sees, has no entry for us: that is
 * ENXIO, a namespace unseen, not one gone.  Returns 0, or a negative
 * errno value.
 */
int
reopen_netns(const Fd &at, Fd &out)
{
	char self[40];
	std::snprintf(self, sizeof self, "/proc/thread-self/fd/%d", at.get());
	Fd ns(open(self, O_RDONLY | O_CLOEXEC));
	if (!ns)
		return errno == ENOENT ? -ENXIO : -errno;
	if (ioctl(ns.get(), NS_GET_NSTYPE) != CLONE_NEWNET)
		return -EINVAL;
	out = std::move(ns);
	return 0;
}

/*
 * Opens the network namespace file at, a path-only descriptor, checked to
 * be a namespace file with the inode expected (0: any).  What it is is
 * asked as root_on_nsfs asks, as whoever mounted over the path since it
 * was read may be a FUSE server that never answers.  Returns 0, or a
 * negative errno value: -ESTALE when it is not that namespace.
 */
int
reopen_checked(const Fd &at, ino_t expect, dev_t nsfs, Fd &out)
{
	std::uint64_t inode;
	if (int error = root_on_nsfs(at.get(), "", nsfs, inode))
		return error;
	if (inode == 0 || (expect != 0 && inode != expect))
		return -ESTALE;
	return reopen_netns(at, out);
}

/*
 * Opens the network namespace at path without opening anything else that
 * may be there: whoever can change the path (a process's descriptor, a
 * directory another user owns) could make it a FIFO, whose open would
 * block, or a device.  So it is first reached as a path only, and checked
 * before it is opened.
 */
int
open_checked(const char *path, ino_t expect, dev_t nsfs, Fd &out)
{
	Fd at(open(path, O_PATH | O_CLOEXEC));
	if (!at)
		return -errno;
	return reopen_checked(at, expect, nsfs, out);
}

/*
 * Opens the network namespace bound at path in a mount namespace whose
 * root is open as root, or in ours (AT_FDCWD), checked as open_checked
 * does.  Whoever owns that namespace, or a directory on the way, may
 * change the path at will, so it is resolved below root only, through no
 * symbolic link, and only as far as the kernel has it cached: no file
 * system is asked, as a FUSE one might never answer.  A walk that would
 * have to ask is tried again, as a rename anywhere can spoil one, and
 * then fails with EAGAIN.
 */
int
open_bound(int root, const char *path, ino_t expect, dev_t nsfs, Fd &out)
{
	open_how how{};
	how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
	how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_CACHED |
	    (root == AT_FDCWD ? 0 : RESOLVE_IN_ROOT);
	Fd at;
	for (int tries = 0; tries < 3 && !at; tries++) {
		at = Fd(static_cast<int>(syscall(SYS_openat2, root, path, &how, sizeof how)));
		if (!at && errno != EAGAIN)
			break;
	}
	/*
	 * Before Linux 5.12 (5.6 for openat2 at all), ours is walked plainly,
	 * as nothing better is had; another's is not walked, and counts as
	 * one that could not be listed.
	 */
	if (!at && (errno == EINVAL || errno == ENOSYS)) {
		if (root != AT_FDCWD)
			return -EOPNOTSUPP;
		at = Fd(open(path, O_PATH | O_CLOEXEC));
	}
	if (!at)
		return -errno;
	return reopen_checked(at, expect, nsfs, out);
}

/*
 * Opens the network namespace a descriptor under /proc keeps, checked as
 * open_checked does but by the link of our own O_PATH descriptor (and for
 * a root, as root_on_nsfs asks): the holder may have put any file at that
 * number since the scan read it, and a stat would ask that file's own
 * file system, which may never answer.
 */
int
open_held(const char *path, ino_t expect, dev_t nsfs, Fd &out)
{
	Fd at(open(path, O_PATH | O_CLOEXEC));
	if (!at)
		return -errno;
	char self[40];
	std::snprintf(self, sizeof self, "/proc/thread-self/fd/%d", at.get());
	FdLink link;
	if (int error = read_fd_link(AT_FDCWD, self, link))
		/* Our own descriptor is there unless our /proc entry is not. */
		return error == -ENOENT ? -ENXIO : error;
	if (link.kind == FdLink::root) {
		if (int error = root_on_nsfs(at.get(), "", nsfs, link.inode))
			return error;
		if (link.inode == 0)
			link.kind = FdLink::other;
	}
	if ((link.kind != FdLink::netns && link.kind != FdLink::root) ||
	    link.inode != expect)
		return -ESTALE;
	return reopen_netns(at, out);
}

/*
 * Opens the network namespace listns() gave as id.  The handle names it by
 * its id alone: its kind and inode are left 0, and its kind checked once it
 * is open.  Returns 0, or a negative errno value.
 */
int
open_by_id(std::uint64_t id, Fd &out)
{
	alignas(file_handle) unsigned char buf[sizeof(file_handle) + sizeof(nsfs_file_handle)];
	auto fh = reinterpret_cast<file_handle *>(buf);
	fh->handle_bytes = sizeof(nsfs_file_handle);
	fh->handle_type = FILEID_NSFS;
	nsfs_file_handle nsfs{id, 0, 0};
	std::memcpy(fh->f_handle, &nsfs, sizeof nsfs);
	Fd ns(open_by_handle_at(FD_NSFS_ROOT, fh, O_RDONLY | O_CLOEXEC));
	if (!ns)
		return -errno;
	if (ioctl(ns.get(), NS_GET_NSTYPE) != CLONE_NEWNET)
		return -EINVAL;
	out = std::move(ns);
	return 0;
}

class Collector {
public:
	Collector(NetnsList &l, dev_t nsfs) : l_(l), nsfs_(nsfs)
	{
		for (const Netns &n : l.list)
			seen_.push_back(n.inode);
		std::sort(seen_.begin(), seen_.end());
	}

	bool known(ino_t inode) const
	{
		return std::binary_search(seen_.begin(), seen_.end(), inode);
	}

	/*
	 * Adds the namespace at path, expected to have the inode (0: unknown);
	 * with held, path is a descriptor's under /proc.
	 */
	void add_path(const std::string &path, ino_t expect = 0, bool held = false)
	{
		if (expect == 0) {
			struct stat st;
			if (stat(path.c_str(), &st) != 0) {
				gone_or_unreadable(errno);
				return;
			}
			if (st.st_dev != nsfs_)
				return;
			expect = st.st_ino;
		}
		if (known(expect))
			return;
		Fd fd;
		int error = held ? open_held(path.c_str(), expect, nsfs_, fd) :
		    open_checked(path.c_str(), expect, nsfs_, fd);
		add_opened(std::move(fd), -error, expect, path, held ? &Netns::held : nullptr);
	}

	/* Adds the namespace fd opens; returns it, or nullptr when known. */
	Netns *add_fd(Fd fd, std::uint64_t id = 0)
	{
		struct stat st;
		if (!fd || fstat(fd.get(), &st) != 0 || known(st.st_ino))
			return nullptr;
		Netns n;
		n.inode = st.st_ino;
		n.fd = std::move(fd);
		n.id = id;
		return add(std::move(n));
	}

	/*
	 * Adds the namespace bound at path, as open_bound opens it, expected
	 * to have the inode (0: unknown).  One that cannot be reached without
	 * asking a file system counts as one that could not be listed; one
	 * unmounted since its table was read is not missed.
	 */
	void add_below(int root, const std::string &path, ino_t expect)
	{
		if (expect != 0 && known(expect))
			return;
		Fd fd;
		int error = open_bound(root, path.c_str(), expect, nsfs_, fd);
		/* One in another mount namespace cannot be found by its path again. */
		add_opened(std::move(fd), -error, root == AT_FDCWD ? expect : 0, path,
		    &Netns::bound);
	}

	void unreadable(int error)
	{
		if (out_of_descriptors(error))
			l_.fd_limit = true;
		else
			l_.incomplete = true;
	}

	/*
	 * Whether the mount namespace with the inode is seen for the first
	 * time; with remember, it is seen from then on.
	 */
	bool first_sight(ino_t mnt, bool remember = true)
	{
		auto at = std::lower_bound(mounts_.begin(), mounts_.end(), mnt);
		if (at != mounts_.end() && *at == mnt)
			return false;
		if (remember)
			mounts_.insert(at, mnt);
		return true;
	}

	void forget_mounts(ino_t mnt)
	{
		auto at = std::lower_bound(mounts_.begin(), mounts_.end(), mnt);
		if (at != mounts_.end() && *at == mnt)
			mounts_.erase(at);
	}

	/* Keeps one the descriptor limit kept from being opened now. */
	void add_later(Netns n) { l_.list.push_back(std::move(n)); }

	void incomplete() { l_.incomplete = true; }

private:
	/*
	 * Adds the namespace fd opens.  Where the descriptor limit kept it
	 * from being opened (error), keeps its inode, if known, and path, to
	 * be opened when it is entered as what the flag, if any, says it is.
	 */
	void add_opened(Fd fd, int error, ino_t inode, const std::string &path,
	    bool Netns::*flag)
	{
		if (!fd && out_of_descriptors(error) && inode != 0) {
			Netns later;
			later.inode = inode;
			later.path = path;
			if (flag != nullptr)
				later.*flag = true;
			add(std::move(later));
		} else if (!fd)
			gone_or_unreadable(error);
		else
			add_fd(std::move(fd));
	}

	/* Gone is fine; unreadable means some may be missed. */
	void gone_or_unreadable(int error)
	{
		if (error != ENOENT && error != ESRCH && error != ESTALE && error != EINVAL)
			unreadable(error);
	}

	Netns *add(Netns n)
	{
		seen_.insert(std::upper_bound(seen_.begin(), seen_.end(), n.inode), n.inode);
		l_.list.push_back(std::move(n));
		return &l_.list.back();
	}

	NetnsList		&l_;
	dev_t			nsfs_;
	std::vector<ino_t>	seen_;
	std::vector<ino_t>	mounts_;	/* mount namespaces whose table was read */
};

/*
 * Every network namespace the kernel lists; false where it cannot list
 * them (before Linux 6.19, or refused).
 */
bool
add_listed(Collector &c)
{
#ifdef __NR_listns
	ns_id_req req{NS_ID_REQ_SIZE_VER0, 0, 0, CLONE_NEWNET, 0, 0};
	std::uint64_t ids[256];
	for (;;) {
		long n = syscall(__NR_listns, &req, ids, sizeof ids / sizeof ids[0], 0);
		if (n < 0 && req.ns_id == 0)
			return false;
		if (n < 0) {
			c.incomplete();
			return true;
		}
		for (long i = 0; i < n; i++) {
			Fd fd;
			int error = open_by_id(ids[i], fd);
			if (out_of_descriptors(-error)) {
				/* Its inode is learnt when it is opened to be entered. */
				Netns later;
				later.id = ids[i];
				c.add_later(std::move(later));
				continue;
			}
			/* One gone since it was listed was not missed. */
			if (error != 0 && error != -ESTALE && error != -ENOENT && error != -EINVAL)
				c.incomplete();
			c.add_fd(std::move(fd), ids[i]);
		}
		if (n < static_cast<long>(sizeof ids / sizeof ids[0]))
			return true;
		req.ns_id = ids[n - 1];
	}
#else
	(void)c;
	return false;
#endif
}

/* Undoes the octal escapes of a path in mountinfo. */
std::string
unescaped(const char *p, std::size_t len)
{
	std::string out;
	for (std::size_t i = 0; i < len; i++) {
		if (p[i] == '\\' && i + 3 < len && p[i + 1] >= '0' && p[i + 1] <= '3') {
			out += static_cast<char>((p[i + 1] - '0') * 64 + (p[i + 2] - '0') * 8 +
			    (p[i + 3] - '0'));
			i += 3;
		} else
			out += p[i];
	}
	return out;
}

/* Whether super options hide other users' processes (hidepid=1, 2, 4 or by name). */
bool
hides_pids(const char *options)
{
	const char *h = std::strstr(options, "hidepid=");
	if (h == nullptr)
		return false;
	h += 8;
	return !(h[0] == '0' || std::strncmp(h, "off", 3) == 0);
}

/* What a line of mountinfo says of a mount: a network namespace bound, or /proc. */
struct MountLine {
	std::string	netns_at;	/* where a network namespace is bound, or empty */
	ino_t		netns = 0;	/* its inode, as the mount's root names it */
	bool		is_proc = false;	/* a proc file system at /proc */
	bool		proc_hides = false;	/* which hides processes */
};

bool
parse_mount(const char *line, MountLine &m)
{
	/* id parent major:minor root mount-point options ... - type source super */
	const char *field[5]{};
	std::size_t len[5]{};
	const char *p = line;
	for (int k = 0; k < 5; k++) {
		field[k] = p;
		const char *end = std::strchr(p, ' ');
		if (end == nullptr)
			return false;
		len[k] = static_cast<std::size_t>(end - p);
		p = end + 1;
	}
	const char *type = std::strstr(p, " - ");
	if (type == nullptr)
		return false;
	m = MountLine{};
	if (std::strncmp(type + 3, "proc ", 5) == 0 && len[4] == 5 &&
	    std::strncmp(field[4], "/proc", 5) == 0) {
		m.is_proc = true;
		m.proc_hides = hides_pids(type + 8);
	}
	if (len[3] < 5 || std::strncmp(field[3], "net:[", 5) != 0 ||
	    std::strncmp(type + 3, "nsfs ", 5) != 0)
		return true;
	m.netns_at = unescaped(field[4], len[4]);
	m.netns = static_cast<ino_t>(std::strtoull(field[3] + 5, nullptr, 10));
	return true;
}

/*
 * Network namespaces bound to a file anywhere, /run/netns among them; and
 * whether the /proc we read hides processes.  They are reached as those
 * of another mount namespace are, through what the kernel has cached: a
 * user may have mounted a FUSE file system on the way, or over one since
 * the table was read.  False when our mount table cannot be read.
 */
bool
add_mounts(Collector &c, bool &proc_hides)
{
	File f;
	if (open_kernel_stream("/proc/self/mountinfo", PROC_SUPER_MAGIC, f) != 0)
		return false;
	char *line = nullptr;
	std::size_t cap = 0;
	MountLine m;
	while (getline(&line, &cap, f.get()) > 0) {
		if (!parse_mount(line, m))
			continue;
		if (m.is_proc)
			proc_hides = m.proc_hides;
		if (!m.netns_at.empty() && m.netns != 0)
			c.add_below(AT_FDCWD, m.netns_at, m.netns);
	}
	free(line);
	return true;
}

/*
 * Network namespaces bound to a file in the mount namespace of the process
 * or thread whose /proc directory is dir, unless that mount namespace has
 * been read already: a rootless container keeps its namespaces so, out of
 * sight of every other mount namespace.  Its table and root are taken from
 * the same directory, which names that one process however its pid is
 * reused, and used only if it was still in that mount namespace once both
 * were open.
 */
void
add_mounts_of(Collector &c, const Fd &dir)
{
	struct stat before, after;
	if (fstatat(dir.get(), "ns/mnt", &before, 0) != 0) {
		if (errno != ENOENT && errno != ESRCH)
			c.unreadable(errno);
		return;
	}
	if (!c.first_sight(before.st_ino))
		return;
	Fd root(openat(dir.get(), "root", O_PATH | O_DIRECTORY | O_CLOEXEC));
	File f;
	int error = root ? open_kernel_stream_at(dir, "mountinfo", PROC_SUPER_MAGIC, f) : -errno;
	if (error != 0) {
		if (error != -ENOENT && error != -ESRCH)
			c.unreadable(-error);
		return;
	}
	if (fstatat(dir.get(), "ns/mnt", &after, 0) != 0 || after.st_ino != before.st_ino) {
		/* Moved: another of its processes may still show it. */
		c.forget_mounts(before.st_ino);
		return;
	}
	char *line = nullptr;
	std::size_t cap = 0;
	MountLine m;
	while (getline(&line, &cap, f.get()) > 0)
		if (parse_mount(line, m) && !m.netns_at.empty() && m.netns != 0)
			c.add_below(root.get(), m.netns_at, m.netns);
	free(line);
}

/*
 * add_mounts_of the process or thread whose /proc directory is at path,
 * unless its mount namespace, as it is now, has been read.
 */
void
add_mounts_in(Collector &c, const std::string &path)
{
	struct stat st;
	if (stat((path + "/ns/mnt").c_str(), &st) == 0 && !c.first_sight(st.st_ino, false))
		return;
	Fd dir;
	if (int error = open_kernel_dir(path.c_str(), PROC_SUPER_MAGIC, dir)) {
		if (error != -ENOENT && error != -ESRCH)
			c.unreadable(-error);
		return;
	}
	add_mounts_of(c, dir);
}

/*
 * Each process's namespace, and each of its threads' where it differs: a
 * thread may have entered another, and a thread may outlive its leader;
 * and those bound in their mount namespaces.
 */
void
add_processes(Collector &c, bool &fd_limit)
{
	std::vector<pid_t> pids;
	if (int error = list_pids("/proc", pids)) {
		fd_limit |= out_of_descriptors(-error);
		c.incomplete();
		return;
	}
	for (pid_t leader : pids) {
		std::string dir = "/proc/" + std::to_string(leader);
		c.add_path(dir + "/ns/net");
		add_mounts_in(c, dir);
		std::vector<pid_t> tids;
		if (int error = list_pids((dir + "/task").c_str(), tids)) {
			if (out_of_descriptors(-error))
				fd_limit = true;
			else if (error != -ENOENT && error != -ESRCH)
				c.incomplete();
			continue;
		}
		for (pid_t tid : tids) {
			if (tid == leader)
				continue;
			std::string task = dir + "/task/" + std::to_string(tid);
			c.add_path(task + "/ns/net");
			/*
			 * A thread that shares its leader's root and working
			 * directory cannot leave its mount namespace; kcmp tells
			 * that for much less than a look at the namespace.
			 */
			if (syscall(SYS_kcmp, leader, tid, KCMP_FS, 0, 0) != 0)
				add_mounts_in(c, task);
		}
	}
	if (pids.empty())
		c.incomplete();
}

/* Our own namespace, held, and the device of the namespace file system. */
bool
own(NetnsList &l, dev_t &nsfs)
{
	/* Not waiting on, nor taken for a namespace, whatever is mounted there. */
	Fd fd(open("/proc/thread-self/ns/net", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
	struct statfs fs;
	if (fd && (fstatfs(fd.get(), &fs) != 0 || fs.f_type != NSFS_MAGIC))
		fd.reset();
	/* Without /proc, any socket of ours tells where it is. */
	if (!fd) {
		Fd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
		if (s)
			fd = Fd(ioctl(s.get(), SIOCGSKNS));
	}
	struct stat st;
	if (!fd || fstat(fd.get(), &st) != 0)
		return false;
	nsfs = st.st_dev;
	Netns home;
	home.inode = st.st_ino;
	home.home = true;
	l.list.push_back(std::move(home));
	return true;
}

/*
 * Whether ours is the first PID namespace, whose processes are all there
 * are, and the /proc we read shows them: one without our own entry is of
 * another PID namespace, a container's say.
 */
bool
in_first_pid_namespace()
{
	struct stat st;
	return stat("/proc/self/ns/pid", &st) == 0 && st.st_ino == PROC_PID_INIT_INO;
}

}

Netns *
NetnsList::find(ino_t inode)
{
	for (Netns &n : list)
		if (n.inode == inode)
			return &n;
	return nullptr;
}

bool
may_enter_namespaces()
{
	return has_capability(CAP_SYS_ADMIN);
}

bool
may_destroy_sockets()
{
	return has_capability(CAP_NET_ADMIN);
}

bool
may_read_every_process()
{
	/* A /proc of an outer PID namespace gives us a pid there too, and shows more. */
	std::vector<pid_t> self;
	return ns_pids("self", self) == 0 && self.size() == 1 && self[0] == getpid() && has_capability(CAP_SYS_PTRACE);
}

NetnsList
network_namespaces(bool others)
{
	NetnsList l;
	dev_t &nsfs = l.nsfs;
	if (!own(l, nsfs)) {
		l.incomplete = true;
		Netns home;
		home.home = true;
		l.list.push_back(std::move(home));
		return l;
	}
	if (!others)
		return l;
	Collector c(l, nsfs);
	if (add_listed(c)) {
		l.by_kernel = true;
		return l;
	}
	bool proc_hides = false;
	/* Our own mount namespace's table is read as ours, with our paths. */
	struct stat mnt;
	if (stat("/proc/self/ns/mnt", &mnt) == 0)
		c.first_sight(mnt.st_ino);
	bool mounts_read = add_mounts(c, proc_hides);
	add_processes(c, l.fd_limit);
	/* Named ones, each a mount the table would have shown, had it been read. */
	if (Dir run{mounts_read ? nullptr : opendir("/run/netns")})
		while (dirent *e = readdir(run.get()))
			if (e->d_name[0] != '.')
				c.add_below(AT_FDCWD, std::string("/run/netns/") + e->d_name, 0);
	/* Processes we may not see may be in namespaces we have not seen. */
	if (proc_hides && !has_capability(CAP_SYS_PTRACE))
		l.incomplete = true;
	l.pid_bound = !in_first_pid_namespace();
	return l;
}

void
add_held(NetnsList &l, const std::vector<NetnsHolder> &held)
{
	if (l.nsfs == 0)
		return;
	Collector c(l, l.nsfs);
	for (const NetnsHolder &h : held) {
		char path[64];
		std::snprintf(path, sizeof path, "/proc/%d/task/%d/fd/%d",
		    static_cast<int>(h.at.pid), static_cast<int>(h.at.tid), h.at.fd);
		c.add_path(path, h.inode, true);
	}
}

Netns *
add_descriptor(NetnsList &l, Fd ns)
{
	struct stat st;
	if (!ns || fstat(ns.get(), &st) != 0)
		return nullptr;
	if (Netns *known = l.find(st.st_ino))
		return known;
	Netns n;
	n.inode = st.st_ino;
	n.fd = std::move(ns);
	l.list.push_back(std::move(n));
	return &l.list.back();
}

int
enter(const Netns &ns)
{
	if (ns.home)
		return 0;
	Fd opened;
	const Fd *fd = &ns.fd;
	if (!ns.fd) {
		int error;
		if (ns.id != 0)
			error = open_by_id(ns.id, opened);
		else {
			struct stat st;
			if (stat("/proc/thread-self/ns/net", &st) != 0)
				return -errno;
			if (ns.held)
				error = open_held(ns.path.c_str(), ns.inode, st.st_dev, opened);
			else if (ns.bound)
				error = open_bound(AT_FDCWD, ns.path.c_str(), ns.inode, st.st_dev, opened);
			else
				error = open_checked(ns.path.c_str(), ns.inode, st.st_dev, opened);
		}
		if (error != 0)
			return error == -ENOENT || error == -ESRCH ? -ESTALE : error;
		fd = &opened;
	}
	if (setns(fd->get(), CLONE_NEWNET) != 0)
		return -errno;
	return 0;
}

}
