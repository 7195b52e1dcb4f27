/*
 * Reading /proc's directories: an owned directory stream, and the names
 * of processes' and threads' entries.
 */
#ifndef DRELK_PROCFS_H
#define DRELK_PROCFS_H

#include <memory>

#include <dirent.h>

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

}

#endif
