/*
 * The running kernel's own description of its types (BTF, in
 * /sys/kernel/btf/vmlinux): where a member lies in a structure, and the
 * number of a function, as this kernel was built.
 */
#ifndef DRELK_KERNEL_TYPES_H
#define DRELK_KERNEL_TYPES_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace drelk {

class KernelTypes {
public:
	KernelTypes() = default;
	~KernelTypes();
	KernelTypes(const KernelTypes &) = delete;
	KernelTypes &operator=(const KernelTypes &) = delete;

	/*
	 * Reads the kernel's types; false where it has none to tell, where
	 * what is at their path is not the kernel's own file, where memory
	 * runs short, or when cancel is set by another thread meanwhile.
	 */
	bool	load(const std::atomic<bool> *cancel = nullptr);
	/* The same from size bytes of them at bytes, which it copies. */
	bool	load(const void *bytes, std::size_t size);

	/*
	 * The byte offset and size of member in struct type, looked for in
	 * unnamed unions and structures too; false where there is none, or
	 * it is a bit field.  A flexible array's size is 0.
	 */
	bool	member(std::string_view type, std::string_view member, std::uint32_t &offset,
		    std::uint32_t &size) const;
	/* The type number of the function, or 0. */
	std::uint32_t	function(std::string_view name) const;

private:
	bool	parse(const std::atomic<bool> *cancel);
	bool	read_all(int fd, std::size_t size);
	std::uint32_t	kind(std::uint32_t id) const;
	std::uint32_t	vlen(std::uint32_t id) const;
	std::uint32_t	word(std::size_t at) const;
	std::string_view	name_at(std::uint32_t off) const;
	std::uint32_t	find(std::uint32_t want_kind, std::string_view name) const;
	/* The type under any typedefs and qualifiers, or 0. */
	std::uint32_t	bare(std::uint32_t id) const;
	bool	walk(std::uint32_t id, std::string_view member, std::uint32_t base,
		    std::uint32_t &offset, std::uint32_t &size, int depth) const;
	std::uint32_t	size_of(std::uint32_t id, int depth = 0) const;

	/*
	 * The kernel's own pages where it lets them be mapped (Linux 6.16),
	 * else a copy.  Taken with malloc, so that memory running short is a
	 * result and not an exception.
	 */
	const unsigned char	*data_ = nullptr;
	std::size_t		size_ = 0;
	void			*mapped_ = nullptr;
	unsigned char		*copy_ = nullptr;
	std::size_t		types_ = 0, types_end_ = 0, strings_ = 0, strings_end_ = 0;
	std::uint32_t		*at_ = nullptr;	/* each type's record, by number */
	std::uint32_t		count_ = 0;	/* of at_, void's included */
};

}

#endif
