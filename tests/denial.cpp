#include "denial.h"

#include <cstdint>

#include <seccomp.h>
#include <sys/socket.h>

namespace {

bool
load(scmp_filter_ctx ctx, bool ok)
{
	ok = ok && seccomp_load(ctx) == 0;
	seccomp_release(ctx);
	return ok;
}

}

bool
deny_netlink(int error)
{
	scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
	return ctx != nullptr && load(ctx, seccomp_rule_add(ctx,
	    SCMP_ACT_ERRNO(static_cast<std::uint32_t>(error)), SCMP_SYS(socket), 1,
	    SCMP_A0(SCMP_CMP_EQ, AF_NETLINK)) == 0);
}

bool
deny_bpf()
{
	scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
	return ctx != nullptr && load(ctx, seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS),
	    SCMP_SYS(bpf), 0) == 0);
}
