/*
 * Reaching a socket through a descriptor its owner holds: the way left
 * where the kernel cannot destroy the socket by its number, or where it is
 * in a network namespace that no process or name leads to.  drelk takes a
 * duplicate of the owner's descriptor, checks that it is the socket named,
 * aborts it, and closes the duplicate: it does nothing else with it.
 */
#ifndef DRELK_OWNER_H
#define DRELK_OWNER_H

#include <cstdint>
#include <vector>

#include <sys/types.h>

#include "fd.h"
#include "netns.h"

namespace drelk {

struct Holder {
	pid_t	pid = 0;
	int	fd = -1;
};

/* What a search of every process's descriptors found. */
struct Descriptors {
	Holder			holder;		/* pid 0 when none holds the socket */
	std::vector<NetnsRef>	namespaces;	/* network namespaces descriptors keep */
	bool			incomplete = false;	/* some could not be read */
};

/*
 * Looks through /proc/PID/fd, on several threads, for a process with a
 * descriptor for socket:[inode] and, when namespaces is set, for every
 * descriptor that keeps a network namespace.  Returns 0, or an errno value
 * when /proc cannot be read.
 */
int	scan_descriptors(std::uint32_t inode, bool namespaces, Descriptors &found);

/*
 * Takes a duplicate of h's descriptor (pidfd_getfd) and checks that it is
 * the socket with the inode.  Returns 0 with dup, or an errno value: ENOSYS
 * when the kernel has no pidfd_getfd, EPERM when tracing h is not allowed,
 * ESRCH when h is gone, ESTALE when its descriptor is no longer that socket.
 */
int	borrow(const Holder &h, std::uint32_t inode, Fd &dup);

/* The kind of socket dup is: its family and protocol. */
struct Kind {
	int	family = 0;
	int	protocol = 0;
};
Kind	kind_of(const Fd &dup);

/*
 * Aborts the TCP or MPTCP socket dup as the kernel's destroy would: its
 * owner sees ECONNRESET, the peer a reset, and a listener stops listening.
 * Returns 0, EPROTONOSUPPORT for a kind that cannot be aborted this way,
 * or an errno value.
 */
int	abort_borrowed(const Fd &dup);

/* The network namespace dup belongs to (SIOCGSKNS), or an empty Fd. */
Fd	namespace_of(const Fd &dup);

/* The first process found holding a socket. */
struct SocketOwner {
	std::uint32_t	inode = 0;
	pid_t		pid = 0;	/* in our own PID namespace, 0 when it has none */
	char		comm[16] = {};	/* its name, as /proc/PID/comm has it */
};

/*
 * Looks through /proc/PID/fd, on several threads, for every descriptor of a
 * socket, and gives each socket's holder with the lowest pid, sorted by
 * inode.  Returns 0, or an errno value when /proc cannot be read; incomplete
 * tells whether some processes' descriptors could not be read.
 */
int	scan_socket_owners(std::vector<SocketOwner> &owners, bool &incomplete);

}

#endif
