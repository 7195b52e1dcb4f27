/*
 * Real sockets on loopback for the tests and for the test machines' first
 * process, which is static and so has nothing but these.
 */
#ifndef DRELK_TESTS_LOOPBACK_SOCKETS_H
#define DRELK_TESTS_LOOPBACK_SOCKETS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "fd.h"

using drelk::Fd;

/* Brings loopback up in the caller's network namespace, whichever it is. */
std::string	loopback_up();

/* The socket's inode number: the number drelk takes. */
std::uint32_t	inode_of(const Fd &fd);
std::string	number_of(const Fd &fd);

/*
 * A listening TCP socket on the loopback address of family, on any port;
 * an MPTCP one with IPPROTO_MPTCP, empty where the kernel has no MPTCP.
 */
Fd		tcp_listener(int family, const char *address = nullptr, int protocol = 0);
/* A connection over loopback, of the listener's protocol: the client's end and the server's. */
std::pair<Fd, Fd>	tcp_connection(const Fd &listener);
Fd		tcp_connect(const sockaddr_storage &to, socklen_t len, int protocol = 0);
/* A TCP socket only bound to loopback, on any port: neither listening nor connected. */
Fd		tcp_bound(int family);
/* An unconnected UDP socket bound to loopback. */
Fd		udp_socket(int family);
sockaddr_storage	local_address(const Fd &fd, socklen_t &len);
/* A datagram of one byte from a socket of its own. */
bool		send_udp(int family, const sockaddr_storage &to, socklen_t len);

/* A raw IPv4 socket of protocol, bound to 127.0.0.1 or to nothing. */
Fd		raw_socket(int protocol, bool bound);
/* An IPv4 packet of protocol to 127.0.0.1, which every raw socket of it gets. */
bool		send_raw(int protocol);
/*
 * Whether the kernel lists raw sockets through sock_diag; asking loads the
 * module that does it where the kernel loads modules.
 */
bool		kernel_lists_raw_sockets();
/*
 * Whether the kernel destroys a TCP socket of ours through sock_diag
 * (CONFIG_INET_DIAG_DESTROY); one it cannot destroy says EOPNOTSUPP.
 */
bool		kernel_destroys_sockets();
/* Whether the kernel dumps sockets of family and protocol through sock_diag. */
bool		kernel_lists_sockets_of(int family, int protocol);

/* Sends up to most_passed descriptors over a UNIX socket in one SCM_RIGHTS message. */
constexpr std::size_t	most_passed = 2;
bool		send_fds(int sock, const std::vector<int> &fds);
/* The descriptors one message brings, close-on-exec; flags as recvmsg's. */
std::vector<Fd>	receive_fds(int sock, int flags);

/* errno of the next receive, 0 when data came, EAGAIN when none was there. */
int		receive_error(const Fd &fd);
/* The same after waiting up to wait_ms for data or an error to come. */
int		awaited_receive_error(const Fd &fd, int wait_ms);
/* Whether one byte goes each way over a connection. */
bool		carries_data(const Fd &a, const Fd &b);

/*
 * Sockets bound to one address and port with option set, SO_REUSEPORT or
 * SO_REUSEADDR; with incoming_cpu, member i prefers CPU i.  Empty when
 * they cannot be made.
 */
std::vector<Fd>	reuseport_group(int type, int family, int members,
		    int option = SO_REUSEPORT, bool incoming_cpu = false);
/* Whether a TCP socket is listening. */
bool		is_listening(const Fd &fd);

#endif
