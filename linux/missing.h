/*
 * The kernel interfaces drelk uses that the C library's and the kernel's
 * installed headers may not have yet, each under the kernel's own name and
 * with its value, defined only where those headers lack it.  System calls
 * that glibc wraps are called through glibc; numbers come from
 * <sys/syscall.h> where it has them.
 */
#ifndef DRELK_MISSING_H
#define DRELK_MISSING_H

#include <fcntl.h>
#include <linux/nsfs.h>
#include <linux/types.h>
#include <sys/syscall.h>

/* glibc 2.36 declares its pidfd wrappers without C linkage (fixed in 2.37). */
extern "C" {
#include <sys/pidfd.h>
}

/*
 * listns(2), Linux 6.19.  New system calls take the same number on every
 * architecture (scripts/syscall.tbl) but alpha, whose table is its own, and
 * mips, whose ABIs add 4000, 5000 and 6000 to it.  Elsewhere it is left
 * undefined, and drelk takes the kernel to have no listns().
 */
#ifndef __NR_listns
#if defined(__alpha__)
#define __NR_listns 580
#elif defined(__mips__) && defined(_MIPS_SIM)
#if _MIPS_SIM == _MIPS_SIM_ABI32
#define __NR_listns 4470
#elif _MIPS_SIM == _MIPS_SIM_ABI64
#define __NR_listns 5470
#elif _MIPS_SIM == _MIPS_SIM_NABI32
#define __NR_listns 6470
#endif
#elif defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || \
    defined(__arm__) || defined(__s390__) || defined(__powerpc__) || \
    defined(__riscv) || defined(__loongarch__) || defined(__sparc__) || \
    defined(__hppa__) || defined(__m68k__) || defined(__sh__)
#define __NR_listns 470
#endif
#endif

/* include/uapi/linux/nsfs.h, 6.19: what listns() is asked. */
#ifndef NS_ID_REQ_SIZE_VER0
struct ns_id_req {
	__u32	size;
	__u32	spare;
	__u64	ns_id;		/* the last one listed, or 0 */
	__u32	ns_type;
	__u32	spare2;
	__u64	user_ns_id;
};
#define NS_ID_REQ_SIZE_VER0 32
#endif

/* include/uapi/linux/nsfs.h, 6.18: a namespace's file handle. */
#ifndef NSFS_FILE_HANDLE_SIZE_VER0
struct nsfs_file_handle {
	__u64	ns_id;
	__u32	ns_type;
	__u32	ns_inum;
};
#define NSFS_FILE_HANDLE_SIZE_VER0 16
#endif

/* include/linux/exportfs.h (enum fid_type): the handle type of nsfs. */
#ifndef FILEID_NSFS
#define FILEID_NSFS 0xf1
#endif

/* include/uapi/linux/fcntl.h, 6.18: nsfs's root, for open_by_handle_at(). */
#ifndef FD_NSFS_ROOT
#define FD_NSFS_ROOT -10003
#endif

/* include/linux/proc_ns.h: the inode of the first PID namespace. */
#ifndef PROC_PID_INIT_INO
#define PROC_PID_INIT_INO 0xEFFFFFFCU
#endif

/* include/uapi/linux/pidfd.h, 6.9: a pidfd for one thread alone. */
#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL
#endif

#endif
