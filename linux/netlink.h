/*
 * A small NETLINK_SOCK_DIAG client over libmnl: one owned socket, and one
 * way to send requests and run their replies until each is answered by its
 * ACK, its DONE or its error.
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
 * The replies to count requests sent with sequence numbers seq, seq + 1,
 * ..., as they are run.  A request is answered by its ACK, its error or,
 * for a dump, its DONE.
 */
struct Replies {
	std::uint32_t	seq = 0;
	std::uint32_t	count = 1;
	std::uint32_t	portid = 0;
	mnl_cb_t	on_data = nullptr;	/* MNL_CB_OK goes on, MNL_CB_STOP ends */
	void		*data = nullptr;

	std::uint32_t	answered = 0;
	std::uint32_t	acked = 0;		/* answered without error */
	int		error = 0;		/* the first negative errno answered, -ENOENT last */
	bool		interrupted = false;	/* the kernel flagged NLM_F_DUMP_INTR: redo it */
	bool		stopped = false;	/* on_data ended it early */
};

/*
 * Runs one datagram of replies through mnl_cb_run2.  Messages that are not
 * ours (another sequence number or port) are skipped.  Returns MNL_CB_OK
 * while answers are due, MNL_CB_STOP once every request is answered or
 * on_data stopped, and MNL_CB_ERROR with errno set when the replies are
 * malformed, on_data failed, or the dump was interrupted (r.interrupted,
 * errno EINTR: the rest of that dump is worth nothing).
 */
int	run_replies(Replies &r, const void *buf, std::size_t len);

/*
 * A socket belongs to the network namespace of the thread that opened it,
 * and is used from there.
 */
class Netlink {
public:
	/* Opens, binds and connects the socket to the kernel.  Returns 0 or a negative errno. */
	int		open();
	std::uint32_t	portid() const;

	/*
	 * Sends the requests laid end to end in len bytes at buf as one
	 * datagram, stamped with consecutive sequence numbers, and runs the
	 * replies through r until each is answered, on_data stops or the
	 * kernel says the dump was interrupted.  Returns 0 when r says how
	 * they went, or a negative errno when the exchange failed.
	 */
	int		transact(void *buf, std::size_t len, Replies &r);

private:
	struct Close {
		void operator()(mnl_socket *nl) const { mnl_socket_close(nl); }
	};

	int		reopen();

	std::unique_ptr<mnl_socket, Close>	nl_;
	std::unique_ptr<unsigned char[]>	buf_;
	std::uint32_t				seq_ = 0;
	/*
	 * An exchange ended before the kernel's last answer (a dump stopped
	 * early or interrupted, a malformed reply): what it still has to say
	 * would be read as the answer to the next request, so the socket is
	 * made anew.
	 */
	bool					unfinished_ = false;
};

}

#endif
