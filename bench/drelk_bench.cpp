/*
 * Times drelk against the kernel's own dump cost and against the tools an
 * operator would use instead, on K loopback TCP connections (2K sockets)
 * with some UDP and TIME_WAIT sockets beside them, in a network namespace
 * of its own.  Run it through bench/run, which gives it a PID namespace too.
 *
 *	drelk_bench DRELK DUMP_READER [K ...]
 *	drelk_bench DRELK DUMP_READER --namespaces N [K]
 *	drelk_bench DRELK DUMP_READER --crowd [N]
 *	drelk_bench DRELK DUMP_READER --hold K COMMAND
 *	drelk_bench DRELK DUMP_READER --owner K
 *
 * It prints one table per K and writes the medians to bench.dat for
 * bench/plot.gp.  With --namespaces it times the search across N more
 * network namespaces of 50 connections (100 sockets) each, with K
 * connections at home.  With --crowd it times an absent number beside
 * 8,000 connections at home, alone and then with N (30) empty namespaces.
 * With --hold it runs the shell command with K connections at home, for
 * measurements of one's own.  With --owner it times the search of every
 * process's descriptors for a socket's owner, against find(1).
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

extern char **environ;

namespace {

/* Below the per-process limit of 20,000 descriptors, with room to spare. */
constexpr int per_holder = 9000;

struct Conn {
	std::uint32_t	client_inode;
	std::uint32_t	server_inode;
	std::uint16_t	client_port;
	std::uint16_t	server_port;
};

enum Command : std::int32_t { add_connections, add_udp, add_time_wait };

struct Order {
	Command		what;
	std::int32_t	count;
};

std::uint32_t
inode_of(int fd)
{
	struct stat st;
	return fstat(fd, &st) == 0 ? static_cast<std::uint32_t>(st.st_ino) : 0;
}

std::uint16_t
port_of(int fd)
{
	sockaddr_in sin{};
	socklen_t len = sizeof sin;
	getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
	return ntohs(sin.sin_port);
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
	/* Idle, it only holds its network namespace: no socket at all. */
	explicit Holder(bool own_netns = false, bool idle = false)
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
	}

	int	room() const { return per_holder - used_; }

	void send(Command what, int count)
	{
		Order o{what, count};
		if (write(order_, &o, sizeof o) != sizeof o)
			die("order");
		used_ += what == add_time_wait ? 0 : (what == add_connections ? 2 : 1) * count;
	}

	/* Reads what the last order made: one record per connection or socket. */
	void collect(int count, std::vector<Conn> &out)
	{
		for (int i = 0; i < count; i++) {
			Conn c;
			if (read(report_, &c, sizeof c) != sizeof c)
				die("report");
			out.push_back(c);
		}
	}

	void stop()
	{
		close(order_);
		waitpid(pid_, nullptr, 0);
	}

private:
	static void serve(int order, int report)
	{
		int listener = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in at{};
		at.sin_family = AF_INET;
		at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
		    listen(listener, 4096) != 0)
			die("listen");
		socklen_t len = sizeof at;
		getsockname(listener, reinterpret_cast<sockaddr *>(&at), &len);

		Order o;
		while (read(order, &o, sizeof o) == sizeof o) {
			for (int i = 0; i < o.count; i++) {
				Conn c{};
				if (o.what == add_udp) {
					int u = socket(AF_INET, SOCK_DGRAM, 0);
					sockaddr_in any = at;
					any.sin_port = 0;
					bind(u, reinterpret_cast<sockaddr *>(&any), sizeof any);
					c.client_inode = inode_of(u);
					if (write(report, &c, sizeof c) != sizeof c)
						_exit(1);
					continue;
				}
				int client = socket(AF_INET, SOCK_STREAM, 0);
				if (connect(client, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0)
					die("connect");
				int server = accept(listener, nullptr, nullptr);
				if (o.what == add_time_wait) {
					close(client);
					close(server);
					continue;
				}
				c = {inode_of(client), inode_of(server), port_of(client), at.sin_port};
				c.server_port = ntohs(at.sin_port);
				if (write(report, &c, sizeof c) != sizeof c)
					_exit(1);
			}
		}
	}

	pid_t	pid_ = -1;
	int	order_ = -1, report_ = -1;
	int	used_ = 1;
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
filter_for(const Conn &c)
{
	return "src 127.0.0.1:" + std::to_string(c.client_port) + " dst 127.0.0.1:" +
	    std::to_string(c.server_port);
}

std::vector<std::string>
ss_kill(const std::string &filter)
{
	std::vector<std::string> argv = {"/usr/bin/ss", "-K", "-tn"};
	std::size_t start = 0;
	while (start < filter.size()) {
		std::size_t end = filter.find(' ', start);
		if (end == std::string::npos)
			end = filter.size();
		argv.push_back(filter.substr(start, end - start));
		start = end + 1;
	}
	return argv;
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
	t = timed(ss_kill(std::string("src ") + local + " dst " + peer));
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

void
print_row(const char *name, const Series &s, double bound)
{
	std::printf("  %-28s %9.3f  %9.3f-%-9.3f", name, s.median(), s.min(), s.max());
	if (bound > 0)
		std::printf(" %7.2fx", s.median() / bound);
	if (s.max_rss_kib > 0)
		std::printf("  %6ld KiB", s.max_rss_kib);
	if (s.failures > 0)
		std::printf("  (%d runs with an unexpected status)", s.failures);
	std::printf("\n");
}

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
		std::vector<Conn> made;
		holders.back().send(add_connections, count);
		holders.back().collect(count, last != nullptr ? *last : made);
	}
}

/* Holders of k connections in our own namespace, with k/10 UDP sockets beside. */
void
add_home(std::vector<Holder> &holders, int k, std::vector<Conn> &conns)
{
	while (k > 0) {
		holders.emplace_back();
		int n = std::min(k, holders.back().room() / 2 - 1000);
		holders.back().send(add_connections, n);
		holders.back().collect(n, conns);
		std::vector<Conn> udp;
		holders.back().send(add_udp, n / 10);
		holders.back().collect(n / 10, udp);
		k -= n;
	}
}

/*
 * Times drelk's search across count more namespaces of 50 connections each,
 * with k connections at home: found here, found in the last namespace, and
 * absent, against the bound that reads the same dumps everywhere and ss -K
 * with an exact filter, which looks here only.
 */
int
across_namespaces(const std::string &drelk, const std::string &reader, int count, int k)
{
	enter_private_netns();
	std::vector<Holder> holders;
	std::vector<Conn> home, last;
	add_home(holders, k, home);
	add_namespaces(holders, count, 50, &last);
	std::mt19937 random(20261218);
	std::shuffle(home.begin(), home.end(), random);

	std::map<std::string, Series> s;
	for (int r = 0; r < 21; r++) {
		if (!home.empty()) {
			s["drelk, found here"].add(timed({drelk,
			    std::to_string(home.back().client_inode)}), 0);
			home.pop_back();
			s["ss -K, exact filter"].add(timed(ss_kill(filter_for(home.back()))), 0);
			home.pop_back();
		}
		if (!last.empty()) {
			s["drelk, found in the last"].add(timed({drelk,
			    std::to_string(last.back().client_inode)}), 0);
			last.pop_back();
		}
		s["drelk, absent"].add(timed({drelk, "4294967293"}), 1);
		s["bound (dump reader)"].add(timed({reader, "everywhere"}), 0);
	}
	double bound = s["bound (dump reader)"].median();
	std::printf("\nK = %d connections here, and %d more network namespaces of 50 "
	    "connections each; ms per run\n", k, count);
	std::printf("  %-28s %9s  %-19s %8s\n", "", "median", "min-max", "/bound");
	for (const char *name : {"drelk, found here", "drelk, found in the last",
	    "drelk, absent", "bound (dump reader)", "ss -K, exact filter"})
		if (!s[name].ms.empty())
			print_row(name, s[name], bound);
	std::fflush(stdout);
	for (auto &h : holders)
		h.stop();
	return 0;
}

/*
 * Times an absent number with k connections at home, alone and then beside
 * count empty network namespaces: an empty namespace must not pay for a
 * split meant for a full one.
 */
int
crowd(const std::string &drelk, int count, int k)
{
	enter_private_netns();
	std::vector<Holder> holders;
	std::vector<Conn> home;
	add_home(holders, k, home);
	Series alone, beside;
	for (int r = 0; r < 21; r++)
		alone.add(timed({drelk, "4294967293"}), 1);
	add_namespaces(holders, count, 0, nullptr);
	for (int r = 0; r < 21; r++)
		beside.add(timed({drelk, "4294967293"}), 1);
	std::printf("\nAn absent number with %d connections (%d TCP sockets) here; "
	    "ms per run\n", k, 2 * k);
	print_row("alone", alone, alone.median());
	std::string name = "beside " + std::to_string(count) + " empty namespaces";
	print_row(name.c_str(), beside, alone.median());
	std::fflush(stdout);
	for (auto &h : holders)
		h.stop();
	return 0;
}

/*
 * Times finding the process that holds a socket among k connections, both
 * ends held (2k descriptors): drelk's way against what an operator types.
 */
int
owner_lookup(const std::string &reader, int k)
{
	enter_private_netns();
	std::vector<Holder> holders;
	std::vector<Conn> home;
	add_home(holders, k, home);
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
	for (auto &h : holders)
		h.stop();
	return 0;
}

int
main(int argc, char *argv[])
{
	if (argc < 3) {
		std::fprintf(stderr, "usage: drelk_bench drelk dump_reader [K ...]\n");
		return 1;
	}
	const std::string drelk = argv[1], reader = argv[2];
	if (argc >= 5 && std::strcmp(argv[3], "--namespaces") == 0)
		return across_namespaces(drelk, reader, std::atoi(argv[4]),
		    argc > 5 ? std::atoi(argv[5]) : 0);
	if (argc >= 6 && std::strcmp(argv[3], "--hold") == 0) {
		enter_private_netns();
		std::vector<Holder> holders;
		std::vector<Conn> home;
		add_home(holders, std::atoi(argv[4]), home);
		int status = std::system(argv[5]);
		for (auto &h : holders)
			h.stop();
		return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
	}
	if (argc >= 5 && std::strcmp(argv[3], "--owner") == 0)
		return owner_lookup(reader, std::atoi(argv[4]));
	if (argc >= 4 && std::strcmp(argv[3], "--crowd") == 0)
		return crowd(drelk, argc > 4 ? std::atoi(argv[4]) : 30, 8000);
	std::vector<int> sizes;
	for (int i = 3; i < argc; i++)
		sizes.push_back(std::atoi(argv[i]));
	if (sizes.empty())
		sizes = {1000, 10000, 100000};
	const int reps = 21, slow_reps = 5;

	enter_private_netns();
	std::mt19937 random(20261218);
	std::vector<Holder> holders;
	std::vector<Conn> conns, udp;
	std::ofstream dat("bench.dat");
	dat << "# K drelk_found drelk_absent bound ss_K_exact number_to_kill\n";

	auto grow = [&](Command what, int count, std::vector<Conn> *out) {
		int per = what == add_connections ? 2 : 1;
		while (count > 0) {
			if (holders.empty() || holders.back().room() < per)
				holders.emplace_back();
			int n = what == add_time_wait ? count :
			    std::min(count, holders.back().room() / per);
			holders.back().send(what, n);
			if (out != nullptr)
				holders.back().collect(n, *out);
			count -= n;
		}
	};

	int have = 0;
	for (int k : sizes) {
		grow(add_connections, k - have, &conns);
		grow(add_udp, (k - have) / 10, &udp);
		grow(add_time_wait, (k - have) / 10, nullptr);
		have = k;

		std::shuffle(conns.begin(), conns.end(), random);
		std::map<std::string, Series> s;
		for (int r = 0; r < reps; r++) {
			Conn target = conns.back();
			conns.pop_back();
			s["drelk, found"].add(timed({drelk, std::to_string(target.client_inode)}), 0);
			s["drelk, absent"].add(timed({drelk, "4294967293"}), 1);
			s["bound (dump reader)"].add(timed({reader}), 0);
			s["  one TCP dump, not split"].add(timed({reader, "in-turn"}), 0);
			s["  one TCP dump per family"].add(timed({reader, "per-family"}), 0);
			s["  and bound-only sockets"].add(timed({reader, "per-family-bound"}), 0);
			target = conns.back();
			conns.pop_back();
			s["ss -K, exact filter"].add(timed(ss_kill(filter_for(target))), 0);
			if (r < slow_reps) {
				target = conns.back();
				conns.pop_back();
				s["ss -tanpe | grep, ss -K"].add(number_to_kill(target.client_inode), 0);
			}
		}
		s["drelk, found"].max_rss_kib =
		    peak_rss_kib({drelk, std::to_string(conns.back().client_inode)});
		conns.pop_back();
		s["drelk, absent"].max_rss_kib = peak_rss_kib({drelk, "4294967293"});
		double bound = s["bound (dump reader)"].median();
		std::printf("\nK = %d connections (%d TCP sockets, %d UDP, %d in TIME_WAIT); "
		    "ms per run\n", k, 2 * k, k / 10, k / 10);
		std::printf("  %-28s %9s  %-19s %8s  %s\n", "", "median", "min-max", "/bound",
		    "peak RSS");
		for (const char *name : {"drelk, found", "drelk, absent", "bound (dump reader)",
		    "  one TCP dump, not split", "  one TCP dump per family",
		    "  and bound-only sockets",
		    "ss -K, exact filter", "ss -tanpe | grep, ss -K"})
			print_row(name, s[name], bound);
		dat << k << ' ' << s["drelk, found"].median() << ' ' << s["drelk, absent"].median()
		    << ' ' << bound << ' ' << s["ss -K, exact filter"].median() << ' '
		    << s["ss -tanpe | grep, ss -K"].median() << '\n';
		std::fflush(stdout);
	}

	std::map<std::string, Series> e;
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
	for (auto &h : holders)
		h.stop();
	return 0;
}
