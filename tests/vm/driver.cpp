/*
 * The first process of a test machine: it runs the table of closes of
 * tests/close_cases.h with /drelk, prints one line per case and a count,
 * and ends the machine.  The kernel's command line says what this kernel
 * can do: drelk.kernel=stock (sock_diag's destroy built), listns (that,
 * and listns()), notypes (that, without the BTF types the walk of
 * descriptors needs), nodestroy (no destroy) or noinetdiag (sock_diag
 * without its TCP/IP part).
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <unistd.h>

#include "close_cases.h"
#include "descriptor_walk.h"
#include "fd.h"
#include "process.h"
#include "loopback_sockets.h"

namespace {

/* The value of drelk.kernel= on the kernel's command line. */
std::string
kind_of_kernel()
{
	std::ifstream cmdline("/proc/cmdline");
	std::string line;
	std::getline(cmdline, line);
	std::size_t at = line.find("drelk.kernel=");
	if (at == std::string::npos)
		return "stock";
	at += std::string("drelk.kernel=").size();
	return line.substr(at, line.find(' ', at) - at);
}

Host
host_of(const std::string &kind)
{
	Host h;
	h.kernel = kind == "nodestroy" ? Kernel::cannot_destroy :
	    kind == "noinetdiag" ? Kernel::lists_none : Kernel::destroys;
	h.lists_raw = kernel_lists_raw_sockets();
	h.lists_namespaces = kind == "listns";
	/* The machine runs nothing but this process and its children. */
	h.own_proc = true;
	return h;
}

/*
 * Whether the kernel walks descriptors itself where it should: Debian's
 * kernels have BPF and their types, but bookworm's for s390x and ppc64el
 * lack the types, and the ones built here for x86-64 have neither.
 * Without the types the walk must say it cannot be, for drelk to read
 * /proc instead.
 */
std::string
check_walk(const std::string &kind)
{
	drelk::Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
	std::uint32_t inode = s ? inode_of(s) : 0;
	if (inode == 0)
		return "no socket to look for";
	drelk::Walked w;
	std::vector<ino_t> none;
	int error = drelk::walk_descriptors(inode, &none, nullptr, w);
	bool should = kind == "stock" || kind == "listns";
	if (should && (error != 0 || !w.socket))
		return std::string("the walk failed: ") + (error != 0 ? std::strerror(-error) :
		    "it did not see the socket");
	if (!should && error == 0)
		return "the walk worked on a kernel built without BPF";
	if (kind == "notypes" && error != -ENOTSUP)
		return std::string("the walk, without the kernel's types, failed with ") +
		    std::strerror(-error) + ", not ENOTSUP";
	return "";
}

std::string
loaded_modules()
{
	std::ifstream modules("/proc/modules");
	std::string loaded;
	for (std::string m; std::getline(modules, m);)
		loaded += " " + m.substr(0, m.find(' '));
	return loaded.empty() ? " none" : loaded;
}

}

int
main()
{
	mount("proc", "/proc", "proc", 0, nullptr);
	mount("sysfs", "/sys", "sysfs", 0, nullptr);
	mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
	std::string kind = kind_of_kernel();
	std::string up = loopback_up();
	Host host = host_of(kind);
	std::printf("vm: kernel %s%s%s\n", kind.c_str(), host.lists_raw ?
	    ", lists raw sockets" : "", up.empty() ? "" : (", " + up).c_str());

	int passed = 0, failed = 0;
	for (const CloseCase &c : close_cases) {
		Verdict v = try_case(c, host, [](const std::string &number) {
			return run("/drelk", {number});
		});
		if (!v.skipped.empty()) {
			std::printf("vm: skip %s: %s\n", c.name, v.skipped.c_str());
			continue;
		}
		/* A case that passed shows what drelk said, for the words the table leaves open. */
		std::string why;
		for (const std::string &w : v.wrong)
			why += (why.empty() ? ": " : "; ") + w;
		if (v.wrong.empty() && !v.said.empty())
			why = ": " + v.said.substr(0, v.said.find('\n'));
		std::printf("vm: %s %s%s\n", v.wrong.empty() ? "ok  " : "FAIL", c.name,
		    why.c_str());
		(v.wrong.empty() ? passed : failed)++;
		std::fflush(stdout);
	}

	std::string walk = check_walk(kind);
	std::printf("vm: %s WalkOfDescriptors%s%s\n", walk.empty() ? "ok  " : "FAIL",
	    walk.empty() ? "" : ": ", walk.c_str());
	(walk.empty() ? passed : failed)++;

	/* What the kernel's own autoload brought in, through /sbin/modprobe. */
	std::printf("vm: modules loaded:%s\n", loaded_modules().c_str());
	std::printf("vm: %d passed, %d failed\n", passed, failed);
	std::fflush(stdout);
	sync();
	/* qemu runs with -no-reboot, so a reboot ends it, ACPI or not. */
	reboot(RB_AUTOBOOT);
	return 0;
}
