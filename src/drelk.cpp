/*
 * drelk: close the TCP/IP socket with the given number.
 */
#include <csignal>
#include <cstdint>
#include <cstdio>

#include "socket_number.h"
#include "sockets.h"

namespace {

constexpr char usage_line[] = "usage: drelk socket-number\n";
constexpr char invalid_number_line[] = "invalid socket number\n";
constexpr char error_label[] = "error";

}

int
main(int argc, char *argv[])
{
	/*
	 * A line that no one reads must not cost the exit status: a closed
	 * pipe makes the write fail, and drelk still exits 0 or 1.
	 */
	std::signal(SIGPIPE, SIG_IGN);
	if (argc != 2) {
		std::fputs(usage_line, stdout);
		return 1;
	}

	std::int32_t s = socket_number(argv[1]);
	if (s == 0) {
		std::fputs(invalid_number_line, stdout);
		return 1;
	}

	(void)sock_init();
	if (sock_close(s) == 0)
		return 0;
	psock_errno(error_label);
	return 1;
}
