/*
 * The socket library used as a library: one sock_init, then as many closes
 * as the program wants, and 0 refused before the kernel is asked anything.
 */
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback.h"
#include "sockets.h"

namespace {

using Library = InPrivateNetns;

/* What psock_errno writes, caught from standard error. */
std::string
reported(const char *label)
{
	int pipefd[2];
	if (pipe(pipefd) != 0)
		return "";
	int saved = dup(STDERR_FILENO);
	dup2(pipefd[1], STDERR_FILENO);
	psock_errno(label);
	dup2(saved, STDERR_FILENO);
	close(saved);
	close(pipefd[1]);
	char buf[1024];
	ssize_t n = read(pipefd[0], buf, sizeof buf);
	close(pipefd[0]);
	return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

/* TCP sockets in FIN_WAIT2 in this namespace, as /proc lists them. */
int
fin_wait2_sockets()
{
	std::ifstream in("/proc/net/tcp");
	int n = 0;
	std::string line;
	std::getline(in, line);
	while (std::getline(in, line)) {
		std::istringstream fields(line);
		std::string slot, local, remote, state;
		fields >> slot >> local >> remote >> state;
		n += state == "05";
	}
	return n;
}

TEST_F(Library, ClosesOneSocketAfterAnother)
{
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	Fd listener = tcp_listener(AF_INET);
	auto [client, server] = tcp_connection(listener);
	Fd other_listener = tcp_listener(AF_INET6);
	Fd udp = udp_socket(AF_INET);
	ASSERT_TRUE(client && other_listener && udp);

	ASSERT_EQ(sock_init(), 0);
	EXPECT_EQ(sock_close(static_cast<int32_t>(inode_of(client))), 0);
	EXPECT_EQ(receive_error(client), ECONNABORTED);
	EXPECT_EQ(sock_close(static_cast<int32_t>(inode_of(other_listener))), 0);
	socklen_t len;
	sockaddr_storage at = local_address(other_listener, len);
	EXPECT_FALSE(tcp_connect(at, len));
	EXPECT_EQ(sock_close(static_cast<int32_t>(inode_of(udp))), 0);
	EXPECT_EQ(receive_error(udp), ECONNABORTED);

	/* The first socket is gone now, and the library says so. */
	EXPECT_EQ(sock_close(static_cast<int32_t>(inode_of(client))), -1);
	EXPECT_EQ(reported("again"), "again: no TCP/IP socket that can be closed has "
	    "number " + number_of(client) + " in this network namespace; ss -tuwaep "
	    "lists them\n");
}

TEST_F(Library, RefusesZeroAndLeavesOrphansAlone)
{
	Fd listener = tcp_listener(AF_INET);
	auto [client, server] = tcp_connection(listener);
	ASSERT_TRUE(client && server);
	/* Closed by its owner, the client end lives on in FIN_WAIT2 with inode 0. */
	client.reset();
	for (int i = 0; i < 100 && fin_wait2_sockets() == 0; i++)
		usleep(10000);
	ASSERT_EQ(fin_wait2_sockets(), 1);

	EXPECT_EQ(sock_close(0), -1);
	EXPECT_EQ(reported("error"), "error: 0 is not a socket number\n");
	EXPECT_EQ(fin_wait2_sockets(), 1);
	EXPECT_EQ(receive_error(server), 0);
}

}
