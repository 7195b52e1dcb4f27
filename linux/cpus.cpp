#include "cpus.h"

#include <cerrno>
#include <cstddef>

#include <linux/magic.h>
#include <signal.h>
#include <unistd.h>

#include "fd.h"
#include "procfs.h"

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
cpu_list_end(const char *text, std::size_t len, int &end)
{
	/* Far above any CPU number, and small enough that no sum overflows. */
	constexpr long most = 1L << 22;
	if (len > 0 && text[len - 1] == '\n')
		len--;
	long highest = -1;
	std::size_t at = 0;
	auto number = [&](long &n) {
		std::size_t from = at;
		for (n = 0; at < len && text[at] >= '0' && text[at] <= '9' && n < most; at++)
			n = n * 10 + (text[at] - '0');
		return at > from && n < most;
	};
	for (;;) {
		long first, last;
		if (!number(first))
			return -EINVAL;
		last = first;
		if (at < len && text[at] == '-') {
			at++;
			if (!number(last) || last < first)
				return -EINVAL;
		}
		if (last + 1 > highest)
			highest = last + 1;
		if (at == len) {
			end = static_cast<int>(highest);
			return 0;
		}
		if (text[at++] != ',')
			return -EINVAL;
	}
}

namespace {

/*
 * The kernel's own bound on CPU numbers, a multiple of 64: it refuses to
 * give the affinity into a set too small to hold every possible CPU.
 */
int
kernel_cpu_bound()
{
	cpu_set_t set;
	for (std::size_t bytes = sizeof(unsigned long); bytes < sizeof set;
	    bytes += sizeof(unsigned long))
		if (sched_getaffinity(0, bytes, &set) == 0)
			return static_cast<int>(bytes * 8);
	return CPU_SETSIZE;
}

}

int
possible_cpus()
{
	/* Anything mounted over the kernel's list could tell it short. */
	char text[1024];
	std::size_t len = 0;
	int end = 0;
	if (read_kernel_file("/sys/devices/system/cpu/possible", SYSFS_MAGIC, text,
	    sizeof text, len) != 0 || len == 0 || len >= sizeof text - 1 ||
	    cpu_list_end(text, len, end) != 0)
		end = 0;
	if (end < 1)
		end = kernel_cpu_bound();
	return end > CPU_SETSIZE ? CPU_SETSIZE : end;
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
	/*
	 * Not the process's default: a caller's small one would not do, and
	 * a large one is address space that a tight RLIMIT_AS lacks.
	 */
	pthread_attr_t attr;
	bool sized = pthread_attr_init(&attr) == 0;
	if (sized && pthread_attr_setstacksize(&attr, thread_stack) != 0) {
		pthread_attr_destroy(&attr);
		sized = false;
	}
	running_ = pthread_create(&thread_, sized ? &attr : nullptr, fn, data) == 0;
	if (sized)
		pthread_attr_destroy(&attr);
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
