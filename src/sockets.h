/*
 * The three socket-library operations drelk calls.  A platform provides
 * them; linux/ holds ours.
 */
#ifndef DRELK_SOCKETS_H
#define DRELK_SOCKETS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Checks that the library can reach the kernel.  Returns 0 or -1. */
int	sock_init(void);

/*
 * Closes socket s.  Returns 0 when it was closed, -1 otherwise; 0 names no
 * socket and is always refused.  It may be called any number of times, from
 * any thread, whatever its stack.  Memory it cannot allocate fails as
 * operator new does in the program: a program that must not abort then
 * sets a new handler.
 */
int	sock_close(int32_t s);

/*
 * Reports why the calling thread's last operation failed, on one line
 * prefixed by label and ": ", or alone when label is null or empty.
 */
void	psock_errno(const char *label);

#ifdef __cplusplus
}
#endif

#endif
