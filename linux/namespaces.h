/*
 * Finding the network namespaces of this system, each held from then on by
 * a descriptor whose inode was checked, and entering one.
 */
#ifndef DRELK_NAMESPACES_H
#define DRELK_NAMESPACES_H

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include "fd.h"
#include "owner.h"

namespace drelk {

struct Netns {
	ino_t		inode = 0;	/* the namespace's own number */
	bool		home = false;	/* the caller's own: it is never entered */
	Fd		fd;		/* held since it was found */
	/*
	 * Where the descriptor limit kept it from being held: how to open it
	 * again, its inode compared before it is entered.
	 */
	std::uint64_t	id = 0;		/* its listns() id */
	std::string	path;
	bool		held = false;	/* path is a descriptor's under /proc */
	bool		bound = false;	/* path is where it is mounted, in ours */
};

struct NetnsList {
	std::vector<Netns>	list;			/* ours first */
	dev_t			nsfs = 0;		/* the namespace file system's device */
	bool			incomplete = false;	/* some could not be listed */
	bool			fd_limit = false;	/* descriptors ran out listing them */
	/* Only those a PID namespace's processes show were listed. */
	bool			pid_bound = false;
	/* The kernel listed them (listns): descriptors keep none besides. */
	bool			by_kernel = false;

	/* The namespace with the inode, or nullptr. */
	Netns	*find(ino_t inode);
};

/* Whether we may enter other namespaces: CAP_SYS_ADMIN is in effect. */
bool	may_enter_namespaces();

/*
 * Whether CAP_NET_ADMIN is in effect, which destroying a socket needs in
 * the user namespace that owns its network namespace.
 */
bool	may_destroy_sockets();

/*
 * Whether /proc shows us every process of our PID namespace, and no other,
 * with its descriptors: it is that namespace's, and CAP_SYS_PTRACE is in
 * effect.
 */
bool	may_read_every_process();

/*
 * Our own network namespace and, with others, every other one: as the
 * kernel lists them where it can (listns), else those that processes and
 * their threads are in and those bound to a file in our mount namespace or
 * in any process's (the named ones under /run/netns among them), each once.
 */
NetnsList	network_namespaces(bool others);

/* Adds those that descriptors keep, from a scan, unless known. */
void	add_held(NetnsList &l, const std::vector<NetnsHolder> &held);

/*
 * Adds the namespace ns, a namespace descriptor of ours (a socket's,
 * SIOCGSKNS), unless known.  Returns it, or nullptr when ns is none.
 */
Netns	*add_descriptor(NetnsList &l, Fd ns);

/*
 * Moves the calling thread into ns, for good: for threads the library
 * starts, never the caller's.  Returns 0, -ESTALE when the namespace is
 * gone, -EMFILE or -ENFILE when it cannot be opened for want of
 * descriptors, or another negative errno value.
 */
int	enter(const Netns &ns);

}

#endif
