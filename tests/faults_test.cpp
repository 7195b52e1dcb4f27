/*
 * drelk under faults: no netlink, closed standard streams, little memory.
 * Each run still exits with the truth and says at most one line.
 */
#include <cerrno>
#include <string>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "loopback.h"
#include "denial.h"
#include "process.h"

namespace {

using Faults = InPrivateNetns;

TEST_F(Faults, SaysSoWhenNetlinkCannotBeOpened)
{
	Fd listener = tcp_listener(AF_INET);
	auto [client, server] = tcp_connection(listener);
	ASSERT_TRUE(client);

	RunOptions sandboxed;
	sandboxed.before_exec = [] { return deny_netlink(); };
	expect_refused(drelk(number_of(client), sandboxed),
	    "error: cannot open the kernel's socket diagnostics interface: "
	    "Permission denied\n");
	EXPECT_TRUE(carries_data(client, server));
}

/* Without sock_diag, a TCP socket is still reached through its owner. */
TEST_F(Faults, ClosesThroughTheOwnerWithoutSockDiag)
{
	Fd listener = tcp_listener(AF_INET);
	auto [client, server] = tcp_connection(listener);
	auto [other_client, other_server] = tcp_connection(listener);
	Fd udp = udp_socket(AF_INET);
	ASSERT_TRUE(client && other_client && udp);

	RunOptions no_diag;
	no_diag.before_exec = [] { return deny_netlink(EPROTONOSUPPORT); };
	expect_closed(drelk(number_of(client), no_diag));
	EXPECT_EQ(receive_error(client), ECONNRESET);
	EXPECT_EQ(receive_error(server), ECONNRESET);
	EXPECT_TRUE(carries_data(other_client, other_server));
	expect_refused(drelk(number_of(udp), no_diag), "error: cannot close UDP socket " +
	    number_of(udp) + ": the kernel cannot destroy it, and a UDP socket has no "
	    "abort through its owner's descriptor\n");
}

struct Closed {
	const char	*name;
	bool		target;		/* name a real connection, or an absent number */
	bool		close_stdout;
	bool		close_stderr;
	int		status;
};

class ClosedStreams : public Faults, public testing::WithParamInterface<Closed> {};

TEST_P(ClosedStreams, ExitStatusStillTellsTheTruth)
{
	const Closed &c = GetParam();
	Fd listener = tcp_listener(AF_INET);
	auto [client, server] = tcp_connection(listener);
	ASSERT_TRUE(client);

	RunOptions o;
	o.close_stdout = c.close_stdout;
	o.close_stderr = c.close_stderr;
	RunResult r = drelk(c.target ? number_of(client) : "-3", o);
	EXPECT_EQ(r.status, c.status);
	EXPECT_EQ(r.out, "");
	if (c.close_stderr || c.status == 0)
		EXPECT_EQ(r.err, "");
	else
		EXPECT_EQ(r.err.substr(0, 32), "error: no TCP/IP socket that can");
	if (c.target)
		EXPECT_EQ(receive_error(client), ECONNABORTED);
	else
		EXPECT_TRUE(carries_data(client, server));
}

INSTANTIATE_TEST_SUITE_P(Faults, ClosedStreams, testing::Values(
    Closed{"ClosesWithStdoutClosed", true, true, false, 0},
    Closed{"ClosesWithStderrClosed", true, false, true, 0},
    Closed{"ClosesWithBothClosed", true, true, true, 0},
    Closed{"FailsWithStdoutClosed", false, true, false, 1},
    Closed{"FailsWithStderrClosed", false, false, true, 1},
    Closed{"FailsWithBothClosed", false, true, true, 1}),
    [](const testing::TestParamInfo<Closed> &p) { return p.param.name; });

/*
 * Address space for drelk's threads and the kernel's types or not: short
 * of memory, drelk does without what it cannot have, or says so.
 */
TEST_F(Faults, ShortOfMemoryStillTellsTheTruth)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "a drelk built with the sanitizers takes more address space than any limit here";
#endif
	for (rlim_t mib : {4u, 8u, 12u, 14u, 16u, 24u, 32u}) {
		SCOPED_TRACE(std::to_string(mib) + " MiB");
		RunOptions limited;
		limited.before_exec = [mib] {
			rlimit limit{mib << 20, mib << 20};
			return setrlimit(RLIMIT_AS, &limit) == 0;
		};
		Fd listener = tcp_listener(AF_INET);
		ASSERT_TRUE(listener);
		RunResult r = drelk(number_of(listener), limited);
		EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << ": " << r.err;
		EXPECT_EQ(r.out, "");
		if (r.status == 0) {
			EXPECT_EQ(r.err, "");
			EXPECT_FALSE(is_listening(listener));
		} else {
			EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
			EXPECT_TRUE(is_listening(listener));
		}
		r = drelk("4294967293", limited);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
	}
}

TEST_F(Faults, ArgumentErrorsWithStdoutClosedStillExitOne)
{
	RunOptions o;
	o.close_stdout = true;
	for (const auto &args : {std::vector<std::string>{}, {"0"}, {"1", "2"}}) {
		RunResult r = run(DRELK, args, o);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "");
	}
}

}
