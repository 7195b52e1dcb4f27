#include "outcome.h"

#include "kinds.h"

#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace drelk {

namespace {

bool
failed(Cause c)
{
	switch (c) {
	case Cause::no_number:
	case Cause::no_diag:
	case Cause::no_inet_diag:
	case Cause::lookup_failed:
	case Cause::unsettled:
		return true;
	default:
		return false;
	}
}

/* How much a search says, lower first. */
int
precedence(Cause c)
{
	if (failed(c))
		return 2;
	switch (c) {
	case Cause::found:
		return 3;
	case Cause::not_found:
		return 4;
	default:
		return 1;
	}
}

}

void
add_found(Search &s, const Located &at)
{
	std::size_t have = s.found < s.kept ? s.found : s.kept;
	for (std::size_t i = 0; i < have; i++)
		if (s.where[i].netns == at.netns && same_socket(s.where[i].socket, at.socket))
			return;
	if (s.found < s.kept)
		s.where[s.found] = at;
	s.found++;
}

Search
merge(const Search &a, const Search &b)
{
	bool b_says_more = precedence(b.cause) < precedence(a.cause);
	const Search &less = b_says_more ? a : b;
	Search m = b_says_more ? b : a;
	m.scope.searched = a.scope.searched + b.scope.searched;
	m.scope.unentered = a.scope.unentered + b.scope.unentered;
	m.scope.short_of_fds = a.scope.short_of_fds + b.scope.short_of_fds;
	m.scope.others = a.scope.others || b.scope.others;
	m.scope.incomplete = a.scope.incomplete || b.scope.incomplete;
	m.scope.fd_limit = a.scope.fd_limit || b.scope.fd_limit;
	m.scope.pid_bound = a.scope.pid_bound || b.scope.pid_bound;
	m.unlisted = a.unlisted | b.unlisted;
	for (std::size_t i = 0; i < less.found && i < less.kept; i++)
		add_found(m, less.where[i]);
	if (less.found > less.kept)
		m.found += less.found - less.kept;
	return m;
}

Search
settle(Search all)
{
	if (failed(all.cause))
		return all;
	if (all.found > 1)
		all.cause = Cause::collision;
	else if (all.found == 1)
		all.cause = Cause::found;
	return all;
}

namespace {

const char *
protocol_name(std::uint8_t protocol)
{
	return kind_of_protocol(protocol).name;
}

/* Appends to a line of fixed size, cutting what does not fit. */
class Line {
public:
	Line(char *buf, std::size_t len) : buf_(buf), len_(len) { buf_[0] = '\0'; }

	void put(const char *s)
	{
		std::size_t n = std::strlen(s);
		std::size_t room = len_ - 1 - at_;
		if (n > room)
			n = room;
		std::memcpy(buf_ + at_, s, n);
		at_ += n;
		buf_[at_] = '\0';
	}

	void put(unsigned long n)
	{
		char digits[24];
		std::snprintf(digits, sizeof digits, "%lu", n);
		put(digits);
	}

	/* Ends the line with a newline, in place of its last byte if full. */
	std::size_t end()
	{
		if (at_ == len_ - 1)
			at_--;
		buf_[at_++] = '\n';
		buf_[at_] = '\0';
		return at_;
	}

private:
	char		*buf_;
	std::size_t	len_;
	std::size_t	at_ = 0;
};

void
put_address(Line &l, std::uint8_t family, const std::uint32_t *addr, std::uint16_t port)
{
	char text[INET6_ADDRSTRLEN];
	if (inet_ntop(family, addr, text, sizeof text) == nullptr)
		std::strcpy(text, "?");
	if (family == AF_INET6)
		l.put("[");
	l.put(text);
	l.put(family == AF_INET6 ? "]:" : ":");
	l.put(static_cast<unsigned long>(ntohs(port)));
}

/* The network namespace a socket was found in. */
void
put_netns(Line &l, bool home, ino_t netns)
{
	if (home)
		l.put("this network namespace");
	else {
		l.put("network namespace net:[");
		l.put(static_cast<unsigned long>(netns));
		l.put("]");
	}
}

void
put_netns(Line &l, const Located &at)
{
	put_netns(l, at.home, at.netns);
}

void
put_socket(Line &l, const Located &at)
{
	const InetSocket &s = at.socket;
	l.put(protocol_name(s.protocol));
	l.put(" ");
	put_address(l, s.family, s.id.idiag_src, s.id.idiag_sport);
	if (s.id.idiag_dport != 0) {
		l.put(" to ");
		put_address(l, s.family, s.id.idiag_dst, s.id.idiag_dport);
	}
	l.put(" in ");
	put_netns(l, at);
}

/*
 * What a search that looked everywhere it could find covered: without
 * listns() the namespaces that processes are in and that namespace files
 * hold are all drelk can find, and listns() lists only those as well.  A
 * namespace that sockets alone hold (in flight in a UNIX socket, mapped,
 * registered with an io_uring ring) is searched only where a descriptor
 * of the socket itself leads there.
 */
void
put_covered(Line &l, const Scope &s, bool caveat)
{
	l.put(s.pid_bound ? " seen from this PID namespace" : " on this system");
	l.put(" that a process is in or a namespace file holds");
	if (caveat)
		l.put("; one that sockets alone hold is reached only through a descriptor of "
		    "the socket");
}

/* Where a search that found nothing looked, and with caveat, what it could not see. */
void
put_scope(Line &l, const Scope &s, bool caveat = true)
{
	if (!s.others) {
		l.put(" in this network namespace, and others were not searched: that needs "
		    "CAP_SYS_ADMIN");
	} else if (s.incomplete || s.fd_limit) {
		if (s.searched <= 1) {
			l.put(" in this network namespace, but not every other namespace");
		} else {
			l.put(" in the ");
			l.put(static_cast<unsigned long>(s.searched));
			l.put(" network namespaces searched, but not every namespace");
		}
		if (s.fd_limit)
			l.put(" could be listed: drelk ran out of file descriptors (see ulimit "
			    "-n), so it may be in another");
		else
			l.put(" could be listed (is /proc mounted, and are its processes' entries "
			    "readable?), so it may be in another");
	} else if (s.searched == 1 && s.unentered == 0 && s.short_of_fds == 0) {
		l.put(" in this network namespace, the only one");
		put_covered(l, s, caveat);
	} else if (s.unentered == 0 && s.short_of_fds == 0) {
		l.put(" in any of the ");
		l.put(static_cast<unsigned long>(s.searched));
		l.put(" network namespaces");
		put_covered(l, s, caveat);
	} else {
		l.put(" in the ");
		l.put(static_cast<unsigned long>(s.searched));
		l.put(" network namespaces searched; ");
		if (s.unentered > 0) {
			l.put(static_cast<unsigned long>(s.unentered));
			l.put(" more could not be entered");
		}
		if (s.unentered > 0 && s.short_of_fds > 0)
			l.put(", and ");
		if (s.short_of_fds > 0) {
			l.put(static_cast<unsigned long>(s.short_of_fds));
			l.put(" more could not be searched: drelk ran out of file descriptors "
			    "(see ulimit -n)");
		}
	}
}

/*
 * What each cause says, after "label: ".  In the texts, %n is the socket's
 * number, %p its protocol, %e the system's text for the error, %t the
 * lookups tried from each CPU, %k how many others share its address or
 * could be taken for it, %o the process that owns it, %w where a search
 * that found nothing looked and %s the same without what it could not
 * see, %h how a socket out of reach is held, %l the sockets found, %a the
 * others that could be taken for it, %N the network namespace it was
 * found in, %c what the kernel needs to list sockets of its protocol, %f
 * where a failed search failed, and %d what it left unclosed.
 */
struct Tail {
	Cause		cause;
	const char	*text;
};

constexpr Tail tails[] = {
	{Cause::none, "no socket operation has failed"},
	{Cause::closed, "no error"},
	{Cause::found, "socket %n was found but not closed"},
	{Cause::no_number, "0 is not a socket number"},
	{Cause::no_diag, "cannot open the kernel's socket diagnostics interface: %e"},
	{Cause::no_inet_diag, "cannot close socket %n: this kernel's sock_diag cannot list "
	    "TCP/IP sockets (that needs CONFIG_INET_DIAG), and no process holds it"},
	{Cause::lookup_failed, "cannot read the kernel's list of sockets%f: %e%d"},
	{Cause::unsettled, "cannot read the kernel's list of sockets%f: it changed under every "
	    "read, so the search was incomplete%d"},
	{Cause::not_found, "no TCP/IP socket that can be closed has number %n%w"},
	{Cause::unix_socket, "socket %n is a UNIX domain socket; only TCP/IP sockets "
	    "can be closed"},
	{Cause::bound_only, "socket %n is a TCP socket that is bound but neither "
	    "listening nor connected, which the kernel cannot abort"},
	{Cause::unconnected, "socket %n is a TCP socket that is neither listening nor "
	    "connected, which the kernel cannot abort"},
	{Cause::collision, "%l; so none was closed: name the one meant by its addresses, "
	    "as ss -K does"},
	{Cause::raw_twin, "socket %n is a raw socket, and the kernel's destroy, which "
	    "checks no cookie, could take %k more of its protocol for it (%a), so none "
	    "was closed"},
	{Cause::mptcp, "socket %n is an MPTCP socket, which the kernel cannot destroy; "
	    "destroying its TCP subflow would leave the connection dead, so nothing "
	    "was closed"},
	{Cause::not_permitted, "not permitted to close socket %n: that needs "
	    "CAP_NET_ADMIN; run drelk as root"},
	{Cause::not_permitted_root, "not permitted to close socket %n: that needs "
	    "CAP_NET_ADMIN, which drelk lacks although it runs as root"},
	{Cause::not_permitted_there, "not permitted to close socket %n: that needs "
	    "CAP_NET_ADMIN in the user namespace that owns %N"},
	{Cause::forbidden, "not permitted to close socket %n, though drelk has "
	    "CAP_NET_ADMIN over %N: a security module may forbid it"},
	{Cause::no_destroy, "cannot close socket %n: this kernel cannot destroy %p "
	    "sockets (that needs CONFIG_INET_DIAG_DESTROY, and not every kind has it)"},
	{Cause::vanished, "socket %n went away before it could be closed"},
	{Cause::unreachable, "socket %n is there, but the kernel's lookup of its "
	    "address did not reach it in %t tries from each CPU: another socket may "
	    "take its lookups, or a BPF program may steer them"},
	{Cause::shared_address, "socket %n shares its address and port with %k more "
	    "UDP sockets (SO_REUSEADDR), and the kernel's lookup reaches only one of "
	    "them, so it cannot be closed by its number"},
	{Cause::still_bound, "the owner of UDP socket %n was sent ECONNABORTED, but "
	    "the socket stays bound to its port until its owner closes it"},
	{Cause::bind_unknown, "the owner of UDP socket %n was sent ECONNABORTED, but "
	    "whether the socket left its port could not be told: %e"},
	{Cause::not_inet, "socket %n is not a TCP/IP socket; only TCP/IP sockets can "
	    "be closed"},
	{Cause::no_pidfd, "cannot close socket %n: the kernel cannot destroy %p sockets, "
	    "and has no pidfd_getfd (Linux 5.6) to reach it through its owner"},
	{Cause::owner_not_permitted, "cannot close socket %n through its owner, process "
	    "%o: not permitted to trace it (that needs CAP_SYS_PTRACE in its user "
	    "namespace, and Yama's ptrace_scope or a security module may forbid it)"},
	{Cause::owner_outside, "cannot close socket %n through its owner, process %o "
	    "as /proc numbers it: it is outside drelk's PID namespace; run drelk there"},
	{Cause::owner_unseen, "cannot close socket %n by its number, and not every "
	    "process's descriptors could be read to reach it through its owner (that "
	    "needs CAP_SYS_PTRACE)"},
	{Cause::out_of_reach, "socket %n is held %h of process %o, which does not tell "
	    "drelk its network namespace, and is no TCP/IP socket that can be closed%s"},
	{Cause::no_abort, "cannot close %p socket %n: the kernel cannot destroy it, and "
	    "a %p socket has no abort through its owner's descriptor"},
	{Cause::unlisted_kind, "cannot close %p socket %n: this kernel's sock_diag cannot "
	    "list %p sockets (that needs %c), and a %p socket has no abort through its "
	    "owner's descriptor"},
	{Cause::unlisted_inet, "cannot close %p socket %n: this kernel's sock_diag cannot "
	    "list TCP/IP sockets (that needs CONFIG_INET_DIAG), and a %p socket has no "
	    "abort through its owner's descriptor"},
	{Cause::destroy_failed, "cannot close socket %n: %e"},
};

const char *
tail_of(Cause c)
{
	for (const Tail &t : tails)
		if (t.cause == c)
			return t.text;
	return "cannot close socket %n: %e";
}

void
put_list(Line &l, const Outcome &o)
{
	const Search &s = o.search;
	l.put(static_cast<unsigned long>(s.found));
	l.put(" TCP/IP sockets have number ");
	l.put(static_cast<unsigned long>(o.inode));
	l.put(": ");
	for (std::size_t i = 0; i < s.found && i < s.kept; i++) {
		if (i > 0)
			l.put(", ");
		put_socket(l, s.where[i]);
	}
	if (s.found > s.kept) {
		l.put(" and ");
		l.put(static_cast<unsigned long>(s.found - s.kept));
		l.put(" more");
	}
}

/* Where a failed search failed, where it knows. */
void
put_failed(Line &l, const Search &s)
{
	if (s.failed_home || s.failed_in != 0) {
		l.put(" in ");
		put_netns(l, s.failed_home, s.failed_in);
	}
}

/* The socket a failed search elsewhere kept from being closed. */
void
put_unclosed(Line &l, const Outcome &o)
{
	const Search &s = o.search;
	if (s.found == 0)
		return;
	l.put(", so socket ");
	l.put(static_cast<unsigned long>(o.inode));
	l.put(" (");
	put_socket(l, s.where[0]);
	if (s.found > 1) {
		l.put(" and ");
		l.put(static_cast<unsigned long>(s.found - 1));
		l.put(" more");
	}
	l.put(") was not closed: the namespace that could not be read may hold another "
	    "socket with its number");
}

void
put_others(Line &l, const Closing &c)
{
	for (std::size_t i = 0; i < c.others && i < c.kept; i++) {
		if (i > 0)
			l.put(", ");
		l.put("socket ");
		l.put(static_cast<unsigned long>(c.other[i].socket.inode));
		l.put(": ");
		put_socket(l, c.other[i]);
	}
	if (c.others > c.kept)
		l.put(", ...");
}

}

std::size_t
describe(const Outcome &o, const char *label, char *buf, std::size_t len)
{
	Line l(buf, len);
	if (label != nullptr && *label != '\0') {
		l.put(label);
		l.put(": ");
	}
	const Closing &c = o.closing;
	bool closing = o.search.cause == Cause::found;
	for (const char *p = tail_of(o.cause()); *p != '\0'; p++) {
		if (p[0] != '%' || p[1] == '\0') {
			char ch[2] = {*p, '\0'};
			l.put(ch);
			continue;
		}
		switch (*++p) {
		case 'n':
			l.put(static_cast<unsigned long>(o.inode));
			break;
		case 'p':
			l.put(protocol_name(closing ? c.protocol : 0));
			break;
		case 'e':
			l.put(std::strerror(closing ? c.error : o.search.error));
			break;
		case 't':
			l.put(static_cast<unsigned long>(destroy_tries));
			break;
		case 'k':
			l.put(static_cast<unsigned long>(c.sharers));
			break;
		case 'o':
			l.put(static_cast<unsigned long>(closing ? c.owner : o.search.holder));
			break;
		case 'f':
			put_failed(l, o.search);
			break;
		case 'd':
			put_unclosed(l, o);
			break;
		case 'w':
			put_scope(l, o.search.scope);
			break;
		case 's':
			put_scope(l, o.search.scope, false);
			break;
		case 'h':
			l.put(o.search.held_by == HeldBy::ring ? "as a file registered with an "
			    "io_uring ring" : "by a memory mapping");
			break;
		case 'l':
			put_list(l, o);
			break;
		case 'a':
			put_others(l, c);
			break;
		case 'N':
			put_netns(l, o.search.where[0]);
			break;
		case 'c':
			l.put(kind_of_protocol(closing ? c.protocol : 0).diag_config);
			break;
		}
	}
	return l.end();
}

}
