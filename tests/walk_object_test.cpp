/*
 * The walk's BPF object as drelk carries it, opened without a kernel:
 * libbpf opens only an object in the byte order of the machine it runs on,
 * and one built in the build machine's would leave every big-endian host
 * reading /proc.  A cross build runs this under qemu-user.
 */
#include <cerrno>
#include <cstring>

#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include "descriptor_walk.skel.h"

namespace {

TEST(WalkObject, OpensInTheByteOrderOfThisMachine)
{
	libbpf_set_print(nullptr);
	errno = 0;
	descriptor_walk_bpf *skel = descriptor_walk_bpf__open();
	int error = errno;
	char why[128] = "";
	libbpf_strerror(error, why, sizeof why);
	EXPECT_NE(skel, nullptr) << "errno " << error << ": " << why;
	descriptor_walk_bpf__destroy(skel);
}

}
