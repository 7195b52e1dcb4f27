/*
 * Every process's descriptors walked by the kernel itself, through a BPF
 * iterator over each task's files (descriptor_walk.bpf.c): a few hundred
 * nanoseconds a descriptor where reading one under /proc costs
 * microseconds.  It tells whether to read /proc at all, and where the
 * socket, or a namespace not known, is held: a lead, which whatever drelk
 * acts on is checked against once it is opened.
 */
#ifndef DRELK_DESCRIPTOR_WALK_H
#define DRELK_DESCRIPTOR_WALK_H

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/types.h>

#include "fd.h"

namespace drelk {

/* A descriptor table as the walk found it. */
struct WalkedTable {
	pid_t		tid = 0;	/* a thread it is the table of, 0 when unknown */
	std::uint32_t	descriptors = 0;	/* those the walk saw in it */
};

/* A descriptor as the walk found it, its tasks as our PID namespace numbers them. */
struct WalkedHolder {
	pid_t	pid = 0;	/* the process, 0 where it has no number here */
	pid_t	tid = 0;	/* the thread whose table it is in, likewise */
	int	fd = -1;
};

/* A descriptor of a network namespace not known. */
struct WalkedNamespace {
	ino_t		inode = 0;
	WalkedHolder	at;
};

struct Walked {
	/* The descriptors kept of the socket, and of namespaces not known. */
	static constexpr std::size_t kept = 16;
	static constexpr std::size_t kept_namespaces = 4096;

	bool	socket = false;		/* some descriptor is the socket */
	std::vector<WalkedHolder>	holders;	/* the first kept of them */
	bool	new_namespace = false;	/* some descriptor keeps a network namespace not known */
	std::vector<WalkedNamespace>	namespaces;	/* each such descriptor */
	bool	namespaces_unkept = false;	/* more were than are kept */
	/*
	 * Each table walked.  A descriptor moved to a number the walk has
	 * passed is not seen at either: the table then holds more than the
	 * walk saw.
	 */
	std::vector<WalkedTable>	tables;
};

#ifdef DRELK_DESCRIPTOR_WALK
/*
 * Walks the descriptors of every process in our PID namespace for the
 * socket with the inode and, with known (sorted), for those of network
 * namespaces not in it, counting each table's.  libbpf places what the
 * walk reads where the kernel's types say: types, a descriptor of them
 * (for a test), or else the kernel's own file, opened and checked here.
 * A walk is only taken to have seen all where it also saw a socket of ours
 * and, with known, our own namespace, each with the inode it has.
 *
 * Returns 0 when walked; -ECANCELED when cancel was set by another thread,
 * which it looks at every few hundred descriptors; -EMFILE or -ENFILE when
 * descriptors ran short; -EIO where it did not see ours as they are;
 * -ENOTSUP where the kernel has no types to tell (or no memory to read
 * them), -ENOSYS, -EPERM or another negative errno where it cannot walk
 * them so (no task_file iterator, no BPF, not ours to use).
 */
int	walk_descriptors(std::uint32_t inode, const std::vector<ino_t> *known,
	    const std::atomic<bool> *cancel, Walked &out, const Fd *types = nullptr);
#else
/* Built without the walk: /proc is read, as on a kernel without BPF. */
inline int
walk_descriptors(std::uint32_t, const std::vector<ino_t> *, const std::atomic<bool> *,
    Walked &, const Fd * = nullptr)
{
	return -ENOTSUP;
}
#endif

/* The files open on the whole machine, as /proc/sys/fs/file-nr counts them, or -errno. */
long	files_in_use();

/*
 * The descriptors open on the whole machine, counted until there are at
 * least most, or -errno.  The files open say too few where descriptors
 * share them: a process's thousand copies of one socket are one file, and
 * a thousand descriptors for a scan of /proc to read.  Each process's
 * descriptor directory counts its own (Linux 6.2); before, the files are
 * counted.
 */
long	descriptors_in_use(long most);

/*
 * Below this many descriptors in use, reading every one under /proc
 * costs less than loading the walk, which reads the kernel's types and
 * has the kernel check the program (some 10 ms).
 */
constexpr long walk_pays_from = 10000;

}

#endif
