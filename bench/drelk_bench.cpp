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
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

extern char **environ;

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
 * the server ends of those, accepted.
 */
enum Command : std::int32_t {
	add_connections, add_udp, add_time_wait, connect_to, accept_on
};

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
		int order[2], report[2];
		if (pipe(order) != 0 || pipe(report) != 0)
			die("pipe");
		pid_ = fork();
		if (pid_ < 0)
			die("fork");
		if (pid_ == 0) {
			/* Holding other holders' pipes open would keep them waiting. */
			int o = fcntl(order[0], F_DUPFD, 1000);
			int r = fcntl(report[1], F_DUPFD, 1000);
			dup2(o, 3);
			dup2(r, 4);
			close_range(5, ~0u, 0);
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
		close(order[0]);
		close(report[1]);
		order_ = order[1];
		report_ = report[0];
		if (!idle && read(report_, &port_, sizeof port_) != sizeof port_)
			die("listener");
	}

	int		room() const { return server_ ? 0 : per_holder - used_; }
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
					report_made(report, Conn{0, inode_of(server), 0, 0, 0});
					continue;
				}
				if (o.what == connect_to) {
					Conn c = described(connected(o.addr, o.port), -1);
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
	int	status;
};

/* Runs argv to its end with its output dropped, or captured into out. */
Timing
timed(const std::vector<std::string> &argv, std::string *out = nullptr)
{
	std::vector<char *> args;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);

	int pipefd[2] = {-1, -1};
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	if (out != nullptr) {
		if (pipe2(pipefd, O_CLOEXEC) != 0)
			die("pipe");
		posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
	} else
		posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

	auto start = std::chrono::steady_clock::now();
	pid_t pid;
	if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0)
		die(args[0]);
	if (out != nullptr) {
		close(pipefd[1]);
		char buf[1 << 16];
		ssize_t n;
		while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
			out->append(buf, static_cast<std::size_t>(n));
		close(pipefd[0]);
	}
	int status;
	waitpid(pid, &status, 0);
	auto end = std::chrono::steady_clock::now();
	posix_spawn_file_actions_destroy(&fa);
	return {std::chrono::duration<double, std::milli>(end - start).count(),
	    WIFEXITED(status) ? WEXITSTATUS(status) : -1};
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
		return {0, -1};
	std::size_t line = listing.rfind('\n', at) + 1;
	char state[32], local[64], peer[64];
	unsigned rq, sq;
	if (std::sscanf(listing.c_str() + line, "%31s %u %u %63s %63s", state, &rq, &sq,
	    local, peer) != 5)
		return {0, -1};
	t = timed(ss_kill(local, peer));
	auto end = std::chrono::steady_clock::now();
	return {std::chrono::duration<double, std::milli>(end - start).count(), t.status};
}

struct Series {
	std::vector<double>	ms;
	long			max_rss_kib = 0;
	int			failures = 0;

	void add(const Timing &t, int expected_status)
	{
		ms.push_back(t.ms);
		failures += t.status != expected_status;
	}
	double median() const
	{
		std::vector<double> v = ms;
		std::sort(v.begin(), v.end());
		return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] :
		    (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
	}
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
	if (s.max_rss_kib > 0)
		std::printf("  %6ld KiB", s.max_rss_kib);
	if (s.failures > 0)
		std::printf("  (%d runs with an unexpected status)", s.failures);
	std::printf("\n");
}

void
print_heading(bool rss)
{
	std::printf("  %-28s %9s  %-19s %8s%s\n", "", "median", "min-max", "/bound",
	    rss ? "  peak RSS" : "");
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

/* What every table is timed with. */
struct Bench {
	std::string	drelk, reader;
	cpu_set_t	few;		/* the CPUs of the second timing */
	std::string	few_name;	/* as given, e.g. 0,1 */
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

/* A comparison drelk's figures are held to: its name, then the rows it divides. */
struct Ratio {
	const char	*name, *row, *of;
};

const Ratio home_ratios[] = {
	{"absent / four plain dumps", "drelk, absent", "four plain dumps, in turn"},
	{"absent / found", "drelk, absent", "drelk, found"},
	{"found / bound", "drelk, found", "bound (dump reader)"},
};

const Ratio namespace_ratios[] = {
	{"absent / bound, every namespace", "drelk, absent", "bound (dump reader)"},
	{"found here / bound", "drelk, found here", "bound (dump reader)"},
};

/* The comparisons, on every CPU and on the few. */
template <std::size_t N>
void
print_ratios(const Bench &b, const Ratio (&ratios)[N], const Table &all, const Table &few)
{
	auto ratio = [](const Table &t, const char *a, const char *of) {
		auto x = t.find(a), y = t.find(of);
		return x == t.end() || y == t.end() || y->second.median() == 0 ? 0 :
		    x->second.median() / y->second.median();
	};
	std::string on = "CPUs " + b.few_name;
	std::printf("  %-34s %9s %9s\n", "", "all CPUs", on.c_str());
	for (const Ratio &r : ratios)
		std::printf("  %-34s %8.2fx %8.2fx\n", r.name, ratio(all, r.row, r.of),
		    ratio(few, r.row, r.of));
}

const char *few_rows[] = {"drelk, found", "drelk, absent", "bound (dump reader)",
    "four plain dumps, in turn", "ss -K, exact filter"};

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
		s["drelk, found"].add(run({b.drelk, std::to_string(take(conns).client_inode)}), 0);
		s["drelk, absent"].add(run({b.drelk, absent}), 1);
		s["bound (dump reader)"].add(run({b.reader}), 0);
		s["  one TCP dump, not split"].add(run({b.reader, "in-turn"}), 0);
		s["  one TCP dump per family"].add(run({b.reader, "per-family"}), 0);
		s["  and bound-only sockets"].add(run({b.reader, "per-family-bound"}), 0);
		s["four plain dumps, in turn"].add(run({b.reader, "four"}), 0);
		s["ss -K, exact filter"].add(run(ss_kill(take(conns))), 0);
		if (r < slow_reps) {
			tw.keep();
			s["ss -tanpe | grep, ss -K"].add(number_to_kill(take(conns).client_inode), 0);
		}

		OnCpus on(&b.few);
		few["drelk, found"].add(run({b.drelk, std::to_string(take(conns).client_inode)}), 0);
		few["drelk, absent"].add(run({b.drelk, absent}), 1);
		few["bound (dump reader)"].add(run({b.reader}), 0);
		few["four plain dumps, in turn"].add(run({b.reader, "four"}), 0);
		few["ss -K, exact filter"].add(run(ss_kill(take(conns))), 0);
	}
	s["drelk, found"].max_rss_kib =
	    peak_rss_kib({b.drelk, std::to_string(take(conns).client_inode)});
	s["drelk, absent"].max_rss_kib = peak_rss_kib({b.drelk, absent});

	double bound = s["bound (dump reader)"].median();
	std::printf("\n%s; ms per run, medians of %d\n", title.c_str(), reps);
	print_heading(true);
	for (const char *name : {"drelk, found", "drelk, absent", "bound (dump reader)",
	    "  one TCP dump, not split", "  one TCP dump per family", "  and bound-only sockets",
	    "four plain dumps, in turn", "ss -K, exact filter", "ss -tanpe | grep, ss -K"})
		print_row(name, s[name], bound);
	std::printf(" on CPUs %s only:\n", b.few_name.c_str());
	for (const char *name : few_rows)
		print_row(name, few[name], few["bound (dump reader)"].median());
	print_ratios(b, home_ratios, s, few);
	std::printf("  load average %s at the start, %s at the end\n", start_load.c_str(),
	    load().c_str());
	std::fflush(stdout);

	if (dat == nullptr)
		return;
	const Series &slow = s["ss -tanpe | grep, ss -K"];
	*dat << k << ' ' << s["drelk, found"].median() << ' ' << s["drelk, absent"].median() <<
	    ' ' << bound << ' ' << s["ss -K, exact filter"].median() << ' ';
	if (slow.ms.empty())
		*dat << '?';
	else
		*dat << slow.median();
	*dat << ' ' << s["four plain dumps, in turn"].median() << ' ' <<
	    few["drelk, found"].median() << ' ' << few["drelk, absent"].median() << ' ' <<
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
 */
void
time_sizes(const Bench &b, const std::vector<int> &sizes)
{
	enter_private_netns();
	std::mt19937 random(20261218);
	std::vector<Holder> holders;
	std::vector<Conn> conns;
	std::ofstream dat("bench.dat");
	dat << "# K drelk_found drelk_absent bound ss_K_exact number_to_kill four_dumps "
	    "then on the few CPUs: drelk_found drelk_absent bound\n";
	int have = 0;
	for (int k : sizes) {
		add_home(holders, k - have, conns);
		have = k;
		std::shuffle(conns.begin(), conns.end(), random);
		int reps = k > 100000 ? 9 : 21;
		int slow_reps = k > 100000 ? 0 : k == 100000 ? 3 : 5;
		TimeWait tw(holders, k / 10);
		time_home(b, home_title(k, "held by processes of 9,000 descriptors"), conns, tw,
		    reps, slow_reps, &dat, k);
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
			if (!home.empty()) {
				(*t)["drelk, found here"].add(run({b.drelk,
				    std::to_string(take(home).client_inode)}), 0);
				if (!home.empty())
					(*t)["ss -K, exact filter"].add(run(ss_kill(take(home))), 0);
			}
			if (!last.empty())
				(*t)["drelk, found in the last"].add(run({b.drelk,
				    std::to_string(take(last).client_inode)}), 0);
			(*t)["drelk, absent"].add(run({b.drelk, "4294967293"}), 1);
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
		for (const char *name : {"drelk, found here", "drelk, found in the last",
		    "drelk, absent", "bound (dump reader)", "ss -K, exact filter"})
			print_row(name, (*t)[name], (*t)["bound (dump reader)"].median());
	}
	print_ratios(b, namespace_ratios, s, few);
	std::printf("  load average %s at the start, %s at the end\n", start_load.c_str(),
	    load().c_str());
	std::fflush(stdout);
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

}

int
main(int argc, char *argv[])
{
	if (argc < 3) {
		std::fprintf(stderr, "usage: drelk_bench drelk dump_reader [--cpus LIST] [K ...]\n");
		return 1;
	}
	Bench b{argv[1], argv[2], {}, "0,1"};
	std::vector<std::string> args(argv + 3, argv + argc);
	if (args.size() >= 2 && args[0] == "--cpus") {
		b.few_name = args[1];
		args.erase(args.begin(), args.begin() + 2);
	}
	if (!parse_cpus(b.few_name, b.few)) {
		std::fprintf(stderr, "drelk_bench: %s: not a list of CPUs\n", b.few_name.c_str());
		return 1;
	}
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
	if (mode == "--namespaces" && args.size() >= 2)
		across_namespaces(b, number(1, 50), number(2, 0));
	else if (mode == "--server" && args.size() >= 2)
		time_one_server(b, number(1, 100000));
	else if (mode == "--owner" && args.size() >= 2)
		owner_lookup(b.reader, number(1, 100000));
	else if (mode == "--crowd")
		crowd(b.drelk, number(1, 30), 8000);
	else if (!mode.empty() && mode[0] == '-') {
		std::fprintf(stderr, "drelk_bench: %s: unknown or incomplete\n", mode.c_str());
		return 1;
	} else if (!args.empty()) {
		std::vector<int> sizes;
		for (const auto &a : args)
			sizes.push_back(std::atoi(a.c_str()));
		time_sizes(b, sizes);
		time_errors(b.drelk);
	} else {
		time_sizes(b, {1000, 10000, 100000, 500000});
		time_one_server(b, 100000);
		across_namespaces(b, 50, 100000);
		time_errors(b.drelk);
	}
	return 0;
}
