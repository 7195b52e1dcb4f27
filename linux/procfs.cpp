#include "procfs.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace drelk {

namespace {

/* Whether fd is on the file system with magic. */
bool
on(const Fd &fd, long magic)
{
	struct statfs fs;
	return fstatfs(fd.get(), &fs) == 0 && static_cast<long>(fs.f_type) == magic;
}

/* The N of prefix[N], the whole of name, or 0. */
std::uint64_t
bracketed(const char *name, std::size_t len, const char *prefix)
{
	std::size_t p = std::strlen(prefix);
	if (len < p + 3 || std::strncmp(name, prefix, p) != 0 || name[p] != '[' ||
	    name[len - 1] != ']')
		return 0;
	std::uint64_t n = 0;
	for (std::size_t i = p + 1; i < len - 1; i++) {
		if (name[i] < '0' || name[i] > '9' || n > (UINT64_MAX - 9) / 10)
			return 0;
		n = n * 10 + static_cast<std::uint64_t>(name[i] - '0');
	}
	return n;
}

/*
 * Opens the top of path, /proc or /sys, as a path only, where it is on the
 * file system with magic; rest is set to what follows it, "" when path is
 * the top.  Reached so, the top opens nothing and asks
 * its file system nothing but its kind, which even one that never answers
 * tells at once.
 */
int
open_top(const char *path, long magic, const char *&rest, Fd &out)
{
	if (path[0] != '/')
		return -EINVAL;
	rest = std::strchr(path + 1, '/');
	if (rest == nullptr)
		rest = path + std::strlen(path);
	char top[8];
	auto length = static_cast<std::size_t>(rest - path);
	if (length >= sizeof top || length < 2 || (rest[0] == '/' && rest[1] == '\0'))
		return -EINVAL;
	if (*rest == '/')
		rest++;
	std::memcpy(top, path, length);
	top[length] = '\0';
	Fd dir(open(top, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	if (!dir)
		return -errno;
	if (!on(dir, magic))
		return -EXDEV;
	out = std::move(dir);
	return 0;
}

/*
 * Opens name below dir with flags, crossing no mount point and following
 * no magic link: the open asks nothing mounted below the top, over the
 * file or over a directory on its way.  Before Linux 5.6, or under a
 * filter that does not know openat2, something mounted below is seen only
 * once open, by its kind.
 */
int
open_below(const Fd &dir, const char *name, int flags, long magic, Fd &out)
{
	open_how how{};
	how.flags = static_cast<unsigned>(flags);
	how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
	Fd f(static_cast<int>(syscall(SYS_openat2, dir.get(), name, &how, sizeof how)));
	if (!f && (errno == ENOSYS || errno == EPERM))
		f = Fd(openat(dir.get(), name, flags | O_NOFOLLOW));
	if (!f)
		return -errno;
	if (!on(f, magic))
		return -EXDEV;
	out = std::move(f);
	return 0;
}

/* Wraps fd, open to read, in a stream. */
int
stream_of(Fd fd, File &out)
{
	File f(fdopen(fd.get(), "r"));
	if (!f)
		return -errno;
	fd.release();
	out = std::move(f);
	return 0;
}

}

int
open_kernel_file(const char *path, long magic, Fd &out)
{
	const char *rest;
	Fd dir;
	if (int error = open_top(path, magic, rest, dir))
		return error;
	return open_kernel_file_at(dir, rest, magic, out);
}

int
open_kernel_dir(const char *path, long magic, Fd &out)
{
	const char *rest;
	Fd top;
	if (int error = open_top(path, magic, rest, top))
		return error;
	return open_below(top, rest, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, magic, out);
}

int
open_kernel_file_at(const Fd &dir, const char *name, long magic, Fd &out)
{
	/*
	 * It waits for nothing either: a FIFO's open would wait for a writer,
	 * where a read of the kernel's own file never waits.
	 */
	Fd f;
	if (int error = open_below(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
	    magic, f))
		return error;
	struct stat st;
	if (fstat(f.get(), &st) != 0)
		return -errno;
	if (!S_ISREG(st.st_mode))
		return -EXDEV;
	out = std::move(f);
	return 0;
}

int
open_kernel_stream_at(const Fd &dir, const char *name, long magic, File &out)
{
	Fd fd;
	if (int error = open_kernel_file_at(dir, name, magic, fd))
		return error;
	return stream_of(std::move(fd), out);
}

int
open_kernel_stream(const char *path, long magic, File &out)
{
	Fd fd;
	if (int error = open_kernel_file(path, magic, fd))
		return error;
	return stream_of(std::move(fd), out);
}

int
read_kernel_file(const char *path, long magic, char *buf, std::size_t size, std::size_t &len)
{
	if (size == 0)
		return -EINVAL;
	Fd fd;
	if (int error = open_kernel_file(path, magic, fd))
		return error;
	len = 0;
	while (len < size - 1) {
		ssize_t n = read(fd.get(), buf + len, size - 1 - len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return -errno;
		if (n == 0)
			break;
		len += static_cast<std::size_t>(n);
	}
	buf[len] = '\0';
	return 0;
}

int
list_kernel_dir(const char *path, long magic, Dir &out)
{
	constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
	const char *rest;
	Fd top;
	if (int error = open_top(path, magic, rest, top))
		return error;
	Fd fd;
	/* The top is known to be the kernel's once open as a path: reopened, it lists. */
	if (*rest == '\0') {
		fd = Fd(openat(top.get(), ".", flags));
		if (!fd)
			return -errno;
	} else if (int error = open_below(top, rest, flags, magic, fd))
		return error;
	Dir d(fdopendir(fd.get()));
	if (!d)
		return -errno;
	fd.release();
	out = std::move(d);
	return 0;
}

int
list_pids(const char *path, std::vector<pid_t> &out)
{
	Dir d;
	if (int error = list_kernel_dir(path, PROC_SUPER_MAGIC, d))
		return error;
	std::vector<pid_t> pids;
	errno = 0;
	while (dirent *e = readdir(d.get()))
		if (is_pid_name(e->d_name))
			pids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
	if (errno != 0)
		return -errno;
	out = std::move(pids);
	return 0;
}

int
read_fd_link(int dir, const char *name, FdLink &link)
{
	link = FdLink();
	/* Longer than any socket's or namespace's name: a path, if truncated. */
	char buf[64];
	ssize_t n = readlinkat(dir, name, buf, sizeof buf);
	if (n < 0)
		return -errno;
	std::size_t len = static_cast<std::size_t>(n);
	/* A file's path starts with a slash, so no file can pass for either. */
	if (std::uint64_t inode = bracketed(buf, len, "socket:")) {
		link.kind = FdLink::socket;
		link.inode = inode;
	} else if (std::uint64_t ns = bracketed(buf, len, "net:")) {
		link.kind = FdLink::netns;
		link.inode = ns;
	} else if (len == 1 && buf[0] == '/')
		link.kind = FdLink::root;
	return 0;
}

int
root_on_nsfs(int dir, const char *name, dev_t nsfs, std::uint64_t &inode)
{
	struct statx sx;
	int flags = AT_STATX_DONT_SYNC | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
	inode = 0;
	if (statx(dir, name, flags, 0, &sx) != 0)
		return -errno;
	if (makedev(sx.stx_dev_major, sx.stx_dev_minor) == nsfs)
		inode = sx.stx_ino;
	return 0;
}

int
ns_pids(const char *what, std::vector<pid_t> &pids)
{
	pids.clear();
	char path[40];
	std::snprintf(path, sizeof path, "/proc/%s/status", what);
	File f;
	if (int error = open_kernel_stream(path, PROC_SUPER_MAGIC, f); error != 0)
		return error;
	char line[256];
	while (std::fgets(line, sizeof line, f.get()) != nullptr) {
		if (std::strncmp(line, "NSpid:", 6) != 0)
			continue;
		char *p = line + 6, *end;
		for (long n; (n = std::strtol(p, &end, 10)), end != p; p = end)
			pids.push_back(static_cast<pid_t>(n));
		break;
	}
	return 0;
}

}
