/*
 * Every kind of socket in linux/kinds.h is covered by everything that
 * lists kinds: a socket of each kind, in each family, is counted by
 * sockstat, dumped, named by the listing, and takes its own bit among the
 * kinds the kernel could not list.  A row added to the table is tested here
 * without a line changed.
 */
#include <cerrno>
#include <cstring>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "diag.h"
#include "kinds.h"
#include "loopback.h"
#include "netlink.h"
#include "sockstat.h"

namespace {

using drelk::SocketKind;
using drelk::socket_kinds;

/* A protocol no row names, which the raw row stands for. */
constexpr int unlisted_protocol = 253;

/* A socket of kind k in family, bound to loopback, listening if it can. */
Fd
socket_of_kind(const SocketKind &k, int family)
{
	int type = k.protocol == IPPROTO_TCP ? SOCK_STREAM :
	    k.protocol == IPPROTO_RAW ? SOCK_RAW : SOCK_DGRAM;
	int protocol = k.protocol == IPPROTO_RAW ? unlisted_protocol : k.protocol;
	Fd fd(socket(family, type | SOCK_CLOEXEC, protocol));
	if (!fd)
		return fd;
	sockaddr_storage ss{};
	socklen_t len;
	if (family == AF_INET6) {
		auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
		a->sin6_family = AF_INET6;
		a->sin6_addr = in6addr_loopback;
		len = sizeof *a;
	} else {
		auto *a = reinterpret_cast<sockaddr_in *>(&ss);
		a->sin_family = AF_INET;
		a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		len = sizeof *a;
	}
	if (bind(fd.get(), reinterpret_cast<sockaddr *>(&ss), len) != 0)
		return Fd();
	/* A TCP socket that is only bound is in none of the tables counted or dumped. */
	if (type == SOCK_STREAM && listen(fd.get(), 1) != 0)
		return Fd();
	return fd;
}

std::string
family_name(int family)
{
	return family == AF_INET6 ? "IPv6" : "IPv4";
}

TEST(Kinds, EachProtocolFindsItsOwnRow)
{
	std::set<std::string> names, listed;
	std::set<std::uint8_t> bits;
	for (const SocketKind &k : socket_kinds) {
		SCOPED_TRACE(k.name);
		EXPECT_EQ(&drelk::kind_of_protocol(k.protocol), &k);
		EXPECT_TRUE(names.insert(k.name).second);
		EXPECT_TRUE(listed.insert(k.listed_as).second);
		EXPECT_TRUE(bits.insert(drelk::unlisted_bit(k.protocol)).second);
		EXPECT_STRNE(k.sockstat[0], k.sockstat[1]);
	}
	EXPECT_EQ(drelk::kind_of_protocol(IPPROTO_MPTCP).protocol, IPPROTO_TCP);
	EXPECT_EQ(drelk::kind_of_protocol(unlisted_protocol).protocol, IPPROTO_RAW);
}

using EveryKind = InPrivateNetns;

TEST_F(EveryKind, IsCountedDumpedAndListed)
{
	struct Made {
		const SocketKind	*kind;
		int			family;
		Fd			fd;
	};
	std::vector<Made> made;
	for (const SocketKind &k : socket_kinds)
		for (int family : {AF_INET, AF_INET6}) {
			Fd fd = socket_of_kind(k, family);
			ASSERT_TRUE(fd) << k.name << " " << family_name(family) << ": " <<
			    std::strerror(errno);
			made.push_back({&k, family, std::move(fd)});
		}

	drelk::InUse in_use = drelk::in_use_here();
	drelk::Netlink nl;
	ASSERT_EQ(nl.open(), 0);
	std::vector<drelk::InetSocket> dumped;
	ASSERT_EQ(drelk::list_inet_sockets(nl, in_use, dumped), 0);
	RunResult listing = run(LIST_SOCKETS, {});
	ASSERT_EQ(listing.status, 0) << listing.err;

	for (const Made &m : made) {
		const SocketKind &k = *m.kind;
		SCOPED_TRACE(std::string(k.name) + " " + family_name(m.family));
		EXPECT_GE(in_use.of(static_cast<std::uint8_t>(m.family), k.protocol), 1);
		/* A kernel built without a kind's part of sock_diag lists none of them. */
		if (!kernel_lists_sockets_of(m.family, k.protocol)) {
			std::cout << "this kernel cannot list " << k.name << " sockets (" <<
			    k.diag_config << ")\n";
			continue;
		}
		std::uint32_t inode = inode_of(m.fd);
		bool found = false;
		for (const drelk::InetSocket &s : dumped)
			if (s.inode == inode) {
				found = true;
				EXPECT_EQ(s.protocol, k.protocol);
				EXPECT_EQ(s.family, m.family);
			}
		EXPECT_TRUE(found) << "not dumped";
		std::string line = std::to_string(inode) + "\t" + k.listed_as + " ";
		EXPECT_NE(("\n" + listing.out).find("\n" + line), std::string::npos) <<
		    "not listed as " << k.listed_as << " in:\n" << listing.out;
	}
}

}
