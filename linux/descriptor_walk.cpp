#include "descriptor_walk.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <linux/magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include "procfs.h"

#ifdef DRELK_DESCRIPTOR_WALK
#include <algorithm>
#include <cstring>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/statfs.h>

#include "descriptor_walk.skel.h"
#include "descriptor_walk_records.h"
#include "kernel_types.h"
#endif

namespace drelk {

long
files_in_use()
{
	char text[64];
	std::size_t len;
	if (int error = read_kernel_file("/proc/sys/fs/file-nr", PROC_SUPER_MAGIC, text,
	    sizeof text, len))
		return error;
	if (len == 0)
		return -EIO;
	char *end;
	long in_use = std::strtol(text, &end, 10);
	return end != text && in_use >= 0 ? in_use : -EIO;
}

long
descriptors_in_use(long most)
{
	long files = files_in_use();
	if (files < 0 || files >= most)
		return files;
	Dir proc;
	if (int error = list_kernel_dir("/proc", PROC_SUPER_MAGIC, proc))
		return error;
	long descriptors = 0;
	while (descriptors < most) {
		errno = 0;
		const dirent *e = readdir(proc.get());
		if (e == nullptr)
			break;
		if (!is_pid_name(e->d_name))
			continue;
		char fd[sizeof e->d_name + 4];
		std::snprintf(fd, sizeof fd, "%s/fd", e->d_name);
		struct stat st;
		/* One gone since, or not ours to read, counts none. */
		if (fstatat(dirfd(proc.get()), fd, &st, 0) == 0 && st.st_size > 0)
			descriptors += static_cast<long>(st.st_size);
	}
	return descriptors > files ? descriptors : files;
}

#ifdef DRELK_DESCRIPTOR_WALK

namespace {

/*
 * The attach point of the program being loaded, in the types handed to
 * libbpf.  The load runs on the thread that asked for it.
 */
thread_local std::uint32_t task_file_id;

/*
 * libbpf 1.1 reads the kernel's types by their path for any tracing
 * program, to find what it attaches to, whatever btf_custom_path says.
 * So libbpf takes the walk's section for a socket filter, a type that needs
 * no kernel types, until its load, where it becomes the task_file iterator
 * it is, attached at the point found in the types drelk opened itself.
 */
int
prepare_load(bpf_program *prog, bpf_prog_load_opts *opts, long)
{
	if (task_file_id == 0)
		return -ENOTSUP;
	opts->expected_attach_type = BPF_TRACE_ITER;
	opts->attach_btf_id = task_file_id;
	return bpf_program__set_type(prog, BPF_PROG_TYPE_TRACING);
}

/* Nothing of libbpf's is printed: drelk says one line, or nothing. */
int
quiet(libbpf_print_level, const char *, va_list)
{
	return 0;
}

/* libbpf's global settings, made once, before the first walk. */
int
set_up_libbpf()
{
	static const int handler = [] {
		libbpf_set_print(quiet);
		libbpf_prog_handler_opts opts{};
		opts.sz = sizeof opts;
		opts.prog_prepare_load_fn = prepare_load;
		return libbpf_register_prog_handler("iter/task_file", BPF_PROG_TYPE_SOCKET_FILTER,
		    BPF_TRACE_ITER, &opts);
	}();
	return handler < 0 ? handler : 0;
}

/*
 * The kernel's types, checked to be its own file: a regular file on
 * sysfs, opened without waiting, through no mount point.
 */
int
open_kernel_types(Fd &out)
{
	int error = open_kernel_file("/sys/kernel/btf/vmlinux", SYSFS_MAGIC, out);
	if (error == 0 || error == -EMFILE || error == -ENFILE || error == -ENOMEM)
		return error;
	return -ENOTSUP;
}

/*
 * A descriptor of the network namespace sock is in: asked of the socket
 * where we may (CAP_NET_ADMIN), else opened in /proc and checked to be a
 * network namespace.  Returns 0, or a negative errno value.
 */
int
own_namespace(const Fd &sock, Fd &out)
{
	Fd ns(ioctl(sock.get(), SIOCGSKNS));
	if (!ns) {
		ns = Fd(open("/proc/thread-self/ns/net", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
		if (!ns)
			return -errno;
		struct statfs fs;
		if (fstatfs(ns.get(), &fs) != 0 || fs.f_type != NSFS_MAGIC ||
		    ioctl(ns.get(), NS_GET_NSTYPE) != CLONE_NEWNET)
			return -EINVAL;
	}
	out = std::move(ns);
	return 0;
}

/* The loaded walk, destroyed with it. */
struct Skeleton {
	descriptor_walk_bpf	*skel = nullptr;
	bpf_link		*link = nullptr;
	~Skeleton()
	{
		bpf_link__destroy(link);
		descriptor_walk_bpf__destroy(skel);
	}
};

/* Reads the walk's records from iter until its end. */
int
read_walk(const Fd &iter, const std::vector<ino_t> *known, std::uint32_t own_socket,
    ino_t own_netns, const std::atomic<bool> *cancel, Walked &out)
{
	bool saw_socket = false, saw_netns = known == nullptr;
	/* Where the records that follow the_socket or a_namespace tell it is held. */
	WalkedHolder unkept, *held = &unkept;
	std::uint32_t rec[2 * 512];
	std::size_t have = 0;
	for (;;) {
		if (cancel != nullptr && cancel->load(std::memory_order_relaxed))
			return -ECANCELED;
		ssize_t n = read(iter.get(), reinterpret_cast<char *>(rec) + have,
		    sizeof rec - have);
		/* A pause of the program's, or the kernel's after a million objects. */
		if (n < 0 && (errno == EAGAIN || errno == EINTR))
			continue;
		if (n < 0)
			return -errno;
		have += static_cast<std::size_t>(n);
		std::size_t whole = have / sizeof(std::uint32_t[2]);
		for (std::size_t i = 0; i < whole; i++) {
			std::uint32_t what = rec[2 * i], value = rec[2 * i + 1];
			if (what == held_in_thread)
				held->tid = static_cast<pid_t>(value);
			else if (what == held_in_process)
				held->pid = static_cast<pid_t>(value);
			else if (what == held_as)
				held->fd = static_cast<int>(value);
			else if (what == the_socket) {
				out.socket = true;
				held = &unkept;
				if (out.holders.size() < Walked::kept) {
					out.holders.push_back({});
					held = &out.holders.back();
				}
			} else if (what == ours)
				saw_socket |= value == own_socket;
			else if (what == a_namespace && known != nullptr && value == own_netns) {
				saw_netns = true;
				held = &unkept;
			} else if (what == a_namespace && known != nullptr) {
				held = &unkept;
				/* The walk told only of those not known: a check, not a filter. */
				if (!std::binary_search(known->begin(), known->end(), value)) {
					out.new_namespace = true;
					if (out.namespaces.size() == Walked::kept_namespaces)
						out.namespaces_unkept = true;
					else {
						out.namespaces.push_back({value, {}});
						held = &out.namespaces.back().at;
					}
				}
			} else if (what == a_table)
				out.tables.push_back({static_cast<pid_t>(value), 0});
			else if (what == descriptors && !out.tables.empty())
				out.tables.back().descriptors = value;
			else
				return -EIO;
		}
		std::size_t used = whole * sizeof(std::uint32_t[2]);
		std::memmove(rec, reinterpret_cast<char *>(rec) + used, have - used);
		have -= used;
		if (n == 0)
			return have == 0 && saw_socket && saw_netns ? 0 : -EIO;
	}
}

}

int
walk_descriptors(std::uint32_t inode, const std::vector<ino_t> *known,
    const std::atomic<bool> *cancel, Walked &out, const Fd *types)
{
	auto cancelled = [cancel] {
		return cancel != nullptr && cancel->load(std::memory_order_relaxed);
	};
	int error = set_up_libbpf();
	if (error != 0)
		return error;
	/* A map first: where there is no BPF, the kernel's types are not read for nothing. */
	Fd probe(bpf_map_create(BPF_MAP_TYPE_ARRAY, nullptr, sizeof(std::uint32_t),
	    sizeof(std::uint32_t), 1, nullptr));
	if (!probe)
		return -errno;
	probe.reset();

	Fd kernel;
	if (types == nullptr) {
		if ((error = open_kernel_types(kernel)) != 0)
			return error;
		types = &kernel;
	}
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
		return -errno;
	auto own_socket = static_cast<std::uint32_t>(st.st_ino);
	Fd own_ns;
	ino_t own_netns = 0;
	if (known != nullptr) {
		if ((error = own_namespace(own, own_ns)) != 0)
			return error;
		if (fstat(own_ns.get(), &st) != 0)
			return -errno;
		own_netns = st.st_ino;
	}

	/*
	 * libbpf takes the types it places the walk's reads by from a path
	 * only, and reads them when it loads: the kernel's, cut to what the
	 * walk names, are put where the magic link of a memfd of ours names
	 * them, before it does.  A kernel without memfds (one built without
	 * tmpfs) has libbpf read the whole file, through the magic link of
	 * the descriptor checked above.
	 */
	Fd cut(memfd_create("kernel-types", MFD_CLOEXEC | MFD_ALLOW_SEALING));
	if (!cut && errno != ENOSYS)
		return -errno;
	char path[40];
	std::snprintf(path, sizeof path, "/proc/self/fd/%d", cut ? cut.get() : types->get());
	bpf_object_open_opts opts{};
	opts.sz = sizeof opts;
	opts.btf_custom_path = path;
	Skeleton s;
	s.skel = descriptor_walk_bpf__open_opts(&opts);
	if (s.skel == nullptr)
		return -errno;
	error = cut_kernel_types(*types, bpf_object__btf(s.skel->obj), "bpf_iter_task_file",
	    cancel, cut, task_file_id);
	if (error != 0)
		return error == -ECANCELED ? error : -ENOTSUP;
	s.skel->rodata->target_inode = inode;
	s.skel->rodata->own_socket = own_socket;
	s.skel->rodata->own_netns = own_netns;
	s.skel->rodata->namespaces = known != nullptr;
	std::size_t entries = known != nullptr && !known->empty() ? known->size() : 1;
	if (entries > UINT32_MAX)
		return -E2BIG;
	if ((error = bpf_map__set_max_entries(s.skel->maps.known,
	    static_cast<__u32>(entries))) != 0)
		return error;
	if ((error = descriptor_walk_bpf__load(s.skel)) != 0)
		return error;
	if (cancelled())
		return -ECANCELED;
	if (known != nullptr) {
		int map = bpf_map__fd(s.skel->maps.known);
		std::uint8_t one = 1;
		for (ino_t ns : *known) {
			std::uint64_t key = ns;
			if (bpf_map_update_elem(map, &key, &one, BPF_ANY) != 0)
				return -errno;
		}
	}
	s.link = bpf_program__attach_iter(s.skel->progs.walk, nullptr);
	if (s.link == nullptr)
		return -errno;
	Fd iter(bpf_iter_create(bpf_link__fd(s.link)));
	if (!iter)
		return -errno;
	return read_walk(iter, known, own_socket, own_netns, cancel, out);
}

#endif

}
