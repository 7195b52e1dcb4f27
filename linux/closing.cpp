#include "closing.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/nsfs.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cpus.h"
#include "diag.h"
#include "kinds.h"
#include "owner.h"
#include "partition.h"
#include "search.h"
#include "sockstat.h"

namespace drelk {

namespace {

bool
is_transient(int error)
{
	return error == ENOBUFS || error == EAGAIN || error == EINTR || error == ENOMEM ||
	    error == EBUSY;
}

/* s as it is among those found, or nullptr. */
const InetSocket *
find_among(const InetMatches &found, const InetSocket &s)
{
	for (std::size_t i = 0; i < found.count && i < found.kept; i++)
		if (same_socket(found.socket[i], s))
			return &found.socket[i];
	return nullptr;
}

Cause
cause_of_getfd(int error)
{
	switch (error) {
	case 0:
		return Cause::closed;
	case -ENOSYS:
		return Cause::no_pidfd;
	case -EPERM:
	case -EACCES:
		return Cause::owner_not_permitted;
	case -EXDEV:
		return Cause::owner_outside;
	case -ESRCH:
	case -ESTALE:
	case -ENOTSOCK:
		return Cause::vanished;
	case -EAFNOSUPPORT:
		return Cause::not_inet;
	case -EPROTONOSUPPORT:
		return Cause::no_abort;
	default:
		return Cause::destroy_failed;
	}
}

/*
 * Where the kernel cannot destroy the socket by its number, its owner's
 * descriptor can still abort it: checked by its cookie against expect,
 * when the kernel dumped it.  fallback is what to say when no process
 * holds it; unlisted, the kinds the kernel could not list (unlisted_bit)
 * where fallback is no_inet_diag.
 */
Closing
close_through_owner(std::uint32_t inode, std::uint8_t protocol, const InetSocket *expect,
    Cause fallback, int error = 0, std::uint8_t unlisted = 0)
{
	Closing c;
	c.protocol = protocol;
	ScanRequest r;
	r.inode = inode;
	r.threads = search_threads();
	Descriptors d = scan_descriptors(r);
	/*
	 * A descriptor its owner moves about may be missed where it was and
	 * where it went; only a scan that saw some descriptor go is made again.
	 */
	for (int i = 0; i < 8 && d.holders.empty() && d.changed; i++)
		d = scan_descriptors(r);
	if (d.holders.empty()) {
		c.cause = d.incomplete ? Cause::owner_unseen : fallback;
		c.error = error;
		return c;
	}
	Fd dup;
	Holder from = d.holders[0];
	int got = pidfd_getfd_any(d, inode, expect, dup, from);
	c.owner = from.pid;
	if (got == 0) {
		SocketType t = type_of(dup);
		if (c.protocol == 0)
			c.protocol = kind_of_protocol(t.protocol).protocol;
		got = t.family != AF_INET && t.family != AF_INET6 ? -EAFNOSUPPORT :
		    tcp_disconnect(dup);
	}
	c.cause = cause_of_getfd(got);
	/*
	 * Closed, it has nothing to abort.  Without sock_diag the bind table
	 * cannot be read: a socket that never sent a segment is taken to hold
	 * the port it shows, and one that did may have let it go.
	 */
	if (got == -ENOTCONN)
		c.cause = may_be_bound_only(dup) && never_connected(dup) ? Cause::bound_only :
		    Cause::unconnected;
	if (c.cause == Cause::destroy_failed)
		c.error = -got;
	/* What kept the kernel from destroying it is that it could not list it. */
	if (c.cause == Cause::no_abort && fallback == Cause::no_inet_diag)
		c.cause = unlisted & unlisted_bit(c.protocol) ? Cause::unlisted_kind :
		    Cause::unlisted_inet;
	return c;
}

/* Whether the user namespace that owns a network namespace is ours or one below it. */
enum class NetnsOwner { within, other, unknown };

/* Whose user namespace owns the network namespace the calling thread is in. */
NetnsOwner
owner_of_netns()
{
	/* User namespaces nest 32 deep at most. */
	constexpr int deepest = 33;
	Fd net(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
	struct stat ours;
	if (!net || stat("/proc/thread-self/ns/user", &ours) != 0)
		return NetnsOwner::unknown;
	/*
	 * The kernel gives none outside our own one's scope: an owner, or a
	 * parent of one, refused so is no descendant of ours.
	 */
	Fd ns(ioctl(net.get(), NS_GET_USERNS));
	for (int depth = 0; depth < deepest; depth++) {
		struct stat st;
		if (!ns)
			return errno == EPERM ? NetnsOwner::other : NetnsOwner::unknown;
		if (fstat(ns.get(), &st) != 0)
			return NetnsOwner::unknown;
		if (st.st_dev == ours.st_dev && st.st_ino == ours.st_ino)
			return NetnsOwner::within;
		ns = Fd(ioctl(ns.get(), NS_GET_PARENT));
	}
	return NetnsOwner::unknown;
}

/*
 * Why the kernel refused to destroy a socket in the calling thread's
 * namespace.  It wants CAP_NET_ADMIN in the user namespace that owns that
 * namespace; ours counts there only if it is that one or an ancestor of
 * it, so root of a user namespace of its own may have it and still be
 * refused, and "run drelk as root" is no help to one who already is.
 */
Cause
cause_of_refusal()
{
	NetnsOwner owner = owner_of_netns();
	if (owner == NetnsOwner::other)
		return Cause::not_permitted_there;
	if (may_destroy_sockets())
		return owner == NetnsOwner::within ? Cause::forbidden : Cause::not_permitted_there;
	return geteuid() == 0 ? Cause::not_permitted_root : Cause::not_permitted;
}

/* Names the sockets a raw socket's destroy could take for it. */
Closing
raw_twins(const Alike &alike, const Located &at)
{
	Closing c;
	c.cause = Cause::raw_twin;
	c.protocol = at.socket.protocol;
	c.sharers = alike.count;
	c.others = static_cast<std::size_t>(alike.count);
	for (std::size_t i = 0; i < c.kept && i < c.others; i++)
		c.other[i] = Located{alike.first[i], at.netns, at.home};
	return c;
}

/* Closes at's socket through nl, in the namespace it was found in. */
Closing
close_here(Netlink &nl, const Located &at)
{
	InetSocket s = at.socket;
	Closing c;
	c.protocol = s.protocol;
	/* Its owner's descriptor is the MPTCP socket itself, whose cookie is its own. */
	if (s.mptcp)
		return close_through_owner(s.inode, IPPROTO_TCP, nullptr, Cause::mptcp);
	if (!kind_of_protocol(s.protocol).destroy_checks_cookie) {
		Alike alike;
		if (find_alike(nl, s, alike) == 0 && alike.count > 0)
			return raw_twins(alike, at);
	}

	/*
	 * A destroy that finds nothing means the socket closed, or changed (an
	 * unconnected UDP socket that connected), since it was dumped; one that
	 * failed for want of memory may have worked.  So it is looked up once
	 * more before anything is said.
	 */
	int error = 0;
	Reach reach = Reach::group;
	for (int round = 0; round < 3; round++) {
		error = -destroy_inet_socket(nl, s, reach);
		if (error == 0) {
			/* udp_abort() leaves a port the user bound hashed. */
			int still = kind_of_protocol(s.protocol).udp_abort ?
			    -find_by_cookie(nl, s) : ENOENT;
			if (still == 0)
				c.cause = Cause::still_bound;
			else if (still != ENOENT) {
				c.cause = Cause::bind_unknown;
				c.error = still;
			} else
				c.cause = Cause::closed;
			return c;
		}
		if (error == EPERM || error == EACCES) {
			c.cause = cause_of_refusal();
			return c;
		}
		if (error == EOPNOTSUPP)
			return close_through_owner(s.inode, s.protocol, &s, Cause::no_destroy);
		if ((error != ENOENT && !is_transient(error)) || round == 2)
			break;

		InetMatches again;
		InUse in_use = in_use_here();
		int lookup = -find_inet_sockets(nl, s.inode, in_use,
		    cells_for(in_use.tcp, search_threads()), again);
		if (lookup != 0) {
			c.cause = Cause::lookup_failed;
			c.error = lookup;
			return c;
		}
		const InetSocket *now = find_among(again, s);
		if (now == nullptr) {
			c.cause = is_transient(error) ? Cause::closed : Cause::vanished;
			return c;
		}
		bool moved = std::memcmp(&now->id, &s.id, sizeof s.id) != 0 ||
		    now->state != s.state;
		s = *now;
		/* Still there as it was: only the costly way is left. */
		if (error == ENOENT && !moved) {
			if (reach == Reach::every_cpu)
				break;
			reach = Reach::every_cpu;
		}
	}
	if (error != ENOENT) {
		c.cause = Cause::destroy_failed;
		c.error = error;
		return c;
	}
	Alike alike;
	if (kind_of_protocol(s.protocol).udp_abort && s.id.idiag_dport == 0 &&
	    find_alike(nl, s, alike) == 0 && alike.count > 0) {
		c.cause = Cause::shared_address;
		c.sharers = alike.count;
	} else
		c.cause = Cause::unreachable;
	return c;
}

/* What the closing thread is handed, and what it leaves. */
struct Job {
	const Located	*at;
	const Netns	*ns;
	Closing		result;
};

void *
close_job(void *data)
{
	auto job = static_cast<Job *>(data);
	Closing &c = job->result;
	c.protocol = job->at->socket.protocol;
	Netlink nl;
	int error = enter(*job->ns);
	if (error == -ESTALE) {
		c.cause = Cause::vanished;
		return nullptr;
	}
	if (error == 0)
		error = nl.open();
	if (error != 0) {
		c.cause = Cause::destroy_failed;
		c.error = -error;
		return nullptr;
	}
	c = close_here(nl, *job->at);
	return nullptr;
}

}

Closing
close_located(const Located &at, const NetnsList &ns)
{
	/*
	 * It is closed in the namespace it was found in, which may have had
	 * no inode in the list: one listns() gave that descriptors were short
	 * to hold learns it only when it is entered.
	 */
	Job job{&at, nullptr, {}};
	std::size_t place = at.home ? 0 : at.found_in;
	if (place < ns.list.size() && ns.list[place].home == at.home &&
	    (ns.list[place].inode == 0 || ns.list[place].inode == at.netns))
		job.ns = &ns.list[place];
	if (job.ns == nullptr) {
		job.result.cause = Cause::vanished;
		return job.result;
	}
	Thread t;
	if (!t.start(close_job, &job)) {
		job.result.cause = Cause::destroy_failed;
		job.result.error = EAGAIN;
		return job.result;
	}
	t.join();
	return job.result;
}

Closing
close_without_diag(std::uint32_t inode, Cause unheld, int error, std::uint8_t unlisted)
{
	return close_through_owner(inode, 0, nullptr, unheld, error, unlisted);
}

}
