/*
 * The built drelk against the real kernel, on loopback sockets in the
 * test's own network namespace.
 */
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child.h"
#include "close_cases.h"
#include "loopback.h"
#include "process.h"

void
PrintTo(const CloseCase &c, std::ostream *os)
{
	*os << c.name;
}

namespace {

using Close = InPrivateNetns;

/* The table of closes that the test machines run too, on this machine's kernel. */
class CloseTable : public Close, public testing::WithParamInterface<CloseCase> {};

TEST_P(CloseTable, DoesWhatTheKernelCan)
{
	static const Host host{Kernel::destroys, kernel_lists_raw_sockets(),
	    kernel_lists_namespaces(), own_proc()};
	Verdict v = try_case(GetParam(), host, [](const std::string &n) { return drelk(n); });
	if (!v.skipped.empty())
		GTEST_SKIP() << v.skipped;
	for (const std::string &why : v.wrong)
		ADD_FAILURE() << why;
}

INSTANTIATE_TEST_SUITE_P(Close, CloseTable, testing::ValuesIn(close_cases),
    [](const testing::TestParamInfo<CloseCase> &p) { return std::string(p.param.name); });

TEST_F(Close, ClosesAnIpv4MappedConnection)
{
	Fd listener = tcp_listener(AF_INET6, "::");
	ASSERT_TRUE(listener);
	socklen_t len;
	sockaddr_storage to = local_address(listener, len);
	auto sin6 = reinterpret_cast<sockaddr_in6 *>(&to);
	inet_pton(AF_INET6, "::ffff:127.0.0.1", &sin6->sin6_addr);
	Fd client = tcp_connect(to, len);
	ASSERT_TRUE(client);

	expect_closed(drelk(number_of(client)));
	EXPECT_EQ(receive_error(client), ECONNABORTED);
}

TEST_F(Close, TakesTheNumberInItsNegativeForm)
{
	Fd listener = tcp_listener(AF_INET);
	auto [client, server] = tcp_connection(listener);
	ASSERT_TRUE(client);

	long long negative = static_cast<long long>(inode_of(client)) - (1LL << 32);
	expect_closed(drelk(std::to_string(negative)));
	EXPECT_EQ(receive_error(client), ECONNABORTED);
}

/* A pipe that no one reads takes the line away, and leaves the status. */
TEST_F(Close, ExitsOneWhenNoOneReadsTheLine)
{
	RunOptions unread_out, unread_err;
	unread_out.stdout_unread = true;
	unread_err.stderr_unread = true;
	Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
	ASSERT_TRUE(fd);
	/* An invalid number is told on standard output, a refusal on standard error. */
	EXPECT_EQ(drelk("", unread_out).status, 1);
	EXPECT_EQ(drelk(number_of(fd), unread_err).status, 1);
}

TEST_F(Close, RefusesABoundTcpSocket)
{
	Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
	sockaddr_in sin{};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
	expect_refused(drelk(number_of(fd)), "error: socket " + number_of(fd) +
	    " is a TCP socket that is bound but neither listening nor connected, which "
	    "the kernel cannot abort\n");
}

TEST_F(Close, ClosesAUdpLiteSocketOrSaysTheKernelCannot)
{
	Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDPLITE));
	if (!fd)
		GTEST_SKIP() << "this kernel has no UDP-Lite";
	sockaddr_in sin{};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);

	RunResult r = drelk(number_of(fd));
	if (r.status == 0) {
		expect_closed(r);
		EXPECT_EQ(receive_error(fd), ECONNABORTED);
		return;
	}
	expect_refused(r, "error: cannot close UDP-Lite socket " + number_of(fd) +
	    ": the kernel cannot destroy it, and a UDP-Lite socket has no abort "
	    "through its owner's descriptor\n");
	EXPECT_EQ(receive_error(fd), EAGAIN);
}

/* Another user, with CAP_DAC_OVERRIDE only until exec, to reach the binary. */
bool
as_nobody()
{
	if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setgroups(0, nullptr) != 0 ||
	    setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
		return false;
	__user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
	data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
	return syscall(SYS_capset, &header, data) == 0;
}

bool
write_file(const char *path, const char *text)
{
	Fd fd(open(path, O_WRONLY | O_CLOEXEC));
	std::size_t len = std::strlen(text);
	return fd && write(fd.get(), text, len) == static_cast<ssize_t>(len);
}

/*
 * Root of a user namespace of its own, with every capability there, while
 * the network namespace stays the test's, which the first user namespace
 * owns: as root of a container whose network is the host's.
 */
bool
as_root_of_own_user_namespace()
{
	return unshare(CLONE_NEWUSER) == 0 && write_file("/proc/self/setgroups", "deny") &&
	    write_file("/proc/self/uid_map", "0 0 1") &&
	    write_file("/proc/self/gid_map", "0 0 1");
}

/* Where CAP_NET_ADMIN is missing for the kernel, and what the line says of it. */
struct Refusal {
	const char	*name;
	bool		(*before_exec)();
	const char	*says;
};

void
PrintTo(const Refusal &r, std::ostream *os)
{
	*os << r.name;
}

class Refusals : public Close, public testing::WithParamInterface<Refusal> {};

/* A chroot, or a sysctl, may refuse a user namespace to root. */
bool
may_make_user_namespace()
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
	int status;
	return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
	    WEXITSTATUS(status) == 0;
}

TEST_P(Refusals, SayWhereCapNetAdminIsMissing)
{
	if (GetParam().before_exec == as_root_of_own_user_namespace && !may_make_user_namespace())
		GTEST_SKIP() << "no user namespace can be made here";
	Fd listener = tcp_listener(AF_INET);
	auto [client, server] = tcp_connection(listener);
	ASSERT_TRUE(client);

	RunOptions o;
	o.before_exec = GetParam().before_exec;
	expect_refused(drelk(number_of(client), o), "error: not permitted to close socket " +
	    number_of(client) + ": that needs CAP_NET_ADMIN" + GetParam().says + "\n");
	EXPECT_TRUE(carries_data(client, server));
}

INSTANTIATE_TEST_SUITE_P(Close, Refusals, testing::Values(
    Refusal{"AsAnotherUser", as_nobody, "; run drelk as root"},
    Refusal{"AsRootWithoutIt", [] { return without_capability(CAP_NET_ADMIN)(); },
	", which drelk lacks although it runs as root"},
    Refusal{"AsRootOfAUserNamespaceOfItsOwn", as_root_of_own_user_namespace,
	" in the user namespace that owns this network namespace"}),
    [](const testing::TestParamInfo<Refusal> &p) { return std::string(p.param.name); });

}

namespace {

Fd
mptcp_socket()
{
	return Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP));
}

/*
 * An MPTCP socket's TCP subflows carry its number, and destroying one would
 * leave the connection established and dead: drelk aborts the MPTCP socket
 * itself, through its owner's descriptor.
 */
class CloseMptcp : public Close, public testing::WithParamInterface<const char *> {};

TEST_P(CloseMptcp, AbortsTheMptcpSocketItself)
{
	std::string which = GetParam();
	Fd listener = tcp_listener(AF_INET, nullptr, IPPROTO_MPTCP);
	if (!listener)
		GTEST_SKIP() << "this kernel has no MPTCP";
	auto [client, server] = tcp_connection(listener);
	ASSERT_TRUE(server);

	const Fd &named = which == "Client" ? client : which == "Server" ? server : listener;
	expect_closed(drelk(number_of(named)));
	if (which == "Listener") {
		EXPECT_TRUE(carries_data(client, server));
		socklen_t len;
		sockaddr_storage at = local_address(listener, len);
		Fd late = mptcp_socket();
		EXPECT_NE(connect(late.get(), reinterpret_cast<sockaddr *>(&at), len), 0);
		return;
	}
	EXPECT_FALSE(carries_data(client, server));
	EXPECT_NE(receive_error(which == "Client" ? server : client), EAGAIN);
}

INSTANTIATE_TEST_SUITE_P(Close, CloseMptcp, testing::Values("Client", "Server", "Listener"),
    [](const testing::TestParamInfo<const char *> &p) { return std::string(p.param); });

}

namespace {

/* A process of another user that holds an MPTCP connection until told. */
class ForeignOwner {
public:
	ForeignOwner() : child_(hold)
	{
		ok_ = child_.hear(inode_);
	}
	bool		ok() const { return ok_; }
	std::string	number() const { return std::to_string(inode_); }

private:
	static int hold(int told, int report)
	{
		if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
			return 1;
		Fd listener = mptcp_socket();
		sockaddr_in sin{};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (!listener || bind(listener.get(), reinterpret_cast<sockaddr *>(&sin),
		    sizeof sin) != 0 || listen(listener.get(), 4) != 0)
			return 1;
		std::uint32_t inode = inode_of(listener);
		if (write(report, &inode, sizeof inode) != sizeof inode)
			return 1;
		char c;
		(void)!read(told, &c, 1);
		return 0;
	}

	Child		child_;
	std::uint32_t	inode_ = 0;
	bool		ok_ = false;
};

TEST_F(Close, SaysWhenItMayNotReachTheOwner)
{
	if (!mptcp_socket())
		GTEST_SKIP() << "this kernel has no MPTCP";
	ForeignOwner owner;
	ASSERT_TRUE(owner.ok());
	RunOptions o;
	o.before_exec = without_capability(CAP_SYS_PTRACE);
	/* Another user's descriptors cannot even be listed without it. */
	expect_refused(drelk(owner.number(), o), "error: cannot close socket " +
	    owner.number() + " by its number, and not every process's descriptors could "
	    "be read to reach it through its owner (that needs CAP_SYS_PTRACE)\n");
}

}
