/*
 * The socket library used as a library: one sock_init, then as many closes
 * as the program wants, and 0 refused before the kernel is asked anything.
 * Each thread is told its own outcome, and gets its thread back as it was.
 */
#include <barrier>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "loopback.h"
#include "sockets.h"

namespace {

using Library = InPrivateNetns;

/* What psock_errno writes, caught from standard error. */
std::string
reported(const char *label)
{
	int pipefd[2];
	if (pipe(pipefd) != 0)
		return "";
	int saved = dup(STDERR_FILENO);
	dup2(pipefd[1], STDERR_FILENO);
	psock_errno(label);
	dup2(saved, STDERR_FILENO);
	close(saved);
	close(pipefd[1]);
	char buf[1024];
	ssize_t n = read(pipefd[0], buf, sizeof buf);
	close(pipefd[0]);
	return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

/* TCP sockets in FIN_WAIT2 in this namespace, as /proc lists them. */
int
fin_wait2_sockets()
{
	std::ifstream in("/proc/net/tcp");
	int n = 0;
	std::string line;
	std::getline(in, line);
	while (std::getline(in, line)) {
		std::istringstream fields(line);
		std::string slot, local, remote, state;
		fields >> slot >> local >> remote >> state;
		n += state == "05";
	}
	return n;
}

TEST_F(Library, ClosesOneSocketAfterAnother)
{
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	Fd listener = tcp_listener(AF_INET);
	auto [client, server] = tcp_connection(listener);
	Fd other_listener = tcp_listener(AF_INET6);
	Fd udp = udp_socket(AF_INET);
	ASSERT_TRUE(client && other_listener && udp);

	ASSERT_EQ(sock_init(), 0);
	EXPECT_EQ(sock_close(static_cast<int32_t>(inode_of(client))), 0);
	EXPECT_EQ(receive_error(client), ECONNABORTED);
	EXPECT_EQ(sock_close(static_cast<int32_t>(inode_of(other_listener))), 0);
	socklen_t len;
	sockaddr_storage at = local_address(other_listener, len);
	EXPECT_FALSE(tcp_connect(at, len));
	EXPECT_EQ(sock_close(static_cast<int32_t>(inode_of(udp))), 0);
	EXPECT_EQ(receive_error(udp), ECONNABORTED);

	/* The first socket has nothing left to abort now, and the library says so. */
	EXPECT_EQ(sock_close(static_cast<int32_t>(inode_of(client))), -1);
	EXPECT_EQ(reported("again"), "again: socket " + number_of(client) + " is a TCP "
	    "socket that is neither listening nor connected, which the kernel cannot abort\n");
}

/* A program's thread may have the smallest stack there is: the library keeps off it. */
TEST_F(Library, ClosesFromAThreadOfTheSmallestStack)
{
	Fd listener = tcp_listener(AF_INET);
	auto [client, server] = tcp_connection(listener);
	Fd bound(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
	ASSERT_TRUE(client && bound);
	sockaddr_in sin{};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(bound.get(), reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);

	/* A connection closed, an absent number and a socket that cannot be: each path. */
	struct Call {
		std::int32_t	s;
		int		got = -2;
		std::string	line;
	} calls[] = {{static_cast<std::int32_t>(inode_of(client)), -2, ""}, {-3, -2, ""},
	    {static_cast<std::int32_t>(inode_of(bound)), -2, ""}};
	pthread_attr_t attr;
	ASSERT_EQ(pthread_attr_init(&attr), 0);
	ASSERT_EQ(pthread_attr_setstacksize(&attr,
	    static_cast<std::size_t>(PTHREAD_STACK_MIN)), 0);
	for (Call &c : calls) {
		pthread_t t;
		ASSERT_EQ(pthread_create(&t, &attr, [](void *data) -> void * {
			auto call = static_cast<Call *>(data);
			call->got = sock_close(call->s);
			call->line = reported("error");
			return nullptr;
		}, &c), 0);
		pthread_join(t, nullptr);
	}
	pthread_attr_destroy(&attr);
	EXPECT_EQ(calls[0].got, 0);
	EXPECT_EQ(receive_error(client), ECONNABORTED);
	EXPECT_EQ(calls[1].got, -1);
	EXPECT_EQ(calls[2].got, -1);
	EXPECT_EQ(calls[2].line, "error: socket " + number_of(bound) + " is a TCP socket that "
	    "is bound but neither listening nor connected, which the kernel cannot abort\n");
}

TEST_F(Library, RefusesZeroAndLeavesOrphansAlone)
{
	Fd listener = tcp_listener(AF_INET);
	auto [client, server] = tcp_connection(listener);
	ASSERT_TRUE(client && server);
	/* Closed by its owner, the client end lives on in FIN_WAIT2 with inode 0. */
	client.reset();
	for (int i = 0; i < 100 && fin_wait2_sockets() == 0; i++)
		usleep(10000);
	ASSERT_EQ(fin_wait2_sockets(), 1);

	EXPECT_EQ(sock_close(0), -1);
	EXPECT_EQ(reported("error"), "error: 0 is not a socket number\n");
	EXPECT_EQ(fin_wait2_sockets(), 1);
	EXPECT_EQ(receive_error(server), 0);
}

TEST_F(Library, PsockErrnoWithoutALabelPrintsTheMessageAlone)
{
	EXPECT_EQ(sock_close(0), -1);
	EXPECT_EQ(reported(nullptr), "0 is not a socket number\n");
	EXPECT_EQ(reported(""), "0 is not a socket number\n");
}

TEST_F(Library, PsockErrnoBeforeAnyFailureSaysThereWasNone)
{
	std::string line;
	std::thread([&line] { line = reported("error"); }).join();
	EXPECT_EQ(line, "error: no socket operation has failed\n");
}

/*
 * Two threads close at once, one a real socket and the other an absent
 * number, and each is then told its own outcome.
 */
TEST_F(Library, EachThreadIsToldItsOwnOutcome)
{
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	Fd listener = tcp_listener(AF_INET);
	for (int round = 0; round < 20; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		auto [client, server] = tcp_connection(listener);
		ASSERT_TRUE(client);
		auto target = static_cast<int32_t>(inode_of(client));
		/* Both close, then the first reports, then the second. */
		std::barrier start(2), closed(2), first_told(2);
		int real = 1, absent = 1;
		std::string real_line, absent_line;
		std::thread a([&] {
			start.arrive_and_wait();
			real = sock_close(target);
			closed.arrive_and_wait();
			real_line = reported("real");
			first_told.arrive_and_wait();
		});
		std::thread b([&] {
			start.arrive_and_wait();
			absent = sock_close(-3);
			closed.arrive_and_wait();
			first_told.arrive_and_wait();
			absent_line = reported("absent");
		});
		a.join();
		b.join();
		EXPECT_EQ(real, 0);
		EXPECT_EQ(real_line, "real: no error\n");
		EXPECT_EQ(receive_error(client), ECONNABORTED);
		EXPECT_EQ(absent, -1);
		EXPECT_EQ(absent_line, "absent: no TCP/IP socket that can be closed has number "
		    "4294967293 in this network namespace, the only one seen from this PID "
		    "namespace that a process is in or a namespace file holds; one that "
		    "sockets alone hold is reached only through a descriptor of the socket\n");
	}
}

/*
 * What the library must give back to the thread that calls it: its network
 * namespace, its CPUs and its signal mask, in words.
 */
std::string
this_thread_state()
{
	std::string state = "net:[";
	struct stat st;
	state += stat("/proc/thread-self/ns/net", &st) == 0 ? std::to_string(st.st_ino) : "?";
	state += "], CPUs";
	cpu_set_t cpus;
	CPU_ZERO(&cpus);
	sched_getaffinity(0, sizeof cpus, &cpus);
	for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
		if (CPU_ISSET(static_cast<std::size_t>(cpu), &cpus))
			state += " " + std::to_string(cpu);
	state += ", signals blocked";
	sigset_t blocked;
	sigemptyset(&blocked);
	pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
	for (int sig = 1; sig < NSIG; sig++)
		if (sigismember(&blocked, sig) == 1)
			state += " " + std::to_string(sig);
	return state;
}

/*
 * A thread of ours in a network namespace of its own, with a connection
 * made there, until it goes: the descriptors are the process's, so the
 * test sees what becomes of them.
 */
class ThreadElsewhere {
public:
	ThreadElsewhere()
	    : thread_([this] {
		    std::unique_lock<std::mutex> lock(m_);
		    if (unshare(CLONE_NEWNET) == 0 && loopback_up().empty()) {
			    listener_ = tcp_listener(AF_INET);
			    std::tie(client_, server_) = tcp_connection(listener_);
		    }
		    ready_ = true;
		    cv_.notify_all();
		    cv_.wait(lock, [this] { return done_; });
	    })
	{
		std::unique_lock<std::mutex> lock(m_);
		cv_.wait(lock, [this] { return ready_; });
	}
	~ThreadElsewhere()
	{
		{
			std::lock_guard<std::mutex> lock(m_);
			done_ = true;
		}
		cv_.notify_all();
		thread_.join();
	}

	const Fd &client() const { return client_; }
	const Fd &server() const { return server_; }

private:
	std::mutex		m_;
	std::condition_variable	cv_;
	bool			ready_ = false, done_ = false;
	Fd			listener_, client_, server_;
	std::thread		thread_;
};

/*
 * The caller's thread, pinned to one CPU and with signals blocked, comes
 * back from each kind of close as it went in: in its own namespace, on its
 * CPU, with its signal mask.  The library enters namespaces and pins CPUs
 * on threads of its own.
 */
TEST_F(Library, GivesTheCallersThreadBackAsItWas)
{
	if (!own_proc())
		GTEST_SKIP() << needs_own_proc;
	int cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
	/* Given back to the tests that follow, whatever becomes of this one. */
	struct Restored {
		cpu_set_t	cpus;
		sigset_t	blocked;
		Restored()
		{
			sched_getaffinity(0, sizeof cpus, &cpus);
			pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
		}
		~Restored()
		{
			pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
			sched_setaffinity(0, sizeof cpus, &cpus);
		}
	} restored;
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(0, &one);
	ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
	sigset_t some;
	sigemptyset(&some);
	for (int sig : {SIGHUP, SIGUSR1, SIGUSR2, SIGTERM})
		sigaddset(&some, sig);
	ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &some, nullptr), 0);
	const std::string before = this_thread_state();

	Fd listener = tcp_listener(AF_INET);
	auto [client, server] = tcp_connection(listener);
	EXPECT_EQ(sock_close(static_cast<int32_t>(inode_of(client))), 0);
	EXPECT_EQ(receive_error(client), ECONNABORTED);
	EXPECT_EQ(this_thread_state(), before) << "after a close here";

	EXPECT_EQ(sock_close(-3), -1);
	EXPECT_EQ(this_thread_state(), before) << "after a close of an absent number";

	{
		ThreadElsewhere there;
		ASSERT_TRUE(there.client());
		EXPECT_EQ(sock_close(static_cast<int32_t>(inode_of(there.client()))), 0);
		EXPECT_EQ(receive_error(there.client()), ECONNABORTED);
		EXPECT_EQ(this_thread_state(), before) << "after a close in another namespace";
	}

	if (cpus >= 2) {
		std::vector<Fd> group = reuseport_group(SOCK_STREAM, AF_INET, cpus, SO_REUSEPORT, true);
		ASSERT_FALSE(group.empty());
		/* The last prefers a CPU the caller is not on: only a pinned thread reaches it. */
		EXPECT_EQ(sock_close(static_cast<int32_t>(inode_of(group.back()))), 0);
		EXPECT_FALSE(is_listening(group.back()));
		EXPECT_TRUE(is_listening(group.front()));
		EXPECT_EQ(this_thread_state(), before) << "after a close that pins CPUs";
	}
}

}
