/*
 * A kernel that refuses netlink or BPF, faked for the program about to be
 * run: a sandbox that forbids them, or a kernel built without them.
 */
#ifndef DRELK_TESTS_DENIAL_H
#define DRELK_TESTS_DENIAL_H

#include <cerrno>

/*
 * Makes every netlink socket() of this process and its children fail with
 * error: EACCES as a sandbox might, EPROTONOSUPPORT as a kernel built
 * without sock_diag does.  For a before_exec.
 */
bool	deny_netlink(int error = EACCES);

/* Makes every bpf() fail with ENOSYS, as where the kernel has none.  For a before_exec. */
bool	deny_bpf();

#endif
