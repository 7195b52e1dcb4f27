/*
 * What the entry of the test programs that use the kernel does to keep the
 * host's namespaces out of their sight.
 */
#ifndef DRELK_TESTS_ISOLATION_H
#define DRELK_TESTS_ISOLATION_H

/*
 * Detaches every namespace bound to a file in our mount namespace, which
 * must be a private one.  Returns how many are left in sight: ones that
 * could not be detached, or -1 when the mount table cannot be read.
 */
int	hide_bound_namespaces();

#endif
