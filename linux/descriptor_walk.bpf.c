/*
 * The walk of every process's descriptors, as the task_file iterator hands
 * them: it tells of the socket asked for, of our own socket and network
 * namespace (so that a walk which read the wrong members is not believed),
 * of network namespaces not known, and of each table's descriptors.
 *
 * The structures below hold only what is read here.  Each is relocated by
 * libbpf against the running kernel's own types, by name, so the layout
 * written here never matters, and the build needs no kernel of its own.
 */
#include <linux/bpf.h>
#include <linux/magic.h>
#include <linux/sched.h>
#include <linux/stat.h>
#include <linux/types.h>

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "descriptor_walk_records.h"

struct upid {
	int			nr;
	struct pid_namespace	*ns;
} __attribute__((preserve_access_index));

struct pid {
	unsigned int	level;
	struct upid	numbers[1];
} __attribute__((preserve_access_index));

struct task_struct {
	int			pid;
	struct pid		*thread_pid;
	struct task_struct	*group_leader;
} __attribute__((preserve_access_index));

struct super_block {
	unsigned long	s_magic;
} __attribute__((preserve_access_index));

struct inode {
	unsigned short		i_mode;
	unsigned long		i_ino;
	struct super_block	*i_sb;
	void			*i_private;
} __attribute__((preserve_access_index));

struct file {
	struct inode	*f_inode;
} __attribute__((preserve_access_index));

/* A namespace's kind: in its operations up to Linux 6.17, in itself since. */
struct proc_ns_operations {
	int	type;
} __attribute__((preserve_access_index));

struct ns_common___old {
	const struct proc_ns_operations	*ops;
} __attribute__((preserve_access_index));

struct ns_common___new {
	int	ns_type;
} __attribute__((preserve_access_index));

/* The iterator's context, fixed since the iterator came (Linux 5.8). */
struct bpf_iter_meta {
	struct seq_file	*seq;
	__u64		session_id;
	__u64		seq_num;
};

struct bpf_iter__task_file {
	struct bpf_iter_meta	*meta;
	struct task_struct	*task;
	__u32			fd __attribute__((aligned(8)));
	struct file		*file;
};

/* Set before the load: what is looked for, and what of ours must be seen. */
const volatile __u64 target_inode = 0;
const volatile __u64 own_socket = 0;
const volatile __u64 own_netns = 0;
const volatile __u32 namespaces = 0;	/* whether to tell of namespaces */

/* Network namespaces already known, whose descriptors are not told of. */
struct {
	__uint(type, BPF_MAP_TYPE_HASH);
	__type(key, __u64);
	__type(value, __u8);
	__uint(max_entries, 1);
} known SEC(".maps");

/*
 * The walk's state between two descriptors, in an array map (.bss): the
 * count towards the next pause, and the table being counted.
 */
__u32 since_pause = 0;
int table_pid = 0;		/* its task's pid, as the first PID namespace numbers it */
__u32 table_tid = 0;		/* as our PID namespace does, 0 when unknown */
__u32 table_process = 0;	/* its process, numbered so */
__u32 table_descriptors = 0;

static void
tell(struct seq_file *seq, __u32 what, __u32 value)
{
	__u32 record[2] = {what, value};

	bpf_seq_write(seq, record, sizeof record);
}

/* Where the descriptor fd of the table being counted is held. */
static void
tell_holder(struct seq_file *seq, __u32 fd)
{
	tell(seq, held_in_thread, table_tid);
	tell(seq, held_in_process, table_process);
	tell(seq, held_as, fd);
}

static void
tell_table(struct seq_file *seq)
{
	if (table_descriptors == 0)
		return;
	tell(seq, a_table, table_tid);
	tell(seq, descriptors, table_descriptors);
}

/* The task's number in the PID namespace at depth level, or 0. */
static __u32
number_at(struct task_struct *task, unsigned int level)
{
	struct pid *pid = BPF_CORE_READ(task, thread_pid);
	int nr = 0;

	if (pid == NULL || level > BPF_CORE_READ(pid, level))
		return 0;
	if (bpf_probe_read_kernel(&nr, sizeof nr, (char *)pid +
	    bpf_core_field_offset(struct pid, numbers) +
	    level * bpf_core_type_size(struct upid) +
	    bpf_core_field_offset(struct upid, nr)) != 0)
		return 0;
	return (__u32)nr;
}

/* The kind of the namespace an nsfs inode is of, or -1 where it cannot be read. */
static int
namespace_kind(void *ns)
{
	struct ns_common___new *new = ns;
	struct ns_common___old *old = ns;
	const struct proc_ns_operations *ops;
	int kind = -1;

	if (bpf_core_field_exists(new->ns_type)) {
		if (BPF_CORE_READ_INTO(&kind, new, ns_type) != 0)
			return -1;
		return kind;
	}
	if (BPF_CORE_READ_INTO(&ops, old, ops) != 0 || ops == NULL ||
	    BPF_CORE_READ_INTO(&kind, ops, type) != 0)
		return -1;
	return kind;
}

SEC("iter/task_file")
int
walk(struct bpf_iter__task_file *ctx)
{
	struct seq_file *seq = ctx->meta->seq;
	struct task_struct *task = ctx->task;
	struct file *file = ctx->file;
	struct inode *inode;

	/* The walk's end, where no task is handed, tells the last table. */
	if (task == NULL) {
		tell_table(seq);
		return 0;
	}
	/*
	 * Every so many descriptors the read returns, with EAGAIN, before
	 * this one, which the next read hands again: so that the walk can be
	 * called off between two reads.
	 */
	if (++since_pause >= pause_every) {
		since_pause = 0;
		return 1;
	}

	/*
	 * What the iterator hands is the kernel's own, and is read in place:
	 * kernel reads of each descriptor's file and inode cost half as much
	 * again.  Only the rare reads below, of what the verifier cannot
	 * follow, are kernel reads.
	 */
	int pid = task->pid;
	if (pid != table_pid) {
		tell_table(seq);
		table_pid = pid;
		table_descriptors = 0;
		struct task_struct *self = (struct task_struct *)bpf_get_current_task();
		struct pid *own = BPF_CORE_READ(self, thread_pid);
		unsigned int level = own != NULL ? BPF_CORE_READ(own, level) : 0;
		struct task_struct *leader = BPF_CORE_READ(task, group_leader);
		table_tid = own != NULL ? number_at(task, level) : 0;
		table_process = own != NULL && leader != NULL ? number_at(leader, level) : 0;
	}
	table_descriptors++;

	if (file == NULL || (inode = file->f_inode) == NULL)
		return 0;
	unsigned short mode = inode->i_mode;
	__u64 ino = inode->i_ino;
	if ((mode & S_IFMT) == S_IFSOCK) {
		if (ino == target_inode) {
			tell(seq, the_socket, (__u32)ino);
			tell_holder(seq, ctx->fd);
		} else if (ino == own_socket)
			tell(seq, ours, (__u32)ino);
		return 0;
	}
	if (!namespaces || inode->i_sb == NULL || inode->i_sb->s_magic != NSFS_MAGIC)
		return 0;
	/* Only a kernel read may follow the namespace to its kind. */
	int kind = namespace_kind(BPF_CORE_READ(inode, i_private));
	if (kind < 0)
		tell(seq, unreadable, 0);
	else if (kind == CLONE_NEWNET && (ino == own_netns ||
	    bpf_map_lookup_elem(&known, &ino) == NULL)) {
		tell(seq, a_namespace, (__u32)ino);
		tell_holder(seq, ctx->fd);
	}
	return 0;
}

/*
 * Reading a namespace's kind takes a kernel read, a helper the kernel gives
 * only to programs under a GPL-compatible licence; the program is ISC, which
 * is one, and this is how the kernel names it.
 */
char LICENSE[] SEC("license") = "Dual BSD/GPL";
