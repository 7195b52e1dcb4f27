#include "held.h"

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
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "cpus.h"
#include "fd.h"
#include "procfs.h"

namespace drelk {

namespace {

/* Tries of a ring's fdinfo, which lists no files while the ring is busy. */
constexpr int ring_tries = 3;

/* Processes a thread of the search takes on at least, and threads at most. */
constexpr std::size_t per_thread = 32;
constexpr std::size_t most_threads = 8;

/*
 * Whether line, of /proc/PID/maps, maps the socket named: its inode and
 * the name the kernel gives a socket's file, which no path has, as every
 * path starts with a slash.
 */
bool
maps_socket(const char *line, std::uint32_t inode, const std::string &name)
{
	/* address perms offset dev inode name */
	const char *p = line;
	for (int k = 0; k < 4; k++) {
		p = std::strchr(p, ' ');
		if (p == nullptr)
			return false;
		p++;
	}
	char *end;
	unsigned long long ino = std::strtoull(p, &end, 10);
	if (end == p || ino != inode)
		return false;
	while (*end == ' ')
		end++;
	return std::strncmp(end, name.c_str(), name.size()) == 0 &&
	    (end[name.size()] == '\n' || end[name.size()] == '\0');
}

struct Maps {
	bool	socket = false;	/* it maps the socket */
	bool	ring = false;	/* it maps an io_uring ring */
};

Maps
read_maps(const Fd &dir, std::uint32_t inode, const std::string &name)
{
	Maps m;
	File f;
	if (open_kernel_stream_at(dir, "maps", PROC_SUPER_MAGIC, f) != 0)
		return m;
	char *line = nullptr;
	std::size_t cap = 0;
	while (!m.socket && getline(&line, &cap, f.get()) > 0) {
		m.socket = maps_socket(line, inode, name);
		m.ring |= std::strstr(line, " anon_inode:[io_uring]\n") != nullptr;
	}
	free(line);
	return m;
}

/*
 * Whether the fdinfo of a ring lists the socket among its registered
 * files, each on a line of its own as "  slot: name"; false where it lists
 * none, as it does while the ring is busy, after a few tries.
 */
bool
ring_holds(const Fd &dir, const char *fd, const std::string &name)
{
	std::string info = std::string("fdinfo/") + fd;
	for (int tries = 0; tries < ring_tries; tries++) {
		File f;
		if (open_kernel_stream_at(dir, info.c_str(), PROC_SUPER_MAGIC, f) != 0)
			return false;
		char *line = nullptr;
		std::size_t cap = 0;
		bool files = false, listed = false, holds = false;
		unsigned long registered = 0;
		while (getline(&line, &cap, f.get()) > 0) {
			if (std::strncmp(line, "UserFiles:", 10) == 0) {
				registered = std::strtoul(line + 10, nullptr, 10);
				files = true;
				continue;
			}
			if (!files)
				continue;
			char *p = line;
			while (*p == ' ')
				p++;
			char *end;
			std::strtoul(p, &end, 10);
			if (end == p || end[0] != ':' || end[1] != ' ')
				break;
			listed = true;
			p = end + 2;
			if (std::strncmp(p, name.c_str(), name.size()) == 0 &&
			    p[name.size()] == '\n')
				holds = true;
		}
		free(line);
		if (holds || listed || registered == 0)
			return holds;
	}
	return false;
}

/* Whether one of the io_uring rings the process holds has the socket registered. */
bool
rings_hold(const Fd &dir, const std::string &name)
{
	/* Whatever may be mounted over it is not asked. */
	open_how how{};
	how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
	how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
	Fd fds(static_cast<int>(syscall(SYS_openat2, dir.get(), "fd", &how, sizeof how)));
	Dir d(fds ? fdopendir(fds.get()) : nullptr);
	if (!d)
		return false;
	fds.release();
	static const char ring[] = "anon_inode:[io_uring]";
	while (dirent *e = readdir(d.get())) {
		if (e->d_name[0] == '.')
			continue;
		char link[sizeof ring + 1];
		ssize_t n = readlinkat(dirfd(d.get()), e->d_name, link, sizeof link);
		if (n == static_cast<ssize_t>(sizeof ring - 1) &&
		    std::memcmp(link, ring, sizeof ring - 1) == 0 &&
		    ring_holds(dir, e->d_name, name))
			return true;
	}
	return false;
}

/* What a thread of the search is handed; each finding is written by its maker only. */
struct Share {
	const std::vector<pid_t>	*pids;
	std::atomic<std::size_t>	*next;
	std::atomic<bool>		*found;
	std::string			name;
	std::uint32_t			inode;
	HeldOtherwise			held;
};

void *
look(void *data)
{
	auto s = static_cast<Share *>(data);
	char path[24];
	for (std::size_t i; !s->found->load(std::memory_order_relaxed) &&
	    (i = (*s->next)++) < s->pids->size();) {
		std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>((*s->pids)[i]));
		Fd dir;
		if (open_kernel_dir(path, PROC_SUPER_MAGIC, dir) != 0)
			continue;
		Maps m = read_maps(dir, s->inode, s->name);
		if (m.socket || (m.ring && rings_hold(dir, s->name))) {
			s->held.by = m.socket ? HeldBy::mapping : HeldBy::ring;
			s->held.pid = (*s->pids)[i];
			s->found->store(true);
		}
	}
	return nullptr;
}

}

HeldOtherwise
find_held_otherwise(std::uint32_t inode)
{
	std::vector<pid_t> pids;
	if (list_pids("/proc", pids) != 0)
		return {};
	/*
	 * Making a process's maps costs the kernel some tens of microseconds,
	 * the more the more it maps: they are shared out among threads.
	 */
	std::atomic<std::size_t> next{0};
	std::atomic<bool> found{false};
	std::size_t want = pids.size() / per_thread + 1;
	std::size_t cpus = usable_cpus();
	std::size_t threads = std::min({want, cpus, most_threads});
	std::vector<Share> shares(threads > 0 ? threads : 1,
	    Share{&pids, &next, &found, "socket:[" + std::to_string(inode) + "]", inode, {}});
	{
		std::vector<Thread> helpers(shares.size() - 1);
		for (std::size_t i = 0; i < helpers.size(); i++)
			if (!helpers[i].start(look, &shares[i + 1]))
				break;
		look(&shares[0]);
	}
	for (const Share &s : shares)
		if (s.held.by != HeldBy::nothing)
			return s.held;
	return {};
}

}
