/*
 * The conversion against a model that computes the same value another way:
 * each digit times its power of ten, summed from the right, modulo 2^32.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "socket_number.h"

namespace {

std::int32_t
model(const std::string &text)
{
	const std::uint64_t modulus = 1ULL << 32;
	std::size_t i = 0;
	while (i < text.size() && std::strchr(" \t\n\v\f\r", text[i]) != nullptr)
		i++;
	bool negative = i < text.size() && text[i] == '-';
	if (i < text.size() && (text[i] == '-' || text[i] == '+'))
		i++;
	std::size_t end = i;
	while (end < text.size() && text[end] >= '0' && text[end] <= '9')
		end++;

	std::uint64_t value = 0, power = 1;
	for (std::size_t k = end; k > i; k--) {
		value = (value + static_cast<std::uint64_t>(text[k - 1] - '0') * power) % modulus;
		power = power * 10 % modulus;
	}
	if (negative)
		value = (modulus - value) % modulus;
	return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

}

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	/* A command-line argument ends at its first NUL. */
	std::string text(reinterpret_cast<const char *>(data), size);
	text.resize(std::strlen(text.c_str()));
	if (socket_number(text.c_str()) != model(text))
		std::abort();
	return 0;
}
