/*
 * A kernel that refuses netlink or BPF, faked for the program about to be
 * run: a sandbox that forbids them, or a kernel built without them.
 */
#ifndef DRELK_TESTS_DENIAL_H
#define DRELK_TESTS_DENIAL_H

#include <cerrno>

#include <sys/types.h>

/*
 * Makes every netlink socket() of this process and its children fail with
 * error: EACCES as a sandbox might, EPROTONOSUPPORT as a kernel built
 * without sock_diag does.  For a before_exec.
 */
bool	deny_netlink(int error = EACCES);

/* Makes every bpf() fail with ENOSYS, as where the kernel has none.  For a before_exec. */
bool	deny_bpf();

/* Makes every memfd_create() fail with ENOSYS, as in a kernel built without tmpfs. */
bool	deny_memfd();

/*
 * Makes every send of this process's threads that are in the network
 * namespace with the inode fail with error, as a dump the kernel refused
 * would; threads elsewhere send as before.  A process of its own judges
 * each send, and ends with the program.  For a before_exec.
 */
bool	fail_sends_in(ino_t netns, int error);

#endif
