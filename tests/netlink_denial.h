/*
 * A kernel that refuses netlink, faked for the program about to be run:
 * a sandbox that forbids it, or a kernel built without sock_diag.
 */
#ifndef DRELK_TESTS_NETLINK_DENIAL_H
#define DRELK_TESTS_NETLINK_DENIAL_H

#include <cerrno>

/*
 * Makes every netlink socket() of this process and its children fail with
 * error: EACCES as a sandbox might, EPROTONOSUPPORT as a kernel built
 * without sock_diag does.  For a before_exec.
 */
bool	deny_netlink(int error = EACCES);

#endif
