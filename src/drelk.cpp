/*
 * drelk: close the TCP/IP socket with the given number.
 */
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <new>

#include <unistd.h>

#include "socket_number.h"
#include "sockets.h"

namespace {

constexpr char usage_line[] = "usage: drelk socket-number\n";
constexpr char invalid_number_line[] = "invalid socket number\n";
constexpr char error_label[] = "error";

/* Written before anything is asked, so that telling it takes no memory. */
char	out_of_memory_line[128];
int	out_of_memory_len;

/*
 * The library's allocations have no error to return: one that fails ends
 * drelk with a line, at whatever point, so whether the socket closed is
 * not known.
 */
[[noreturn]] void
ran_out_of_memory()
{
	(void)!write(STDERR_FILENO, out_of_memory_line,
	    static_cast<std::size_t>(out_of_memory_len));
	_exit(1);
}

}

int
main(int argc, char *argv[])
{
	/*
	 * A line that no one reads must not cost the exit status: a closed
	 * pipe makes the write fail, and drelk still exits 0 or 1.
	 */
	std::signal(SIGPIPE, SIG_IGN);
	/*
	 * SIGINT and SIGTERM end drelk at once, whatever its threads are doing,
	 * unless a mask it was started with blocks them.  One ignored stays
	 * so, as a shell asks of a background job.
	 */
	sigset_t ending;
	sigemptyset(&ending);
	sigaddset(&ending, SIGINT);
	sigaddset(&ending, SIGTERM);
	sigprocmask(SIG_UNBLOCK, &ending, nullptr);
	if (argc != 2) {
		std::fputs(usage_line, stdout);
		return 1;
	}

	std::int32_t s = socket_number(argv[1]);
	if (s == 0) {
		std::fputs(invalid_number_line, stdout);
		return 1;
	}

	out_of_memory_len = std::snprintf(out_of_memory_line, sizeof out_of_memory_line,
	    "%s: cannot tell whether socket %u was closed: drelk ran out of memory (see "
	    "ulimit -v)\n", error_label, static_cast<unsigned>(static_cast<std::uint32_t>(s)));
	std::set_new_handler(ran_out_of_memory);
	(void)sock_init();
	if (sock_close(s) == 0)
		return 0;
	psock_errno(error_label);
	return 1;
}
