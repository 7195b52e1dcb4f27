/*
 * A network namespace that no process is in may still hold connections:
 * kept by sockets alone, in flight in a UNIX socket, mapped or registered
 * with an io_uring ring, or bound to a file only another mount namespace
 * shows.  drelk searches the last, and says of the others what it could
 * not see, without a line that reads like a search of the whole system.
 */
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "child.h"
#include "loopback.h"

namespace {

enum class Hold {
	in_flight,	/* both ends sent in an SCM_RIGHTS message, still queued */
	mapping,	/* the client mapped by a process, which closed it */
	ring,		/* the client registered with an io_uring ring, and closed */
	bound_elsewhere,	/* in flight, and the namespace bound in another mount namespace */
};

struct Report {
	std::uint32_t	inode = 0;
	pid_t		pid = 0;
	char		why[120] = {};	/* where the hiding could not be made */
};

/*
 * A connection made in a network namespace of its own by a child that
 * then goes back to ours: its server end, and its client end unless the
 * child keeps it otherwise, wait in flight in a UNIX socket of ours.
 */
class Hideout {
public:
	explicit Hideout(Hold how)
	    : how_(how), pair_(make_pair()), child_([this](int order, int report) {
		    return hide(order, report);
	    })
	{
		ok_ = child_.hear(report_) && report_.inode != 0;
	}

	bool		ok() const { return ok_; }
	std::string	why() const { return report_.why; }
	std::string	target() const { return std::to_string(report_.inode); }
	std::string	holder() const { return std::to_string(report_.pid); }

	/* The ends that were in flight: the server's last. */
	std::vector<Fd>	take_back() { return receive_fds(pair_[0], MSG_DONTWAIT); }

	~Hideout()
	{
		close(pair_[0]);
		close(pair_[1]);
	}

private:
	static std::vector<int> make_pair()
	{
		int sv[2] = {-1, -1};
		socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv);
		return {sv[0], sv[1]};
	}

	int fail(int report, const char *why)
	{
		std::snprintf(report_.why, sizeof report_.why, "%s: %s", why, std::strerror(errno));
		report_.inode = 0;
		(void)!write(report, &report_, sizeof report_);
		return 1;
	}

	int hide(int order, int report)
	{
		Fd home(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
		if (how_ == Hold::bound_elsewhere && (unshare(CLONE_NEWNS) != 0 ||
		    mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0))
			return fail(report, "a mount namespace of its own");
		if (unshare(CLONE_NEWNET) != 0 || !loopback_up().empty())
			return fail(report, "a network namespace of its own");
		Fd listener = tcp_listener(AF_INET);
		auto [client, server] = tcp_connection(listener);
		report_.inode = inode_of(client);
		std::vector<int> away;
		Fd ring;
		if (how_ == Hold::in_flight || how_ == Hold::bound_elsewhere)
			away.push_back(client.get());
		away.push_back(server.get());
		if (how_ == Hold::mapping &&
		    mmap(nullptr, 4096, PROT_READ, MAP_SHARED, client.get(), 0) == MAP_FAILED)
			return fail(report, "mmap of a TCP socket");
		if (how_ == Hold::ring) {
			io_uring_params p{};
			ring = Fd(static_cast<int>(syscall(SYS_io_uring_setup, 4, &p)));
			int files[1] = {client.get()};
			if (!ring)
				return fail(report, "io_uring_setup (is kernel.io_uring_disabled set?)");
			if (syscall(SYS_io_uring_register, ring.get(), IORING_REGISTER_FILES,
			    files, 1) != 0)
				return fail(report, "IORING_REGISTER_FILES");
			/* Its owner maps its queues, as every user of a ring does. */
			std::size_t size = p.sq_off.array + p.sq_entries * sizeof(std::uint32_t);
			if (mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, ring.get(),
			    IORING_OFF_SQ_RING) == MAP_FAILED)
				return fail(report, "mmap of an io_uring ring");
		}
		if (how_ == Hold::bound_elsewhere) {
			close(open("/run/net", O_CREAT | O_RDONLY | O_CLOEXEC, 0644));
			if (mount("/proc/thread-self/ns/net", "/run/net", nullptr, MS_BIND,
			    nullptr) != 0)
				return fail(report, "a bind mount of the namespace");
		}
		if (!send_fds(pair_[1], away))
			return fail(report, "SCM_RIGHTS");
		listener.reset();
		client.reset();
		server.reset();
		if (setns(home.get(), CLONE_NEWNET) != 0)
			return fail(report, "setns");
		report_.pid = getpid();
		if (write(report, &report_, sizeof report_) != sizeof report_)
			return 1;
		char c;
		while (read(order, &c, 1) == 1)
			;
		return 0;
	}

	Hold			how_;
	std::vector<int>	pair_;
	Report			report_;
	Child			child_;
	bool			ok_ = false;
};

using Holders = InPrivateNetnsAndRun;

/* What the search could not cover, said after what it covered. */
const std::string covered = " in this network namespace, the only one seen from this PID "
    "namespace that a process is in or a namespace file holds";
const std::string caveat = "; one that sockets alone hold is reached only through a "
    "descriptor of the socket";

struct Unseen {
	const char	*name;
	Hold		how;
	/* What drelk says, after "error: ", with %n for the number and %p the holder. */
	std::string	line;
};

void
PrintTo(const Unseen &u, std::ostream *os)
{
	*os << u.name;
}

std::string
filled(std::string line, const Hideout &h)
{
	for (std::size_t at; (at = line.find("%n")) != std::string::npos;)
		line.replace(at, 2, h.target());
	for (std::size_t at; (at = line.find("%p")) != std::string::npos;)
		line.replace(at, 2, h.holder());
	return line;
}

class OutOfSight : public Holders, public testing::WithParamInterface<Unseen> {};

TEST_P(OutOfSight, IsNoCompleteSearchAndClosesNothing)
{
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	Hideout h(GetParam().how);
	if (!h.ok())
		GTEST_SKIP() << h.why();
	expect_refused(drelk(h.target()), "error: " + filled(GetParam().line, h) + "\n");
	std::vector<Fd> back = h.take_back();
	ASSERT_FALSE(back.empty());
	EXPECT_EQ(receive_error(back.back()), EAGAIN);
	if (back.size() == 2) {
		EXPECT_TRUE(carries_data(back[0], back[1]));
	}
}

INSTANTIATE_TEST_SUITE_P(Holders, OutOfSight, testing::Values(
    Unseen{"InFlight", Hold::in_flight, "no TCP/IP socket that can be closed has number %n" +
        covered + caveat},
    Unseen{"Mapped", Hold::mapping, "socket %n is held by a memory mapping of process %p, "
        "which does not tell drelk its network namespace, and is no TCP/IP socket that "
        "can be closed" + covered},
    Unseen{"InAnIoUringRing", Hold::ring, "socket %n is held as a file registered with "
        "an io_uring ring of process %p, which does not tell drelk its network namespace, "
        "and is no TCP/IP socket that can be closed" + covered}),
    [](const testing::TestParamInfo<Unseen> &p) { return p.param.name; });

TEST_F(Holders, SearchesANamespaceBoundInAnotherMountNamespace)
{
	Hideout h(Hold::bound_elsewhere);
	if (!h.ok())
		GTEST_SKIP() << h.why();
	expect_closed(drelk(h.target()));
	std::vector<Fd> back = h.take_back();
	ASSERT_EQ(back.size(), 2u);
	EXPECT_EQ(receive_error(back[0]), ECONNABORTED);
	EXPECT_EQ(awaited_receive_error(back[1], 5000), ECONNRESET);
}

}
