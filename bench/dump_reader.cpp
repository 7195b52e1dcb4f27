/*
 * The bound drelk is measured against: the same sock_diag dumps, in the same
 * order and with the same states, read and dropped with nothing else done.
 *
 *	dump_reader [everywhere | in-turn | per-family | per-family-bound | four]
 *	dump_reader [nothing | walk]
 *	dump_reader all [NAMESPACE ...]
 *	dump_reader owner N
 *
 * Without an argument it reads as drelk does in its own network namespace:
 * the TCP sockets of both families in one dump, split over threads by port
 * filters when the namespace has many, the other protocols meanwhile.
 * "everywhere" reads every other namespace that a process is in too, on
 * as many threads as drelk would use.  The other arguments measure the
 * levers drelk uses by going without them: one TCP dump instead of a split
 * one, then one per family, then asking for bound-only TCP sockets too.
 * "four" is what a first reader would do: TCP and UDP for each family,
 * one dump after another, with the states drelk asks for.
 * "nothing" is the kernel's floor for one walk of the TCP table: one dump
 * of both families whose filter matches no socket.
 * "all" is what reading every namespace costs at best: each network
 * namespace any thread is in, and each NAMESPACE file given (one a
 * descriptor keeps, say), read with one unsplit TCP dump, on one thread
 * per CPU.
 * "walk" walks every descriptor with the kernel's iterator, as drelk does
 * before it reads /proc, and nothing else.
 * "owner N" looks for the process holding socket N as drelk does, and
 * exits 0 when one does.
 */
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cpus.h"
#include "descriptor_walk.h"
#include "owner.h"
#include "partition.h"
#include "sockstat.h"

namespace {

struct Request {
	nlmsghdr		nlh;
	inet_diag_req_v2	req;
};

struct CompatRequest {
	nlmsghdr	nlh;
	inet_diag_req	req;
};

std::uint32_t states = ~((1u << 6) | (1u << 12) | (1u << 13));

bool read_replies(int fd);

bool
dump(int fd, std::uint8_t family, std::uint8_t protocol, std::uint32_t seq)
{
	Request r{};
	r.nlh.nlmsg_len = sizeof r;
	r.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
	r.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	r.nlh.nlmsg_seq = seq;
	r.req.sdiag_family = family;
	r.req.sdiag_protocol = protocol;
	r.req.idiag_states = states;
	return send(fd, &r, sizeof r, 0) == sizeof r && read_replies(fd);
}

bool
dump_tcp_both_families(int fd, std::uint32_t seq, const std::vector<unsigned char> &filter = {})
{
	std::vector<unsigned char> buf(sizeof(CompatRequest) + sizeof(nlattr) + filter.size());
	CompatRequest r{};
	r.nlh.nlmsg_len = static_cast<std::uint32_t>(buf.size());
	r.nlh.nlmsg_type = TCPDIAG_GETSOCK;
	r.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	r.nlh.nlmsg_seq = seq;
	r.req.idiag_family = AF_INET;
	r.req.idiag_states = states;
	std::memcpy(buf.data(), &r, sizeof r);
	if (filter.empty())
		buf.resize(sizeof r);
	else {
		nlattr a{static_cast<std::uint16_t>(sizeof a + filter.size()), INET_DIAG_REQ_BYTECODE};
		std::memcpy(buf.data() + sizeof r, &a, sizeof a);
		std::memcpy(buf.data() + sizeof r + sizeof a, filter.data(), filter.size());
	}
	r.nlh.nlmsg_len = static_cast<std::uint32_t>(buf.size());
	std::memcpy(buf.data(), &r.nlh, sizeof r.nlh);
	return send(fd, buf.data(), buf.size(), 0) == static_cast<ssize_t>(buf.size()) &&
	    read_replies(fd);
}

int
diag_socket()
{
	return socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

bool
read_replies(int fd)
{
	alignas(nlmsghdr) unsigned char buf[64 * 1024];
	for (;;) {
		ssize_t n = recv(fd, buf, sizeof buf, 0);
		if (n <= 0)
			return false;
		const unsigned char *p = buf;
		for (auto left = static_cast<std::size_t>(n); left >= sizeof(nlmsghdr);) {
			auto nlh = reinterpret_cast<const nlmsghdr *>(p);
			if (nlh->nlmsg_type == NLMSG_DONE || nlh->nlmsg_type == NLMSG_ERROR)
				return true;
			std::size_t step = NLMSG_ALIGN(std::size_t{nlh->nlmsg_len});
			if (step < sizeof(nlmsghdr) || step > left)
				break;
			p += step;
			left -= step;
		}
	}
}

/*
 * Reads every dump of the namespace the calling thread is in, the TCP one
 * split into cells when cells > 1.
 */
bool
read_namespace(bool per_family, unsigned cells, const drelk::InUse &in_use)
{
	int fd = diag_socket();
	if (fd < 0)
		return false;
	std::vector<std::thread> threads;
	std::vector<char> cell_ok(cells, 1);
	if (cells > 1)
		for (unsigned c = 0; c < cells; c++)
			threads.emplace_back([c, cells, &cell_ok] {
				int cfd = diag_socket();
				cell_ok[c] = cfd >= 0 &&
				    dump_tcp_both_families(cfd, 1, drelk::cell_filter(c, cells));
				close(cfd);
			});
	const std::uint8_t protocols[] = {IPPROTO_TCP, IPPROTO_UDP, IPPROTO_UDPLITE, IPPROTO_RAW};
	const std::uint8_t families[] = {AF_INET, AF_INET6};
	std::uint32_t seq = 1;
	bool ok = true;
	for (std::uint8_t p : protocols) {
		if (!ok || (p == IPPROTO_TCP && cells > 1))
			continue;
		if (p == IPPROTO_TCP && !per_family) {
			if (in_use.tcp != 0)
				ok = dump_tcp_both_families(fd, seq++);
			continue;
		}
		for (std::uint8_t family : families)
			if (in_use.of(family, p) != 0)
				ok = ok && dump(fd, family, p, seq++);
	}
	for (auto &t : threads)
		t.join();
	close(fd);
	for (char c : cell_ok)
		ok = ok && c;
	return ok;
}

bool
read_four()
{
	int fd = diag_socket();
	if (fd < 0)
		return false;
	std::uint32_t seq = 1;
	bool ok = true;
	const std::uint8_t protocols[] = {IPPROTO_TCP, IPPROTO_UDP};
	const std::uint8_t families[] = {AF_INET, AF_INET6};
	for (std::uint8_t p : protocols)
		for (std::uint8_t family : families)
			ok = ok && dump(fd, family, p, seq++);
	close(fd);
	return ok;
}

/*
 * sport <= 0: no socket a dump lists has no port, so the kernel runs the
 * filter on every socket and sends nothing.
 */
std::vector<unsigned char>
matching_nothing()
{
	const inet_diag_bc_op code[] = {
		{INET_DIAG_BC_S_LE, 2 * sizeof(inet_diag_bc_op), 3 * sizeof(inet_diag_bc_op)},
		{INET_DIAG_BC_NOP, 0, 0},
	};
	auto p = reinterpret_cast<const unsigned char *>(code);
	return std::vector<unsigned char>(p, p + sizeof code);
}

/*
 * The network namespaces of every thread, ours first, each once, with
 * extra (files of namespaces, or descriptors of them) after; as inodes too.
 */
std::vector<std::string>
every_namespace(const std::vector<std::string> &extra, std::vector<ino_t> &inodes)
{
	std::vector<std::string> paths;
	std::set<ino_t> seen;
	auto add = [&](const std::string &path) {
		struct stat st;
		if (stat(path.c_str(), &st) == 0 && seen.insert(st.st_ino).second) {
			paths.push_back(path);
			inodes.push_back(st.st_ino);
		}
	};
	add("/proc/thread-self/ns/net");
	if (DIR *d = opendir("/proc")) {
		while (dirent *e = readdir(d)) {
			if (e->d_name[0] < '1' || e->d_name[0] > '9')
				continue;
			std::string task = std::string("/proc/") + e->d_name + "/task";
			DIR *t = opendir(task.c_str());
			if (t == nullptr)
				continue;
			while (dirent *f = readdir(t))
				if (f->d_name[0] != '.')
					add(task + "/" + f->d_name + "/ns/net");
			closedir(t);
		}
		closedir(d);
	}
	for (const auto &path : extra)
		add(path);
	return paths;
}

/* Reads each namespace with one unsplit TCP dump, one thread per CPU. */
bool
read_all(const std::vector<std::string> &extra)
{
	std::vector<ino_t> inodes;
	std::vector<std::string> paths = every_namespace(extra, inodes);
	std::atomic<std::size_t> next{0};
	std::atomic<bool> ok{true};
	auto reader = [&] {
		int back = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
		if (back < 0) {
			ok = false;
			return;
		}
		for (std::size_t i; (i = next++) < paths.size();) {
			int fd = open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
			if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
				ok = false;
			else if (!read_namespace(false, 1, drelk::in_use_here()))
				ok = false;
			if (fd >= 0)
				close(fd);
			if (setns(back, CLONE_NEWNET) != 0)
				_exit(1);
		}
		close(back);
	};
	std::vector<std::thread> threads;
	for (unsigned t = 0; t < drelk::usable_cpus() && t < paths.size(); t++)
		threads.emplace_back(reader);
	for (auto &t : threads)
		t.join();
	return ok;
}

/* The descriptor walk alone, told of the namespaces that threads are in. */
int
walk_alone()
{
	std::vector<ino_t> known;
	every_namespace({}, known);
	std::sort(known.begin(), known.end());
	drelk::Walked w;
	int error = drelk::walk_descriptors(4294967293u, &known, nullptr, w);
	if (error != 0)
		std::fprintf(stderr, "dump_reader: walk: %s\n", std::strerror(-error));
	return error == 0 ? 0 : 1;
}

/* The other network namespaces that processes are in, each once. */
std::vector<std::string>
other_namespaces()
{
	std::vector<std::string> paths;
	std::set<ino_t> seen;
	struct stat own;
	if (stat("/proc/self/ns/net", &own) != 0)
		return paths;
	seen.insert(own.st_ino);
	DIR *d = opendir("/proc");
	if (d == nullptr)
		return paths;
	while (dirent *e = readdir(d)) {
		if (e->d_name[0] < '1' || e->d_name[0] > '9')
			continue;
		std::string path = std::string("/proc/") + e->d_name + "/ns/net";
		struct stat st;
		if (stat(path.c_str(), &st) == 0 && seen.insert(st.st_ino).second)
			paths.push_back(path);
	}
	closedir(d);
	return paths;
}

}

int
main(int argc, char *argv[])
{
	const char *mode = argc > 1 ? argv[1] : "";
	if (std::strcmp(mode, "owner") == 0 && argc == 3) {
		drelk::ScanRequest r;
		r.inode = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
		r.threads = drelk::usable_cpus() < 8 ? drelk::usable_cpus() : 8;
		return drelk::scan_descriptors(r).holders.empty() ? 1 : 0;
	}
	if (std::strcmp(mode, "four") == 0)
		return read_four() ? 0 : 1;
	if (std::strcmp(mode, "all") == 0)
		return read_all(std::vector<std::string>(argv + 2, argv + argc)) ? 0 : 1;
	if (std::strcmp(mode, "walk") == 0)
		return walk_alone();
	if (std::strcmp(mode, "nothing") == 0) {
		int fd = diag_socket();
		bool ok = fd >= 0 && dump_tcp_both_families(fd, 1, matching_nothing());
		close(fd);
		return ok ? 0 : 1;
	}
	bool per_family = std::strncmp(mode, "per-family", 10) == 0;
	if (std::strcmp(mode, "per-family-bound") == 0)
		states |= 1u << 13;
	unsigned cpus = drelk::usable_cpus();
	unsigned budget = cpus < 8 ? cpus : 8;
	bool everywhere = std::strcmp(mode, "everywhere") == 0;
	drelk::InUse home = drelk::in_use_here();
	if (!everywhere) {
		unsigned cells = argc == 1 ? drelk::cells_for(home.tcp, budget) : 1;
		return read_namespace(per_family, cells, argc == 1 ? home : drelk::InUse{}) ?
		    0 : 1;
	}

	/*
	 * As drelk searches: our own split takes at most half the threads
	 * when there are others, which get the rest, and the split's threads
	 * too once ours is read.
	 */
	std::vector<std::string> others = other_namespaces();
	unsigned home_cells = drelk::cells_for(home.tcp, others.empty() ? budget : budget / 2);
	std::atomic<std::size_t> next{0};
	std::atomic<bool> ok{true};
	auto search = [&] {
		for (std::size_t i; (i = next++) < others.size();) {
			int fd = open(others[i].c_str(), O_RDONLY | O_CLOEXEC);
			int back = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
			if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
				ok = false;
			else {
				drelk::InUse there = drelk::in_use_here();
				if (!read_namespace(false, drelk::cells_for(there.tcp, 1), there))
					ok = false;
			}
			if (setns(back, CLONE_NEWNET) != 0)
				_exit(1);
			close(fd);
			close(back);
		}
	};
	unsigned spare = budget - (home_cells > 1 ? home_cells : 0);
	std::vector<std::thread> threads;
	for (unsigned t = 0; t < spare && t < others.size(); t++)
		threads.emplace_back(search);
	if (!read_namespace(false, home_cells, home))
		ok = false;
	for (unsigned t = 0; home_cells > 1 && t < home_cells && next < others.size(); t++)
		threads.emplace_back(search);
	for (auto &t : threads)
		t.join();
	return ok ? 0 : 1;
}
