/*
 * The command's logic, run as a real process against the recording socket
 * library: what it prints, its exit status, and which library calls it made.
 */
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "process.h"

namespace {

// Both messages are expected on standard output, with nothing on standard error and exit status 1.
const std::string usage = "usage: drelk socket-number\n";
const std::string invalid = "invalid socket number\n";

// The record one accepted argument leaves. The number is the one the library receives, after any
// wrap, so the argument 4294967297 is matched by closed("1").
std::string
closed(const std::string &number)
{
	return "sock_init\nsock_close " + number + "\n";
}

struct Case {
	const char			*name;
	std::vector<std::string>	args;
	std::string			out;
	int				status;
	// Empty for a refused argument: not even sock_init may have been called.
	std::string			calls;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void
PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

class Command : public testing::TestWithParam<Case> {
protected:
	void SetUp() override
	{
		// mkstemp writes the unique name into this array and creates the file empty, so calls()
		// gives "" when the command never reached the library.
		char path[] = "/tmp/drelk-record-XXXXXX";
		int fd = mkstemp(path);
		ASSERT_GE(fd, 0);
		close(fd);
		record_ = path;
	}
	void TearDown() override { unlink(record_.c_str()); }

	RunResult run_recorded(const std::vector<std::string> &args,
	    const std::string &close_result = "0")
	{
		RunOptions options;
		options.env = {"DRELK_RECORD=" + record_,
		    "DRELK_CLOSE_RESULT=" + close_result};
		return run(RECORDED_DRELK, args, options);
	}

	std::string calls() const
	{
		std::ifstream in(record_);
		std::stringstream s;
		s << in.rdbuf();
		return s.str();
	}

	std::string record_;
};

TEST_P(Command, PrintsExitsAndCalls)
{
	const Case &c = GetParam();
	RunResult r = run_recorded(c.args);
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, c.status);
	EXPECT_EQ(calls(), c.calls);
}

// Accepted numbers are reduced modulo 2^32 and read as signed 32-bit: 4294967295 becomes -1, and
// 99999999999999999999 leaves 1661992959. Zero is refused after that step, so 4294967296 is
// invalid too. Literals such as "\x80" "5" are split because a hex escape would otherwise take in
// the digit after it.
const Case cases[] = {
	{"NoArgument", {}, usage, 1, ""},
	{"TwoArguments", {"5", "6"}, usage, 1, ""},
	{"ThreeArguments", {"5", "6", "7"}, usage, 1, ""},
	{"Zero", {"0"}, invalid, 1, ""},
	{"MinusZero", {"-0"}, invalid, 1, ""},
	{"PlusZero", {"+0"}, invalid, 1, ""},
	{"Zeros", {"000"}, invalid, 1, ""},
	{"Empty", {""}, invalid, 1, ""},
	{"Letters", {"abc"}, invalid, 1, ""},
	{"LoneMinus", {"-"}, invalid, 1, ""},
	{"LonePlus", {"+"}, invalid, 1, ""},
	{"TwoMinuses", {"--5"}, invalid, 1, ""},
	{"PlusMinus", {"+-5"}, invalid, 1, ""},
	{"BlankAfterSign", {"- 5"}, invalid, 1, ""},
	{"Option", {"--help"}, invalid, 1, ""},
	{"OnlyWhiteSpace", {" \t\n\v\f\r"}, invalid, 1, ""},
	{"TwoToThe32", {"4294967296"}, invalid, 1, ""},
	{"HighByte", {"\x80" "5"}, invalid, 1, ""},
	{"HighByteFF", {"\xff" "5"}, invalid, 1, ""},
	{"NoBreakSpaceIsNotSpace", {"\xa0" "5"}, invalid, 1, ""},
	{"HighByteAfterSign", {"-\x85" "5"}, invalid, 1, ""},
	{"TrailingLetters", {"12abc"}, "", 0, closed("12")},
	{"TrailingNumber", {"12 34"}, "", 0, closed("12")},
	{"LeadingBlankAndTab", {" \t7"}, "", 0, closed("7")},
	{"EveryWhiteSpace", {"\n\v\f\r 8"}, "", 0, closed("8")},
	{"Plus", {"+5"}, "", 0, closed("5")},
	{"Minus", {"-5"}, "", 0, closed("-5")},
	{"TwoToThe32PlusOne", {"4294967297"}, "", 0, closed("1")},
	{"TwoToThe31", {"2147483648"}, "", 0, closed("-2147483648")},
	{"MinusTwoToThe31", {"-2147483648"}, "", 0, closed("-2147483648")},
	{"Largest", {"4294967295"}, "", 0, closed("-1")},
	{"ManyDigitsWrap", {"99999999999999999999"}, "", 0, closed("1661992959")},
	{"HighByteEndsNumber", {"42\xe9" "9"}, "", 0, closed("42")},
};

// The names become part of the test names, so each must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Arguments, Command, testing::ValuesIn(cases),
    [](const testing::TestParamInfo<Case> &p) { return p.param.name; });

TEST_F(Command, RefusedCloseGivesOnlyTheLibraryReport)
{
	RunResult r = run_recorded({"7"}, "-1");
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "error: recorded failure\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(calls(), closed("7") + "psock_errno error\n");
}

TEST_F(Command, TheLongestArgumentFollowsTheRule)
{
	/* Linux caps one argument at 128 KiB, its terminating NUL included. */
	const std::size_t longest = 128 * 1024 - 1;
	// 131069 blanks and "+9" make 131071 bytes, which the NUL brings to the cap of 131072.
	RunResult r = run_recorded({std::string(longest - 2, ' ') + "+9"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(calls(), closed("9"));

	// Both runs share one record file, so finding only the first run's calls shows that the
	// refused one added none.
	r = run_recorded({std::string(longest, '\x80')});
	EXPECT_EQ(r.out, invalid);
	EXPECT_EQ(calls(), closed("9"));
}

// A result of 3 tells a test for non-zero from one for negative values or for -1 alone.
TEST_F(Command, AnyNonZeroCloseResultIsAFailure)
{
	RunResult r = run_recorded({"7"}, "3");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "error: recorded failure\n");
}

}
