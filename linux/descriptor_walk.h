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

struct Walked {
	bool			socket = false;	/* some descriptor is the socket */
	std::vector<ino_t>	namespaces;	/* network namespaces descriptors keep */
};

/*
 * Walks the descriptors of every process in our PID namespace for the
 * socket with the inode and, with namespaces, for those of network
 * namespaces.  Returns 0 when walked; ECANCELED when cancel was set by
 * another thread, which it looks at every few hundred descriptors; EMFILE
 * or ENFILE when descriptors ran short; ENOTSUP, ENOSYS, EPERM or another
 * errno value where the kernel cannot walk them so (no type information,
 * no task iterator, no BPF, not ours to use).
 */
int	walk_descriptors(std::uint32_t inode, bool namespaces,
	    const std::atomic<bool> *cancel, Walked &out);

}

#endif
