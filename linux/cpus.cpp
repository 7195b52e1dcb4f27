#include "cpus.h"

#include <cstddef>

#include <signal.h>

#include <unistd.h>

namespace drelk {

unsigned
usable_cpus()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	if (sched_getaffinity(0, sizeof set, &set) != 0)
		return 1;
	int n = CPU_COUNT(&set);
	return n > 0 ? static_cast<unsigned>(n) : 1;
}

int
possible_cpus()
{
	long n = sysconf(_SC_NPROCESSORS_CONF);
	if (n < 1)
		return 1;
	return n > CPU_SETSIZE ? CPU_SETSIZE : static_cast<int>(n);
}

PinnedTo::PinnedTo(int cpu)
{
	CPU_ZERO(&had_);
	saved_ = sched_getaffinity(0, sizeof had_, &had_) == 0;
	if (!saved_ || cpu < 0 || cpu >= CPU_SETSIZE)
		return;
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(static_cast<std::size_t>(cpu), &one);
	/* A CPU outside this process's cpuset is refused, and skipped. */
	pinned_ = sched_setaffinity(0, sizeof one, &one) == 0 && sched_getcpu() == cpu;
}

PinnedTo::~PinnedTo()
{
	if (saved_)
		(void)sched_setaffinity(0, sizeof had_, &had_);
}

bool
Thread::start(void *(*fn)(void *), void *data)
{
	join();
	/* Signals stay the caller's to take: the thread starts with all blocked. */
	sigset_t all, had;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &had);
	running_ = pthread_create(&thread_, nullptr, fn, data) == 0;
	pthread_sigmask(SIG_SETMASK, &had, nullptr);
	return running_;
}

void
Thread::join()
{
	if (running_)
		pthread_join(thread_, nullptr);
	running_ = false;
}

}
