/*
 * The kernel's types cut to what a program's own types name, fed a small
 * kernel of types made here: what libbpf places the program's reads by
 * must be what the kernel's file says, however the kernel words it
 * (typedefs, qualifiers, anonymous members, types numbered after their
 * users), and nothing else.
 */
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <bpf/btf.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "fd.h"
#include "kernel_types.h"

namespace {

using drelk::Fd;

struct BtfFree {
	void operator()(btf *b) const { btf__free(b); }
};
using Btf = std::unique_ptr<btf, BtfFree>;

Fd
memfd_of(const void *data, std::size_t size)
{
	Fd fd(memfd_create("types", MFD_CLOEXEC | MFD_ALLOW_SEALING));
	if (fd && size > 0 && write(fd.get(), data, size) != static_cast<ssize_t>(size))
		fd.reset();
	return fd;
}

Fd
memfd_of(const btf *b)
{
	std::uint32_t size;
	const void *raw = btf__raw_data(b, &size);
	return memfd_of(raw, size);
}

/*
 * A kernel's types: struct thing, whose members come plain, through a
 * typedef and a qualifier, in an anonymous union with an anonymous
 * structure in it, as an array of struct upid, and as a bitfield; the
 * anonymous ones and upid are numbered after thing.
 */
struct Kernel {
	Btf		types{btf__new_empty()};
	int		attach = 0;

	Kernel()
	{
		btf *b = types.get();
		int u32 = btf__add_int(b, "unsigned int", 4, 0);
		int u16 = btf__add_int(b, "short unsigned int", 2, 0);
		int mode = btf__add_const(b, btf__add_typedef(b, "umode_t", u16));
		int ptr = btf__add_ptr(b, 0);
		int first = static_cast<int>(btf__type_cnt(b));
		/* Numbered as they are added below: thing, then the array, union, structure, upid. */
		int array = first + 1, anon_union = first + 2, anon_struct = first + 3,
		    upid = first + 4;
		btf__add_struct(b, "thing", 64);
		btf__add_field(b, "pid", u32, 0, 0);
		btf__add_field(b, "i_mode", mode, 32, 0);
		btf__add_field(b, nullptr, anon_union, 64, 0);
		btf__add_field(b, "numbers", array, 128, 0);
		btf__add_field(b, "unread", u32, 256, 0);
		btf__add_field(b, "flags", u32, 288, 3);
		EXPECT_EQ(btf__add_array(b, u32, upid, 1), array);
		EXPECT_EQ(btf__add_union(b, nullptr, 8), anon_union);
		btf__add_field(b, "ops", ptr, 0, 0);
		btf__add_field(b, nullptr, anon_struct, 0, 0);
		EXPECT_EQ(btf__add_struct(b, nullptr, 4), anon_struct);
		btf__add_field(b, "ns_type", u32, 32, 0);
		EXPECT_EQ(btf__add_struct(b, "upid", 16), upid);
		btf__add_field(b, "nr", u32, 0, 0);
		btf__add_field(b, "ns", ptr, 64, 0);
		int proto = btf__add_func_proto(b, u32);
		attach = btf__add_func(b, "bpf_iter_task_file", BTF_FUNC_GLOBAL, proto);
	}
};

/* A program's types: two flavours of thing, and upid, naming some members each. */
Btf
program()
{
	Btf local(btf__new_empty());
	btf *b = local.get();
	int i32 = btf__add_int(b, "int", 4, BTF_INT_SIGNED);
	int ptr = btf__add_ptr(b, 0);
	int upid = btf__add_struct(b, "upid", 8);
	btf__add_field(b, "nr", i32, 0, 0);
	int array = btf__add_array(b, i32, upid, 1);
	btf__add_struct(b, "thing___old", 16);
	btf__add_field(b, "pid", i32, 0, 0);
	btf__add_field(b, "ops", ptr, 64, 0);
	btf__add_struct(b, "thing___new", 32);
	btf__add_field(b, "i_mode", i32, 0, 0);
	btf__add_field(b, "ns_type", i32, 32, 0);
	btf__add_field(b, "numbers", array, 64, 0);
	btf__add_field(b, "flags", i32, 128, 0);
	btf__add_field(b, "not_in_the_kernel", i32, 160, 0);
	return local;
}

struct Placed {
	const char	*name;
	std::uint32_t	bit_offset;
	std::uint32_t	bitfield_size;
	int		kind;	/* of its type, through typedefs and qualifiers */
	std::uint32_t	size;	/* of that type, where it has one */
};

const btf_type *
resolved(const btf *b, std::uint32_t id)
{
	int r = btf__resolve_type(b, id);
	return r < 0 ? nullptr : btf__type_by_id(b, static_cast<std::uint32_t>(r));
}

TEST(KernelTypes, CutsToTheMembersNamedAtTheKernelsPlaces)
{
	Kernel k;
	Btf local = program();
	Fd kernel = memfd_of(k.types.get());
	Fd cut(memfd_create("cut", MFD_CLOEXEC | MFD_ALLOW_SEALING));
	ASSERT_TRUE(kernel && cut);
	std::uint32_t attach = 0;
	ASSERT_EQ(drelk::cut_kernel_types(kernel, local.get(), "bpf_iter_task_file", nullptr,
	    cut, attach), 0);
	EXPECT_EQ(attach, static_cast<std::uint32_t>(k.attach));
	EXPECT_EQ(write(cut.get(), "x", 1), -1) << "the cut is sealed";

	std::string path = "/proc/self/fd/" + std::to_string(cut.get());
	Btf got(btf__parse_raw(path.c_str()));
	ASSERT_NE(got, nullptr) << "libbpf cannot read the cut: " << std::strerror(errno);

	struct Want {
		const char		*type;
		std::uint32_t		size;
		std::vector<Placed>	members;
	};
	for (const Want &w : {
	    Want{"thing", 64, {
		{"pid", 0, 0, BTF_KIND_INT, 4},
		{"i_mode", 32, 0, BTF_KIND_INT, 2},
		{"ops", 64, 0, BTF_KIND_PTR, 0},
		{"ns_type", 96, 0, BTF_KIND_INT, 4},
		{"numbers", 128, 0, BTF_KIND_ARRAY, 0},
		{"flags", 288, 3, BTF_KIND_INT, 4}}},
	    Want{"upid", 16, {{"nr", 0, 0, BTF_KIND_INT, 4}}}}) {
		SCOPED_TRACE(w.type);
		int id = btf__find_by_name_kind(got.get(), w.type, BTF_KIND_STRUCT);
		ASSERT_GT(id, 0);
		const btf_type *t = btf__type_by_id(got.get(), static_cast<std::uint32_t>(id));
		EXPECT_EQ(t->size, w.size);
		ASSERT_EQ(btf_vlen(t), w.members.size()) << "only the members named, each once";
		for (std::size_t i = 0; i < w.members.size(); i++) {
			const Placed &p = w.members[i];
			const btf_member *m = btf_members(t) + i;
			SCOPED_TRACE(p.name);
			EXPECT_STREQ(btf__name_by_offset(got.get(), m->name_off), p.name);
			EXPECT_EQ(btf_member_bit_offset(t, static_cast<std::uint32_t>(i)),
			    p.bit_offset);
			EXPECT_EQ(btf_member_bitfield_size(t, static_cast<std::uint32_t>(i)),
			    p.bitfield_size);
			const btf_type *mt = resolved(got.get(), m->type);
			ASSERT_NE(mt, nullptr);
			EXPECT_EQ(btf_kind(mt), p.kind);
			if (p.kind == BTF_KIND_INT) {
				EXPECT_EQ(mt->size, p.size);
			}
			if (p.kind == BTF_KIND_ARRAY) {
				const btf_type *elem = resolved(got.get(), btf_array(mt)->type);
				ASSERT_NE(elem, nullptr);
				EXPECT_TRUE(btf_is_struct(elem));
				EXPECT_EQ(elem->size, 16u);
			}
		}
	}
}

TEST(KernelTypes, RefusesWhatIsNoKernelsTypes)
{
	Kernel k;
	Btf local = program();
	std::uint32_t size;
	const char *raw = static_cast<const char *>(btf__raw_data(k.types.get(), &size));
	std::string whole(raw, size), other_order = whole;
	std::swap(other_order[0], other_order[1]);

	struct Case {
		const char	*what;
		std::string	types;
		const char	*attach_to;
		int		error;
	} cases[] = {
		{"no attach point of that name", whole, "bpf_iter_task_vma", -ENOENT},
		{"cut short", whole.substr(0, size - 40), "bpf_iter_task_file", -EINVAL},
		{"in the other byte order", other_order, "bpf_iter_task_file", -EINVAL},
		{"empty", "", "bpf_iter_task_file", -EINVAL},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Fd kernel = memfd_of(c.types.data(), c.types.size());
		Fd cut(memfd_create("cut", MFD_CLOEXEC | MFD_ALLOW_SEALING));
		ASSERT_TRUE(kernel && cut);
		std::uint32_t attach = 0;
		EXPECT_EQ(drelk::cut_kernel_types(kernel, local.get(), c.attach_to, nullptr, cut,
		    attach), c.error);
	}
}

/* Types that refer to themselves are no kernel's: a member of them is left out, and the cut ends. */
TEST(KernelTypes, LeavesOutAMemberWhoseTypesReferToThemselves)
{
	Btf made(btf__new_empty());
	btf *b = made.get();
	int u32 = btf__add_int(b, "unsigned int", 4, 0);
	int loop = static_cast<int>(btf__type_cnt(b));
	ASSERT_EQ(btf__add_typedef(b, "loop_t", loop), loop);
	btf__add_struct(b, "thing", 8);
	btf__add_field(b, "pid", u32, 0, 0);
	btf__add_field(b, "i_mode", loop, 32, 0);
	btf__add_func(b, "bpf_iter_task_file", BTF_FUNC_GLOBAL, btf__add_func_proto(b, u32));

	Btf local = program();
	Fd kernel = memfd_of(made.get());
	Fd cut(memfd_create("cut", MFD_CLOEXEC | MFD_ALLOW_SEALING));
	ASSERT_TRUE(kernel && cut);
	std::uint32_t attach = 0;
	ASSERT_EQ(drelk::cut_kernel_types(kernel, local.get(), "bpf_iter_task_file", nullptr,
	    cut, attach), 0);
	std::string path = "/proc/self/fd/" + std::to_string(cut.get());
	Btf got(btf__parse_raw(path.c_str()));
	ASSERT_NE(got, nullptr);
	int id = btf__find_by_name_kind(got.get(), "thing", BTF_KIND_STRUCT);
	ASSERT_GT(id, 0);
	const btf_type *t = btf__type_by_id(got.get(), static_cast<std::uint32_t>(id));
	ASSERT_EQ(btf_vlen(t), 1u);
	EXPECT_STREQ(btf__name_by_offset(got.get(), btf_members(t)->name_off), "pid");
}

}
