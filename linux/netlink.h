/*
 * A small NETLINK_SOCK_DIAG client: one owned socket, and one way to send a
 * request and read its replies until ACK, DONE or an error.
 */
#ifndef DRELK_NETLINK_H
#define DRELK_NETLINK_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include <libmnl/libmnl.h>

#include "fd.h"

namespace drelk {

/*
 * Large enough for the biggest datagram the kernel builds for a dump, so a
 * reply is never truncated.  It lives on the heap: drelk must run with a
 * small stack, and so must its threads.
 */
inline constexpr std::size_t receive_buffer_size = 64 * 1024;

/*
 * Replies to count requests sent with sequence numbers seq, seq + 1, ...,
 * as they are fed in.  A request is answered by its ACK, its error or, for
 * a dump, its DONE.
 */
struct Replies {
	std::uint32_t	seq = 0;
	std::uint32_t	count = 1;
	std::uint32_t	portid = 0;
	mnl_cb_t	on_data = nullptr;	/* MNL_CB_OK goes on, MNL_CB_STOP ends */
	void		*data = nullptr;

	std::uint32_t	answered = 0;
	std::uint32_t	acked = 0;		/* answered without error */
	int		error = 0;		/* the first error answered, ENOENT last */
	bool		interrupted = false;	/* the kernel flagged NLM_F_DUMP_INTR */
	bool		stopped = false;	/* on_data ended it early */
};

/*
 * Feeds one datagram of replies.  Messages that are not ours (another
 * sequence number or port) are skipped.  Returns MNL_CB_OK while answers
 * are due, MNL_CB_STOP once every request is answered or on_data stopped,
 * and MNL_CB_ERROR with errno set when the replies are malformed or
 * on_data failed.
 */
int	feed_replies(Replies &r, const void *buf, std::size_t len);

/*
 * A socket belongs to the network namespace of the thread that opened it,
 * and is used from there.
 */
class Netlink {
public:
	/* Opens and binds the socket.  Returns 0 or an errno value. */
	int	open();
	bool	is_open() const { return static_cast<bool>(fd_); }

	/*
	 * Sends the request in nlh, stamped with a fresh sequence number, and
	 * feeds the replies to on_data until the request is answered.  Returns
	 * 0, or an errno value.  interrupted, if given, tells whether the
	 * kernel flagged the dump as inconsistent.
	 */
	int	transact(nlmsghdr *nlh, mnl_cb_t on_data, void *data,
		    bool *interrupted = nullptr);

	/*
	 * Sends count requests laid end to end in buf as one datagram, stamped
	 * with consecutive sequence numbers, and reads until each is answered.
	 * Returns 0 when r says how they went, or an errno value.
	 */
	int	transact_batch(void *buf, std::size_t len, Replies &r);

private:
	int	receive(Replies &r);
	int	repair();

	Fd				fd_;
	std::unique_ptr<unsigned char[]>	buf_;
	std::uint32_t			portid_ = 0;
	std::uint32_t			seq_ = 0;
	/*
	 * An exchange ended before the kernel's last answer (a dump stopped
	 * early, a malformed reply): what it still has to say would be read
	 * as the answer to the next request, so the socket is made anew.
	 */
	bool				unfinished_ = false;
};

}

#endif
