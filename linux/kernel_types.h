/*
 * The kernel's types cut down to what one BPF program of ours reads: the
 * structures its own types name, with only the members they name, at the
 * kernel's offsets.  libbpf places the program's reads by them as it would
 * by the kernel's whole file, which its parser holds twice over, some ten
 * megabytes; this is read a piece at a time, and the cut is a few hundred
 * bytes.
 */
#ifndef DRELK_KERNEL_TYPES_H
#define DRELK_KERNEL_TYPES_H

#include <atomic>
#include <cstdint>

#include "fd.h"

struct btf;

namespace drelk {

/*
 * Cuts the types at kernel, raw BTF in this machine's byte order, to the
 * structures and unions that local (a program's own types) names, each
 * with the members it names, writes them into into (an empty memfd that
 * allows seals, or none, where only attach_to is asked for) and seals it,
 * and finds the function attach_to, whose
 * number in the kernel's types it sets in attach_id.  A structure's
 * flavour (a name's "___" suffix) is dropped, as libbpf drops it;
 * anonymous members are opened into their container at their place.
 * What the cut says of a member's type is what libbpf asks to match a
 * read: an integer's size, a pointer, an array, a structure's size.  A
 * member of enum type, a read through a structure embedded in a member,
 * and the program's own anonymous members are not cut: a program that
 * reads so needs the whole file, and its reads of them fail here.
 *
 * Returns 0; -ECANCELED once cancel is set; -ENOENT where attach_to is
 * not there; -EINVAL where the types cannot be read as raw BTF; -ENOMEM;
 * or another negative errno value.
 */
int	cut_kernel_types(const Fd &kernel, const btf *local, const char *attach_to,
	    const std::atomic<bool> *cancel, const Fd &into, std::uint32_t &attach_id);

}

#endif
