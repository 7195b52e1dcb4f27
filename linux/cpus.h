/*
 * The CPUs this process may run on, threads that are always joined, and a
 * guard that pins the calling thread to one CPU for a while.
 */
#ifndef DRELK_CPUS_H
#define DRELK_CPUS_H

#include <cstddef>

#include <pthread.h>
#include <sched.h>

namespace drelk {

/* How many CPUs the calling thread may run on now (sched_getaffinity). */
unsigned	usable_cpus();

/*
 * The highest CPU number the system may have, plus one: CPU numbers need
 * not be dense, so this may exceed how many there are.  Where the kernel's
 * list cannot be read it is the kernel's bound, a multiple of 64, higher
 * still: a number past the highest is only a CPU that cannot be pinned to.
 */
int		possible_cpus();

/*
 * The highest number in a list of CPUs as the kernel writes one, such as
 * "0-3,8-11\n", plus one, in end.  Returns 0, or -EINVAL when text of len
 * bytes is no such list.
 */
int		cpu_list_end(const char *text, std::size_t len, int &end);

/*
 * Pins the calling thread to one CPU, and gives it back the CPUs it had
 * when the guard goes.
 */
class PinnedTo {
public:
	explicit PinnedTo(int cpu);
	~PinnedTo();
	PinnedTo(const PinnedTo &) = delete;
	PinnedTo &operator=(const PinnedTo &) = delete;

	/* Whether the thread runs on that CPU now. */
	explicit operator bool() const { return pinned_; }

private:
	cpu_set_t	had_;
	bool		saved_ = false;
	bool		pinned_ = false;
};

/*
 * A thread running fn(data), with every signal blocked and a stack of
 * thread_stack bytes whatever the caller's default, joined when the Thread
 * goes.  start fails rather than throws.
 */
inline constexpr std::size_t thread_stack = 256 * 1024;

class Thread {
public:
	Thread() = default;
	~Thread() { join(); }
	Thread(const Thread &) = delete;
	Thread &operator=(const Thread &) = delete;

	bool	start(void *(*fn)(void *), void *data);
	void	join();

private:
	pthread_t	thread_{};
	bool		running_ = false;
};

}

#endif
