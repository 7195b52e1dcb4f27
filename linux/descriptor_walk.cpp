#include "descriptor_walk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>

#include <linux/bpf.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/nsfs.h>
#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fd.h"
#include "kernel_types.h"

namespace drelk {

namespace {

/* Descriptors walked between two reads: some tens of microseconds' worth. */
constexpr std::int32_t pause_every = 256;

/* What the program writes for each descriptor it tells of. */
enum Record : std::uint32_t {
	the_socket = 1, a_namespace = 2, unreadable = 3, ours = 4,
	/* A table's thread, then the descriptors the walk saw in it. */
	a_table = 5, descriptors = 6,
};

/* Where the program finds what it reads, in this kernel's build. */
struct Layout {
	std::uint32_t	iterator = 0;	/* the task-file iterator's type number */
	std::uint32_t	f_inode = 0, i_mode = 0, i_ino = 0, i_sb = 0, i_private = 0;
	std::uint32_t	s_magic = 0;
	/* A namespace's kind: in the namespace itself in newer kernels, else in its operations. */
	bool		kind_in_ns = false;
	std::uint32_t	ns_type = 0, ns_ops = 0, ops_type = 0;
	std::uint32_t	i_mode_size = 0, i_ino_size = 0, s_magic_size = 0;
	/* A task's number, as each PID namespace from the first numbers it. */
	std::uint32_t	task_pid = 0, thread_pid = 0, pid_level = 0, pid_numbers = 0;
	std::uint32_t	upid_nr = 0, upid_size = 0;
};

bool
layout(const KernelTypes &k, bool namespaces, Layout &l)
{
	std::uint32_t size = 0, ptr = 0;
	l.iterator = k.function("bpf_iter_task_file");
	if (l.iterator == 0 || !k.member("file", "f_inode", l.f_inode, ptr) || ptr != 8 ||
	    !k.member("inode", "i_mode", l.i_mode, l.i_mode_size) || l.i_mode_size != 2 ||
	    !k.member("inode", "i_ino", l.i_ino, l.i_ino_size) ||
	    (l.i_ino_size != 4 && l.i_ino_size != 8))
		return false;
	std::uint32_t ns_at = 0;
	if (!k.member("task_struct", "pid", l.task_pid, size) || size != 4 ||
	    !k.member("task_struct", "thread_pid", l.thread_pid, ptr) || ptr != 8 ||
	    !k.member("pid", "level", l.pid_level, size) || size != 4 ||
	    !k.member("pid", "numbers", l.pid_numbers, size) ||
	    !k.member("upid", "nr", l.upid_nr, size) || size != 4 ||
	    !k.member("upid", "ns", ns_at, ptr) || ptr != 8)
		return false;
	l.upid_size = ns_at + ptr;
	if (!namespaces)
		return true;
	if (!k.member("inode", "i_sb", l.i_sb, ptr) || ptr != 8 ||
	    !k.member("inode", "i_private", l.i_private, ptr) || ptr != 8 ||
	    !k.member("super_block", "s_magic", l.s_magic, l.s_magic_size) ||
	    (l.s_magic_size != 4 && l.s_magic_size != 8))
		return false;
	l.kind_in_ns = k.member("ns_common", "ns_type", l.ns_type, size) && size == 4;
	return l.kind_in_ns || (k.member("ns_common", "ops", l.ns_ops, ptr) && ptr == 8 &&
	    k.member("proc_ns_operations", "type", l.ops_type, size) && size == 4);
}

/*
 * A program, its jumps to labels patched once every label is placed.  It
 * is held in place, as nothing it is made of may run short of memory.
 */
class Program {
public:
	void op(std::uint8_t code, int dst, int src, std::int16_t off, std::int32_t imm)
	{
		if (length_ == std::size(code_)) {
			spoilt_ = true;
			return;
		}
		bpf_insn &i = code_[length_++];
		i = {};
		i.code = code;
		i.dst_reg = static_cast<std::uint8_t>(dst) & 0xf;
		i.src_reg = static_cast<std::uint8_t>(src) & 0xf;
		i.off = off;
		i.imm = imm;
	}
	/* A member past what an instruction's offset reaches spoils the program. */
	void load(std::uint32_t size, int dst, int src, std::uint32_t off)
	{
		spoilt_ |= off > INT16_MAX;
		load_stack(size, dst, src, static_cast<std::int16_t>(off));
	}
	void load_stack(std::uint32_t size, int dst, int src, std::int16_t off)
	{
		op(static_cast<std::uint8_t>(BPF_LDX | BPF_MEM | width(size)), dst, src, off, 0);
	}
	void mov(int dst, int src) { op(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0); }
	void set(int dst, std::int32_t imm) { op(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm); }
	void add(int dst, std::int32_t imm) { op(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, imm); }
	void store(int base, std::int16_t off, std::int32_t imm)
	{
		op(BPF_ST | BPF_MEM | BPF_W, base, 0, off, imm);
	}
	void store_reg(int base, std::int16_t off, int src)
	{
		op(BPF_STX | BPF_MEM | BPF_W, base, src, off, 0);
	}
	void call(std::int32_t helper) { op(BPF_JMP | BPF_CALL, 0, 0, 0, helper); }
	void exit() { op(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }
	/* Jumps to label when dst compares so with imm; wide, on all 64 bits. */
	void jump(std::uint8_t test, int dst, std::int32_t imm, int label, bool wide = true)
	{
		from(label);
		op(static_cast<std::uint8_t>((wide ? BPF_JMP : BPF_JMP32) | test | BPF_K), dst, 0,
		    0, imm);
	}
	/* Jumps to label when dst compares so with src. */
	void jump_reg(std::uint8_t test, int dst, int src, int label)
	{
		from(label);
		op(static_cast<std::uint8_t>(BPF_JMP | test | BPF_X), dst, src, 0, 0);
	}
	void go(int label)
	{
		from(label);
		op(BPF_JMP | BPF_JA, 0, 0, 0, 0);
	}
	void place(int label)
	{
		if (static_cast<std::size_t>(label) >= std::size(labels_))
			spoilt_ = true;
		else
			labels_[label] = length_;
	}
	/* The program's length, 0 when spoilt; code() is the program. */
	std::size_t finish()
	{
		if (spoilt_)
			return 0;
		for (std::size_t j = 0; j < jumps_; j++)
			code_[jump_[j].at].off = static_cast<std::int16_t>(
			    labels_[jump_[j].label] - jump_[j].at - 1);
		jumps_ = 0;
		return length_;
	}
	const bpf_insn *code() const { return code_; }

private:
	static int width(std::uint32_t size)
	{
		return size == 8 ? BPF_DW : size == 4 ? BPF_W : size == 2 ? BPF_H : BPF_B;
	}
	void from(int label)
	{
		if (jumps_ == std::size(jump_) || label < 0 ||
		    static_cast<std::size_t>(label) >= std::size(labels_)) {
			spoilt_ = true;
			return;
		}
		jump_[jumps_++] = {length_, label};
	}
	struct Jump {
		std::size_t	at;
		int		label;
	};
	/* Some twice what the longest program takes. */
	bpf_insn	code_[320];
	std::size_t	length_ = 0;
	bool		spoilt_ = false;
	Jump		jump_[64];
	std::size_t	jumps_ = 0;
	std::size_t	labels_[16]{};
};

/*
 * For each descriptor the iterator hands it: the socket's record when the
 * file is a socket with the inode, ours when it is our own socket with
 * own, and with namespaces a network namespace's when it is a file of the
 * namespace file system; its kind is read through the namespace, which
 * only a kernel read may do.
 */
void
program(Program &p, const Layout &l, std::uint32_t inode, std::uint32_t own,
    bool namespaces, int counter)
{
	enum { out, ns, failed, write, on, found, last, counted, unnumbered, told, told_last };
	/*
	 * The iterator's context, fixed since the iterator came (Linux 5.8):
	 * pointers to the meta, the task and the file, and the number, each
	 * in a slot of 8 bytes.
	 */
	constexpr std::uint32_t meta_at = 0, file_at = 24, seq_at = 0;
	p.mov(6, 1);

	/*
	 * Every so many descriptors it has the read return, with EAGAIN,
	 * before this one, which the next read hands it again: so that the
	 * walk can be called off between two reads.
	 */
	p.op(BPF_LD | BPF_IMM | BPF_DW, 1, BPF_PSEUDO_MAP_FD, 0, counter);
	p.op(0, 0, 0, 0, 0);
	p.store(10, -16, 0);
	p.mov(2, 10);
	p.add(2, -16);
	p.call(BPF_FUNC_map_lookup_elem);
	p.jump(BPF_JEQ, 0, 0, out);
	/* The walk's end, where the iterator hands no task, is never put off. */
	constexpr std::uint32_t task_at = 8;
	p.mov(8, 0);
	p.load(8, 7, 6, meta_at);
	p.load(8, 3, 6, task_at);
	p.jump(BPF_JEQ, 3, 0, last);
	p.load(4, 1, 0, 0);
	p.add(1, 1);
	p.jump(BPF_JLT, 1, pause_every, on);
	p.store(0, 0, 0);
	p.set(0, 1);
	p.exit();
	p.place(on);
	p.store_reg(0, 0, 1);

	/*
	 * Each table's descriptors are counted in the map, after the pause's
	 * count: the tid of its task as the kernel numbers it, the task's tid
	 * as our PID namespace does, and the count.  The table is told once
	 * the walk is past it, and the last at the walk's end.
	 */
	auto tell_table = [&p](int done) {
		p.load(4, 1, 8, 4);
		p.jump(BPF_JEQ, 1, 0, done);
		p.store(10, -40, a_table);
		p.load(4, 1, 8, 12);
		p.store_reg(10, -36, 1);
		p.store(10, -32, descriptors);
		p.load(4, 1, 8, 4);
		p.store_reg(10, -28, 1);
		p.load(8, 1, 7, seq_at);
		p.mov(2, 10);
		p.add(2, -40);
		p.set(3, 16);
		p.call(BPF_FUNC_seq_write);
		p.place(done);
	};
	/* Reads size bytes of kernel memory at r3 into r3, or goes to fail. */
	auto read_at = [&p](std::int32_t size, int fail) {
		p.mov(1, 10);
		p.add(1, -16);
		p.set(2, size);
		p.call(BPF_FUNC_probe_read_kernel);
		p.jump(BPF_JNE, 0, 0, fail);
		p.load_stack(static_cast<std::uint32_t>(size), 3, 10, -16);
	};
	p.load(8, 3, 6, task_at);
	p.jump(BPF_JEQ, 3, 0, out);
	p.load(4, 4, 3, l.task_pid);
	p.load(4, 5, 8, 8);
	p.jump_reg(BPF_JEQ, 4, 5, counted);
	p.store_reg(8, 8, 4);
	tell_table(told);
	p.store(8, 4, 0);
	/* The task's number at our namespace's depth, which is our own task's. */
	p.call(BPF_FUNC_get_current_task);
	p.mov(3, 0);
	p.add(3, static_cast<std::int32_t>(l.thread_pid));
	read_at(8, unnumbered);
	p.add(3, static_cast<std::int32_t>(l.pid_level));
	read_at(4, unnumbered);
	p.op(BPF_ALU64 | BPF_MUL | BPF_K, 3, 0, 0, static_cast<std::int32_t>(l.upid_size));
	p.op(BPF_STX | BPF_MEM | BPF_DW, 10, 3, -24, 0);
	p.load(8, 3, 6, task_at);
	p.jump(BPF_JEQ, 3, 0, unnumbered);
	p.add(3, static_cast<std::int32_t>(l.thread_pid));
	read_at(8, unnumbered);
	p.load_stack(8, 4, 10, -24);
	p.op(BPF_ALU64 | BPF_ADD | BPF_X, 3, 4, 0, 0);
	p.add(3, static_cast<std::int32_t>(l.pid_numbers + l.upid_nr));
	read_at(4, unnumbered);
	p.store_reg(8, 12, 3);
	p.go(counted);
	p.place(unnumbered);
	p.store(8, 12, 0);
	p.place(counted);
	p.load(4, 1, 8, 4);
	p.add(1, 1);
	p.store_reg(8, 4, 1);

	p.load(8, 2, 6, file_at);
	p.jump(BPF_JEQ, 2, 0, out);
	p.load(8, 9, 2, l.f_inode);
	p.jump(BPF_JEQ, 9, 0, out);
	p.load(l.i_mode_size, 3, 9, l.i_mode);
	p.op(BPF_ALU64 | BPF_AND | BPF_K, 3, 0, 0, S_IFMT);
	p.jump(BPF_JNE, 3, S_IFSOCK, namespaces ? ns : out);
	p.load(l.i_ino_size, 3, 9, l.i_ino);
	p.jump(BPF_JEQ, 3, static_cast<std::int32_t>(inode), found, false);
	p.jump(BPF_JNE, 3, static_cast<std::int32_t>(own), out, false);
	p.store(10, -8, ours);
	p.store(10, -4, static_cast<std::int32_t>(own));
	p.go(write);
	p.place(found);
	p.store(10, -8, the_socket);
	p.store(10, -4, static_cast<std::int32_t>(inode));
	p.go(write);
	if (namespaces) {
		p.place(ns);
		p.load(8, 3, 9, l.i_sb);
		p.load(l.s_magic_size, 4, 3, l.s_magic);
		p.jump(BPF_JNE, 4, NSFS_MAGIC, out, l.s_magic_size == 8);
		p.load(8, 3, 9, l.i_private);
		/* Reads size bytes of kernel memory at r3 into r3, by way of the stack. */
		auto read_kernel = [&p](std::int32_t size) {
			p.mov(1, 10);
			p.add(1, -16);
			p.set(2, size);
			p.call(BPF_FUNC_probe_read_kernel);
			p.jump(BPF_JNE, 0, 0, failed);
			p.load_stack(static_cast<std::uint32_t>(size), 3, 10, -16);
		};
		if (l.kind_in_ns)
			p.add(3, static_cast<std::int32_t>(l.ns_type));
		else {
			p.add(3, static_cast<std::int32_t>(l.ns_ops));
			read_kernel(8);
			p.add(3, static_cast<std::int32_t>(l.ops_type));
		}
		read_kernel(4);
		p.jump(BPF_JNE, 3, CLONE_NEWNET, out);
		p.load(l.i_ino_size, 3, 9, l.i_ino);
		p.store(10, -8, a_namespace);
		p.store_reg(10, -4, 3);
		p.go(write);
		p.place(failed);
		p.store(10, -8, unreadable);
		p.store(10, -4, 0);
	}
	p.place(write);
	p.load(8, 1, 7, seq_at);
	p.mov(2, 10);
	p.add(2, -8);
	p.set(3, 8);
	p.call(BPF_FUNC_seq_write);
	p.go(out);
	p.place(last);
	tell_table(told_last);
	p.place(out);
	p.set(0, 0);
	p.exit();
}

/*
 * A descriptor of the network namespace sock is in: asked of the socket
 * where we may (CAP_NET_ADMIN), else opened in /proc and checked to be a
 * network namespace.
 */
Fd
own_namespace(const Fd &sock)
{
	Fd ns(ioctl(sock.get(), SIOCGSKNS));
	if (ns)
		return ns;
	ns = Fd(open("/proc/thread-self/ns/net", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
	struct statfs fs;
	if (ns && (fstatfs(ns.get(), &fs) != 0 || fs.f_type != NSFS_MAGIC ||
	    ioctl(ns.get(), NS_GET_NSTYPE) != CLONE_NEWNET)) {
		errno = EINVAL;
		return Fd();
	}
	return ns;
}

int
bpf(int cmd, bpf_attr &attr)
{
	return static_cast<int>(syscall(SYS_bpf, cmd, &attr, sizeof attr));
}

}

int
walk_descriptors(std::uint32_t inode, const std::vector<ino_t> *known,
    const std::atomic<bool> *cancel, Walked &out, const KernelTypes *types)
{
	auto cancelled = [cancel] {
		return cancel != nullptr && cancel->load(std::memory_order_relaxed);
	};
	/* The map first: where there is no BPF, the kernel's types are not read for nothing. */
	bpf_attr attr{};
	attr.map_type = BPF_MAP_TYPE_ARRAY;
	attr.key_size = sizeof(std::uint32_t);
	/* The pause's count, then the table's: tids as the kernel and we number them, and its count. */
	attr.value_size = 4 * sizeof(std::uint32_t);
	attr.max_entries = 1;
	Fd counter(bpf(BPF_MAP_CREATE, attr));
	if (!counter)
		return errno;
	KernelTypes kernel;
	if (types == nullptr) {
		if (!kernel.load(cancel))
			return cancelled() ? ECANCELED : ENOTSUP;
		types = &kernel;
	}
	Layout l;
	if (!layout(*types, known != nullptr, l))
		return ENOTSUP;

	/*
	 * What the walk reads is where the types say, and types may say
	 * wrong: a walk that reads the wrong member may still pass the
	 * verifier, and would then see nothing.  So it looks for a socket of
	 * our own beside the one asked for, and for our own namespace among
	 * the others, and only a walk that saw both as they are is believed.
	 */
	Fd own(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	struct stat st;
	if (!own || fstat(own.get(), &st) != 0)
		return errno;
	auto own_socket = static_cast<std::uint32_t>(st.st_ino);
	Fd own_ns;
	ino_t own_netns = 0;
	if (known != nullptr) {
		own_ns = own_namespace(own);
		if (!own_ns || fstat(own_ns.get(), &st) != 0)
			return errno;
		own_netns = st.st_ino;
	}

	Program p;
	program(p, l, inode, own_socket, known != nullptr, counter.get());
	std::size_t length = p.finish();
	if (length == 0)
		return ENOTSUP;

	/*
	 * Reading a namespace's kind takes a kernel read, a helper the
	 * kernel gives only to programs under a GPL-compatible licence; the
	 * program is ISC, which is one, and this is how the kernel names it.
	 */
	static const char licence[] = "Dual BSD/GPL";
	attr = {};
	attr.prog_type = BPF_PROG_TYPE_TRACING;
	attr.expected_attach_type = BPF_TRACE_ITER;
	attr.attach_btf_id = l.iterator;
	attr.insns = reinterpret_cast<std::uintptr_t>(p.code());
	attr.insn_cnt = static_cast<std::uint32_t>(length);
	attr.license = reinterpret_cast<std::uintptr_t>(licence);
	Fd prog(bpf(BPF_PROG_LOAD, attr));
	if (!prog)
		return errno;
	attr = {};
	attr.link_create.prog_fd = static_cast<std::uint32_t>(prog.get());
	attr.link_create.attach_type = BPF_TRACE_ITER;
	Fd link(bpf(BPF_LINK_CREATE, attr));
	if (!link)
		return errno;
	attr = {};
	attr.iter_create.link_fd = static_cast<std::uint32_t>(link.get());
	Fd iter(bpf(BPF_ITER_CREATE, attr));
	if (!iter)
		return errno;

	bool saw_socket = false, saw_netns = known == nullptr;
	std::uint32_t rec[2 * 512];
	std::size_t have = 0;
	for (;;) {
		if (cancelled())
			return ECANCELED;
		ssize_t n = read(iter.get(), reinterpret_cast<char *>(rec) + have,
		    sizeof rec - have);
		/* A pause of the program's, or the kernel's after a million objects. */
		if (n < 0 && (errno == EAGAIN || errno == EINTR))
			continue;
		if (n < 0)
			return errno;
		have += static_cast<std::size_t>(n);
		std::size_t whole = have / sizeof(std::uint32_t[2]);
		for (std::size_t i = 0; i < whole; i++) {
			std::uint32_t what = rec[2 * i], ino = rec[2 * i + 1];
			if (what == the_socket)
				out.socket = true;
			else if (what == ours)
				saw_socket |= ino == own_socket;
			else if (what == a_namespace && known != nullptr && ino == own_netns)
				saw_netns = true;
			else if (what == a_namespace && known != nullptr)
				out.new_namespace |= !std::binary_search(known->begin(),
				    known->end(), ino);
			else if (what == a_table)
				out.tables.push_back({static_cast<pid_t>(ino), 0});
			else if (what == descriptors && !out.tables.empty())
				out.tables.back().descriptors = ino;
			else
				return EIO;
		}
		std::size_t used = whole * sizeof(std::uint32_t[2]);
		std::memmove(rec, reinterpret_cast<char *>(rec) + used, have - used);
		have -= used;
		if (n == 0)
			return have == 0 && saw_socket && saw_netns ? 0 : EIO;
	}
}

}
