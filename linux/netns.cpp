/*
 * Finds the network namespaces other than the calling thread's own, and moves a thread into one
 * and back. A listing stats the thread's own namespace, then feeds candidate paths from /proc, the
 * mount table and /run/netns through one collector, which tells namespaces apart by inode number.
 * Paths that cannot be examined mark the result incomplete instead of failing it. The guard class
 * works on its own from a path or descriptor, and relies on /proc/thread-self because a network
 * namespace belongs to a thread, not a process.
 */
#include "netns.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "procfs.h"

namespace drelk {

namespace {

// Seeding seen_ with our own inode makes the duplicate check also drop our own namespace. The stat
// passed in is kept by reference, so it must outlive the collector.
class Collector {
public:
	explicit Collector(const struct stat &own) : own_(own) { seen_.push_back(own.st_ino); }

	/* Adds the namespace at path unless it is ours or already known. */
	void add(std::string path)
	{
		struct stat st;
		if (stat(path.c_str(), &st) != 0) {
			/* Gone is fine; unreadable means some may be missed. */
			if (errno != ENOENT && errno != ESRCH)
				found_.incomplete = true;
			return;
		}
		// Namespace files share one device, so an ordinary file, such as a leftover name under
		// /run/netns, is dropped here.
		if (st.st_dev != own_.st_dev)
			return;
		// seen_ stays sorted for the binary search, while refs keeps the order of discovery.
		auto at = std::lower_bound(seen_.begin(), seen_.end(), st.st_ino);
		if (at != seen_.end() && *at == st.st_ino)
			return;
		seen_.insert(at, st.st_ino);
		found_.refs.push_back({st.st_ino, std::move(path)});
	}

	void incomplete() { found_.incomplete = true; }
	Namespaces done() { return std::move(found_); }

private:
	const struct stat	&own_;
	std::vector<ino_t>	seen_;
	Namespaces		found_;
};

/*
 * Each process's namespace, and each of its threads' where it differs: a
 * thread may have entered another, and a thread may outlive its leader.
 */
void
add_processes(Collector &c)
{
	Dir proc(opendir("/proc"));
	if (!proc) {
		c.incomplete();
		return;
	}
	bool any = false;
	while (dirent *e = readdir(proc.get())) {
		if (!is_pid_name(e->d_name))
			continue;
		any = true;
		std::string dir = std::string("/proc/") + e->d_name;
		c.add(dir + "/ns/net");
		Dir tasks(opendir((dir + "/task").c_str()));
		if (!tasks) {
			if (errno != ENOENT && errno != ESRCH)
				c.incomplete();
			continue;
		}
		while (dirent *t = readdir(tasks.get()))
			if (is_pid_name(t->d_name) && std::strcmp(t->d_name, e->d_name) != 0)
				c.add(dir + "/task/" + t->d_name + "/ns/net");
	}
	// A /proc that opens but shows no process cannot be relied on as a full listing.
	if (!any)
		c.incomplete();
}

/* Undoes the octal escapes of a path in mountinfo. */
std::string
unescaped(const char *p, std::size_t len)
{
	std::string out;
	for (std::size_t i = 0; i < len; i++) {
		if (p[i] == '\\' && i + 3 < len && p[i + 1] >= '0' && p[i + 1] <= '3') {
			// For example, \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space. A first digit of at most 3
			// keeps the value within a byte.
			out += static_cast<char>((p[i + 1] - '0') * 64 + (p[i + 2] - '0') * 8 +
			    (p[i + 3] - '0'));
			i += 3;
		} else
			out += p[i];
	}
	return out;
}

/* Network namespaces bound to a file anywhere, /run/netns among them. */
void
add_mounts(Collector &c)
{
	std::unique_ptr<FILE, int (*)(FILE *)> f(fopen("/proc/self/mountinfo", "re"), fclose);
	if (!f)
		return;
	char *line = nullptr;
	std::size_t cap = 0;
	while (getline(&line, &cap, f.get()) > 0) {
		/* id parent major:minor root mount-point options ... - type source ... */
		const char *field[5];
		std::size_t len[5];
		const char *p = line;
		for (int k = 0; k < 5; k++) {
			field[k] = p;
			const char *end = std::strchr(p, ' ');
			if (end == nullptr) {
				field[k] = nullptr;
				break;
			}
			len[k] = static_cast<std::size_t>(end - p);
			p = end + 1;
		}
		if (field[4] == nullptr || len[3] < 5 || std::strncmp(field[3], "net:[", 5) != 0)
			continue;
		// The number of optional fields varies, so the type is found by the separator and not by
		// counting.
		const char *type = std::strstr(p, " - ");
		if (type == nullptr || std::strncmp(type + 3, "nsfs ", 5) != 0)
			continue;
		c.add(unescaped(field[4], len[4]));
	}
	free(line);
}

}

Namespaces
other_network_namespaces()
{
	struct stat own;
	if (stat("/proc/thread-self/ns/net", &own) != 0) {
		Namespaces none;
		none.incomplete = true;
		return none;
	}
	Collector c(own);
	add_processes(c);
	add_mounts(c);
	/* Named ones, in case mountinfo could not be read. */
	if (Dir run{opendir("/run/netns")})
		while (dirent *e = readdir(run.get()))
			if (e->d_name[0] != '.')
				c.add(std::string("/run/netns/") + e->d_name);
	return c.done();
}

bool
may_enter_namespaces()
{
	__user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
	if (syscall(SYS_capget, &header, data) != 0)
		return false;
	return data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective & CAP_TO_MASK(CAP_SYS_ADMIN);
}

ino_t
own_network_namespace()
{
	struct stat st;
	return stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

InNetns::InNetns(const std::string &path)
{
	// Opened before setns, since afterwards this path would name the namespace entered.
	home_ = Fd(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
	if (!home_) {
		error_ = errno;
		return;
	}
	Fd there(open(path.c_str(), O_RDONLY | O_CLOEXEC));
	if (!there || setns(there.get(), CLONE_NEWNET) != 0) {
		error_ = errno;
		// An empty home_ tells the destructor that the thread never moved.
		home_.reset();
	}
}

InNetns::InNetns(const Fd &ns)
{
	home_ = Fd(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
	if (!home_) {
		error_ = errno;
		return;
	}
	if (setns(ns.get(), CLONE_NEWNET) != 0) {
		error_ = errno;
		home_.reset();
	}
}

InNetns::~InNetns()
{
	if (!home_ || setns(home_.get(), CLONE_NEWNET) == 0)
		return;
	static const char line[] = "drelk: cannot return to its own network namespace\n";
	(void)!write(STDERR_FILENO, line, sizeof line - 1);
	// Ends every thread at once, without running exit handlers or destructors in the wrong
	// namespace.
	_exit(1);
}

}
