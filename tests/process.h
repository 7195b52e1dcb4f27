/* Runs a program the way an operator would, and collects what it did. */
#ifndef DRELK_TESTS_PROCESS_H
#define DRELK_TESTS_PROCESS_H

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

struct RunResult {
	int		status = -1;	/* exit status, or -1 when it did not exit */
	int		signal = 0;	/* the signal that ended it, if one did */
	bool		hung = false;	/* it outlived the limit, and was killed */
	std::string	out;
	std::string	err;
};

struct RunOptions {
	std::vector<std::string>	env;	/* NAME=value added to ours */
	bool	close_stdout = false;
	bool	close_stderr = false;
	/* A pipe that no one reads, with SIGPIPE as a program finds it by default. */
	bool	stdout_unread = false;
	bool	stderr_unread = false;
	/* A pipe that is full and that no one reads, but open: a write waits. */
	bool	stderr_full = false;
	/* Runs in the child just before exec, e.g. to drop privileges. */
	std::function<bool()>	before_exec;
	/*
	 * Runs while the program is stopped just before it sends its first
	 * SOCK_DESTROY request (it is traced to find that moment), so a test
	 * can change the world between the lookup and the destroy.
	 */
	std::function<void()>	before_destroy;
	/* Runs once the program has been started (the exec is done), given its pid. */
	std::function<void(pid_t)>	while_running;
	/*
	 * Seconds after which a program still running is killed (not with
	 * before_destroy), and what to do then about whatever may keep it
	 * from dying: a file system server that never answers, say.
	 */
	unsigned		limit = 0;
	std::function<void()>	on_hang;
};

RunResult	run(const std::string &path, const std::vector<std::string> &args,
		    const RunOptions &options = {});

/*
 * A before_exec that takes the capability away from the program to be run:
 * out of the bounding set it is gone after exec even for root, who can still
 * read the binary wherever it was built.
 */
std::function<bool()>	without_capability(int cap);

#endif
