/*
 * A socket library that only records how it was called, so the command's
 * logic can be checked without a kernel.  Each call appends a line to the
 * file named by DRELK_RECORD; sock_close returns DRELK_CLOSE_RESULT.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "sockets.h"

namespace {

void
record(const char *format, ...) __attribute__((format(printf, 1, 2)));

void
record(const char *format, ...)
{
	const char *path = std::getenv("DRELK_RECORD");
	if (path == nullptr)
		return;
	std::FILE *f = std::fopen(path, "a");
	if (f == nullptr)
		return;
	va_list ap;
	va_start(ap, format);
	std::vfprintf(f, format, ap);
	va_end(ap);
	std::fclose(f);
}

}

int
sock_init(void)
{
	record("sock_init\n");
	return 0;
}

int
sock_close(int32_t s)
{
	record("sock_close %d\n", static_cast<int>(s));
	const char *result = std::getenv("DRELK_CLOSE_RESULT");
	return result != nullptr ? std::atoi(result) : 0;
}

void
psock_errno(const char *label)
{
	record("psock_errno %s\n", label);
	std::fprintf(stderr, "%s: recorded failure\n", label);
}
