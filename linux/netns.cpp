#include "netns.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace drelk {

namespace {

struct DirCloser {
	void operator()(DIR *d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

/* Adds the namespace at path unless it is ours or already known. */
void
add(std::vector<NetnsRef> &found, std::vector<ino_t> &seen, const struct stat &own,
    std::string path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0 || st.st_dev != own.st_dev)
		return;
	auto at = std::lower_bound(seen.begin(), seen.end(), st.st_ino);
	if (at != seen.end() && *at == st.st_ino)
		return;
	seen.insert(at, st.st_ino);
	if (st.st_ino != own.st_ino)
		found.push_back({st.st_ino, std::move(path)});
}

void
add_all(std::vector<NetnsRef> &found, std::vector<ino_t> &seen, const struct stat &own,
    const char *dir, bool processes)
{
	Dir d(opendir(dir));
	if (!d)
		return;
	while (dirent *e = readdir(d.get())) {
		if (processes) {
			if (e->d_name[0] < '1' || e->d_name[0] > '9')
				continue;
			add(found, seen, own, std::string(dir) + "/" + e->d_name + "/ns/net");
		} else if (e->d_name[0] != '.')
			add(found, seen, own, std::string(dir) + "/" + e->d_name);
	}
}

}

std::vector<NetnsRef>
other_network_namespaces()
{
	std::vector<NetnsRef> found;
	std::vector<ino_t> seen;
	struct stat own;
	if (stat("/proc/self/ns/net", &own) != 0)
		return found;
	add_all(found, seen, own, "/proc", true);
	add_all(found, seen, own, "/run/netns", false);
	return found;
}

bool
may_enter_namespaces()
{
	__user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
	if (syscall(SYS_capget, &header, data) != 0)
		return false;
	return data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective & CAP_TO_MASK(CAP_SYS_ADMIN);
}

ino_t
own_network_namespace()
{
	struct stat st;
	return stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

InNetns::InNetns(const std::string &path)
{
	home_ = Fd(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
	if (!home_) {
		error_ = errno;
		return;
	}
	Fd there(open(path.c_str(), O_RDONLY | O_CLOEXEC));
	if (!there || setns(there.get(), CLONE_NEWNET) != 0) {
		error_ = errno;
		home_.reset();
	}
}

InNetns::~InNetns()
{
	if (!home_ || setns(home_.get(), CLONE_NEWNET) == 0)
		return;
	static const char line[] = "drelk: cannot return to its own network namespace\n";
	(void)!write(STDERR_FILENO, line, sizeof line - 1);
	_exit(1);
}

}
