/*
 * Turns text into a 32-bit number in one pass, in unsigned arithmetic so that overflow wraps.
 */
#include "socket_number.h"

namespace {

bool
is_space(unsigned char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

bool
is_digit(unsigned char c)
{
	return c >= '0' && c <= '9';
}

}

std::int32_t
socket_number(const char *text)
{
	auto p = reinterpret_cast<const unsigned char *>(text);
	bool negative = false;
	std::uint32_t value = 0;

	while (is_space(*p))
		p++;
	if (*p == '-') {
		negative = true;
		p++;
	} else if (*p == '+')
		p++;
	for (; is_digit(*p); p++)
		value = value * 10u + static_cast<std::uint32_t>(*p - '0');
	// Unsigned negation is defined for every value: "-1" gives 4294967295, returned as -1.
	if (negative)
		value = 0u - value;
	return static_cast<std::int32_t>(value);
}
