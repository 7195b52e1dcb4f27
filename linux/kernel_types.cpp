#include "kernel_types.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <bpf/btf.h>
#include <fcntl.h>
#include <linux/btf.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace drelk {

namespace {

/* What is read at once of the kernel's file: it is some megabytes. */
constexpr std::size_t piece = 256 * 1024;

/* Rounds of reading the types for those the ones found refer to: typedefs of typedefs. */
constexpr int most_rounds = 16;

bool
cancelled(const std::atomic<bool> *cancel)
{
	return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

bool
composite(unsigned kind)
{
	return kind == BTF_KIND_STRUCT || kind == BTF_KIND_UNION;
}

/* What follows a type of kind with vlen entries, in bytes, or -1 for a kind not known. */
long
extra_of(unsigned kind, unsigned vlen)
{
	switch (kind) {
	case BTF_KIND_INT:
	case BTF_KIND_VAR:
	case BTF_KIND_DECL_TAG:
		return 4;
	case BTF_KIND_PTR:
	case BTF_KIND_FWD:
	case BTF_KIND_TYPEDEF:
	case BTF_KIND_VOLATILE:
	case BTF_KIND_CONST:
	case BTF_KIND_RESTRICT:
	case BTF_KIND_FUNC:
	case BTF_KIND_FLOAT:
	case BTF_KIND_TYPE_TAG:
		return 0;
	case BTF_KIND_ARRAY:
		return sizeof(struct btf_array);
	case BTF_KIND_STRUCT:
	case BTF_KIND_UNION:
		return static_cast<long>(vlen * sizeof(btf_member));
	case BTF_KIND_ENUM:
	case BTF_KIND_FUNC_PROTO:
		return static_cast<long>(vlen * 8);
	case BTF_KIND_DATASEC:
	case BTF_KIND_ENUM64:
		return static_cast<long>(vlen * 12);
	default:
		return -1;
	}
}

/* A section of the file, read a piece at a time. */
class Section {
public:
	/* Of the file at fd, or of its pages mapped at map where it lets them be. */
	Section(const Fd &fd, const char *map, std::uint64_t start, std::uint64_t len)
	    : fd_(fd), at_(start), end_(start + len)
	{
		if (map != nullptr) {
			map_ = map + start;
			have_ = static_cast<std::size_t>(len);
			at_ = end_;
		}
	}

	/*
	 * Makes at least want bytes from the cursor readable at data(),
	 * unless the section ends first.  Returns what is there, or -errno.
	 */
	long fill(std::size_t want)
	{
		if (left() >= want || at_ == end_)
			return static_cast<long>(left());
		if (used_ > 0) {
			std::memmove(buf_.data(), buf_.data() + used_, have_ - used_);
			have_ -= used_;
			used_ = 0;
		}
		if (buf_.size() < std::max(want, piece))
			buf_.resize(std::max(want, piece));
		while (have_ < buf_.size() && at_ < end_) {
			std::size_t room = buf_.size() - have_;
			std::uint64_t rest = end_ - at_;
			ssize_t n = pread(fd_.get(), buf_.data() + have_,
			    rest < room ? static_cast<std::size_t>(rest) : room,
			    static_cast<off_t>(at_));
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0)
				return -errno;
			if (n == 0)
				return -EINVAL;
			have_ += static_cast<std::size_t>(n);
			at_ += static_cast<std::uint64_t>(n);
		}
		return static_cast<long>(left());
	}
	const char *data() const { return (map_ != nullptr ? map_ : buf_.data()) + used_; }
	std::size_t left() const { return have_ - used_; }
	bool ended() const { return at_ == end_; }
	void take(std::size_t n) { used_ += n; }

private:
	const Fd		&fd_;
	std::uint64_t		at_, end_;
	const char		*map_ = nullptr;
	std::vector<char>	buf_;
	std::size_t		have_ = 0, used_ = 0;
};

/* A member of a structure, as the kernel's types have it. */
struct Member {
	int		name;		/* into the names wanted, -1 for an anonymous one */
	std::uint32_t	type;
	std::uint32_t	bit_offset;
	std::uint32_t	bitfield_size;
};

/* A type the cut refers to, as far as it is read. */
struct Type {
	unsigned		kind = 0;
	std::uint32_t		size_or_type = 0;
	std::uint32_t		int_data = 0;
	struct btf_array	array{};
	bool			opened = false;
	std::vector<Member>	members;	/* of a structure opened into another */
};

struct Wanted {
	std::string			name;
	std::vector<std::string>	members;
};

class Cutter {
public:
	Cutter(const Fd &fd, const std::atomic<bool> *cancel) : fd_(fd), cancel_(cancel) {}
	~Cutter()
	{
		if (map_ != nullptr)
			munmap(const_cast<char *>(map_), map_size_);
	}
	Cutter(const Cutter &) = delete;
	Cutter &operator=(const Cutter &) = delete;

	void want(const btf *local, const char *attach_to);
	int read_header();
	int find_names();
	int find_structs();
	int resolve();
	int write(const Fd &into, std::uint32_t &attach_id);
	std::uint32_t attach_id() const { return attach_id_; }

private:
	/* Calls f(id, type, what follows it) for each type, in order. */
	template <class F> int each_type(F f);
	std::vector<Member> members_of(const btf_type *t, const char *extra) const;
	int emit(btf *cut, std::uint32_t id, std::map<std::uint32_t, int> &done,
	    int depth = 0) const;
	void flatten(const std::vector<Member> &in, std::uint32_t base,
	    const std::set<int> &names, std::vector<Member> &out, int depth = 0) const;

	const Fd			&fd_;
	const std::atomic<bool>		*cancel_;
	btf_header			header_{};
	const char			*map_ = nullptr;
	std::size_t			map_size_ = 0;

	/* Every name wanted: the attach point, the structures', their members'. */
	std::vector<std::string>	names_;
	std::vector<Wanted>		wanted_;
	int				attach_name_ = -1;
	/* A name's offset in the kernel's strings, to its place in names_. */
	std::unordered_map<std::uint32_t, int>	at_offset_;

	std::uint32_t			attach_id_ = 0;
	struct Found {
		std::size_t		wanted;
		unsigned		kind;
		std::uint32_t		size;
		std::vector<Member>	members;
	};
	std::vector<Found>		found_;
	std::map<std::uint32_t, Type>	types_;
	std::set<std::uint32_t>		open_;		/* anonymous ones to open */
};

void
Cutter::want(const btf *local, const char *attach_to)
{
	auto name_index = [this](std::string_view n) {
		for (std::size_t i = 0; i < names_.size(); i++)
			if (names_[i] == n)
				return static_cast<int>(i);
		names_.emplace_back(n);
		return static_cast<int>(names_.size() - 1);
	};
	attach_name_ = name_index(attach_to);
	for (std::uint32_t id = 1; id < btf__type_cnt(local); id++) {
		const btf_type *t = btf__type_by_id(local, id);
		if (t == nullptr || !btf_is_composite(t) || t->name_off == 0)
			continue;
		std::string_view name = btf__name_by_offset(local, t->name_off);
		/* A flavour is a name of ours for the same structure. */
		std::size_t flavour = name.find("___");
		if (flavour != std::string_view::npos)
			name = name.substr(0, flavour);
		if (name.empty())
			continue;
		auto w = std::find_if(wanted_.begin(), wanted_.end(),
		    [&](const Wanted &x) { return x.name == name; });
		if (w == wanted_.end()) {
			wanted_.push_back({std::string(name), {}});
			w = wanted_.end() - 1;
		}
		name_index(name);
		const btf_member *m = btf_members(t);
		for (unsigned i = 0; i < btf_vlen(t); i++) {
			std::string_view member = btf__name_by_offset(local, m[i].name_off);
			if (member.empty())
				continue;
			if (std::find(w->members.begin(), w->members.end(), member) == w->members.end())
				w->members.emplace_back(member);
			name_index(member);
		}
	}
}

int
Cutter::read_header()
{
	struct stat st;
	if (fstat(fd_.get(), &st) != 0)
		return -errno;
	ssize_t n = pread(fd_.get(), &header_, sizeof header_, 0);
	if (n < 0)
		return -errno;
	if (n != sizeof header_ || header_.magic != BTF_MAGIC || header_.version != 1 ||
	    header_.hdr_len < sizeof header_)
		return -EINVAL;
	auto size = static_cast<std::uint64_t>(st.st_size);
	std::uint64_t types_end = std::uint64_t{header_.hdr_len} + header_.type_off +
	    header_.type_len;
	std::uint64_t strings_end = std::uint64_t{header_.hdr_len} + header_.str_off +
	    header_.str_len;
	if (types_end > size || strings_end > size)
		return -EINVAL;
	/* The kernel's own pages, where it lets them be mapped (Linux 6.16), cost no copy. */
	void *map = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE,
	    fd_.get(), 0);
	if (map != MAP_FAILED) {
		map_ = static_cast<const char *>(map);
		map_size_ = static_cast<std::size_t>(size);
	}
	return 0;
}

/* Where each name wanted is in the kernel's strings. */
int
Cutter::find_names()
{
	std::unordered_map<std::string_view, int> wanted;
	std::uint64_t lengths = 0;	/* those of names wanted, each a bit */
	for (std::size_t i = 0; i < names_.size(); i++) {
		if (names_[i].size() >= 64)
			return -ENOENT;
		wanted.emplace(names_[i], static_cast<int>(i));
		lengths |= std::uint64_t{1} << names_[i].size();
	}
	Section s(fd_, map_, std::uint64_t{header_.hdr_len} + header_.str_off, header_.str_len);
	std::uint32_t offset = 0;
	for (;;) {
		if (cancelled(cancel_))
			return -ECANCELED;
		const void *nul = s.left() > 0 ? std::memchr(s.data(), '\0', s.left()) : nullptr;
		if (nul == nullptr) {
			if (s.ended())
				return s.left() == 0 ? 0 : -EINVAL;
			/* No name of the kernel's is near a piece long. */
			if (s.left() >= piece)
				return -EINVAL;
			long have = s.fill(s.left() + 1);
			if (have < 0)
				return static_cast<int>(have);
			continue;
		}
		std::size_t len = static_cast<std::size_t>(static_cast<const char *>(nul) - s.data());
		if (len < 64 && (lengths >> len & 1) != 0) {
			auto w = wanted.find(std::string_view(s.data(), len));
			if (w != wanted.end())
				at_offset_.emplace(offset, w->second);
		}
		offset += static_cast<std::uint32_t>(len + 1);
		s.take(len + 1);
	}
}

template <class F>
int
Cutter::each_type(F f)
{
	Section s(fd_, map_, std::uint64_t{header_.hdr_len} + header_.type_off, header_.type_len);
	std::uint32_t id = 1;
	for (;;) {
		if (cancelled(cancel_))
			return -ECANCELED;
		long have = s.fill(sizeof(btf_type));
		if (have < 0)
			return static_cast<int>(have);
		if (s.left() == 0)
			return 0;
		if (s.left() < sizeof(btf_type))
			return -EINVAL;
		btf_type t;
		std::memcpy(&t, s.data(), sizeof t);
		long extra = extra_of(BTF_INFO_KIND(t.info), BTF_INFO_VLEN(t.info));
		if (extra < 0)
			return -EINVAL;
		std::size_t whole = sizeof t + static_cast<std::size_t>(extra);
		if ((have = s.fill(whole)) < 0)
			return static_cast<int>(have);
		if (s.left() < whole)
			return -EINVAL;
		f(id, t, s.data() + sizeof t);
		s.take(whole);
		id++;
	}
}

std::vector<Member>
Cutter::members_of(const btf_type *t, const char *extra) const
{
	std::vector<Member> out;
	bool kflag = BTF_INFO_KFLAG(t->info);
	for (unsigned i = 0; i < BTF_INFO_VLEN(t->info); i++) {
		btf_member m;
		std::memcpy(&m, extra + i * sizeof m, sizeof m);
		int name = -1;
		if (m.name_off != 0) {
			auto n = at_offset_.find(m.name_off);
			if (n == at_offset_.end())
				continue;
			name = n->second;
		}
		std::uint32_t bit = kflag ? BTF_MEMBER_BIT_OFFSET(m.offset) : m.offset;
		std::uint32_t bits = kflag ? BTF_MEMBER_BITFIELD_SIZE(m.offset) : 0;
		out.push_back({name, m.type, bit, bits});
	}
	return out;
}

/* The structures wanted, and the attach point. */
int
Cutter::find_structs()
{
	int error = each_type([this](std::uint32_t id, const btf_type &t, const char *extra) {
		unsigned kind = BTF_INFO_KIND(t.info);
		if (t.name_off == 0 || (kind != BTF_KIND_FUNC && !composite(kind)))
			return;
		auto n = at_offset_.find(t.name_off);
		if (n == at_offset_.end())
			return;
		if (kind == BTF_KIND_FUNC && n->second == attach_name_ && attach_id_ == 0)
			attach_id_ = id;
		if (kind != BTF_KIND_STRUCT && kind != BTF_KIND_UNION)
			return;
		for (std::size_t w = 0; w < wanted_.size(); w++)
			if (wanted_[w].name == names_[static_cast<std::size_t>(n->second)])
				found_.push_back({w, kind, t.size, members_of(&t, extra)});
	});
	if (error != 0)
		return error;
	return attach_id_ == 0 ? -ENOENT : 0;
}

/* Reads, round by round, the types the members found refer to. */
int
Cutter::resolve()
{
	std::set<std::uint32_t> pending;
	for (const Found &f : found_)
		for (const Member &m : f.members) {
			pending.insert(m.type);
			if (m.name < 0)
				open_.insert(m.type);
		}
	for (int round = 0; !pending.empty(); round++) {
		if (round == most_rounds)
			return -EINVAL;
		std::set<std::uint32_t> next;
		/* The types come in the order of their numbers, as pending is kept. */
		auto want = pending.begin();
		int error = each_type([&](std::uint32_t id, const btf_type &t, const char *extra) {
			while (want != pending.end() && *want < id)
				++want;
			if (want == pending.end() || *want != id)
				return;
			Type &ty = types_[id];
			ty.kind = BTF_INFO_KIND(t.info);
			ty.size_or_type = t.size;
			switch (ty.kind) {
			case BTF_KIND_INT:
				std::memcpy(&ty.int_data, extra, sizeof ty.int_data);
				break;
			case BTF_KIND_TYPEDEF:
			case BTF_KIND_VOLATILE:
			case BTF_KIND_CONST:
			case BTF_KIND_RESTRICT:
			case BTF_KIND_TYPE_TAG:
				next.insert(t.type);
				if (open_.count(id) != 0)
					open_.insert(t.type);
				break;
			case BTF_KIND_ARRAY:
				std::memcpy(&ty.array, extra, sizeof ty.array);
				next.insert(ty.array.type);
				break;
			case BTF_KIND_STRUCT:
			case BTF_KIND_UNION:
				if (open_.count(id) == 0)
					break;
				ty.opened = true;
				ty.members = members_of(&t, extra);
				for (const Member &m : ty.members) {
					next.insert(m.type);
					if (m.name < 0)
						open_.insert(m.type);
				}
				break;
			default:
				break;
			}
		});
		if (error != 0)
			return error;
		/* One read before it was known to be opened is read again. */
		pending.clear();
		for (std::uint32_t id : next) {
			auto t = types_.find(id);
			if (t == types_.end() || (open_.count(id) != 0 &&
			    composite(t->second.kind) && !t->second.opened))
				pending.insert(id);
		}
	}
	return 0;
}

/* Emits the type the kernel numbers id into cut; its number there, or -errno. */
int
Cutter::emit(btf *cut, std::uint32_t id, std::map<std::uint32_t, int> &done, int depth) const
{
	/* Types that refer to themselves are no kernel's. */
	if (depth == most_rounds)
		return -EINVAL;
	auto d = done.find(id);
	if (d != done.end())
		return d->second;
	auto t = types_.find(id);
	if (t == types_.end())
		return -ENOENT;
	const Type &ty = t->second;
	int made;
	switch (ty.kind) {
	case BTF_KIND_TYPEDEF:
	case BTF_KIND_VOLATILE:
	case BTF_KIND_CONST:
	case BTF_KIND_RESTRICT:
	case BTF_KIND_TYPE_TAG:
		made = emit(cut, ty.size_or_type, done, depth + 1);
		break;
	case BTF_KIND_INT:
		/* libbpf takes any two whole integers as alike, whatever their names. */
		if (BTF_INT_OFFSET(ty.int_data) != 0)
			return -EINVAL;
		made = btf__add_int(cut, "int", static_cast<std::size_t>(ty.size_or_type),
		    BTF_INT_ENCODING(ty.int_data));
		break;
	case BTF_KIND_PTR:
		/* Any two pointers are alike to it, as where they point is its own question. */
		made = btf__add_ptr(cut, 0);
		break;
	case BTF_KIND_ARRAY: {
		int elem = emit(cut, ty.array.type, done, depth + 1);
		if (elem < 0)
			return elem;
		int index = btf__add_int(cut, "int", 4, BTF_INT_SIGNED);
		if (index < 0)
			return index;
		made = btf__add_array(cut, index, elem, ty.array.nelems);
		break;
	}
	case BTF_KIND_STRUCT:
		/* A structure within a member is alike to any other; its members are not asked. */
		made = btf__add_struct(cut, nullptr, ty.size_or_type);
		break;
	case BTF_KIND_UNION:
		made = btf__add_union(cut, nullptr, ty.size_or_type);
		break;
	case BTF_KIND_FLOAT:
		made = btf__add_float(cut, "float", static_cast<std::size_t>(ty.size_or_type));
		break;
	default:
		return -EINVAL;
	}
	if (made >= 0)
		done.emplace(id, made);
	return made;
}

/* The members of in named in names, anonymous ones opened, at base bits on. */
void
Cutter::flatten(const std::vector<Member> &in, std::uint32_t base, const std::set<int> &names,
    std::vector<Member> &out, int depth) const
{
	if (depth == most_rounds)
		return;
	for (const Member &m : in) {
		if (m.name >= 0) {
			if (names.count(m.name) != 0)
				out.push_back({m.name, m.type, base + m.bit_offset, m.bitfield_size});
			continue;
		}
		/* Through typedefs and qualifiers to the anonymous structure or union. */
		std::uint32_t id = m.type;
		for (int i = 0; i < most_rounds; i++) {
			auto t = types_.find(id);
			if (t == types_.end())
				break;
			if (composite(t->second.kind)) {
				flatten(t->second.members, base + m.bit_offset, names, out,
				    depth + 1);
				break;
			}
			id = t->second.size_or_type;
		}
	}
}

int
Cutter::write(const Fd &into, std::uint32_t &attach_id)
{
	btf *cut = btf__new_empty();
	if (cut == nullptr)
		return -errno;
	struct Freed {
		btf *b;
		~Freed() { btf__free(b); }
	} freed{cut};

	std::map<std::uint32_t, int> done;
	for (const Found &f : found_) {
		const Wanted &w = wanted_[f.wanted];
		std::set<int> names;
		for (const std::string &m : w.members)
			for (std::size_t i = 0; i < names_.size(); i++)
				if (names_[i] == m)
					names.insert(static_cast<int>(i));
		std::vector<Member> members;
		flatten(f.members, 0, names, members);
		/* A member whose type cannot be told is left out: the program's read of it fails. */
		std::vector<std::pair<const Member *, int>> typed;
		for (const Member &m : members) {
			int type = emit(cut, m.type, done);
			if (type == -ENOMEM)
				return type;
			if (type >= 0)
				typed.emplace_back(&m, type);
		}
		int made = f.kind == BTF_KIND_STRUCT ? btf__add_struct(cut, w.name.c_str(), f.size) :
		    btf__add_union(cut, w.name.c_str(), f.size);
		if (made < 0)
			return made;
		for (auto [m, type] : typed) {
			const std::string &name = names_[static_cast<std::size_t>(m->name)];
			if (int error = btf__add_field(cut, name.c_str(), type, m->bit_offset,
			    m->bitfield_size))
				return error;
		}
	}

	std::uint32_t size;
	const void *raw = btf__raw_data(cut, &size);
	if (raw == nullptr)
		return -ENOMEM;
	const char *p = static_cast<const char *>(raw);
	for (std::uint32_t left = size; left > 0;) {
		ssize_t n = ::write(into.get(), p, left);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return n < 0 ? -errno : -EIO;
		p += n;
		left -= static_cast<std::uint32_t>(n);
	}
	if (fcntl(into.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE |
	    F_SEAL_SEAL) != 0)
		return -errno;
	attach_id = attach_id_;
	return 0;
}

}

int
cut_kernel_types(const Fd &kernel, const btf *local, const char *attach_to,
    const std::atomic<bool> *cancel, const Fd &into, std::uint32_t &attach_id)
{
	Cutter c(kernel, cancel);
	c.want(local, attach_to);
	int error;
	if ((error = c.read_header()) != 0 ||
	    (error = c.find_names()) != 0 || (error = c.find_structs()) != 0)
		return error;
	if (!into) {
		attach_id = c.attach_id();
		return 0;
	}
	if ((error = c.resolve()) != 0)
		return error;
	return c.write(into, attach_id);
}

}
