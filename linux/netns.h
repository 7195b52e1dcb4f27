/*
 * The network namespaces of this system other than our own: those that
 * running processes are in, and the named ones under /run/netns.
 */
#ifndef DRELK_NETNS_H
#define DRELK_NETNS_H

#include <string>
#include <sys/types.h>
#include <vector>

namespace drelk {

struct NetnsRef {
	ino_t		inode;	/* the namespace's own number */
	std::string	path;	/* a file that names it */
};

/* Each namespace once, in the order first seen. */
std::vector<NetnsRef>	other_network_namespaces();

/* Whether we may enter other namespaces: CAP_SYS_ADMIN is in effect. */
bool	may_enter_namespaces();

/*
 * Runs fn in the namespace path names and comes back.  Returns 0, or an
 * errno value when it could not enter.
 */
int	in_namespace(const std::string &path, void (*fn)(void *), void *data);

}

#endif
