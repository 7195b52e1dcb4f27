/*
 * Reading /proc: an owned directory stream, the names of processes' and
 * threads' entries, and a process's pids in each PID namespace.
 */
#ifndef DRELK_PROCFS_H
#define DRELK_PROCFS_H

#include <memory>
#include <vector>

#include <dirent.h>
#include <sys/types.h>

namespace drelk {

struct DirCloser {
	void operator()(DIR *d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

/* Whether name is a process's or a thread's entry: a number from 1 up. */
inline bool
is_pid_name(const char *name)
{
	if (*name < '1' || *name > '9')
		return false;
	while (*name >= '0' && *name <= '9')
		name++;
	return *name == '\0';
}

/*
 * The pids on the NSpid line of /proc/what/status, from the PID namespace
 * of that /proc inward; none where the line cannot be read.
 */
std::vector<pid_t>	ns_pids(const char *what);

}

#endif
