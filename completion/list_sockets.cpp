/*
 * drelk-list-sockets: the TCP/IP sockets drelk can close, for the shells'
 * completions.  One line each: the number, a tab, and what the socket is:
 * its protocol, state, local and peer addresses, its network namespace
 * when that is not ours, and the process holding it as comm[pid].
 *
 * Everything comes from the kernel's binary replies, but a process names
 * itself: every byte of a description outside printable ASCII is written
 * escaped, so no description can add a line, a column or a terminal code.
 */
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "diag.h"
#include "kinds.h"
#include "netlink.h"
#include "namespaces.h"
#include "owner.h"
#include "sockstat.h"

namespace {

using drelk::InetSocket;
using drelk::SocketOwner;

/* Running out of memory ends the listing, quietly: a shell is waiting. */
void
out_of_memory()
{
	_exit(1);
}

/* The kernel's socket states, named as ss names them. */
const char *
state_name(std::uint8_t state)
{
	static const char *const names[] = {"UNKNOWN", "ESTAB", "SYN-SENT", "SYN-RECV",
	    "FIN-WAIT-1", "FIN-WAIT-2", "TIME-WAIT", "UNCONN", "CLOSE-WAIT", "LAST-ACK",
	    "LISTEN", "CLOSING"};
	return state < sizeof names / sizeof names[0] ? names[state] : "UNKNOWN";
}

/* addr:port, [addr]:port for IPv6, with * for a port of 0. */
std::string
address(std::uint8_t family, const std::uint32_t (&addr)[4], std::uint16_t port)
{
	char text[INET6_ADDRSTRLEN] = "?";
	inet_ntop(family == AF_INET6 ? AF_INET6 : AF_INET, addr, text, sizeof text);
	std::string out = family == AF_INET6 ? std::string("[") + text + "]" : text;
	std::uint16_t p = ntohs(port);
	return out + ":" + (p == 0 ? std::string("*") : std::to_string(p));
}

/* Backslash as \\, tab and newline as \t and \n, anything else unprintable as \xNN. */
std::string
escaped(const std::string &text)
{
	static const char hex[] = "0123456789abcdef";
	std::string out;
	for (char ch : text) {
		auto c = static_cast<unsigned char>(ch);
		if (c == '\\')
			out += "\\\\";
		else if (c == '\t')
			out += "\\t";
		else if (c == '\n')
			out += "\\n";
		else if (c >= 0x20 && c < 0x7f)
			out += static_cast<char>(c);
		else {
			out += "\\x";
			out += hex[c >> 4];
			out += hex[c & 0xf];
		}
	}
	return out;
}

/* Who holds each socket, by inode: the one place the descriptor scan is used. */
std::vector<SocketOwner>
socket_owners()
{
	std::vector<SocketOwner> owners;
	bool incomplete;
	if (drelk::scan_socket_owners(owners, incomplete) != 0)
		owners.clear();
	return owners;
}

const SocketOwner *
owner_of(const std::vector<SocketOwner> &owners, std::uint32_t inode)
{
	auto at = std::lower_bound(owners.begin(), owners.end(), inode,
	    [](const SocketOwner &o, std::uint32_t i) { return o.inode < i; });
	return at != owners.end() && at->inode == inode ? &*at : nullptr;
}

std::string
description(const InetSocket &s, ino_t netns, const SocketOwner *owner)
{
	std::string d = drelk::kind_of_protocol(s.protocol).listed_as;
	d += ' ';
	d += state_name(s.state);
	d += ' ';
	d += address(s.family, s.id.idiag_src, s.id.idiag_sport);
	d += ' ';
	d += address(s.family, s.id.idiag_dst, s.id.idiag_dport);
	if (netns != 0) {
		d += " net:[";
		d += std::to_string(netns);
		d += ']';
	}
	if (owner != nullptr) {
		d += ' ';
		d += owner->comm;
		if (owner->pid != 0) {
			d += '[';
			d += std::to_string(owner->pid);
			d += ']';
		}
	}
	return escaped(d);
}

/*
 * Writes the sockets of the network namespace the calling thread is in,
 * netns being 0 for our own.  Returns false once the reader has gone.
 */
bool
list_here(ino_t netns, const std::vector<SocketOwner> &owners)
{
	drelk::Netlink nl;
	std::vector<InetSocket> sockets;
	if (nl.open() != 0 || drelk::list_inet_sockets(nl, drelk::in_use_here(), sockets) != 0)
		return true;
	for (const InetSocket &s : sockets) {
		std::string line = std::to_string(s.inode) + "\t" +
		    description(s, netns, owner_of(owners, s.inode)) + "\n";
		if (std::fputs(line.c_str(), stdout) == EOF)
			return false;
	}
	return true;
}

/*
 * Lists our own namespace and, where we may enter them, every other one
 * drelk searches: the one place that finds and enters namespaces.
 */
bool
list_every_namespace(const std::vector<SocketOwner> &owners)
{
	if (!list_here(0, owners))
		return false;
	/* Ours comes first, so this thread may leave it for good. */
	drelk::NetnsList all = drelk::network_namespaces(drelk::may_enter_namespaces());
	for (const drelk::Netns &ns : all.list) {
		if (ns.home || drelk::enter(ns) != 0)
			continue;
		if (!list_here(ns.inode, owners))
			return false;
	}
	return true;
}

}

int
main()
{
	/* A shell that stops reading must not leave us killed mid-line. */
	std::signal(SIGPIPE, SIG_IGN);
	/*
	 * SIGINT and SIGTERM end the listing at once, whatever its threads
	 * are doing, unless a mask it was started with blocks them.  One
	 * ignored stays so, as a shell asks of a background job.
	 */
	sigset_t ending;
	sigemptyset(&ending);
	sigaddset(&ending, SIGINT);
	sigaddset(&ending, SIGTERM);
	sigprocmask(SIG_UNBLOCK, &ending, nullptr);
	std::set_new_handler(out_of_memory);
	bool written = list_every_namespace(socket_owners());
	return written && std::fflush(stdout) == 0 ? 0 : 1;
}
