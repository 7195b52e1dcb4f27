/*
 * The first process of a test machine: it makes sockets of each kind, has
 * /drelk close them, checks what their owners and peers see and that a
 * bystander of each lives on, prints one line per case and a count, and
 * ends the machine.  The kernel's command line says what this kernel
 * can do: drelk.kernel=stock (sock_diag's destroy built) or nodestroy.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int passed = 0, failed = 0;
bool stock = true;

struct Run {
	int		status = -1;
	std::string	err;
};

Run
drelk(std::uint32_t number)
{
	int pipefd[2];
	Run r;
	if (pipe(pipefd) != 0)
		return r;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(pipefd[1], STDERR_FILENO);
		int null = open("/dev/null", O_WRONLY);
		dup2(null, STDOUT_FILENO);
		std::string n = std::to_string(number);
		execl("/drelk", "drelk", n.c_str(), static_cast<char *>(nullptr));
		_exit(127);
	}
	close(pipefd[1]);
	char buf[1024];
	ssize_t got;
	while ((got = read(pipefd[0], buf, sizeof buf)) > 0)
		r.err.append(buf, static_cast<std::size_t>(got));
	close(pipefd[0]);
	int status;
	waitpid(pid, &status, 0);
	r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return r;
}

std::uint32_t
inode_of(int fd)
{
	struct stat st;
	return fstat(fd, &st) == 0 ? static_cast<std::uint32_t>(st.st_ino) : 0;
}

socklen_t
loopback(int family, sockaddr_storage &ss, std::uint16_t port = 0)
{
	std::memset(&ss, 0, sizeof ss);
	if (family == AF_INET) {
		auto sin = reinterpret_cast<sockaddr_in *>(&ss);
		sin->sin_family = AF_INET;
		sin->sin_port = htons(port);
		sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		return sizeof *sin;
	}
	auto sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
	sin6->sin6_family = AF_INET6;
	sin6->sin6_port = htons(port);
	sin6->sin6_addr = in6addr_loopback;
	return sizeof *sin6;
}

int
listener(int family)
{
	sockaddr_storage ss;
	socklen_t len = loopback(family, ss);
	int fd = socket(family, SOCK_STREAM, 0);
	if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, 16) != 0)
		return -1;
	return fd;
}

/* A connection to l: the client's end and the server's. */
bool
connection(int l, int &client, int &server)
{
	sockaddr_storage ss;
	socklen_t len = sizeof ss;
	getsockname(l, reinterpret_cast<sockaddr *>(&ss), &len);
	client = socket(ss.ss_family, SOCK_STREAM, 0);
	if (client < 0 || connect(client, reinterpret_cast<sockaddr *>(&ss), len) != 0)
		return false;
	server = accept(l, nullptr, nullptr);
	return server >= 0;
}

int
receive_error(int fd)
{
	char c;
	pollfd p{fd, POLLIN, 0};
	poll(&p, 1, 1000);
	if (recv(fd, &c, 1, MSG_DONTWAIT) >= 0)
		return 0;
	return errno;
}

bool
carries_data(int a, int b)
{
	for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
		char c = 'x';
		pollfd p{to, POLLIN, 0};
		if (send(from, &c, 1, MSG_NOSIGNAL) != 1 || poll(&p, 1, 2000) != 1 ||
		    recv(to, &c, 1, 0) != 1)
			return false;
	}
	return true;
}

void
check(const char *name, bool ok, const std::string &why)
{
	std::printf("vm: %s %s%s%s\n", ok ? "ok  " : "FAIL", name, ok ? "" : ": ",
	    ok ? "" : why.c_str());
	(ok ? passed : failed)++;
}

bool
starts(const std::string &s, const std::string &prefix)
{
	return s.compare(0, prefix.size(), prefix) == 0;
}

/* A TCP connection named by one end: the other end sees a reset. */
void
tcp_end(const char *name, int family, bool by_client)
{
	int l = listener(family), c, s, bc, bs;
	if (l < 0 || !connection(l, c, s) || !connection(l, bc, bs)) {
		check(name, false, "cannot make the sockets");
		return;
	}
	int named = by_client ? c : s, other = by_client ? s : c;
	Run r = drelk(inode_of(named));
	int owner = receive_error(named), peer = receive_error(other);
	bool ok = r.status == 0 && r.err.empty() &&
	    (owner == ECONNABORTED || owner == ECONNRESET) && peer == ECONNRESET &&
	    carries_data(bc, bs);
	check(name, ok, "status " + std::to_string(r.status) + ", owner " +
	    std::to_string(owner) + ", peer " + std::to_string(peer) + ": " + r.err);
	for (int fd : {l, c, s, bc, bs})
		close(fd);
}

void
tcp_listener()
{
	int l = listener(AF_INET), other = listener(AF_INET), c, s;
	if (l < 0 || other < 0 || !connection(l, c, s)) {
		check("listener", false, "cannot make the sockets");
		return;
	}
	Run r = drelk(inode_of(l));
	sockaddr_storage ss;
	socklen_t len = sizeof ss;
	getsockname(l, reinterpret_cast<sockaddr *>(&ss), &len);
	int late = socket(AF_INET, SOCK_STREAM, 0);
	bool refused = connect(late, reinterpret_cast<sockaddr *>(&ss), len) != 0;
	int oc, os;
	bool ok = r.status == 0 && r.err.empty() && refused && carries_data(c, s) &&
	    connection(other, oc, os) && carries_data(oc, os);
	check("listener", ok, "status " + std::to_string(r.status) + ": " + r.err);
}

/* A UDP socket bound to a port of its own choosing stays bound. */
void
udp_bound()
{
	int probe = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_storage ss;
	socklen_t len = loopback(AF_INET, ss);
	bind(probe, reinterpret_cast<sockaddr *>(&ss), len);
	getsockname(probe, reinterpret_cast<sockaddr *>(&ss), &len);
	close(probe);
	int u = socket(AF_INET, SOCK_DGRAM, 0), bystander = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_storage bs;
	socklen_t blen = loopback(AF_INET, bs);
	if (bind(u, reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
	    bind(bystander, reinterpret_cast<sockaddr *>(&bs), blen) != 0) {
		check("bound UDP", false, "cannot make the sockets");
		return;
	}
	std::string n = std::to_string(inode_of(u));
	Run r = drelk(inode_of(u));
	std::string want = stock ?
	    "error: the owner of UDP socket " + n + " was sent ECONNABORTED, but the "
	    "socket stays bound to its port until its owner closes it\n" :
	    "error: cannot close UDP socket " + n + ": the kernel cannot destroy it, and "
	    "a UDP socket has no abort through its owner's descriptor\n";
	int owner = receive_error(u);
	getsockname(bystander, reinterpret_cast<sockaddr *>(&bs), &blen);
	int sender = socket(AF_INET, SOCK_DGRAM, 0);
	sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr *>(&bs), blen);
	bool ok = r.status == 1 && r.err == want &&
	    owner == (stock ? ECONNABORTED : EAGAIN) && receive_error(bystander) == 0;
	check("bound UDP", ok, "owner " + std::to_string(owner) + ": " + r.err);
}

/* Raw sockets, where the kernel can list them. */
void
raw_socket()
{
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP), bystander = socket(AF_INET,
	    SOCK_RAW, IPPROTO_UDP);
	if (raw < 0 || bystander < 0) {
		check("raw", false, "no raw sockets");
		return;
	}
	std::string n = std::to_string(inode_of(raw));
	Run r = drelk(inode_of(raw));
	if (starts(r.err, "error: no TCP/IP socket")) {
		std::printf("vm: skip raw: this kernel cannot list raw sockets\n");
		return;
	}
	bool ok = stock ? r.status == 0 && receive_error(raw) == ECONNABORTED :
	    r.status == 1 && r.err == "error: cannot close raw socket " + n + ": the "
	    "kernel cannot destroy it, and a raw socket has no abort through its "
	    "owner's descriptor\n";
	ok = ok && receive_error(bystander) == EAGAIN;
	check("raw", ok, "status " + std::to_string(r.status) + ": " + r.err);
}

void
unix_socket()
{
	int u = socket(AF_UNIX, SOCK_STREAM, 0);
	std::string n = std::to_string(inode_of(u));
	Run r = drelk(inode_of(u));
	check("UNIX socket", r.status == 1 && r.err == "error: socket " + n + " is a UNIX "
	    "domain socket; only TCP/IP sockets can be closed\n", r.err);
}

void
absent()
{
	Run r = drelk(4294967293u);
	check("absent", r.status == 1 && starts(r.err, "error: no TCP/IP socket that can "
	    "be closed has number 4294967293 in this network namespace"), r.err);
}

void
loopback_up()
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	ifreq ifr{};
	std::strcpy(ifr.ifr_name, "lo");
	ioctl(s, SIOCGIFFLAGS, &ifr);
	ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
	ioctl(s, SIOCSIFFLAGS, &ifr);
	close(s);
}

}

int
main()
{
	mount("proc", "/proc", "proc", 0, nullptr);
	mount("sysfs", "/sys", "sysfs", 0, nullptr);
	mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
	std::ifstream cmdline("/proc/cmdline");
	std::string line;
	std::getline(cmdline, line);
	stock = line.find("drelk.kernel=nodestroy") == std::string::npos;
	loopback_up();
	std::printf("vm: kernel %s\n", stock ? "with destroy" : "without destroy");

	tcp_end("TCP by its client end", AF_INET, true);
	tcp_end("TCP by its server end", AF_INET, false);
	int v6 = socket(AF_INET6, SOCK_STREAM, 0);
	if (v6 >= 0) {
		close(v6);
		tcp_end("TCP over IPv6", AF_INET6, true);
	}
	tcp_listener();
	udp_bound();
	raw_socket();
	unix_socket();
	absent();

	/* What the kernel's own autoload brought in, through /sbin/modprobe. */
	std::ifstream modules("/proc/modules");
	std::string loaded;
	for (std::string m; std::getline(modules, m);)
		loaded += " " + m.substr(0, m.find(' '));
	std::printf("vm: modules loaded:%s\n", loaded.empty() ? " none" : loaded.c_str());
	std::printf("vm: %d passed, %d failed\n", passed, failed);
	std::fflush(stdout);
	sync();
	/* qemu runs with -no-reboot, so a reboot ends it, ACPI or not. */
	reboot(RB_AUTOBOOT);
	return 0;
}
