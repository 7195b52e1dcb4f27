#include "kernel_types.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <linux/btf.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fd.h"
#include "procfs.h"

namespace drelk {

namespace {

/* Unnamed members nest no deeper than this in any structure of the kernel's. */
constexpr int deepest = 8;

/* A kind newer than these has a record whose length is not known here. */
constexpr std::uint32_t newest_kind = BTF_KIND_ENUM64;

/* The bytes of each kind's record past its common part, for vlen entries. */
std::size_t
extra_bytes(std::uint32_t kind, std::uint32_t vlen)
{
	switch (kind) {
	case BTF_KIND_INT:
	case BTF_KIND_VAR:
	case BTF_KIND_DECL_TAG:
		return 4;
	case BTF_KIND_ARRAY:
		return 12;
	case BTF_KIND_STRUCT:
	case BTF_KIND_UNION:
	case BTF_KIND_DATASEC:
	case BTF_KIND_ENUM64:
		return 12 * static_cast<std::size_t>(vlen);
	case BTF_KIND_ENUM:
	case BTF_KIND_FUNC_PROTO:
		return 8 * static_cast<std::size_t>(vlen);
	default:
		return 0;
	}
}

}

KernelTypes::~KernelTypes()
{
	if (mapped_ != nullptr)
		munmap(mapped_, size_);
	std::free(copy_);
	std::free(at_);
}

bool
KernelTypes::load(const std::atomic<bool> *cancel)
{
	/*
	 * Only the kernel's own file: something else mounted over its path
	 * may block the open or any read, or hold types the kernel's are not.
	 */
	Fd f = open_kernel_file("/sys/kernel/btf/vmlinux", SYSFS_MAGIC);
	struct stat st;
	if (!f || fstat(f.get(), &st) != 0)
		return false;
	if (st.st_size > 0) {
		void *m = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ,
		    MAP_PRIVATE, f.get(), 0);
		if (m != MAP_FAILED) {
			mapped_ = m;
			data_ = static_cast<const unsigned char *>(m);
			size_ = static_cast<std::size_t>(st.st_size);
			return parse(cancel);
		}
	}
	return read_all(f.get(), st.st_size > 0 ? static_cast<std::size_t>(st.st_size) :
	    1 << 20) && parse(cancel);
}

bool
KernelTypes::load(const void *bytes, std::size_t size)
{
	copy_ = static_cast<unsigned char *>(std::malloc(size > 0 ? size : 1));
	if (copy_ == nullptr)
		return false;
	std::memcpy(copy_, bytes, size);
	data_ = copy_;
	size_ = size;
	return parse(nullptr);
}

/* sysfs gives the blob's size, a page a read; reads on to its end all the same. */
bool
KernelTypes::read_all(int fd, std::size_t size)
{
	std::size_t have = 0;
	for (;;) {
		if (copy_ == nullptr || have == size) {
			std::size_t more = copy_ == nullptr ? size : 2 * size;
			auto p = static_cast<unsigned char *>(std::realloc(copy_, more));
			if (p == nullptr)
				return false;
			copy_ = p;
			size = more;
		}
		ssize_t n = read(fd, copy_ + have, size - have);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return false;
		if (n == 0)
			break;
		have += static_cast<std::size_t>(n);
	}
	data_ = copy_;
	size_ = have;
	return true;
}

std::uint32_t
KernelTypes::word(std::size_t at) const
{
	std::uint32_t w;
	std::memcpy(&w, data_ + at, sizeof w);
	return w;
}

bool
KernelTypes::parse(const std::atomic<bool> *cancel)
{
	btf_header h;
	if (size_ < sizeof h)
		return false;
	std::memcpy(&h, data_, sizeof h);
	if (h.magic != BTF_MAGIC || h.hdr_len < sizeof h || h.hdr_len > size_)
		return false;
	std::size_t end = size_ - h.hdr_len;
	if (h.type_off > end || h.type_len > end - h.type_off || h.str_off > end ||
	    h.str_len > end - h.str_off || h.str_len == 0)
		return false;
	types_ = h.hdr_len + h.type_off;
	types_end_ = types_ + h.type_len;
	strings_ = h.hdr_len + h.str_off;
	strings_end_ = strings_ + h.str_len;
	if (data_[strings_end_ - 1] != 0)
		return false;

	/* Type 0 is void; the records number from 1 in the order they lie. */
	std::size_t room = h.type_len / 24 + 1;
	std::free(at_);
	at_ = static_cast<std::uint32_t *>(std::malloc(room * sizeof *at_));
	if (at_ == nullptr)
		return false;
	at_[0] = 0;
	count_ = 1;
	for (std::size_t at = types_; at < types_end_;) {
		if (types_end_ - at < sizeof(btf_type))
			return false;
		std::uint32_t info = word(at + 4);
		if (BTF_INFO_KIND(info) > newest_kind)
			return false;
		std::size_t next = at + sizeof(btf_type) + extra_bytes(BTF_INFO_KIND(info),
		    BTF_INFO_VLEN(info));
		if (next > types_end_)
			return false;
		if (count_ == room) {
			if (count_ == UINT32_MAX)
				return false;
			room = room > UINT32_MAX / 2 ? UINT32_MAX : 2 * room;
			auto p = static_cast<std::uint32_t *>(std::realloc(at_, room * sizeof *at_));
			if (p == nullptr)
				return false;
			at_ = p;
		}
		at_[count_++] = static_cast<std::uint32_t>(at);
		at = next;
		/* A kernel has some hundred thousand types: a few milliseconds' worth. */
		if (count_ % 8192 == 0 && cancel != nullptr &&
		    cancel->load(std::memory_order_relaxed))
			return false;
	}
	return true;
}

std::uint32_t
KernelTypes::kind(std::uint32_t id) const
{
	return BTF_INFO_KIND(word(at_[id] + 4));
}

std::uint32_t
KernelTypes::vlen(std::uint32_t id) const
{
	return BTF_INFO_VLEN(word(at_[id] + 4));
}

std::string_view
KernelTypes::name_at(std::uint32_t off) const
{
	if (off >= strings_end_ - strings_)
		return {};
	return reinterpret_cast<const char *>(data_ + strings_ + off);
}

std::uint32_t
KernelTypes::find(std::uint32_t want_kind, std::string_view name) const
{
	for (std::uint32_t id = 1; id < count_; id++)
		if (kind(id) == want_kind && name_at(word(at_[id])) == name &&
		    (want_kind != BTF_KIND_STRUCT || vlen(id) > 0))
			return id;
	return 0;
}

std::uint32_t
KernelTypes::size_of(std::uint32_t id, int depth) const
{
	if (id == 0 || id >= count_ || depth > deepest)
		return 0;
	switch (kind(id)) {
	case BTF_KIND_INT:
	case BTF_KIND_ENUM:
	case BTF_KIND_STRUCT:
	case BTF_KIND_UNION:
	case BTF_KIND_FLOAT:
	case BTF_KIND_ENUM64:
		return word(at_[id] + 8);
	case BTF_KIND_PTR:
		return sizeof(void *);
	case BTF_KIND_TYPEDEF:
	case BTF_KIND_VOLATILE:
	case BTF_KIND_CONST:
	case BTF_KIND_RESTRICT:
	case BTF_KIND_TYPE_TAG:
		return size_of(word(at_[id] + 8), depth + 1);
	case BTF_KIND_ARRAY: {
		std::size_t a = at_[id] + sizeof(btf_type);
		return size_of(word(a), depth + 1) * word(a + 8);
	}
	default:
		return 0;
	}
}

std::uint32_t
KernelTypes::bare(std::uint32_t id) const
{
	for (int depth = 0; id != 0 && id < count_ && depth <= deepest; depth++) {
		std::uint32_t k = kind(id);
		if (k != BTF_KIND_TYPEDEF && k != BTF_KIND_VOLATILE && k != BTF_KIND_CONST &&
		    k != BTF_KIND_RESTRICT && k != BTF_KIND_TYPE_TAG)
			return id;
		id = word(at_[id] + 8);
	}
	return 0;
}

bool
KernelTypes::walk(std::uint32_t id, std::string_view member, std::uint32_t base,
    std::uint32_t &offset, std::uint32_t &size, int depth) const
{
	id = bare(id);
	if (id == 0 || depth > deepest ||
	    (kind(id) != BTF_KIND_STRUCT && kind(id) != BTF_KIND_UNION))
		return false;
	bool bitfields = BTF_INFO_KFLAG(word(at_[id] + 4));
	std::size_t m = at_[id] + sizeof(btf_type);
	for (std::uint32_t i = 0; i < vlen(id); i++, m += sizeof(btf_member)) {
		std::uint32_t type = word(m + 4), bits = word(m + 8);
		if (type >= count_)
			return false;
		std::uint32_t bit_offset = bitfields ? BTF_MEMBER_BIT_OFFSET(bits) : bits;
		bool bitfield = bitfields && BTF_MEMBER_BITFIELD_SIZE(bits) != 0;
		std::string_view name = name_at(word(m));
		if (name.empty() && !bitfield && bit_offset % 8 == 0 &&
		    walk(type, member, base + bit_offset / 8, offset, size, depth + 1))
			return true;
		if (name != member)
			continue;
		if (bitfield || bit_offset % 8 != 0)
			return false;
		offset = base + bit_offset / 8;
		size = size_of(type);
		/* A flexible array ends its structure, and has no size of its own. */
		return size != 0 || kind(bare(type)) == BTF_KIND_ARRAY;
	}
	return false;
}

bool
KernelTypes::member(std::string_view type, std::string_view member, std::uint32_t &offset,
    std::uint32_t &size) const
{
	std::uint32_t id = find(BTF_KIND_STRUCT, type);
	return id != 0 && walk(id, member, 0, offset, size, 0);
}

std::uint32_t
KernelTypes::function(std::string_view name) const
{
	return find(BTF_KIND_FUNC, name);
}

}
