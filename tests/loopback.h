/*
 * Real loopback sockets in a network namespace of the test's own, so that
 * drelk never sees a socket the test did not make.
 */
#ifndef DRELK_TESTS_LOOPBACK_H
#define DRELK_TESTS_LOOPBACK_H

#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "fd.h"
#include "process.h"

using drelk::Fd;

/*
 * Brings loopback up in the test's own network namespace.  Returns an empty
 * string, or why the test cannot run.
 */
std::string	bring_loopback_up();
/* Brings loopback up in the caller's network namespace, whichever it is. */
std::string	loopback_up();

/* The socket's inode number: the number drelk takes. */
std::uint32_t	inode_of(const Fd &fd);
std::string	number_of(const Fd &fd);

/* A listening TCP socket on the loopback address of family, on any port. */
Fd		tcp_listener(int family, const char *address = nullptr);
/* A TCP connection over loopback: the client's end and the server's. */
std::pair<Fd, Fd>	tcp_connection(const Fd &listener);
Fd		tcp_connect(const sockaddr_storage &to, socklen_t len);
/* An unconnected UDP socket bound to loopback. */
Fd		udp_socket(int family);
sockaddr_storage	local_address(const Fd &fd, socklen_t &len);

/* errno of the next receive, 0 when data came, EAGAIN when none was there. */
int		receive_error(const Fd &fd);
/* Whether one byte goes each way over a connection. */
bool		carries_data(const Fd &a, const Fd &b);

/* Why a test that counts the namespaces drelk sees cannot run here. */
inline constexpr char needs_own_proc[] =
    "needs a /proc of its own, which cannot be mounted where / is not a mount point";

/*
 * Tests that run the built drelk on real sockets, in the namespaces that
 * isolated_main gave the test program, or skip saying why.
 */
class InPrivateNetns : public testing::Test {
protected:
	static void	SetUpTestSuite();
	void		SetUp() override;

	static RunResult	drelk(const std::string &number,
				    const RunOptions &o = {});
	/*
	 * Whether drelk sees the test's processes only: where it sees the
	 * host's, it searches the host's namespaces too, and a test that
	 * counts them must skip.
	 */
	static bool	own_proc();

	static void	expect_closed(const RunResult &r);
	static void	expect_refused(const RunResult &r, const std::string &line);

private:
	static std::string	why_not_;
};

#endif
