/*
 * drelk closes the socket named and no other: members of SO_REUSEPORT
 * groups, sockets that change or close while it runs, one among thousands,
 * and sockets named while others come and go.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child.h"
#include "loopback.h"
#include "process.h"

namespace {

using Exactness = InPrivateNetns;

bool
is_aborted(int type, const Fd &fd)
{
	return type == SOCK_STREAM ? !is_listening(fd) : receive_error(fd) == ECONNABORTED;
}

/*
 * What a close of a member says: nothing for a listener; for a UDP socket,
 * bound to its port by its owner, that it stays bound.
 */
void
expect_member_closed(int type, const RunResult &r, const std::string &number)
{
	EXPECT_EQ(r.out, "");
	if (type == SOCK_STREAM) {
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		return;
	}
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "error: the owner of UDP socket " + number + " was sent "
	    "ECONNABORTED, but the socket stays bound to its port until its owner "
	    "closes it\n");
}

struct Group {
	const char	*name;
	int		type;
	int		family;
};

class ReuseportGroup : public Exactness, public testing::WithParamInterface<Group> {};

TEST_P(ReuseportGroup, EachMemberClosesByItsNumberAlone)
{
	const Group &g = GetParam();
	std::vector<Fd> group = reuseport_group(g.type, g.family, 8);
	ASSERT_EQ(group.size(), 8u);

	/* A UDP socket reports its abort once, so what was seen is kept. */
	std::vector<bool> aborted(group.size(), false);
	for (std::size_t i = 0; i < group.size(); i++) {
		SCOPED_TRACE("member " + std::to_string(i));
		expect_member_closed(g.type, drelk(number_of(group[i])), number_of(group[i]));
		for (std::size_t j = 0; j < group.size(); j++) {
			if (!aborted[j])
				aborted[j] = is_aborted(g.type, group[j]);
			EXPECT_EQ(aborted[j], j <= i) << "member " << j;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Exactness, ReuseportGroup, testing::Values(
    Group{"TcpListeners", SOCK_STREAM, AF_INET},
    Group{"UdpSockets", SOCK_DGRAM, AF_INET},
    Group{"Tcp6Listeners", SOCK_STREAM, AF_INET6},
    Group{"Udp6Sockets", SOCK_DGRAM, AF_INET6}),
    [](const testing::TestParamInfo<Group> &p) { return p.param.name; });

struct CpuGroup {
	const char	*name;
	int		type;
	bool		pinned;	/* drelk itself started on CPU 0 only */
};

class IncomingCpuGroup : public Exactness, public testing::WithParamInterface<CpuGroup> {};

/*
 * With SO_INCOMING_CPU set, the kernel's lookup takes the member that
 * prefers the CPU it runs on, whatever the remote port.
 */
TEST_P(IncomingCpuGroup, EachMemberClosesWhicheverCpuItPrefers)
{
	const CpuGroup &g = GetParam();
	int cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
	if (cpus < 2)
		GTEST_SKIP() << "needs two CPUs or more";
	std::vector<Fd> group = reuseport_group(g.type, AF_INET, cpus, SO_REUSEPORT, true);
	if (group.empty())
		GTEST_SKIP() << "this kernel has no SO_INCOMING_CPU";

	RunOptions o;
	if (g.pinned)
		o.before_exec = [] {
			cpu_set_t one;
			CPU_ZERO(&one);
			CPU_SET(0, &one);
			return sched_setaffinity(0, sizeof one, &one) == 0;
		};
	std::vector<bool> aborted(group.size(), false);
	/* From the last, so most members prefer another CPU than drelk's. */
	for (std::size_t i = group.size(); i-- > 0;) {
		SCOPED_TRACE("member " + std::to_string(i));
		expect_member_closed(g.type, drelk(number_of(group[i]), o), number_of(group[i]));
		for (std::size_t j = 0; j < group.size(); j++) {
			if (!aborted[j])
				aborted[j] = is_aborted(g.type, group[j]);
			EXPECT_EQ(aborted[j], j >= i) << "member " << j;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Exactness, IncomingCpuGroup, testing::Values(
    CpuGroup{"TcpListeners", SOCK_STREAM, false},
    CpuGroup{"UdpSockets", SOCK_DGRAM, false},
    CpuGroup{"TcpListenersFromCpu0", SOCK_STREAM, true},
    CpuGroup{"UdpSocketsFromCpu0", SOCK_DGRAM, true}),
    [](const testing::TestParamInfo<CpuGroup> &p) { return p.param.name; });

/*
 * UDP sockets sharing an address through SO_REUSEADDR, as multicast
 * receivers do: the kernel's lookup reaches one of them only, and drelk
 * says so for the others.
 */
TEST_F(Exactness, SaysWhyUdpSocketsSharingAnAddressCannotBeReached)
{
	std::vector<Fd> shared = reuseport_group(SOCK_DGRAM, AF_INET, 3, SO_REUSEADDR);
	ASSERT_EQ(shared.size(), 3u);

	int reached = 0, unreached = 0;
	for (Fd &fd : shared) {
		std::string number = number_of(fd);
		RunResult r = drelk(number);
		SCOPED_TRACE(r.err);
		EXPECT_EQ(r.status, 1);
		if (receive_error(fd) == ECONNABORTED) {
			reached++;
			expect_member_closed(SOCK_DGRAM, r, number);
			continue;
		}
		unreached++;
		expect_refused(r, "error: socket " + number + " shares its address and "
		    "port with 2 more UDP sockets (SO_REUSEADDR), and the kernel's lookup "
		    "reaches only one of them, so it cannot be closed by its number\n");
	}
	EXPECT_EQ(reached, 1);
	EXPECT_EQ(unreached, 2);
}

/* Closing with SO_LINGER at 0 resets the connection and frees it at once. */
void
close_at_once(Fd &fd)
{
	linger l{1, 0};
	setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
	fd.reset();
}

TEST_F(Exactness, SaysSoWhenTheSocketClosesBeforeTheDestroy)
{
	Fd listener = tcp_listener(AF_INET);
	auto [client, server] = tcp_connection(listener);
	auto [other_client, other_server] = tcp_connection(listener);
	Fd udp = udp_socket(AF_INET);
	ASSERT_TRUE(client && other_client && udp);

	for (Fd *target : {&client, &udp}) {
		std::string number = number_of(*target);
		RunOptions race;
		race.before_destroy = [target] { close_at_once(*target); };
		expect_refused(drelk(number, race),
		    "error: socket " + number + " went away before it could be closed\n");
	}
	EXPECT_EQ(receive_error(server), ECONNRESET);
	EXPECT_TRUE(carries_data(other_client, other_server));
}

TEST_F(Exactness, FollowsAUdpSocketThatConnectsBeforeTheDestroy)
{
	Fd udp = udp_socket(AF_INET);
	Fd peer = udp_socket(AF_INET);
	ASSERT_TRUE(udp && peer);

	RunOptions race;
	race.before_destroy = [&] {
		socklen_t len;
		sockaddr_storage to = local_address(peer, len);
		connect(udp.get(), reinterpret_cast<sockaddr *>(&to), len);
	};
	expect_closed(drelk(number_of(udp), race));
	EXPECT_EQ(receive_error(udp), ECONNABORTED);
}

/*
 * A process that accepts connections, reports each one's peer port and inode
 * on a pipe, and echoes whatever they send until its control pipe closes.
 */
class EchoServer {
public:
	explicit EchoServer(const Fd &listener)
	    : child_([&listener](int control, int report) {
		    serve(listener, report, control);
		    return 0;
	    })
	{
	}

	struct Accepted {
		std::uint16_t	peer_port;
		std::uint32_t	inode;
	};

	bool next(Accepted &a)
	{
		return child_.hear(a);
	}

private:
	static void serve(const Fd &listener, int report, int control)
	{
		int ep = epoll_create1(0);
		epoll_event ev{EPOLLIN, {}};
		ev.data.fd = listener.get();
		epoll_ctl(ep, EPOLL_CTL_ADD, listener.get(), &ev);
		ev.data.fd = control;
		epoll_ctl(ep, EPOLL_CTL_ADD, control, &ev);
		epoll_event ready[256];
		for (;;) {
			int n = epoll_wait(ep, ready, 256, -1);
			for (int i = 0; i < n; i++) {
				int fd = ready[i].data.fd;
				if (fd == control)
					return;
				if (fd == listener.get()) {
					/* Held until the process ends. */
					int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
					if (c < 0)
						continue;
					sockaddr_in peer{};
					socklen_t len = sizeof peer;
					getpeername(c, reinterpret_cast<sockaddr *>(&peer), &len);
					Accepted a{ntohs(peer.sin_port), inode_of(Fd(dup(c)))};
					if (write(report, &a, sizeof a) != sizeof a)
						return;
					ev.data.fd = c;
					epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
					continue;
				}
				char buf[64];
				ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
				if (got > 0)
					(void)!send(fd, buf, static_cast<std::size_t>(got), MSG_NOSIGNAL);
				else if (got == 0 || (errno != EAGAIN && errno != EINTR))
					epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
			}
		}
	}

	Child	child_;
};

struct Connection {
	Fd		client;
	std::uint32_t	server_inode = 0;
};

/* Sends a byte on every connection and says which ones the server echoed. */
std::vector<bool>
echoed(const std::vector<Connection> &conns, const std::vector<bool> &skip)
{
	std::vector<bool> back(conns.size(), false);
	std::vector<pollfd> waiting;
	std::vector<std::size_t> which;
	for (std::size_t i = 0; i < conns.size(); i++) {
		if (skip[i] || send(conns[i].client.get(), "x", 1, MSG_NOSIGNAL) != 1)
			continue;
		waiting.push_back({conns[i].client.get(), POLLIN, 0});
		which.push_back(i);
	}
	std::size_t left = waiting.size();
	while (left > 0 && poll(waiting.data(), waiting.size(), 5000) > 0) {
		for (std::size_t k = 0; k < waiting.size(); k++) {
			if (waiting[k].fd < 0 || waiting[k].revents == 0)
				continue;
			char c;
			back[which[k]] = recv(waiting[k].fd, &c, 1, 0) == 1 && c == 'x';
			waiting[k].fd = -1;
			left--;
		}
	}
	return back;
}

TEST_F(Exactness, ClosesAHundredOfTenThousandConnectionsAndNoOther)
{
	const std::size_t count = 10000, targets = 100;
	Fd listener = tcp_listener(AF_INET);
	ASSERT_TRUE(listener);
	EchoServer server(listener);

	/* The client ends stay here and the server ends in the echo server. */
	std::vector<Connection> conns(count);
	std::vector<std::size_t> by_port(65536, count);
	socklen_t len;
	sockaddr_storage to = local_address(listener, len);
	for (std::size_t i = 0; i < count; i++) {
		conns[i].client = tcp_connect(to, len);
		ASSERT_TRUE(conns[i].client) << "connection " << i;
		socklen_t l;
		sockaddr_storage at = local_address(conns[i].client, l);
		by_port[ntohs(reinterpret_cast<sockaddr_in *>(&at)->sin_port)] = i;
	}
	for (std::size_t i = 0; i < count; i++) {
		EchoServer::Accepted a;
		ASSERT_TRUE(server.next(a));
		ASSERT_LT(by_port[a.peer_port], count);
		conns[by_port[a.peer_port]].server_inode = a.inode;
	}

	/* Half the targets are named by their client end, half by their server end. */
	std::mt19937 random(20261218);
	std::vector<std::size_t> order(count);
	for (std::size_t i = 0; i < count; i++)
		order[i] = i;
	std::shuffle(order.begin(), order.end(), random);
	order.resize(targets);
	std::vector<bool> target(count, false), by_client(count, false);
	for (std::size_t k = 0; k < targets; k++) {
		std::size_t i = order[k];
		target[i] = true;
		by_client[i] = k % 2 == 0;
		std::uint32_t inode = by_client[i] ? inode_of(conns[i].client) :
		    conns[i].server_inode;
		SCOPED_TRACE("connection " + std::to_string(i));
		expect_closed(drelk(std::to_string(inode)));
	}

	for (std::size_t i = 0; i < count; i++) {
		if (!target[i])
			continue;
		EXPECT_EQ(receive_error(conns[i].client),
		    by_client[i] ? ECONNABORTED : ECONNRESET) << "connection " << i;
	}
	std::vector<bool> back = echoed(conns, target);
	std::size_t alive = 0;
	for (std::size_t i = 0; i < count; i++)
		if (!target[i]) {
			EXPECT_TRUE(back[i]) << "survivor " << i << " carries no data";
			alive += back[i];
		}
	EXPECT_EQ(alive, count - targets);
	EXPECT_TRUE(is_listening(listener));
}

/*
 * Connections open and close without pause while drelk closes some that stay
 * put and some that may close under it: each run closes its target or says
 * why in one line, and the connections never named live on.
 */
TEST_F(Exactness, ClosesNamedSocketsWhileOthersComeAndGo)
{
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	const int runs = 200;
	Fd listener = tcp_listener(AF_INET);
	ASSERT_TRUE(listener);
	EchoServer server(listener);
	socklen_t len;
	sockaddr_storage to = local_address(listener, len);

	std::vector<Connection> survivors(100), targets(runs / 2);
	for (auto *set : {&survivors, &targets})
		for (auto &c : *set)
			ASSERT_TRUE(c.client = tcp_connect(to, len));

	/* Churn on a listener of its own, so the echo server sees only ours. */
	Fd churn_listener = tcp_listener(AF_INET);
	socklen_t churn_len;
	sockaddr_storage churn_to = local_address(churn_listener, churn_len);
	std::atomic<bool> stop{false};
	std::atomic<std::uint32_t> passing{0};
	std::thread churn([&] {
		/* Each connection lives for about as long as a run of drelk. */
		std::vector<Fd> ring(32);
		for (unsigned n = 0; !stop; n++) {
			Fd &slot = ring[n % ring.size()];
			if (n % 3 == 0)
				close_at_once(slot);
			slot = tcp_connect(churn_to, churn_len);
			Fd(accept4(churn_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
			Fd u = udp_socket(n % 2 ? AF_INET : AF_INET6);
			if (std::uint32_t inode = inode_of(ring[(n * 7) % ring.size()]))
				passing = inode;
			std::this_thread::sleep_for(std::chrono::microseconds(n % 200));
		}
	});

	const std::set<std::string> reasons_a_passing_socket_may_give = {
		"went away before it could be closed",
		"in this network namespace, the only one",
	};
	while (passing == 0)
		std::this_thread::yield();
	int closed = 0, refused = 0;
	for (int k = 0; k < runs; k++) {
		bool steady = k % 2 == 0;
		Fd &steady_target = targets[static_cast<std::size_t>(k / 2)].client;
		std::uint32_t inode = steady ? inode_of(steady_target) : passing.load();
		RunResult r = drelk(std::to_string(inode));
		SCOPED_TRACE("run " + std::to_string(k) + ": " + r.err);
		EXPECT_EQ(r.out, "");
		if (steady) {
			expect_closed(r);
			EXPECT_EQ(receive_error(steady_target), ECONNABORTED);
			continue;
		}
		/*
		 * Closed or refused: which is decided by when the run meets a
		 * socket that comes and goes, on any kernel, so each is
		 * checked for what it says and both are counted.
		 */
		ASSERT_TRUE(r.status == 0 || r.status == 1);
		if (r.status == 0) {
			EXPECT_EQ(r.err, "");
			closed++;
			continue;
		}
		refused++;
		EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
		bool known = false;
		for (const auto &reason : reasons_a_passing_socket_may_give)
			known |= r.err.find(reason) != std::string::npos;
		EXPECT_TRUE(known);
	}
	stop = true;
	churn.join();
	RecordProperty("passing_closed", closed);
	RecordProperty("passing_refused", refused);

	std::vector<bool> back = echoed(survivors, std::vector<bool>(survivors.size(), false));
	EXPECT_EQ(std::count(back.begin(), back.end(), true),
	    static_cast<long>(survivors.size()));
}

}
