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
#include <atomic>
#include <cerrno>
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

#include "cpus.h"
#include "diag.h"
#include "kinds.h"
#include "netlink.h"
#include "namespaces.h"
#include "owner.h"
#include "search.h"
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

/* What a namespace holds, dumped by one thread and written by another. */
struct Dumped {
	std::vector<InetSocket>	sockets;
	ino_t			netns = 0;	/* 0 for our own */
	std::atomic<bool>	done{false};
};

/*
 * The dumps under way, each holding a socket it gives back when done.  A
 * thread that finds no descriptor free waits for one of them to end, and
 * gives up only when none is under way: then descriptors are as short as
 * they would be for one dump after another.
 */
class Dumps {
public:
	void	start() { under_way_++; }
	/* Called once its descriptors are closed. */
	void	end()
	{
		ended_++;
		under_way_--;
		ended_.notify_all();
	}

	/* Returns what attempt returns, once it is not for want of a descriptor another holds. */
	template <class Attempt> int
	retry(Attempt attempt)
	{
		for (;;) {
			unsigned seen = ended_.load();
			int error = attempt();
			if (error != -EMFILE && error != -ENFILE)
				return error;
			if (ended_.load() != seen)
				continue;
			if (under_way_.load() == 0)
				return error;
			ended_.wait(seen);
		}
	}

private:
	std::atomic<unsigned>	under_way_{0};
	std::atomic<unsigned>	ended_{0};
};

/*
 * Dumps into d the namespace nl was opened in; one that fails lists
 * nothing.  Where every TCP socket the namespace counts is a listener, as
 * in many that a service is started in, the table of connections, which
 * every namespace shares and whose walk is most of a dump's cost, is not
 * walked: the listeners are all its dump would list.
 */
void
dump_through(drelk::Netlink &nl, Dumped &d)
{
	drelk::InUse in_use = drelk::in_use_here();
	if (in_use.tcp > 0 && drelk::list_tcp_listeners(nl, d.sockets) == 0) {
		/* Counted again, lest a connection came while a listener went. */
		if (d.sockets.size() == static_cast<std::size_t>(in_use.tcp) &&
		    drelk::in_use_here().tcp == in_use.tcp)
			in_use.tcp = 0;
		else
			d.sockets.clear();
	}
	if (drelk::list_inet_sockets(nl, in_use, d.sockets) != 0)
		d.sockets.clear();
}

/*
 * Enters ns, for good, and dumps it into d.  Its descriptor is closed
 * once entered, as nothing needs it again: a list of many namespaces may
 * hold nearly every descriptor we may have, and each dump needs one.
 */
void
dump_there(drelk::Netns &ns, Dumped &d, Dumps &dumps)
{
	d.netns = ns.inode;
	/* One gone since it was found held nothing to list. */
	if (dumps.retry([&ns] { return drelk::enter(ns); }) != 0)
		return;
	ns.fd.reset();
	{
		drelk::Netlink nl;
		if (dumps.retry([&nl] { return nl.open(); }) != 0)
			return;
		dumps.start();
		dump_through(nl, d);
	}
	dumps.end();
}

/*
 * The namespaces to dump, on threads that each take the next one not yet
 * taken, for a writer that writes them in the list's order.  A thread
 * takes none more than ahead places past the one written last, so that a
 * slow reader keeps few dumps waiting in memory.
 */
struct Listing {
	drelk::NetnsList		*ns;
	std::vector<Dumped>		*dumped;	/* by place in ns */
	std::size_t			ahead;
	Dumps				dumps;
	std::atomic<std::size_t>	next{1};	/* ours, the first, is dumped apart */
	std::atomic<std::size_t>	written{1};
	std::atomic<bool>		stop{false};
};

void *
lister(void *data)
{
	auto l = static_cast<Listing *>(data);
	for (std::size_t i; (i = l->next++) < l->dumped->size();) {
		for (std::size_t w; (w = l->written.load()) + l->ahead <= i;)
			l->written.wait(w);
		if (l->stop)
			break;
		Dumped &d = (*l->dumped)[i];
		if (!l->ns->list[i].home)
			dump_there(l->ns->list[i], d, l->dumps);
		d.done = true;
		d.done.notify_one();
	}
	return nullptr;
}

/* Our own namespace's dump, through a socket opened before the others took their descriptors. */
struct Home {
	drelk::Netlink	nl;
	Dumped		dumped;
	Dumps		*dumps;
};

void *
home_lister(void *data)
{
	auto h = static_cast<Home *>(data);
	dump_through(h->nl, h->dumped);
	h->nl = drelk::Netlink();
	h->dumps->end();
	return nullptr;
}

/* Writes what d holds, and lets its memory go.  Returns false once the reader has gone. */
bool
write_dumped(Dumped &d, const std::vector<SocketOwner> &owners)
{
	std::vector<InetSocket> sockets = std::move(d.sockets);
	for (const InetSocket &s : sockets) {
		std::string line = std::to_string(s.inode) + "\t" +
		    description(s, d.netns, owner_of(owners, s.inode)) + "\n";
		if (std::fputs(line.c_str(), stdout) == EOF)
			return false;
	}
	return true;
}

/*
 * Lists our own namespace and, where we may enter them, every other one
 * drelk searches, in the order they are found in: the one place that
 * finds and enters namespaces.  Each dump walks the kernel's whole table
 * of TCP sockets, which every namespace shares, so they are made at once,
 * on as many threads as a search takes, each in one piece.
 */
bool
list_every_namespace(const std::vector<SocketOwner> &owners)
{
	std::vector<Dumped> dumped;
	Listing l{nullptr, &dumped, 0, {}};
	/* Ours is dumped while the others are found. */
	Home home{{}, {}, &l.dumps};
	drelk::Thread home_thread;
	if (home.nl.open() == 0) {
		l.dumps.start();
		if (!home_thread.start(home_lister, &home))
			home_lister(&home);
	}
	drelk::NetnsList all = drelk::network_namespaces(drelk::may_enter_namespaces());
	l.ns = &all;
	dumped = std::vector<Dumped>(all.list.size());
	unsigned threads = drelk::search_threads();
	l.ahead = 4 * static_cast<std::size_t>(threads);
	std::vector<drelk::Thread> listers(dumped.size() > threads ? threads :
	    dumped.size() - 1);
	bool started = false;
	for (drelk::Thread &t : listers)
		if (t.start(lister, &l))
			started = true;
		else
			break;
	home_thread.join();
	bool written = write_dumped(home.dumped, owners);
	for (std::size_t i = 1; written && i < dumped.size(); i++) {
		Dumped &d = dumped[i];
		/* With no thread of its own, this one, done with ours, may leave it. */
		if (!started && !all.list[i].home)
			dump_there(all.list[i], d, l.dumps);
		else
			d.done.wait(false);
		written = write_dumped(d, owners);
		l.written = i + 1;
		l.written.notify_all();
	}
	if (!written) {
		l.stop = true;
		l.written = dumped.size();
		l.written.notify_all();
	}
	for (drelk::Thread &t : listers)
		t.join();
	return written;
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
