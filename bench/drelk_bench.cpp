/*
 * Times drelk against the kernel's own dump cost and against the tools an
 * operator would use instead, on K loopback TCP connections (2K sockets,
 * every one held by a descriptor) with some UDP and TIME_WAIT sockets
 * beside them, in a network namespace of its own.  Run it through
 * bench/run, which gives it a PID namespace too.
 *
 *	drelk_bench DRELK DUMP_READER [--cpus LIST] [K ...]
 *	drelk_bench DRELK DUMP_READER [--cpus LIST] --namespaces N [K]
 *	drelk_bench DRELK DUMP_READER [--cpus LIST] --server K
 *	drelk_bench DRELK DUMP_READER --crowd [N]
 *	drelk_bench DRELK DUMP_READER --hold K COMMAND
 *	drelk_bench DRELK DUMP_READER --owner K
 *	drelk_bench DRELK DUMP_READER [--cpus LIST] --sockets N ...
 *	drelk_bench DRELK DUMP_READER [--cpus LIST] --containers [N [S]]
 *	drelk_bench DRELK DUMP_READER --descriptors [P [D]]
 *	drelk_bench DRELK DUMP_READER --hostile [N [T [R]]]
 *	drelk_bench DRELK DUMP_READER [--cpus LIST] --costs
 *
 * Each takes --versus OLD_DRELK OLD_LISTER after --cpus: every drelk row is
 * then timed for that drelk too, alternating, on the same sockets, and
 * every ratio given for both.  The completions' lister of ours is the
 * drelk-list-sockets beside DRELK.
 *
 * Without a K it times every size up to 500,000 connections, then 100,000
 * connections whose server ends one process holds, then 100,000 beside 50
 * more namespaces: one table each, timed on every CPU and, alternating, on
 * the CPUs of LIST (0,1 unless told) alone.  It writes the medians to
 * bench.dat for bench/plot.gp.  With --server it times K connections whose
 * server ends one process holds.  With --namespaces it times the search
 * across N more network namespaces of 50 connections (100 sockets) each,
 * with K connections at home.  With --crowd it times an absent number
 * beside 8,000 connections at home, alone and then with N (30) empty
 * namespaces.  With --hold it runs the shell command with K connections at
 * home, for measurements of one's own.  With --owner it times the search of
 * every process's descriptors for a socket's owner, against find(1).
 *
 * With --sockets it times N sockets (N/2 connections) each, found and
 * absent against ss -K with an exact filter, four plain dumps and one dump
 * whose filter matches nothing, wall and CPU time, peak RSS.  With
 * --containers it closes a socket in one of N - 1 containers' namespaces
 * (17 in all with ours, S = 398 sockets), against ss -K run inside that
 * namespace.  With --descriptors it times an absent number beside P (100)
 * processes of D (20,000) descriptors and a namespace only a descriptor
 * keeps, against the descriptor walk alone plus the dumps.  With --hostile
 * it times closing a held socket, an absent number and the lister, alone
 * and then beside another user's N (1,000) namespaces holding T (385,000)
 * sockets in TIME_WAIT, R (3) times each there.  --costs is the last four
 * at 10^3, 10^5 and 10^6 sockets and their full sizes, once beside the
 * neighbours, where one run of each drelk can take a minute.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include "fd.h"

extern char **environ;

using drelk::Fd;

namespace {

/* Below the per-process limit of 20,000 descriptors, with room to spare. */
constexpr int per_holder = 9000;

/* Descriptors a holder may have beyond those it is asked to hold. */
constexpr int slack = 100;

/* Connections from one local address: the ephemeral ports leave room for this many. */
constexpr int per_address = 50000;

/* Connections one order makes at once, well inside a listener's backlog. */
constexpr int batch = 2000;

struct Conn {
	std::uint32_t	client_inode;
	std::uint32_t	server_inode;
	std::uint16_t	client_port;
	std::uint16_t	server_port;
	std::uint32_t	client_addr;	/* host order */
};

/*
 * What a holder is told to make: connections to its own listener (both
 * ends held), UDP sockets, connections closed at once (TIME_WAIT), client
 * ends of connections to another holder's listener at port from addr, or
 * the server ends of those, accepted; a socket and copies of its
 * descriptor, count in all; or a network namespace of its own with a
 * listener, kept by a descriptor at kept_netns_fd while it goes back to
 * ours.
 */
enum Command : std::int32_t {
	add_connections, add_udp, add_time_wait, connect_to, accept_on, hold_copies, keep_netns
};

/* Where a holder keeps the descriptor of a network namespace that no process is in. */
constexpr int kept_netns_fd = 999;

struct Order {
	Command		what;
	std::int32_t	count;
	std::uint32_t	addr = INADDR_LOOPBACK;
	std::uint16_t	port = 0;
};

std::uint32_t
inode_of(int fd)
{
	struct stat st;
	return fstat(fd, &st) == 0 ? static_cast<std::uint32_t>(st.st_ino) : 0;
}

sockaddr_in
loopback(std::uint32_t addr, std::uint16_t port)
{
	sockaddr_in sin{};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(addr);
	sin.sin_port = htons(port);
	return sin;
}

sockaddr_in
name_of(int fd)
{
	sockaddr_in sin{};
	socklen_t len = sizeof sin;
	getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
	return sin;
}

void
die(const char *what)
{
	std::fprintf(stderr, "drelk_bench: %s: %s\n", what, std::strerror(errno));
	std::exit(1);
}

void	enter_private_netns();

/*
 * Forks a child that reads its orders at descriptor 3 and reports at 4,
 * and holds nothing else: holding other children's pipes open would keep
 * them waiting.  The parent gets the other ends.
 */
pid_t
fork_ordered(int &order, int &report)
{
	int o[2], r[2];
	if (pipe(o) != 0 || pipe(r) != 0)
		die("pipe");
	pid_t pid = fork();
	if (pid < 0)
		die("fork");
	if (pid == 0) {
		int in = fcntl(o[0], F_DUPFD, 1000);
		int out = fcntl(r[1], F_DUPFD, 1000);
		dup2(in, 3);
		dup2(out, 4);
		close_range(5, ~0u, 0);
		return 0;
	}
	close(o[0]);
	close(r[1]);
	order = o[1];
	report = r[0];
	return pid;
}

/* A process that holds sockets for the benchmark, on a listener of its own. */
class Holder {
public:
	/*
	 * Idle, it only holds its network namespace: no socket at all.  A
	 * server takes the connections other holders make to its listener,
	 * up to capacity, and nothing else.
	 */
	explicit Holder(bool own_netns = false, bool idle = false, int capacity = 0)
	    : server_(capacity > 0)
	{
		pid_ = fork_ordered(order_, report_);
		if (pid_ == 0) {
			if (server_) {
				rlim_t most = static_cast<rlim_t>(capacity) + slack;
				rlimit rl{most, most};
				if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
					die("setrlimit");
			}
			if (own_netns)
				enter_private_netns();
			if (idle) {
				char c;
				while (read(3, &c, 1) > 0)
					;
				_exit(0);
			}
			serve(3, 4);
			_exit(0);
		}
		if (!idle && read(report_, &port_, sizeof port_) != sizeof port_)
			die("listener");
	}

	int		room() const { return server_ ? 0 : per_holder - used_; }
	pid_t		pid() const { return pid_; }
	std::uint16_t	port() const { return port_; }

	void send(const Order &o)
	{
		if (write(order_, &o, sizeof o) != sizeof o)
			die("order");
		if (o.what == add_connections)
			used_ += 2 * o.count;
		else if (o.what != add_time_wait)
			used_ += o.count;
	}
	void send(Command what, int count) { send(Order{what, count}); }

	/*
	 * Reads what the last order made: one record per connection or
	 * socket, one in all for connections closed at once.
	 */
	void collect(int count, std::vector<Conn> *out)
	{
		for (int i = 0; i < count; i++) {
			Conn c;
			if (read(report_, &c, sizeof c) != sizeof c)
				die("report");
			if (out != nullptr)
				out->push_back(c);
		}
	}

	void stop()
	{
		close(order_);
		waitpid(pid_, nullptr, 0);
	}

private:
	static void report_made(int report, const Conn &c)
	{
		if (write(report, &c, sizeof c) != sizeof c)
			_exit(1);
	}

	/*
	 * A holder's connections end with a reset when it goes, not in
	 * TIME_WAIT: a million of those would stay in the table every
	 * namespace shares for a minute, and slow the next case's dumps.
	 */
	static void reset_on_close(int s)
	{
		linger now{1, 0};
		if (setsockopt(s, SOL_SOCKET, SO_LINGER, &now, sizeof now) != 0)
			die("SO_LINGER");
	}

	/* Connects from addr, which then needs no port of its own until the tuple is known. */
	static int connected(std::uint32_t addr, std::uint16_t port)
	{
		int s = socket(AF_INET, SOCK_STREAM, 0);
		int on = 1;
		sockaddr_in from = loopback(addr, 0), to = loopback(INADDR_LOOPBACK, port);
		if (addr != INADDR_LOOPBACK &&
		    (setsockopt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) != 0 ||
		    bind(s, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0))
			die("bind");
		if (connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
			die("connect");
		return s;
	}

	static Conn described(int client, int server)
	{
		sockaddr_in c = name_of(client);
		Conn d{};
		d.client_inode = inode_of(client);
		d.server_inode = server < 0 ? 0 : inode_of(server);
		d.client_port = ntohs(c.sin_port);
		d.client_addr = ntohl(c.sin_addr.s_addr);
		return d;
	}

	static void keep_namespace()
	{
		int back = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
		enter_private_netns();
		int listener = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in at = loopback(INADDR_LOOPBACK, 0);
		int ns = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
		if (back < 0 || ns < 0 ||
		    bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
		    listen(listener, 16) != 0 || dup2(ns, kept_netns_fd) != kept_netns_fd ||
		    setns(back, CLONE_NEWNET) != 0)
			die("a namespace kept by a descriptor");
		close(ns);
		close(back);
	}

	static void serve(int order, int report)
	{
		int listener = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in at = loopback(INADDR_LOOPBACK, 0);
		if (bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
		    listen(listener, 4096) != 0)
			die("listen");
		std::uint16_t port = ntohs(name_of(listener).sin_port);
		if (write(report, &port, sizeof port) != sizeof port)
			_exit(1);

		Order o;
		while (read(order, &o, sizeof o) == sizeof o) {
			if (o.what == hold_copies) {
				int u = socket(AF_INET, SOCK_DGRAM, 0);
				for (int i = 1; i < o.count; i++)
					if (dup(u) < 0)
						die("dup");
				report_made(report, Conn{});
				continue;
			}
			if (o.what == keep_netns) {
				keep_namespace();
				report_made(report, Conn{});
				continue;
			}
			for (int i = 0; i < o.count; i++) {
				if (o.what == add_udp) {
					int u = socket(AF_INET, SOCK_DGRAM, 0);
					sockaddr_in any = loopback(INADDR_LOOPBACK, 0);
					bind(u, reinterpret_cast<sockaddr *>(&any), sizeof any);
					report_made(report, Conn{inode_of(u), 0, 0, 0, 0});
					continue;
				}
				if (o.what == accept_on) {
					int server = accept(listener, nullptr, nullptr);
					if (server < 0)
						die("accept");
					reset_on_close(server);
					report_made(report, Conn{0, inode_of(server), 0, 0, 0});
					continue;
				}
				if (o.what == connect_to) {
					int client = connected(o.addr, o.port);
					reset_on_close(client);
					Conn c = described(client, -1);
					c.server_port = o.port;
					report_made(report, c);
					continue;
				}
				int client = connected(INADDR_LOOPBACK, port);
				int server = accept(listener, nullptr, nullptr);
				if (o.what == add_time_wait) {
					close(client);
					close(server);
					continue;
				}
				reset_on_close(client);
				reset_on_close(server);
				Conn c = described(client, server);
				c.server_port = port;
				report_made(report, c);
			}
			if (o.what == add_time_wait)
				report_made(report, Conn{});
		}
	}

	pid_t		pid_ = -1;
	int		order_ = -1, report_ = -1;
	int		used_ = 1;
	bool		server_;
	std::uint16_t	port_ = 0;
};

/* Puts count of what into the holders, making more as they fill. */
void
fill(std::vector<Holder> &holders, Command what, int count, std::vector<Conn> *out)
{
	int per = what == add_connections ? 2 : 1;
	while (count > 0) {
		if (holders.empty() || holders.back().room() < per)
			holders.emplace_back();
		int n = std::min(count, holders.back().room() / per);
		holders.back().send(what, n);
		holders.back().collect(n, out);
		count -= n;
	}
}

/* k connections at home in holders of their own, with k/10 UDP sockets. */
void
add_home(std::vector<Holder> &holders, int k, std::vector<Conn> &conns)
{
	fill(holders, add_connections, k, &conns);
	fill(holders, add_udp, k / 10, nullptr);
}

/*
 * How many descriptors one process may hold, up to want: more than the
 * hard limit only where this process could raise it (CAP_SYS_RESOURCE).
 */
int
most_held(int want)
{
	rlimit had;
	if (getrlimit(RLIMIT_NOFILE, &had) != 0)
		die("getrlimit");
	rlim_t need = static_cast<rlim_t>(want) + slack;
	if (had.rlim_max >= need)
		return want;
	rlimit raised{had.rlim_cur, need};
	if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
		setrlimit(RLIMIT_NOFILE, &had);
		return want;
	}
	return static_cast<int>(had.rlim_max) - slack;
}

/*
 * k connections whose server ends are held as a server holds them, per_server
 * in one process, and whose client ends other holders hold, from as many
 * local addresses as the ephemeral ports need; k/10 UDP sockets beside.
 */
void
add_served(std::vector<Holder> &holders, int k, int per_server, std::vector<Conn> &conns)
{
	for (int made = 0; made < k;) {
		int share = std::min(per_server, k - made);
		std::size_t server = holders.size();
		holders.emplace_back(false, false, share);
		std::uint16_t port = holders[server].port();
		for (int served = 0; served < share;) {
			if (holders.back().room() < 1)
				holders.emplace_back();
			int n = std::min({share - served, batch, holders.back().room()});
			std::uint32_t from = INADDR_LOOPBACK +
			    static_cast<std::uint32_t>(made / per_address);
			holders.back().send(Order{connect_to, n, from, port});
			holders.back().collect(n, &conns);
			holders[server].send(accept_on, n);
			holders[server].collect(n, nullptr);
			served += n;
			made += n;
		}
	}
	fill(holders, add_udp, k / 10, nullptr);
}

/* Holders, each in a network namespace of its own with count connections. */
void
add_namespaces(std::vector<Holder> &holders, int n, int count, std::vector<Conn> *last)
{
	for (int i = 0; i < n; i++) {
		holders.emplace_back(true, count == 0);
		if (count == 0)
			continue;
		if (last != nullptr)
			last->clear();
		holders.back().send(add_connections, count);
		holders.back().collect(count, last);
	}
}

void
stop_all(std::vector<Holder> &holders)
{
	for (auto &h : holders)
		h.stop();
	holders.clear();
}

/*
 * About count sockets in TIME_WAIT, which the kernel keeps for 60 s: half
 * of them made again, between timed runs, every 30 s.  Each half comes
 * from a holder of its own, so that the ports of one listener suffice.
 */
class TimeWait {
public:
	TimeWait(std::vector<Holder> &holders, int count) : holders_(holders), count_(count)
	{
		renew();
		renew();
	}

	void keep()
	{
		if (std::chrono::steady_clock::now() - made_ >= std::chrono::seconds(30))
			renew();
	}

private:
	void renew()
	{
		holders_.emplace_back();
		holders_.back().send(add_time_wait, count_ / 2);
		holders_.back().collect(1, nullptr);
		made_ = std::chrono::steady_clock::now();
	}

	std::vector<Holder>			&holders_;
	int					count_;
	std::chrono::steady_clock::time_point	made_;
};

/*
 * Runs the processes it starts on the CPUs given, and gives this process
 * back the CPUs it had when it goes.  No set leaves them as they are.
 */
class OnCpus {
public:
	explicit OnCpus(const cpu_set_t *cpus)
	{
		if (cpus == nullptr)
			return;
		if (sched_getaffinity(0, sizeof had_, &had_) != 0 ||
		    sched_setaffinity(0, sizeof *cpus, cpus) != 0)
			die("sched_setaffinity");
		set_ = true;
	}
	~OnCpus()
	{
		if (set_)
			sched_setaffinity(0, sizeof had_, &had_);
	}
	OnCpus(const OnCpus &) = delete;
	OnCpus &operator=(const OnCpus &) = delete;

private:
	cpu_set_t	had_;
	bool		set_ = false;
};

struct Timing {
	double	ms;
	double	cpu_ms = 0;	/* user and system time of the child, from wait4 */
	int	status = -1;
};

/*
 * Runs argv to its end with its output dropped, or captured into out, in
 * the network namespace netns when one is given (as an operator would run
 * a tool inside a container's namespace).
 */
Timing
timed(const std::vector<std::string> &argv, std::string *out = nullptr, int netns = -1)
{
	std::vector<char *> args;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);

	int pipefd[2] = {-1, -1};
	if (out != nullptr && pipe2(pipefd, O_CLOEXEC) != 0)
		die("pipe");
	auto start = std::chrono::steady_clock::now();
	pid_t pid;
	if (netns >= 0) {
		pid = fork();
		if (pid < 0)
			die("fork");
		if (pid == 0) {
			int null = open("/dev/null", O_WRONLY);
			dup2(out != nullptr ? pipefd[1] : null, STDOUT_FILENO);
			dup2(null, STDERR_FILENO);
			if (setns(netns, CLONE_NEWNET) != 0)
				_exit(126);
			execv(args[0], args.data());
			_exit(127);
		}
	} else {
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		if (out != nullptr)
			posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
		else
			posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null",
			    O_WRONLY, 0);
		posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
		int error = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
		posix_spawn_file_actions_destroy(&fa);
		if (error != 0) {
			errno = error;
			die(args[0]);
		}
	}
	if (out != nullptr) {
		close(pipefd[1]);
		char buf[1 << 16];
		ssize_t n;
		while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
			out->append(buf, static_cast<std::size_t>(n));
		close(pipefd[0]);
	}
	int status;
	rusage ru{};
	wait4(pid, &status, 0, &ru);
	auto end = std::chrono::steady_clock::now();
	auto ms = [](const timeval &tv) {
		return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
	};
	return {std::chrono::duration<double, std::milli>(end - start).count(),
	    ms(ru.ru_utime) + ms(ru.ru_stime), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

/*
 * The peak resident memory of argv's own image, read while it is stopped at
 * its exit.  wait4's ru_maxrss would also count the memory of the process
 * that forked it.
 */
long
peak_rss_kib(const std::vector<std::string> &argv)
{
	std::vector<char *> args;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);
		dup2(null, STDOUT_FILENO);
		dup2(null, STDERR_FILENO);
		ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
		execv(args[0], args.data());
		_exit(127);
	}
	int status;
	long kib = 0;
	waitpid(pid, &status, 0);
	ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT);
	ptrace(PTRACE_CONT, pid, nullptr, nullptr);
	while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
		if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
			std::ifstream in("/proc/" + std::to_string(pid) + "/status");
			for (std::string line; std::getline(in, line);)
				if (line.rfind("VmHWM:", 0) == 0)
					kib = std::atol(line.c_str() + 6);
		}
		ptrace(PTRACE_CONT, pid, nullptr, nullptr);
	}
	return kib;
}

std::string
address(std::uint32_t addr, std::uint16_t port)
{
	in_addr a{htonl(addr)};
	char text[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, &a, text, sizeof text);
	return std::string(text) + ":" + std::to_string(port);
}

std::vector<std::string>
ss_kill(const std::string &src, const std::string &dst)
{
	return {"/usr/bin/ss", "-K", "-tn", "src", src, "dst", dst};
}

std::vector<std::string>
ss_kill(const Conn &c)
{
	return ss_kill(address(c.client_addr, c.client_port),
	    address(INADDR_LOOPBACK, c.server_port));
}

/*
 * What an operator does today: list every socket with its inode, find the
 * line with ino:N, and kill the tuple found there.
 */
Timing
number_to_kill(std::uint32_t inode)
{
	auto start = std::chrono::steady_clock::now();
	std::string listing;
	Timing t = timed({"/usr/bin/ss", "-tanpe"}, &listing);
	if (t.status != 0)
		return t;
	std::string needle = " ino:" + std::to_string(inode) + " ";
	std::size_t at = listing.find(needle);
	if (at == std::string::npos)
		return {0, 0, -1};
	std::size_t line = listing.rfind('\n', at) + 1;
	char state[32], local[64], peer[64];
	unsigned rq, sq;
	if (std::sscanf(listing.c_str() + line, "%31s %u %u %63s %63s", state, &rq, &sq,
	    local, peer) != 5)
		return {0, 0, -1};
	Timing kill = timed(ss_kill(local, peer));
	auto end = std::chrono::steady_clock::now();
	return {std::chrono::duration<double, std::milli>(end - start).count(),
	    t.cpu_ms + kill.cpu_ms, kill.status};
}

double
median_of(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] :
	    (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Series {
	std::vector<double>	ms, cpu_ms;
	long			max_rss_kib = 0;
	int			failures = 0;

	void add(const Timing &t, int expected_status)
	{
		ms.push_back(t.ms);
		cpu_ms.push_back(t.cpu_ms);
		failures += t.status != expected_status;
	}
	double median() const { return median_of(ms); }
	double cpu_median() const { return median_of(cpu_ms); }
	double min() const { return *std::min_element(ms.begin(), ms.end()); }
	double max() const { return *std::max_element(ms.begin(), ms.end()); }
};

using Table = std::map<std::string, Series>;

void
enter_private_netns()
{
	if (unshare(CLONE_NEWNET) != 0)
		die("unshare(CLONE_NEWNET), run as root");
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	ifreq ifr{};
	std::strcpy(ifr.ifr_name, "lo");
	ioctl(s, SIOCGIFFLAGS, &ifr);
	ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
	if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0)
		die("loopback up");
	close(s);
	std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "1024 65535\n";
}

Conn
take(std::vector<Conn> &conns)
{
	if (conns.empty()) {
		std::fprintf(stderr, "drelk_bench: out of connections to close\n");
		std::exit(1);
	}
	Conn c = conns.back();
	conns.pop_back();
	return c;
}

void
print_row(const std::string &name, const Series &s, double bound)
{
	if (s.ms.empty())
		return;
	std::printf("  %-28s %9.3f  %9.3f-%-9.3f", name.c_str(), s.median(), s.min(), s.max());
	if (bound > 0)
		std::printf(" %7.2fx", s.median() / bound);
	else
		std::printf(" %8s", "");
	std::printf(" %9.3f", s.cpu_median());
	if (s.max_rss_kib > 0)
		std::printf("  %6ld KiB", s.max_rss_kib);
	if (s.failures > 0)
		std::printf("  (%d runs with an unexpected status)", s.failures);
	std::printf("\n");
}

void
print_heading(bool rss)
{
	std::printf("  %-28s %9s  %-19s %8s %9s%s\n", "", "median", "min-max", "/bound",
	    "CPU", rss ? "  peak RSS" : "");
}

/* The one-minute load average, as other work on the machine bends the figures. */
std::string
load()
{
	std::ifstream in("/proc/loadavg");
	std::string one;
	in >> one;
	return one;
}

void
print_machine()
{
	std::ifstream cpuinfo("/proc/cpuinfo");
	std::string model = "unknown";
	for (std::string line; std::getline(cpuinfo, line);)
		if (line.rfind("model name", 0) == 0) {
			model = line.substr(line.find(':') + 2);
			break;
		}
	utsname u{};
	uname(&u);
	char when[32];
	std::time_t now = std::time(nullptr);
	std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
	std::printf("%s: %ld CPUs (%s), %.1f GiB, Linux %s; load average %s\n", when,
	    sysconf(_SC_NPROCESSORS_ONLN), model.c_str(),
	    static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
	    (1 << 30), u.release, load().c_str());
	std::fflush(stdout);
}

/* A drelk to time, with the completions' lister built beside it. */
struct Build {
	std::string	name;		/* what its rows begin with */
	std::string	drelk, lister;
};

/* What every table is timed with. */
struct Bench {
	std::vector<Build>	builds;		/* ours, then the one it is set against */
	std::string		reader;
	cpu_set_t		few;		/* the CPUs of the second timing */
	std::string		few_name;	/* as given, e.g. 0,1 */
};

/* Reads a list like 0,1 or 0-3,8 into cpus. */
bool
parse_cpus(const std::string &list, cpu_set_t &cpus)
{
	CPU_ZERO(&cpus);
	std::size_t at = 0;
	while (at < list.size()) {
		char *end;
		unsigned long first = std::strtoul(list.c_str() + at, &end, 10), last = first;
		if (end == list.c_str() + at)
			return false;
		if (*end == '-')
			last = std::strtoul(end + 1, &end, 10);
		if (last < first || last >= CPU_SETSIZE || (*end != ',' && *end != '\0'))
			return false;
		for (unsigned long c = first; c <= last; c++)
			CPU_SET(c, &cpus);
		at = static_cast<std::size_t>(end - list.c_str()) + (*end == ',');
	}
	return CPU_COUNT(&cpus) > 0;
}

/*
 * A comparison drelk's figures are held to: its name, then the rows it
 * divides, by wall time or by CPU time.  With a second divisor the row is
 * held to the sum of both.
 */
struct Ratio {
	Ratio(std::string n, std::string r, std::string o, bool c = false, std::string p = {})
	    : name(std::move(n)), row(std::move(r)), of(std::move(o)), cpu(c), plus(std::move(p))
	{
	}

	std::string	name, row, of;
	bool		cpu;
	std::string	plus;
};

double
ratio_in(const Table &t, const Ratio &r)
{
	auto x = t.find(r.row), y = t.find(r.of);
	if (x == t.end() || y == t.end() || x->second.ms.empty() || y->second.ms.empty())
		return 0;
	auto of = [&r](const Series &s) { return r.cpu ? s.cpu_median() : s.median(); };
	double divisor = of(y->second);
	if (!r.plus.empty()) {
		auto z = t.find(r.plus);
		if (z == t.end() || z->second.ms.empty())
			return 0;
		divisor += of(z->second);
	}
	return divisor == 0 ? 0 : of(x->second) / divisor;
}

/* The comparisons, on every CPU and, where there are figures, on the few. */
void
print_ratios(const Bench &b, const std::vector<Ratio> &ratios, const Table &all,
    const Table *few)
{
	std::string on = "CPUs " + b.few_name;
	std::printf("  %-52s %9s %9s\n", "", "all CPUs", few != nullptr ? on.c_str() : "");
	for (const Ratio &r : ratios) {
		std::printf("  %-52s %8.2fx", r.name.c_str(), ratio_in(all, r));
		if (few != nullptr)
			std::printf(" %8.2fx", ratio_in(*few, r));
		std::printf("\n");
	}
}

/* The comparisons for each build: a row that begins with a comma is that build's. */
std::vector<Ratio>
each_build(const Bench &b, const std::vector<Ratio> &per_build)
{
	std::vector<Ratio> out;
	for (const Build &v : b.builds)
		for (Ratio r : per_build) {
			auto named = [&v](std::string &row) {
				if (!row.empty() && row[0] == ',')
					row = v.name + row;
			};
			r.name = v.name + ": " + r.name;
			named(r.row);
			named(r.of);
			named(r.plus);
			out.push_back(r);
		}
	return out;
}

const std::vector<Ratio> home_ratios = {
	{"absent / four plain dumps", ", absent", "four plain dumps, in turn"},
	{"absent / found", ", absent", ", found"},
	{"found / ss -K exact", ", found", "ss -K, exact filter"},
	{"found / ss -K exact, CPU time", ", found", "ss -K, exact filter", true},
	{"found / one dump matching nothing", ", found", "one dump matching nothing"},
	{"found / bound", ", found", "bound (dump reader)"},
};

const std::vector<Ratio> namespace_ratios = {
	{"absent / bound, every namespace", ", absent", "bound (dump reader)"},
	{"found here / bound", ", found here", "bound (dump reader)"},
};

std::string
seconds_since(std::chrono::steady_clock::time_point start)
{
	std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
	char text[32];
	std::snprintf(text, sizeof text, "%.1f s", d.count());
	return text;
}

void
print_load(const std::string &start_load)
{
	std::printf("  load average %s at the start, %s at the end\n", start_load.c_str(),
	    load().c_str());
	std::fflush(stdout);
}

/*
 * Times drelk and what it is compared with on the connections at home,
 * alternating, reps times (slow_reps for the operator's pipeline, none
 * when 0), on every CPU and then on the few, and prints the tables under
 * title.  Each run that closes a socket takes one of conns.
 */
void
time_home(const Bench &b, const std::string &title, std::vector<Conn> &conns, TimeWait &tw,
    int reps, int slow_reps, std::ofstream *dat, int k)
{
	std::string start_load = load();
	Table s, few;
	const std::string absent = "4294967293";
	auto run = [&tw](const std::vector<std::string> &argv) {
		tw.keep();
		return timed(argv);
	};
	for (int r = 0; r < reps; r++) {
		for (const Build &v : b.builds) {
			s[v.name + ", found"].add(run({v.drelk,
			    std::to_string(take(conns).client_inode)}), 0);
			s[v.name + ", absent"].add(run({v.drelk, absent}), 1);
		}
		s["bound (dump reader)"].add(run({b.reader}), 0);
		s["  one TCP dump, not split"].add(run({b.reader, "in-turn"}), 0);
		s["  one TCP dump per family"].add(run({b.reader, "per-family"}), 0);
		s["  and bound-only sockets"].add(run({b.reader, "per-family-bound"}), 0);
		s["one dump matching nothing"].add(run({b.reader, "nothing"}), 0);
		s["four plain dumps, in turn"].add(run({b.reader, "four"}), 0);
		s["ss -K, exact filter"].add(run(ss_kill(take(conns))), 0);
		if (r < slow_reps) {
			tw.keep();
			s["ss -tanpe | grep, ss -K"].add(number_to_kill(take(conns).client_inode), 0);
		}

		OnCpus on(&b.few);
		for (const Build &v : b.builds) {
			few[v.name + ", found"].add(run({v.drelk,
			    std::to_string(take(conns).client_inode)}), 0);
			few[v.name + ", absent"].add(run({v.drelk, absent}), 1);
		}
		few["bound (dump reader)"].add(run({b.reader}), 0);
		few["one dump matching nothing"].add(run({b.reader, "nothing"}), 0);
		few["four plain dumps, in turn"].add(run({b.reader, "four"}), 0);
		few["ss -K, exact filter"].add(run(ss_kill(take(conns))), 0);
	}
	for (const Build &v : b.builds) {
		s[v.name + ", found"].max_rss_kib =
		    peak_rss_kib({v.drelk, std::to_string(take(conns).client_inode)});
		s[v.name + ", absent"].max_rss_kib = peak_rss_kib({v.drelk, absent});
	}
	s["ss -K, exact filter"].max_rss_kib = peak_rss_kib(ss_kill(take(conns)));
	s["one dump matching nothing"].max_rss_kib = peak_rss_kib({b.reader, "nothing"});

	std::vector<std::string> rows, few_rows;
	for (const Build &v : b.builds)
		for (const char *what : {", found", ", absent"})
			rows.push_back(v.name + what);
	few_rows = rows;
	for (const char *name : {"bound (dump reader)", "  one TCP dump, not split",
	    "  one TCP dump per family", "  and bound-only sockets", "one dump matching nothing",
	    "four plain dumps, in turn", "ss -K, exact filter", "ss -tanpe | grep, ss -K"})
		rows.push_back(name);
	for (const char *name : {"bound (dump reader)", "one dump matching nothing",
	    "four plain dumps, in turn", "ss -K, exact filter"})
		few_rows.push_back(name);

	double bound = s["bound (dump reader)"].median();
	std::printf("\n%s; ms per run, medians of %d\n", title.c_str(), reps);
	print_heading(true);
	for (const auto &name : rows)
		print_row(name, s[name], bound);
	std::printf(" on CPUs %s only:\n", b.few_name.c_str());
	for (const auto &name : few_rows)
		print_row(name, few[name], few["bound (dump reader)"].median());
	print_ratios(b, each_build(b, home_ratios), s, &few);
	print_load(start_load);

	if (dat == nullptr)
		return;
	const Series &slow = s["ss -tanpe | grep, ss -K"];
	const std::string &ours = b.builds[0].name;
	*dat << k << ' ' << s[ours + ", found"].median() << ' ' << s[ours + ", absent"].median() <<
	    ' ' << bound << ' ' << s["ss -K, exact filter"].median() << ' ';
	if (slow.ms.empty())
		*dat << '?';
	else
		*dat << slow.median();
	*dat << ' ' << s["four plain dumps, in turn"].median() << ' ' <<
	    few[ours + ", found"].median() << ' ' << few[ours + ", absent"].median() << ' ' <<
	    few["bound (dump reader)"].median() << '\n';
	dat->flush();
}

/* A table's title for k connections at home. */
std::string
home_title(int k, const char *held)
{
	return "K = " + std::to_string(k) + " connections (" + std::to_string(2 * k) +
	    " TCP sockets, " + std::to_string(k / 10) + " UDP, about " + std::to_string(k / 10) +
	    " in TIME_WAIT), " + held;
}

/*
 * Times every size in turn, adding connections to those already open: a
 * holder keeps at most 9,000 descriptors, as many processes each do.
 * reps_for gives the repetitions for a size, slow_for those of the
 * operator's pipeline; with a dat the medians go to it too.
 */
void
time_sizes(const Bench &b, const std::vector<int> &sizes, int (*reps_for)(int),
    int (*slow_for)(int), std::ofstream *dat)
{
	enter_private_netns();
	std::mt19937 random(20261218);
	std::vector<Holder> holders;
	std::vector<Conn> conns;
	if (dat != nullptr)
		*dat << "# K drelk_found drelk_absent bound ss_K_exact number_to_kill four_dumps "
		    "then on the few CPUs: drelk_found drelk_absent bound\n";
	int have = 0;
	for (int k : sizes) {
		auto start = std::chrono::steady_clock::now();
		add_home(holders, k - have, conns);
		have = k;
		std::shuffle(conns.begin(), conns.end(), random);
		TimeWait tw(holders, k / 10);
		std::string held = "held by processes of 9,000 descriptors (" +
		    seconds_since(start) + " to set up)";
		time_home(b, home_title(k, held.c_str()), conns, tw, reps_for(k), slow_for(k),
		    dat, k);
	}
	stop_all(holders);
}

/*
 * Times k connections whose server ends are all held by one process, or by
 * as few as the limit on descriptors allows.
 */
void
time_one_server(const Bench &b, int k)
{
	enter_private_netns();
	std::vector<Holder> holders;
	std::vector<Conn> conns;
	int per_server = most_held(k);
	add_served(holders, k, per_server, conns);
	std::mt19937 random(20261218);
	std::shuffle(conns.begin(), conns.end(), random);
	int servers = (k + per_server - 1) / per_server;
	std::string held = "the server ends (" + std::to_string(k) + " descriptors) held by ";
	if (servers == 1)
		held += "one process";
	else
		held += std::to_string(servers) + " processes of up to " +
		    std::to_string(per_server) + " (no more than RLIMIT_NOFILE here)";
	TimeWait tw(holders, k / 10);
	time_home(b, home_title(k, held.c_str()), conns, tw, 15, 0, nullptr, 0);
	stop_all(holders);
}

/*
 * Times drelk's search across count more namespaces of 50 connections each,
 * with k connections at home: found here, found in the last namespace, and
 * absent, against the bound that reads the same dumps everywhere and ss -K
 * with an exact filter, which looks here only; on every CPU and on the few.
 */
void
across_namespaces(const Bench &b, int count, int k)
{
	enter_private_netns();
	std::vector<Holder> holders;
	std::vector<Conn> home, last;
	add_home(holders, k, home);
	add_namespaces(holders, count, 50, &last);
	TimeWait tw(holders, k / 10);
	std::mt19937 random(20261218);
	std::shuffle(home.begin(), home.end(), random);

	std::string start_load = load();
	Table s, few;
	const int reps = 15;
	auto run = [&tw](const std::vector<std::string> &argv) {
		tw.keep();
		return timed(argv);
	};
	for (int r = 0; r < reps; r++) {
		for (Table *t : {&s, &few}) {
			OnCpus on(t == &few ? &b.few : nullptr);
			for (const Build &v : b.builds) {
				if (!home.empty())
					(*t)[v.name + ", found here"].add(run({v.drelk,
					    std::to_string(take(home).client_inode)}), 0);
				if (!last.empty())
					(*t)[v.name + ", found in the last"].add(run({v.drelk,
					    std::to_string(take(last).client_inode)}), 0);
				(*t)[v.name + ", absent"].add(run({v.drelk, "4294967293"}), 1);
			}
			if (!home.empty())
				(*t)["ss -K, exact filter"].add(run(ss_kill(take(home))), 0);
			(*t)["bound (dump reader)"].add(run({b.reader, "everywhere"}), 0);
		}
	}
	std::printf("\nK = %d connections (%d UDP, about %d in TIME_WAIT) here, and %d more "
	    "network namespaces of 50 connections each; ms per run, medians of %d\n", k,
	    k / 10, k / 10, count, reps);
	print_heading(false);
	for (Table *t : {&s, &few}) {
		if (t == &few)
			std::printf(" on CPUs %s only:\n", b.few_name.c_str());
		for (const Build &v : b.builds)
			for (const char *what : {", found here", ", found in the last", ", absent"})
				print_row(v.name + what, (*t)[v.name + what],
				    (*t)["bound (dump reader)"].median());
		for (const char *name : {"bound (dump reader)", "ss -K, exact filter"})
			print_row(name, (*t)[name], (*t)["bound (dump reader)"].median());
	}
	print_ratios(b, each_build(b, namespace_ratios), s, &few);
	print_load(start_load);
	stop_all(holders);
}

/*
 * A container host: count network namespaces, ours and count - 1 more,
 * each with a listener and its share of connections, sockets in all.  A
 * socket is closed in one container's namespace by drelk from here and
 * by ss -K run inside that namespace; each closed connection is made
 * again, out of the timing, so the host keeps its sockets.
 */
void
container_host(const Bench &b, int count, int sockets)
{
	enter_private_netns();
	std::vector<Holder> holders;
	int per = std::max(1, (sockets - count) / (2 * count));
	holders.emplace_back();
	std::vector<std::vector<Conn>> conns(static_cast<std::size_t>(count));
	holders.back().send(add_connections, per);
	holders.back().collect(per, &conns[0]);
	std::vector<Fd> netns;
	for (int i = 1; i < count; i++) {
		holders.emplace_back(true);
		holders.back().send(add_connections, per);
		holders.back().collect(per, &conns[static_cast<std::size_t>(i)]);
		netns.emplace_back(open(("/proc/" + std::to_string(holders.back().pid()) +
		    "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
		if (!netns.back())
			die("a container's namespace");
	}
	int udp = std::max(0, sockets - count * (1 + 2 * per));
	fill(holders, add_udp, udp, nullptr);

	/* The containers in turn, each closed connection made again. */
	int next = 0;
	auto container = [&]() { return 1 + next++ % (count - 1); };
	auto closed_in = [&](int c) {
		std::size_t i = static_cast<std::size_t>(c);
		Conn taken = take(conns[i]);
		holders[i].send(add_connections, 1);
		holders[i].collect(1, &conns[i]);
		return taken;
	};
	const int reps = 15;
	std::string start_load = load();
	Table s, few;
	for (int r = 0; r < reps; r++) {
		for (Table *t : {&s, &few}) {
			OnCpus on(t == &few ? &b.few : nullptr);
			for (const Build &v : b.builds) {
				int c = container();
				Conn victim = conns[static_cast<std::size_t>(c)].back();
				(*t)[v.name + ", found"].add(timed({v.drelk,
				    std::to_string(victim.client_inode)}), 0);
				closed_in(c);
			}
			int c = container();
			Conn victim = conns[static_cast<std::size_t>(c)].back();
			(*t)["ss -K in its namespace"].add(timed(ss_kill(victim), nullptr,
			    netns[static_cast<std::size_t>(c - 1)].get()), 0);
			closed_in(c);
		}
	}
	for (const Build &v : b.builds) {
		int c = container();
		s[v.name + ", found"].max_rss_kib = peak_rss_kib({v.drelk,
		    std::to_string(conns[static_cast<std::size_t>(c)].back().client_inode)});
		closed_in(c);
	}

	std::printf("\nA container host: %d network namespaces, each a listener and %d "
	    "connections, %d UDP sockets here (%d sockets in all); a socket in a container's "
	    "namespace; ms per run, medians of %d\n", count, per, udp,
	    count * (1 + 2 * per) + udp, reps);
	print_heading(true);
	for (Table *t : {&s, &few}) {
		if (t == &few)
			std::printf(" on CPUs %s only:\n", b.few_name.c_str());
		for (const Build &v : b.builds)
			print_row(v.name + ", found", (*t)[v.name + ", found"],
			    (*t)["ss -K in its namespace"].median());
		print_row("ss -K in its namespace", (*t)["ss -K in its namespace"],
		    (*t)["ss -K in its namespace"].median());
	}
	print_ratios(b, each_build(b, {
		{"found / ss -K in its namespace", ", found", "ss -K in its namespace"},
		{"found / ss -K in its namespace, CPU time", ", found", "ss -K in its namespace",
		    true},
	}), s, &few);
	print_load(start_load);
	stop_all(holders);
}

/*
 * An absent number beside processes holding many descriptors each, and a
 * network namespace that no process is in, kept by a descriptor alone:
 * against the descriptor walk alone plus the dumps of every namespace.
 */
void
many_descriptors(const Bench &b, int processes, int descriptors)
{
	enter_private_netns();
	auto start = std::chrono::steady_clock::now();
	std::vector<Holder> holders;
	std::vector<Conn> home;
	add_home(holders, 1000, home);
	holders.emplace_back();
	holders.back().send(keep_netns, 1);
	holders.back().collect(1, nullptr);
	std::string kept = "/proc/" + std::to_string(holders.back().pid()) + "/fd/" +
	    std::to_string(kept_netns_fd);
	int each = most_held(descriptors);
	for (int p = 0; p < processes; p++) {
		holders.emplace_back(false, false, each);
		/* Beside the copies: stdin, stdout, stderr, two pipes and a listener. */
		holders.back().send(hold_copies, each - 6);
		holders.back().collect(1, nullptr);
	}
	std::string set_up = seconds_since(start);

	const int reps = 7;
	std::string start_load = load();
	Table s;
	for (int r = 0; r < reps; r++) {
		for (const Build &v : b.builds)
			s[v.name + ", absent"].add(timed({v.drelk, "4294967293"}), 1);
		s["the walk alone"].add(timed({b.reader, "walk"}), 0);
		s["every namespace dumped"].add(timed({b.reader, "all", kept}), 0);
	}
	for (const Build &v : b.builds)
		s[v.name + ", absent"].max_rss_kib = peak_rss_kib({v.drelk, "4294967293"});
	double bound = s["the walk alone"].median() + s["every namespace dumped"].median();
	std::printf("\nAn absent number beside %d processes holding %d descriptors each (copies "
	    "of one socket) and a network namespace kept only by a descriptor, 1000 "
	    "connections here (%s to set up); ms per run, medians of %d; bound: the walk "
	    "alone plus the dumps, %.3f ms\n", processes, each, set_up.c_str(),
	    reps, bound);
	print_heading(true);
	for (const Build &v : b.builds)
		print_row(v.name + ", absent", s[v.name + ", absent"], bound);
	for (const char *name : {"the walk alone", "every namespace dumped"})
		print_row(name, s[name], bound);
	print_ratios(b, each_build(b, {
		{"absent / (the walk alone + the dumps)", ", absent", "the walk alone", false,
		    "every namespace dumped"},
	}), s, nullptr);
	print_load(start_load);
	stop_all(holders);
}

/*
 * Another user's crowd: one process of an unprivileged user which, in a
 * user namespace of its own, gives each of its threads a network namespace
 * with a listener, and fills them with connections closed from the active
 * side, about time_wait sockets in TIME_WAIT in all.  All of them sit in
 * the one TCP table every namespace's dump walks.  As TimeWait does, half
 * are made again every 30 s, between timed runs, while the kernel keeps
 * each for 60 s.
 */
class Neighbours {
public:
	Neighbours(int namespaces, int time_wait)
	{
		pid_ = fork_ordered(order_, report_);
		if (pid_ == 0) {
			become_another_user();
			crowd(namespaces, std::max(1, time_wait / namespaces / 2));
			_exit(0);
		}
		char ok = 0;
		if (read(report_, &ok, 1) != 1 || ok != 1) {
			errno = EPERM;
			die("another user's namespaces (no unprivileged user namespaces here?)");
		}
		made_ = std::chrono::steady_clock::now();
	}

	void keep()
	{
		if (std::chrono::steady_clock::now() - made_ < std::chrono::seconds(30))
			return;
		char c = 1;
		if (write(order_, &c, 1) != 1 || read(report_, &c, 1) != 1)
			die("renewing TIME_WAIT");
		made_ = std::chrono::steady_clock::now();
	}

	~Neighbours()
	{
		close(order_);
		close(report_);
		waitpid(pid_, nullptr, 0);
	}
	Neighbours(const Neighbours &) = delete;
	Neighbours &operator=(const Neighbours &) = delete;

private:
	static void write_file(const char *path, const char *text)
	{
		int fd = open(path, O_WRONLY | O_CLOEXEC);
		auto n = static_cast<ssize_t>(std::strlen(text));
		if (fd < 0 || write(fd, text, static_cast<std::size_t>(n)) != n)
			_exit(1);
		close(fd);
	}

	/* nobody, root only of a user namespace it makes itself. */
	static void become_another_user()
	{
		const uid_t nobody = 65534;
		if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
		    setresuid(nobody, nobody, nobody) != 0)
			_exit(1);
		/* Changing user made us undumpable, which gives /proc/self to root. */
		prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
		if (unshare(CLONE_NEWUSER) != 0)
			_exit(1);
		write_file("/proc/self/setgroups", "deny");
		write_file("/proc/self/uid_map", "0 65534 1");
		write_file("/proc/self/gid_map", "0 65534 1");
	}

	/* A thread's own namespace with its loopback up and room for TIME_WAIT; its listener. */
	static int namespace_of_thread()
	{
		if (unshare(CLONE_NEWNET) != 0)
			return -1;
		int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		ifreq ifr{};
		std::strcpy(ifr.ifr_name, "lo");
		ioctl(s, SIOCGIFFLAGS, &ifr);
		ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
		int up = ioctl(s, SIOCSIFFLAGS, &ifr);
		close(s);
		if (up != 0)
			return -1;
		/* Not every kernel lets a user namespace's root set it: the default may do. */
		int fd = open("/proc/sys/net/ipv4/tcp_max_tw_buckets", O_WRONLY | O_CLOEXEC);
		if (fd >= 0) {
			const char most[] = "1000000\n";
			if (write(fd, most, sizeof most - 1) < 0) {
			}
			close(fd);
		}
		int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in at = loopback(INADDR_LOOPBACK, 0);
		if (bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
		    listen(listener, 128) != 0)
			return -1;
		return listener;
	}

	/* count connections to the listener, each closed by its client first. */
	static bool time_wait_on(int listener, int count)
	{
		sockaddr_in to = name_of(listener);
		for (int i = 0; i < count; i++) {
			int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
			if (connect(c, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
				return false;
			int a = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
			if (a < 0)
				return false;
			close(c);
			close(a);
		}
		return true;
	}

	/*
	 * The threads make two halves at first, then one for each order, and
	 * end when the orders do.
	 */
	static void crowd(int namespaces, int per_half)
	{
		std::mutex m;
		std::condition_variable cv;
		unsigned round = 0, done = 0, failed = 0;
		bool quit = false;
		auto thread = [&] {
			int listener = namespace_of_thread();
			bool ok = listener >= 0 && time_wait_on(listener, 2 * per_half);
			unsigned seen = 0;
			std::unique_lock<std::mutex> lock(m);
			for (;;) {
				failed += !ok;
				done++;
				cv.notify_all();
				cv.wait(lock, [&] { return quit || round != seen; });
				if (quit)
					break;
				seen = round;
				lock.unlock();
				ok = listener >= 0 && time_wait_on(listener, per_half);
				lock.lock();
			}
			lock.unlock();
			if (listener >= 0)
				close(listener);
		};
		std::vector<std::thread> threads;
		for (int t = 0; t < namespaces; t++)
			threads.emplace_back(thread);
		auto all_done = [&] {
			std::unique_lock<std::mutex> lock(m);
			cv.wait(lock, [&] { return done == threads.size(); });
			char ok = failed == 0;
			done = failed = 0;
			return ok;
		};
		char ok = all_done();
		if (write(4, &ok, 1) != 1)
			ok = 0;
		char c;
		while (ok && read(3, &c, 1) == 1) {
			{
				std::lock_guard<std::mutex> lock(m);
				round++;
			}
			cv.notify_all();
			ok = all_done();
			if (write(4, &ok, 1) != 1)
				ok = 0;
		}
		{
			std::lock_guard<std::mutex> lock(m);
			quit = true;
		}
		cv.notify_all();
		for (auto &t : threads)
			t.join();
	}

	pid_t					pid_ = -1;
	int					order_ = -1, report_ = -1;
	std::chrono::steady_clock::time_point	made_;
};

/*
 * Closing a socket a process holds, an absent number, and the completions'
 * lister, k connections here, alone and then beside another user's
 * namespaces full of TIME_WAIT: reps times beside them (each run there may
 * take seconds), three times as many alone.
 */
void
hostile_neighbours(const Bench &b, int namespaces, int time_wait, int reps)
{
	enter_private_netns();
	std::vector<Holder> holders;
	std::vector<Conn> home;
	const int k = 1000;
	add_home(holders, k, home);
	std::mt19937 random(20261218);
	std::shuffle(home.begin(), home.end(), random);
	std::string start_load = load();

	Table alone, beside;
	auto time_in = [&](Table &t, int times, Neighbours *n) {
		auto run = [n](const std::vector<std::string> &argv) {
			if (n != nullptr)
				n->keep();
			return timed(argv);
		};
		/*
		 * The neighbours' sockets in TIME_WAIT expire, and are made
		 * again, as the runs go on: the bound is timed just before each
		 * absent number, on the table that one meets.
		 */
		for (int r = 0; r < times; r++) {
			for (const Build &v : b.builds) {
				t[v.name + ", found"].add(run({v.drelk,
				    std::to_string(take(home).client_inode)}), 0);
				t["every namespace dumped"].add(run({b.reader, "all"}), 0);
				t[v.name + ", absent"].add(run({v.drelk, "4294967293"}), 1);
				t[v.name + ", Tab (lister)"].add(run({v.lister}), 0);
			}
		}
	};
	time_in(alone, 3 * reps, nullptr);
	auto start = std::chrono::steady_clock::now();
	{
		Neighbours n(namespaces, time_wait);
		std::string set_up = seconds_since(start);
		time_in(beside, reps, &n);
		for (const Build &v : b.builds)
			beside[v.name + ", absent"].max_rss_kib =
			    peak_rss_kib({v.drelk, "4294967293"});
		std::printf("\n%d connections here, alone (medians of %d) and beside another "
		    "user's %d network namespaces, one a thread, with about %d sockets in "
		    "TIME_WAIT (%s to set up; medians of %d); ms per run\n", k, 3 * reps,
		    namespaces, time_wait, set_up.c_str(), reps);
	}
	print_heading(true);
	for (Table *t : {&alone, &beside}) {
		std::printf(" %s:\n", t == &alone ? "alone" : "beside them");
		for (const Build &v : b.builds)
			for (const char *what : {", found", ", absent", ", Tab (lister)"})
				print_row(v.name + what, (*t)[v.name + what],
				    (*t)["every namespace dumped"].median());
		print_row("every namespace dumped", (*t)["every namespace dumped"],
		    (*t)["every namespace dumped"].median());
	}
	Table both = beside;
	for (const Build &v : b.builds)
		both[v.name + ", found alone"] = alone[v.name + ", found"];
	std::printf(" beside them, against the same alone:\n");
	print_ratios(b, each_build(b, {
		{"found / found alone", ", found", ", found alone"},
		{"absent / every namespace dumped", ", absent", "every namespace dumped"},
		{"Tab / absent", ", Tab (lister)", ", absent"},
	}), both, nullptr);
	print_load(start_load);
	stop_all(holders);
}

/*
 * Times an absent number with k connections at home, alone and then beside
 * count empty network namespaces: an empty namespace must not pay for a
 * split meant for a full one.
 */
void
crowd(const std::string &drelk, int count, int k)
{
	enter_private_netns();
	std::vector<Holder> holders;
	std::vector<Conn> home;
	add_home(holders, k, home);
	TimeWait tw(holders, k / 10);
	Series alone, beside;
	for (int r = 0; r < 21; r++)
		alone.add(timed({drelk, "4294967293"}), 1);
	add_namespaces(holders, count, 0, nullptr);
	for (int r = 0; r < 21; r++)
		beside.add(timed({drelk, "4294967293"}), 1);
	std::printf("\nAn absent number with %d connections (%d TCP sockets) here; "
	    "ms per run\n", k, 2 * k);
	print_row("alone", alone, alone.median());
	print_row("beside " + std::to_string(count) + " empty namespaces", beside,
	    alone.median());
	std::fflush(stdout);
	stop_all(holders);
}

/*
 * Times finding the process that holds a socket among k connections, both
 * ends held (2k descriptors): drelk's way against what an operator types.
 */
void
owner_lookup(const std::string &reader, int k)
{
	enter_private_netns();
	std::vector<Holder> holders;
	std::vector<Conn> home;
	add_home(holders, k, home);
	TimeWait tw(holders, k / 10);
	std::mt19937 random(20261218);
	std::shuffle(home.begin(), home.end(), random);
	Series drelk_found, drelk_absent, find_found, find_absent;
	for (int r = 0; r < 11; r++) {
		std::string n = std::to_string(home[static_cast<std::size_t>(r)].server_inode);
		drelk_found.add(timed({reader, "owner", n}), 0);
		find_found.add(timed({"/bin/sh", "-c",
		    "find /proc/[0-9]*/fd -lname 'socket:[" + n + "]' 2>/dev/null"}), 0);
		drelk_absent.add(timed({reader, "owner", "4294967293"}), 1);
		find_absent.add(timed({"/bin/sh", "-c",
		    "find /proc/[0-9]*/fd -lname 'socket:[4294967293]' 2>/dev/null"}), 0);
	}
	std::printf("\nThe process holding a socket, among %d descriptors; ms per run\n", 2 * k);
	print_row("drelk, held", drelk_found, find_found.median());
	print_row("find -lname, held", find_found, find_found.median());
	print_row("drelk, held by none", drelk_absent, find_absent.median());
	print_row("find -lname, held by none", find_absent, find_absent.median());
	std::fflush(stdout);
	stop_all(holders);
}

void
time_errors(const std::string &drelk)
{
	Table e;
	for (int r = 0; r < 201; r++) {
		e["/bin/true"].add(timed({"/bin/true"}), 0);
		e["drelk"].add(timed({drelk}), 1);
		e["drelk 0"].add(timed({drelk, "0"}), 1);
	}
	double t = e["/bin/true"].median();
	std::printf("\nError paths, ms per run\n");
	for (const char *name : {"/bin/true", "drelk", "drelk 0"})
		print_row(name, e[name], t);
	std::fflush(stdout);
}

/* The repetitions at k connections: fewer where a run takes a second. */
int
default_reps(int k)
{
	return k > 100000 ? 9 : 21;
}

int
default_slow_reps(int k)
{
	return k > 100000 ? 0 : k == 100000 ? 3 : 5;
}

int
issue_reps(int k)
{
	return k >= 250000 ? 5 : 15;
}

int
no_slow_reps(int)
{
	return 0;
}

/* Sizes given in sockets, as connections: two sockets each. */
void
time_sockets(const Bench &b, const std::vector<int> &sockets)
{
	std::vector<int> sizes;
	for (int n : sockets)
		sizes.push_back(std::max(1, n / 2));
	time_sizes(b, sizes, issue_reps, no_slow_reps, nullptr);
}

/* The lister built beside drelk, in the same directory. */
std::string
lister_beside(const std::string &drelk)
{
	std::size_t slash = drelk.rfind('/');
	return (slash == std::string::npos ? std::string() : drelk.substr(0, slash + 1)) +
	    "drelk-list-sockets";
}

}

int
main(int argc, char *argv[])
{
	if (argc < 3) {
		std::fprintf(stderr, "usage: drelk_bench drelk dump_reader [--cpus LIST] "
		    "[--versus OLD_DRELK OLD_LISTER] [K ...]\n");
		return 1;
	}
	Bench b{{{"drelk", argv[1], lister_beside(argv[1])}}, argv[2], {}, "0,1"};
	std::vector<std::string> args(argv + 3, argv + argc);
	for (bool more = true; more;) {
		more = false;
		if (args.size() >= 2 && args[0] == "--cpus") {
			b.few_name = args[1];
			args.erase(args.begin(), args.begin() + 2);
			more = true;
		} else if (args.size() >= 3 && args[0] == "--versus") {
			b.builds.push_back({"old drelk", args[1], args[2]});
			args.erase(args.begin(), args.begin() + 3);
			more = true;
		}
	}
	if (!parse_cpus(b.few_name, b.few)) {
		std::fprintf(stderr, "drelk_bench: %s: not a list of CPUs\n", b.few_name.c_str());
		return 1;
	}
	for (const Build &v : b.builds)
		for (const std::string *path : {&v.drelk, &v.lister})
			if (access(path->c_str(), X_OK) != 0)
				die(path->c_str());
	auto number = [&](std::size_t i, int otherwise) {
		return i < args.size() ? std::atoi(args[i].c_str()) : otherwise;
	};
	std::string mode = args.empty() ? "" : args[0];
	if (mode == "--hold" && args.size() >= 3) {
		enter_private_netns();
		std::vector<Holder> holders;
		std::vector<Conn> home;
		add_home(holders, number(1, 0), home);
		TimeWait tw(holders, number(1, 0) / 10);
		int status = std::system(args[2].c_str());
		stop_all(holders);
		return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
	}
	print_machine();
	for (const Build &v : b.builds)
		std::printf("%s: %s\n", v.name.c_str(), v.drelk.c_str());
	std::fflush(stdout);
	if (mode == "--namespaces" && args.size() >= 2)
		across_namespaces(b, number(1, 50), number(2, 0));
	else if (mode == "--server" && args.size() >= 2)
		time_one_server(b, number(1, 100000));
	else if (mode == "--owner" && args.size() >= 2)
		owner_lookup(b.reader, number(1, 100000));
	else if (mode == "--crowd")
		crowd(b.builds[0].drelk, number(1, 30), 8000);
	else if (mode == "--sockets" && args.size() >= 2) {
		std::vector<int> sockets;
		for (std::size_t i = 1; i < args.size(); i++)
			sockets.push_back(std::atoi(args[i].c_str()));
		time_sockets(b, sockets);
	} else if (mode == "--containers")
		container_host(b, std::max(2, number(1, 17)), number(2, 398));
	else if (mode == "--descriptors")
		many_descriptors(b, number(1, 100), number(2, 20000));
	else if (mode == "--hostile")
		hostile_neighbours(b, std::max(1, number(1, 1000)), number(2, 385000),
		    std::max(1, number(3, 3)));
	else if (mode == "--costs") {
		time_sockets(b, {1000, 100000, 1000000});
		container_host(b, 17, 398);
		many_descriptors(b, 100, 20000);
		hostile_neighbours(b, 1000, 385000, 1);
	} else if (!mode.empty() && mode[0] == '-') {
		std::fprintf(stderr, "drelk_bench: %s: unknown or incomplete\n", mode.c_str());
		return 1;
	} else if (!args.empty()) {
		std::vector<int> sizes;
		for (const auto &a : args)
			sizes.push_back(std::atoi(a.c_str()));
		std::ofstream dat("bench.dat");
		time_sizes(b, sizes, default_reps, default_slow_reps, &dat);
		time_errors(b.builds[0].drelk);
	} else {
		std::ofstream dat("bench.dat");
		time_sizes(b, {1000, 10000, 100000, 500000}, default_reps, default_slow_reps, &dat);
		time_one_server(b, 100000);
		across_namespaces(b, 50, 100000);
		time_errors(b.builds[0].drelk);
	}
	return 0;
}
