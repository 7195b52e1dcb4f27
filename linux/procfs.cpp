#include "procfs.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

}

namespace {

/*
 * The top of path, /proc or /sys, as a path only, where it is on the file
 * system with magic; rest is set to what follows it.  Reached so, the top
 * opens nothing and asks its file system nothing but its kind, which even
 * one that never answers tells at once.
 */
Fd
open_top(const char *path, long magic, const char *&rest)
{
	rest = path[0] == '/' ? std::strchr(path + 1, '/') : nullptr;
	char top[8];
	auto length = rest != nullptr ? static_cast<std::size_t>(rest - path) : sizeof top;
	if (length >= sizeof top || rest[1] == '\0') {
		errno = EINVAL;
		return Fd();
	}
	rest++;
	std::memcpy(top, path, length);
	top[length] = '\0';
	Fd dir(open(top, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	if (dir && !on(dir, magic)) {
		errno = EXDEV;
		return Fd();
	}
	return dir;
}

}

Fd
open_kernel_file(const char *path, long magic)
{
	const char *rest;
	Fd dir = open_top(path, magic, rest);
	return dir ? open_kernel_file_at(dir, rest, magic) : Fd();
}

Fd
open_kernel_dir(const char *path, long magic)
{
	const char *rest;
	Fd top = open_top(path, magic, rest);
	if (!top)
		return Fd();
	constexpr int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
	open_how how{};
	how.flags = flags;
	how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
	Fd dir(static_cast<int>(syscall(SYS_openat2, top.get(), rest, &how, sizeof how)));
	if (!dir && (errno == ENOSYS || errno == EPERM))
		dir = Fd(openat(top.get(), rest, flags));
	if (dir && !on(dir, magic)) {
		errno = EXDEV;
		return Fd();
	}
	return dir;
}

Fd
open_kernel_file_at(const Fd &dir, const char *name, long magic)
{
	/*
	 * Crossing no mount point, the open asks nothing mounted below the
	 * top, over the file or over a directory on its way.  It waits for
	 * nothing either: a FIFO's open would wait for a writer, where a
	 * read of the kernel's own file never waits.
	 */
	constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
	open_how how{};
	how.flags = flags;
	how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
	Fd f(static_cast<int>(syscall(SYS_openat2, dir.get(), name, &how, sizeof how)));
	/*
	 * Before Linux 5.6, or under a filter that does not know the call,
	 * something mounted below is seen only once open, by its kind.
	 */
	if (!f && (errno == ENOSYS || errno == EPERM))
		f = Fd(openat(dir.get(), name, flags | O_NOFOLLOW));
	if (!f)
		return Fd();
	struct stat st;
	if (fstat(f.get(), &st) != 0)
		return Fd();
	if (!S_ISREG(st.st_mode) || !on(f, magic)) {
		errno = EXDEV;
		return Fd();
	}
	return f;
}

File
open_kernel_stream_at(const Fd &dir, const char *name, long magic)
{
	Fd fd = open_kernel_file_at(dir, name, magic);
	File f(fd ? fdopen(fd.get(), "r") : nullptr);
	if (f)
		fd.release();
	return f;
}

File
open_kernel_stream(const char *path, long magic)
{
	Fd fd = open_kernel_file(path, magic);
	File f(fd ? fdopen(fd.get(), "r") : nullptr);
	if (f)
		fd.release();
	return f;
}

int
read_fd_link(int dir, const char *name, FdLink &link)
{
	link = FdLink();
	/* Longer than any socket's or namespace's name: a path, if truncated. */
	char buf[64];
	ssize_t n = readlinkat(dir, name, buf, sizeof buf);
	if (n < 0)
		return errno;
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

bool
root_on_nsfs(int dir, const char *name, dev_t nsfs, std::uint64_t &inode)
{
	struct statx sx;
	int flags = AT_STATX_DONT_SYNC | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
	if (statx(dir, name, flags, 0, &sx) != 0 ||
	    makedev(sx.stx_dev_major, sx.stx_dev_minor) != nsfs)
		return false;
	inode = sx.stx_ino;
	return true;
}

std::vector<pid_t>
ns_pids(const char *what)
{
	std::vector<pid_t> pids;
	char path[40];
	std::snprintf(path, sizeof path, "/proc/%s/status", what);
	File f = open_kernel_stream(path, PROC_SUPER_MAGIC);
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

}
