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

struct Walked {
	bool	socket = false;		/* some descriptor is the socket */
	bool	new_namespace = false;	/* some descriptor keeps a network namespace not known */
};

/*
 * Walks the descriptors of every process in our PID namespace for the
 * socket with the inode and, with known (sorted), for those of network
 * namespaces not in it.  What the walk reads lies where the kernel's types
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
