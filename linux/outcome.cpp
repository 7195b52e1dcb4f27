#include "outcome.h"

#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace drelk {

int
precedence(Cause c)
{
	switch (c) {
	case Cause::closed:
		return 0;
	case Cause::no_number:
	case Cause::no_diag:
	case Cause::lookup_failed:
		return 2;
	case Cause::not_found:
		return 3;
	default:
		return 1;
	}
}

void
add_found(Outcome &o, const Located &at)
{
	std::size_t have = o.found < o.kept ? o.found : o.kept;
	for (std::size_t i = 0; i < have; i++)
		if (o.where[i].netns == at.netns && same_socket(o.where[i].socket, at.socket))
			return;
	if (o.found < o.kept)
		o.where[o.found] = at;
	o.found++;
}

Outcome
merge(const Outcome &a, const Outcome &b)
{
	bool b_says_more = precedence(b.cause) < precedence(a.cause);
	const Outcome &less = b_says_more ? a : b;
	Outcome m = b_says_more ? b : a;
	m.searched = a.searched + b.searched;
	m.unentered = a.unentered + b.unentered;
	m.others = a.others || b.others;
	m.incomplete = a.incomplete || b.incomplete;
	if (m.inode == 0)
		m.inode = less.inode;
	for (std::size_t i = 0; i < less.found && i < less.kept; i++)
		add_found(m, less.where[i]);
	if (less.found > less.kept)
		m.found += less.found - less.kept;
	return m;
}

Outcome
settle(Outcome all)
{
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
	switch (protocol) {
	case IPPROTO_TCP:
		return "TCP";
	case IPPROTO_UDP:
		return "UDP";
	case IPPROTO_UDPLITE:
		return "UDP-Lite";
	default:
		return "raw";
	}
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
	if (at.home)
		l.put(" in this network namespace");
	else {
		l.put(" in network namespace net:[");
		l.put(static_cast<unsigned long>(at.netns));
		l.put("]");
	}
}

/* Where a search that found nothing looked. */
void
put_scope(Line &l, const Outcome &o)
{
	if (!o.others) {
		l.put(" in this network namespace, and others were not searched: that needs "
		    "CAP_SYS_ADMIN");
	} else if (o.incomplete) {
		if (o.searched <= 1) {
			l.put(" in this network namespace, but not every other namespace");
		} else {
			l.put(" in the ");
			l.put(static_cast<unsigned long>(o.searched));
			l.put(" network namespaces searched, but not every namespace");
		}
		l.put(" could be listed (is /proc mounted, and are its processes' entries "
		    "readable?), so it may be in another");
	} else if (o.searched == 1 && o.unentered == 0) {
		l.put(" in this network namespace; ss -tuwaep lists them");
	} else if (o.unentered == 0) {
		l.put(" in any of the ");
		l.put(static_cast<unsigned long>(o.searched));
		l.put(" network namespaces on this system");
	} else {
		l.put(" in the ");
		l.put(static_cast<unsigned long>(o.searched));
		l.put(" network namespaces searched; ");
		l.put(static_cast<unsigned long>(o.unentered));
		l.put(" more could not be entered");
	}
}

/*
 * What each cause says, after "label: ".  In the texts, %n is the socket's
 * number, %p its protocol, %e the system's text for the error, %t the
 * lookups tried from each CPU, %k how many others share its address, %o the
 * process that owns it, %w
 * where a search that found nothing looked, and %l the sockets found.
 */
struct Tail {
	Cause		cause;
	const char	*text;
};

constexpr Tail tails[] = {
	{Cause::closed, "no error"},
	{Cause::found, "socket %n was found but not closed"},
	{Cause::no_number, "0 is not a socket number"},
	{Cause::no_diag, "cannot open the kernel's socket diagnostics interface: %e"},
	{Cause::lookup_failed, "cannot read the kernel's list of sockets: %e"},
	{Cause::not_found, "no TCP/IP socket that can be closed has number %n%w"},
	{Cause::unix_socket, "socket %n is a UNIX domain socket; only TCP/IP sockets "
	    "can be closed"},
	{Cause::bound_only, "socket %n is a TCP socket that is bound but neither "
	    "listening nor connected, which the kernel cannot abort"},
	{Cause::collision, "%l; so none was closed: name the one meant by its addresses, "
	    "as ss -K does"},
	{Cause::raw_twin, "socket %n is a raw socket, and %k more of its protocol have "
	    "its addresses: the kernel's destroy cannot tell them apart, so none was "
	    "closed"},
	{Cause::mptcp, "socket %n is an MPTCP socket, which the kernel cannot destroy; "
	    "destroying its TCP subflow would leave the connection dead, so nothing "
	    "was closed"},
	{Cause::not_permitted, "not permitted to close socket %n: that needs "
	    "CAP_NET_ADMIN; run drelk as root"},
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
	{Cause::not_inet, "socket %n is not a TCP/IP socket; only TCP/IP sockets can "
	    "be closed"},
	{Cause::no_pidfd, "cannot close socket %n: the kernel cannot destroy %p sockets, "
	    "and has no pidfd_getfd (Linux 5.6) to reach it through its owner"},
	{Cause::owner_not_permitted, "cannot close socket %n through its owner, process "
	    "%o: not permitted to trace it (that needs CAP_SYS_PTRACE, and Yama's "
	    "ptrace_scope or a security module may forbid it)"},
	{Cause::owner_unseen, "cannot close socket %n by its number, and not every "
	    "process's descriptors could be read to reach it through its owner (that "
	    "needs CAP_SYS_PTRACE)"},
	{Cause::no_abort, "cannot close %p socket %n: the kernel cannot destroy it, and "
	    "a %p socket has no abort through its owner's descriptor"},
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
	l.put(static_cast<unsigned long>(o.found));
	l.put(" TCP/IP sockets have number ");
	l.put(static_cast<unsigned long>(o.inode));
	l.put(": ");
	for (std::size_t i = 0; i < o.found && i < o.kept; i++) {
		if (i > 0)
			l.put(", ");
		put_socket(l, o.where[i]);
	}
	if (o.found > o.kept) {
		l.put(" and ");
		l.put(static_cast<unsigned long>(o.found - o.kept));
		l.put(" more");
	}
}

}

std::size_t
describe(const Outcome &o, const char *label, char *buf, std::size_t len)
{
	Line l(buf, len);
	l.put(label);
	l.put(": ");
	for (const char *p = tail_of(o.cause); *p != '\0'; p++) {
		if (p[0] != '%' || p[1] == '\0') {
			char c[2] = {*p, '\0'};
			l.put(c);
			continue;
		}
		switch (*++p) {
		case 'n':
			l.put(static_cast<unsigned long>(o.inode));
			break;
		case 'p':
			l.put(protocol_name(o.protocol));
			break;
		case 'e':
			l.put(std::strerror(o.error));
			break;
		case 't':
			l.put(static_cast<unsigned long>(destroy_tries));
			break;
		case 'k':
			l.put(static_cast<unsigned long>(o.sharers));
			break;
		case 'o':
			l.put(static_cast<unsigned long>(o.owner));
			break;
		case 'w':
			put_scope(l, o);
			break;
		case 'l':
			put_list(l, o);
			break;
		}
	}
	return l.end();
}

}
