/*
 * Reaching a socket through a descriptor its owner holds: the way left
 * where the kernel cannot destroy the socket by its number, or where it is
 * in a network namespace that nothing else leads to.  drelk takes a
 * duplicate of the owner's descriptor through a pidfd, checks that it is
 * the socket named, aborts it, and closes the duplicate: it does nothing
 * else with it.
 */
#ifndef DRELK_OWNER_H
#define DRELK_OWNER_H

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "diag.h"
#include "fd.h"

namespace drelk {

/* A descriptor a process holds, as the /proc that was read numbers it. */
struct Holder {
	pid_t	pid = 0;	/* the process */
	pid_t	tid = 0;	/* the thread whose descriptor table it is in */
	int	fd = -1;
	/* Reached through that thread: its table is not its leader's, or the leader is gone. */
	bool	own_table = false;
};

/* A descriptor that keeps a network namespace. */
struct NetnsHolder {
	Holder	at;
	ino_t	inode = 0;
};

/* What a search of every process's descriptors found. */
struct Descriptors {
	/* The descriptors of the socket, in the first process found to hold it. */
	std::vector<Holder>	holders;
	std::vector<NetnsHolder>	namespaces;	/* when asked for */
	/* Every socket's inode, and a descriptor of it, with every_socket. */
	std::vector<std::pair<std::uint32_t, Holder>>	sockets;
	bool			incomplete = false;	/* some could not be read */
	bool			fd_limit = false;	/* for want of descriptors */
	/* A descriptor closed while its table was read: one may have moved unseen. */
	bool			changed = false;
	int			error = 0;	/* why /proc could not be read at all */
};

struct ScanRequest {
	std::uint32_t		inode = 0;
	bool			namespaces = false;	/* look for network namespaces too */
	dev_t			nsfs = 0;		/* the namespace file system's device */
	bool			every_socket = false;	/* every socket's descriptors, not inode's */
	unsigned		threads = 1;		/* at most this many */
	/* Set by another thread when the scan is no longer wanted. */
	const std::atomic<bool>	*cancel = nullptr;
	/*
	 * While set, by another thread, only throttled_threads work: the
	 * others start once it is cleared.
	 */
	const std::atomic<bool>	*throttle = nullptr;
	unsigned		throttled_threads = 0;
};

/*
 * Looks through every thread's descriptor table under /proc for the socket
 * (and, when asked, for every descriptor that keeps a network namespace),
 * on several threads, a large table shared among them.  It stops once a
 * process is found to hold the socket, whose own descriptor then tells
 * where it is.
 */
Descriptors	scan_descriptors(const ScanRequest &r);

/*
 * Takes a duplicate of h's descriptor through a pidfd and checks that it
 * is the socket with the inode and, when expect is given, the cookie the
 * kernel dumped it with.  Returns 0 with dup, or a negative errno value:
 * -ENOSYS when the kernel has no pidfd_getfd (or no PIDFD_THREAD where the
 * thread's table is its own), -EPERM when tracing the owner is not
 * allowed, -EXDEV when the owner has no pid in our PID namespace, -ESRCH
 * when it is gone, -ESTALE when the descriptor is no longer that socket,
 * and -ENOTSOCK for an O_PATH descriptor, which may name the socket but
 * cannot act on it.
 */
int	pidfd_getfd_socket(const Holder &h, std::uint32_t inode, const InetSocket *expect,
	    Fd &dup);

/*
 * pidfd_getfd_socket on each of the socket's holders until one gives the
 * socket, and on a fresh scan when each has moved or gone.  Returns as
 * pidfd_getfd_socket does, with who the socket was taken from.
 */
int	pidfd_getfd_any(const Descriptors &d, std::uint32_t inode, const InetSocket *expect,
	    Fd &dup, Holder &from);

/* The kind of socket dup is: its family and protocol, 0 where unknown. */
struct SocketType {
	int	family = 0;
	int	protocol = 0;
};
SocketType	type_of(const Fd &dup);

/* The TCP state of dup, a TCP or MPTCP socket (TCP_INFO), or a negative errno value. */
int	tcp_state_of(const Fd &dup);

/*
 * Whether dup may be a TCP socket that is only bound: closed, with a local
 * port.  It is, if the kernel's bind table still holds it: an aborted
 * connection is closed too, and keeps the port it no longer holds.
 */
bool	may_be_bound_only(const Fd &dup);

/*
 * Whether dup, a TCP socket, has never sent a segment: a closed one is then
 * no connection that ended, and keeps whatever port it was bound to.
 */
bool	never_connected(const Fd &dup);

/*
 * Aborts the TCP or MPTCP socket dup as the kernel's destroy would: its
 * owner sees an error, the peer a reset, and a listener stops listening.
 * Returns 0, -EPROTONOSUPPORT for a kind that cannot be aborted this way,
 * -ENOTCONN for one that is closed (neither connected, connecting nor
 * listening), or another negative errno value.
 */
int	tcp_disconnect(const Fd &dup);

/*
 * The network namespace dup belongs to (SIOCGSKNS).  Returns 0, or a
 * negative errno value.
 */
int	namespace_of(const Fd &dup, Fd &out);

/* The first process found holding a socket. */
struct SocketOwner {
	std::uint32_t	inode = 0;
	pid_t		pid = 0;	/* in our own PID namespace, 0 when it has none */
	char		comm[16] = {};	/* its name, as /proc/PID/comm has it */
};

/*
 * Looks through /proc/PID/fd, on several threads, for every descriptor of a
 * socket, and gives each socket's holder with the lowest pid, sorted by
 * inode.  Returns 0, or a negative errno value when /proc cannot be
 * read; incomplete tells whether some processes' descriptors could not be
 * read.
 */
int	scan_socket_owners(std::vector<SocketOwner> &owners, bool &incomplete);

}

#endif
