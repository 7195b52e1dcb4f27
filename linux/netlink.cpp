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

/* The kernel's error code as a negative errno; any other value is a protocol error. */
int
errno_of(int code)
{
	return code <= 0 && code != INT_MIN ? code : -EPROTO;
}

/* -ENOENT only says a request found nothing, so any other error tells more. */
int
answer(Replies &r, int error)
{
	r.answered++;
	if (error == 0)
		r.acked++;
	else if (r.error == 0 || r.error == -ENOENT)
		r.error = error;
	return r.answered == r.count ? MNL_CB_STOP : MNL_CB_OK;
}

int
on_data(const nlmsghdr *nlh, void *data)
{
	auto r = static_cast<Replies *>(data);
	if (!is_ours(*r, nlh) || r->on_data == nullptr)
		return MNL_CB_OK;
	int ret = r->on_data(nlh, r->data);
	if (ret == MNL_CB_STOP)
		r->stopped = true;
	return ret;
}

int
on_error(const nlmsghdr *nlh, void *data)
{
	auto r = static_cast<Replies *>(data);
	nlmsgerr err;
	if (!is_ours(*r, nlh))
		return MNL_CB_OK;
	if (mnl_nlmsg_get_payload_len(nlh) < sizeof err) {
		errno = EBADMSG;
		return MNL_CB_ERROR;
	}
	std::memcpy(&err, mnl_nlmsg_get_payload(nlh), sizeof err);
	return answer(*r, errno_of(err.error));
}

/* A dump that failed part way says why in its DONE. */
int
on_done(const nlmsghdr *nlh, void *data)
{
	auto r = static_cast<Replies *>(data);
	if (!is_ours(*r, nlh))
		return MNL_CB_OK;
	int code = 0;
	if (mnl_nlmsg_get_payload_len(nlh) >= sizeof code)
		std::memcpy(&code, mnl_nlmsg_get_payload(nlh), sizeof code);
	return answer(*r, errno_of(code));
}

int
on_overrun(const nlmsghdr *nlh, void *data)
{
	if (!is_ours(*static_cast<Replies *>(data), nlh))
		return MNL_CB_OK;
	errno = ENOBUFS;
	return MNL_CB_ERROR;
}

/* NLMSG_NOOP, and the reserved types below NLMSG_MIN_TYPE, are skipped. */
struct Control {
	mnl_cb_t	cb[NLMSG_MIN_TYPE]{};

	constexpr Control()
	{
		cb[NLMSG_ERROR] = on_error;
		cb[NLMSG_DONE] = on_done;
		cb[NLMSG_OVERRUN] = on_overrun;
	}
};
constexpr Control control;

/*
 * Whether len bytes at buf are whole messages.  mnl_cb_run2 trusts every
 * nlmsg_len: mnl_nlmsg_ok compares it as an int, so a length of 2^31 or
 * more passes and its callbacks read past the end, and one within 3 of
 * 2^32 aligns to 0, so that mnl_nlmsg_next never moves on.  The kernel
 * frames its datagrams right; this keeps any other bytes from doing so.
 */
bool
is_framed(const void *buf, std::size_t len)
{
	auto p = static_cast<const unsigned char *>(buf);
	while (len > 0) {
		auto nlh = reinterpret_cast<const nlmsghdr *>(p);
		if (len < sizeof *nlh || nlh->nlmsg_len < sizeof *nlh || nlh->nlmsg_len > len)
			return false;
		std::size_t step = NLMSG_ALIGN(std::size_t{nlh->nlmsg_len});
		if (step >= len)
			break;
		p += step;
		len -= step;
	}
	return true;
}

}

int
run_replies(Replies &r, const void *buf, std::size_t len)
{
	if (len > INT_MAX || !is_framed(buf, len)) {
		errno = EBADMSG;
		return MNL_CB_ERROR;
	}
	/* Sequence numbers and the port are checked by is_ours: a batch has many. */
	errno = 0;
	/* libmnl takes the array as not const, but never writes to it. */
	int ret = mnl_cb_run2(buf, len, 0, 0, on_data, &r, const_cast<mnl_cb_t *>(control.cb),
	    MNL_ARRAY_SIZE(control.cb));
	if (ret > MNL_CB_STOP)
		return MNL_CB_OK;
	if (ret == MNL_CB_STOP)
		return MNL_CB_STOP;
	/* mnl_cb_run2 stops at the first message flagged NLM_F_DUMP_INTR. */
	if (errno == EINTR)
		r.interrupted = true;
	else if (errno == 0)
		errno = EBADMSG;
	return MNL_CB_ERROR;
}

int
Netlink::open()
{
	std::unique_ptr<mnl_socket, Close> nl(mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC));
	if (!nl)
		return -errno;

	/*
	 * With standard output or error closed the socket would take its
	 * descriptor, and a message meant for the operator would go to the
	 * kernel.
	 */
	if (mnl_socket_get_fd(nl.get()) <= STDERR_FILENO) {
		Fd high(::fcntl(mnl_socket_get_fd(nl.get()), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
		if (!high)
			return -errno;
		nl.reset(mnl_socket_fdopen(high.get()));
		if (!nl)
			return -errno;
		high.release();
	}

	if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) != 0)
		return -errno;

	/*
	 * Any process may send to our port, and a forged ACK would read as
	 * the kernel's.  Connected to the kernel, the socket refuses every
	 * other sender; what one slipped in before the connect is dropped.
	 */
	int fd = mnl_socket_get_fd(nl.get());
	sockaddr_nl kernel{};
	kernel.nl_family = AF_NETLINK;
	if (::connect(fd, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) != 0)
		return -errno;
	while (::recv(fd, nullptr, 0, MSG_DONTWAIT) >= 0)
		continue;

	if (!buf_) {
		buf_.reset(new (std::nothrow) unsigned char[receive_buffer_size]);
		if (!buf_)
			return -ENOMEM;
	}
	nl_ = std::move(nl);
	unfinished_ = false;
	return 0;
}

std::uint32_t
Netlink::portid() const
{
	return nl_ ? mnl_socket_get_portid(nl_.get()) : 0;
}

int
Netlink::reopen()
{
	nl_.reset();
	return open();
}

int
Netlink::transact(void *buf, std::size_t len, Replies &r)
{
	if (!nl_)
		return -EBADF;
	if (unfinished_) {
		if (int error = reopen())
			return error;
	}
	if (len > INT_MAX)
		return -EMSGSIZE;

	std::uint32_t count = 0;
	int left = static_cast<int>(len);
	for (auto nlh = static_cast<nlmsghdr *>(buf); mnl_nlmsg_ok(nlh, left);
	    nlh = mnl_nlmsg_next(nlh, &left))
		count++;
	if (count == 0 || left > 0)
		return -EINVAL;

	/* Sequence numbers are never 0, and a batch's numbers never wrap. */
	std::uint32_t first = seq_ + 1;
	if (first == 0 || first + count < first)
		first = 1;
	seq_ = first + count - 1;

	left = static_cast<int>(len);
	std::uint32_t seq = first;
	for (auto nlh = static_cast<nlmsghdr *>(buf); mnl_nlmsg_ok(nlh, left);
	    nlh = mnl_nlmsg_next(nlh, &left)) {
		nlh->nlmsg_seq = seq++;
		nlh->nlmsg_pid = 0;
	}

	r.seq = first;
	r.count = count;
	r.portid = mnl_socket_get_portid(nl_.get());

	unfinished_ = true;
	while (mnl_socket_sendto(nl_.get(), buf, len) < 0)
		if (errno != EINTR)
			return -errno;
	for (;;) {
		ssize_t n = mnl_socket_recvfrom(nl_.get(), buf_.get(), receive_buffer_size);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -errno;
		}
		int ret = run_replies(r, buf_.get(), static_cast<std::size_t>(n));
		if (ret == MNL_CB_ERROR)
			return r.interrupted ? 0 : -errno;
		if (ret == MNL_CB_STOP) {
			unfinished_ = r.answered < r.count;
			return 0;
		}
	}
}

}
