/*
 * Every process's descriptors walked by the kernel itself, through a BPF
 * iterator over each task's files: a few hundred nanoseconds a descriptor
 * where reading one under /proc costs microseconds.  It only tells whether
 * to read /proc at all; what drelk acts on is still found there.
 */
#ifndef DRELK_DESCRIPTOR_WALK_H
#define DRELK_DESCRIPTOR_WALK_H

#include <atomic>
#include <cstdint>
#include <vector>

#include <sys/types.h>

namespace drelk {

class KernelTypes;

/* A descriptor table as the walk found it. */
struct WalkedTable {
	pid_t		tid = 0;	/* a thread it is the table of, 0 when unknown */
	std::uint32_t	descriptors = 0;	/* those the walk saw in it */
};

struct Walked {
	bool	socket = false;		/* some descriptor is the socket */
	bool	new_namespace = false;	/* some descriptor keeps a network namespace not known */
	/*
	 * Each table walked.  A descriptor moved to a number the walk has
	 * passed is not seen at either: the table then holds more than the
	 * walk saw.
	 */
	std::vector<WalkedTable>	tables;
};

/*
 * Walks the descriptors of every process in our PID namespace for the
 * socket with the inode and, with known (sorted), for those of network
 * namespaces not in it, counting each table's.  What the walk reads lies where the kernel's types
 * say, which are types (for a test) or else the kernel's own: a walk is
 * only taken to have seen all where it also saw a socket of ours and, with
 * known, our own namespace, each with the inode it has.  Returns 0 when
 * walked; ECANCELED when cancel was set by another thread, which it looks
 * at every few hundred descriptors; EMFILE or ENFILE when descriptors ran
 * short; EIO where it did not see ours as they are; ENOTSUP, ENOSYS, EPERM
 * or another errno value where the kernel cannot walk them so (no type
 * information, or no memory to read it, no task iterator, no BPF, not ours
 * to use).
 */
int	walk_descriptors(std::uint32_t inode, const std::vector<ino_t> *known,
	    const std::atomic<bool> *cancel, Walked &out, const KernelTypes *types = nullptr);

}

#endif
