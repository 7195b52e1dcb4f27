/*
 * Reading /proc and /sys, every file and directory of theirs drelk reads or
 * lists: an owned directory stream, the kernel's own files and directories
 * opened, read and listed so that nothing mounted over them can stall us,
 * the names of processes' and threads' entries, what a descriptor is, and
 * a process's pids in each PID namespace.  The links to namespace files
 * under /proc, which lead to nsfs and not to /proc, are opened where they
 * are used.
 */
#ifndef DRELK_PROCFS_H
#define DRELK_PROCFS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include <dirent.h>
#include <sys/types.h>

#include "fd.h"

namespace drelk {

struct DirCloser {
	void operator()(DIR *d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

struct FileCloser {
	void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

/*
 * The functions that can fail return 0, or a negative errno value, and
 * set what they open only on success.
 *
 * Opens path, a file of the kernel's own under /proc or /sys, to read:
 * only where the file system path starts in is the kernel's, magic
 * (PROC_SUPER_MAGIC, SYSFS_MAGIC), and path crosses no mount point below
 * it to a regular file there.  Anyone with a mount namespace of their own
 * that root may enter can mount a FIFO, a terminal, a file of their own or
 * a file system that never answers over such a path; each is refused
 * (-EXDEV) before it is asked anything.
 */
int	open_kernel_file(const char *path, long magic, Fd &out);
/* The same as a stream. */
int	open_kernel_stream(const char *path, long magic, File &out);

/*
 * Reads path, opened as open_kernel_file does, whole into buf, at most
 * size - 1 bytes of it, and ends them with a NUL; len is how many.
 */
int	read_kernel_file(const char *path, long magic, char *buf, std::size_t size,
	    std::size_t &len);

/*
 * Opens path, a directory of the kernel's under /proc or /sys, as a path
 * only, as open_kernel_file would reach it: a process's /proc directory,
 * which names that process however its pid is reused.
 */
int	open_kernel_dir(const char *path, long magic, Fd &out);
/* The same, open to list its entries. */
int	list_kernel_dir(const char *path, long magic, Dir &out);
/* The processes or threads a directory such as /proc or /proc/PID/task lists. */
int	list_pids(const char *path, std::vector<pid_t> &out);
/* open_kernel_file and open_kernel_stream of name in such a directory. */
int	open_kernel_file_at(const Fd &dir, const char *name, long magic, Fd &out);
int	open_kernel_stream_at(const Fd &dir, const char *name, long magic, File &out);

/* Whether name is a process's or a thread's entry: a number from 1 up. */
inline bool
is_pid_name(const char *name)
{
	if (*name < '1' || *name > '9')
		return false;
	while (*name >= '0' && *name <= '9')
		name++;
	return *name == '\0';
}

/* What a descriptor's link under /proc/PID/fd names. */
struct FdLink {
	/*
	 * A root is the root directory of a mount ours does not reach, or of
	 * ours: a namespace bound to a file and opened there reads so once
	 * that mount has been taken away.
	 */
	enum Kind { other, socket, netns, root };
	Kind		kind = other;
	std::uint64_t	inode = 0;	/* a socket's or a network namespace's */
};

/*
 * Reads the link name in dir (a /proc/PID/fd directory, or AT_FDCWD and a
 * full path).  The kernel names the open file from what it keeps of it,
 * socket:[N] for a socket, net:[N] for a network namespace, a path for a
 * file (a namespace reached through a mount of it too), without asking
 * the file's own file system, as stat would: that may be a FUSE or NFS
 * server that never answers.  Returns 0, or a negative errno value.
 */
int	read_fd_link(int dir, const char *name, FdLink &link);

/*
 * The inode of what name in dir (or dir itself, name "") leads to if it
 * is a file of the namespace file system, whose device is nsfs, else 0,
 * which no namespace has.  Asked for no attribute and without a sync,
 * which FUSE and NFS answer from what the kernel keeps, and overlayfs asks
 * its layers so.  Returns 0, or a negative errno value.
 */
int	root_on_nsfs(int dir, const char *name, dev_t nsfs, std::uint64_t &inode);

/*
 * The pids on the NSpid line of /proc/what/status, from the PID namespace
 * of that /proc inward: 0, or a negative errno where the file cannot be
 * read, and then none.  A kernel before 4.1 has no such line.
 */
int	ns_pids(const char *what, std::vector<pid_t> &pids);

}

#endif
