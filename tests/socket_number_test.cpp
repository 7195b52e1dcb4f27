/* The conversion on texts far longer than any command line can carry. */
#include <string>

#include <gtest/gtest.h>

#include "socket_number.h"

namespace {

const std::size_t megabyte = 1 << 20;

TEST(SocketNumber, MegabyteTextsFollowTheRule)
{
	/* 10^k mod 2^32 is 0 from k = 32 on, so a 1 followed by zeros wraps to 0. */
	EXPECT_EQ(socket_number(("1" + std::string(megabyte, '0')).c_str()), 0);
	EXPECT_EQ(socket_number((std::string(megabyte, '0') + "42").c_str()), 42);
	EXPECT_EQ(socket_number((std::string(megabyte, ' ') + "-42").c_str()), -42);
	EXPECT_EQ(socket_number(std::string(megabyte, '\t').c_str()), 0);
	EXPECT_EQ(socket_number((std::string(megabyte, '\x80') + "42").c_str()), 0);
	EXPECT_EQ(socket_number(("42" + std::string(megabyte, '\xff')).c_str()), 42);
}

TEST(SocketNumber, MegabyteOfNinesWrapsOnEveryStep)
{
	std::uint32_t expect = 0;
	for (std::size_t i = 0; i < megabyte; i++)
		expect = static_cast<std::uint32_t>((std::uint64_t{expect} * 10 + 9) % (1ULL << 32));
	EXPECT_EQ(static_cast<std::uint32_t>(socket_number(std::string(megabyte, '9').c_str())),
	    expect);
}

}
