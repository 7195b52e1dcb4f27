#include "netlink.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace drelk {

namespace {

bool
is_ours(const Replies &r, const nlmsghdr *nlh)
{
	return nlh->nlmsg_pid == r.portid && nlh->nlmsg_seq - r.seq < r.count;
}

/* Turns the kernel's negative error code into an errno value. */
int
errno_of(int code)
{
	if (code == 0)
		return 0;
	if (code < 0 && code != INT_MIN)
		return -code;
	return EPROTO;
}

/*
 * Whether a whole message starts at nlh with left bytes to go.  Unlike
 * mnl_nlmsg_ok, which compares the length as a signed int, this never
 * lets a length of 2^31 or more pass.
 */
bool
fits(const nlmsghdr *nlh, std::size_t left)
{
	return left >= sizeof(nlmsghdr) && nlh->nlmsg_len >= sizeof(nlmsghdr) &&
	    nlh->nlmsg_len <= left;
}

/* The message after nlh; left says what remains, 0 past the end. */
const nlmsghdr *
next(const nlmsghdr *nlh, std::size_t &left)
{
	std::size_t step = NLMSG_ALIGN(std::size_t{nlh->nlmsg_len});
	if (step > left)
		step = left;
	left -= step;
	return reinterpret_cast<const nlmsghdr *>(
	    reinterpret_cast<const unsigned char *>(nlh) + step);
}

nlmsghdr *
next(nlmsghdr *nlh, std::size_t &left)
{
	return const_cast<nlmsghdr *>(next(static_cast<const nlmsghdr *>(nlh), left));
}

/* ENOENT only says a request found nothing, so any other error tells more. */
void
answer(Replies &r, int error)
{
	r.answered++;
	if (error == 0)
		r.acked++;
	else if (r.error == 0 || r.error == ENOENT)
		r.error = error;
}

}

int
feed_replies(Replies &r, const void *buf, std::size_t len)
{
	std::size_t left = len;
	auto nlh = static_cast<const nlmsghdr *>(buf);

	for (; fits(nlh, left); nlh = next(nlh, left)) {
		if (!is_ours(r, nlh))
			continue;
		if (nlh->nlmsg_flags & NLM_F_DUMP_INTR)
			r.interrupted = true;

		std::size_t plen = mnl_nlmsg_get_payload_len(nlh);
		const void *payload = mnl_nlmsg_get_payload(nlh);
		switch (nlh->nlmsg_type) {
		case NLMSG_NOOP:
			break;
		case NLMSG_ERROR: {
			nlmsgerr err;
			if (plen < sizeof err) {
				errno = EBADMSG;
				return MNL_CB_ERROR;
			}
			std::memcpy(&err, payload, sizeof err);
			answer(r, errno_of(err.error));
			break;
		}
		case NLMSG_DONE: {
			/* A dump that failed part way says why in its DONE. */
			int code = 0;
			if (plen >= sizeof code)
				std::memcpy(&code, payload, sizeof code);
			answer(r, errno_of(code));
			break;
		}
		case NLMSG_OVERRUN:
			errno = ENOBUFS;
			return MNL_CB_ERROR;
		default:
			if (nlh->nlmsg_type < NLMSG_MIN_TYPE)
				break;
			int ret = r.on_data ? r.on_data(nlh, r.data) : MNL_CB_OK;
			if (ret == MNL_CB_STOP) {
				r.stopped = true;
				return MNL_CB_STOP;
			}
			if (ret < MNL_CB_STOP)
				return MNL_CB_ERROR;
			break;
		}
		if (r.answered == r.count)
			return MNL_CB_STOP;
	}
	if (left != 0) {
		/* A message cut short: the kernel never sends one. */
		errno = EBADMSG;
		return MNL_CB_ERROR;
	}
	return MNL_CB_OK;
}

int
Netlink::open()
{
	Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
	if (!fd)
		return errno;

	/*
	 * With standard output or error closed the socket would take its
	 * descriptor, and a message meant for the operator would go to the
	 * kernel.
	 */
	if (fd.get() <= STDERR_FILENO) {
		Fd high(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
		if (!high)
			return errno;
		fd = std::move(high);
	}

	sockaddr_nl local{};
	local.nl_family = AF_NETLINK;
	socklen_t len = sizeof local;
	if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
	    ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&local), &len) != 0)
		return errno;
	if (len != sizeof local || local.nl_family != AF_NETLINK)
		return EPROTO;

	if (!buf_) {
		buf_.reset(new (std::nothrow) unsigned char[receive_buffer_size]);
		if (!buf_)
			return ENOMEM;
	}
	fd_ = std::move(fd);
	portid_ = local.nl_pid;
	unfinished_ = false;
	return 0;
}

int
Netlink::repair()
{
	fd_.reset();
	return open();
}

int
Netlink::transact(nlmsghdr *nlh, mnl_cb_t on_data, void *data,
    bool *interrupted)
{
	Replies r;
	r.on_data = on_data;
	r.data = data;
	int error = transact_batch(nlh, nlh->nlmsg_len, r);
	if (interrupted != nullptr)
		*interrupted = r.interrupted;
	if (error != 0)
		return error;
	return r.stopped ? 0 : r.error;
}

int
Netlink::transact_batch(void *buf, std::size_t len, Replies &r)
{
	if (!fd_)
		return EBADF;
	if (unfinished_) {
		int error = repair();
		if (error != 0)
			return error;
	}

	std::uint32_t count = 0;
	std::size_t left = len;
	for (auto nlh = static_cast<nlmsghdr *>(buf); fits(nlh, left); nlh = next(nlh, left))
		count++;
	if (count == 0)
		return EINVAL;

	/* Sequence numbers are never 0, and a batch's numbers never wrap. */
	std::uint32_t first = seq_ + 1;
	if (first == 0 || first + count < first)
		first = 1;
	seq_ = first + count - 1;

	left = len;
	std::uint32_t seq = first;
	for (auto nlh = static_cast<nlmsghdr *>(buf); fits(nlh, left); nlh = next(nlh, left)) {
		nlh->nlmsg_seq = seq++;
		nlh->nlmsg_pid = 0;
	}

	r.seq = first;
	r.count = count;
	r.portid = portid_;

	sockaddr_nl kernel{};
	kernel.nl_family = AF_NETLINK;
	unfinished_ = true;
	while (::sendto(fd_.get(), buf, len, 0, reinterpret_cast<sockaddr *>(&kernel),
	    sizeof kernel) < 0)
		if (errno != EINTR)
			return errno;
	int error = receive(r);
	unfinished_ = error != 0 || r.answered < r.count;
	return error;
}

int
Netlink::receive(Replies &r)
{
	for (;;) {
		sockaddr_nl from{};
		iovec iov{buf_.get(), receive_buffer_size};
		msghdr msg{};
		msg.msg_name = &from;
		msg.msg_namelen = sizeof from;
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;

		ssize_t n = ::recvmsg(fd_.get(), &msg, 0);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return errno;
		}
		if (msg.msg_flags & MSG_TRUNC)
			return EMSGSIZE;
		/* Only the kernel speaks for the kernel. */
		if (msg.msg_namelen != sizeof from || from.nl_family != AF_NETLINK ||
		    from.nl_pid != 0)
			continue;

		int ret = feed_replies(r, buf_.get(), static_cast<std::size_t>(n));
		if (ret == MNL_CB_ERROR)
			return errno != 0 ? errno : EBADMSG;
		if (ret == MNL_CB_STOP)
			return 0;
	}
}

}
