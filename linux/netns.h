/*
 * The network namespaces of this system other than our own, and a guard
 * that takes the calling thread into one of them and back.
 */
#ifndef DRELK_NETNS_H
#define DRELK_NETNS_H

#include <string>
#include <sys/types.h>
#include <vector>

#include "fd.h"

namespace drelk {

struct NetnsRef {
	ino_t		inode;	/* the namespace's own number */
	std::string	path;	/* a file that names it */
};

struct Namespaces {
	std::vector<NetnsRef>	refs;
	bool			incomplete = false;	/* some could not be listed */
};

/*
 * Those that processes and their threads are in, and those bound to a file
 * (the named ones under /run/netns among them), each once, in the order
 * first seen.
 */
Namespaces	other_network_namespaces();

/* The number of the calling thread's network namespace, or 0. */
ino_t	own_network_namespace();

/* Whether we may enter other namespaces: CAP_SYS_ADMIN is in effect. */
bool	may_enter_namespaces();

/*
 * Moves the calling thread into the network namespace that path names, and
 * back when the guard goes.  setns moves only the calling thread, so
 * several threads may each be in a namespace of their own.  A thread that
 * cannot get back ends the process: going on in the wrong namespace would
 * be worse.
 */
class InNetns {
public:
	explicit InNetns(const std::string &path);
	/* Into the namespace that ns, a namespace file, names. */
	explicit InNetns(const Fd &ns);
	~InNetns();
	InNetns(const InNetns &) = delete;
	InNetns &operator=(const InNetns &) = delete;

	/* 0 when the thread is there, or why it could not enter. */
	int	error() const { return error_; }

private:
	Fd	home_;
	int	error_ = 0;
};

}

#endif
