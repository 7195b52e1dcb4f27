/*
 * Files enough open on the host that drelk has the kernel walk the
 * descriptors beside its dumps, where with few it reads /proc alone.
 */
#ifndef DRELK_TESTS_CROWD_H
#define DRELK_TESTS_CROWD_H

#include <vector>

#include <fcntl.h>
#include <sys/resource.h>

#include "descriptor_walk.h"
#include "fd.h"

class Crowd {
public:
	Crowd()
	{
		if (getrlimit(RLIMIT_NOFILE, &limit_) != 0)
			return;
		rlimit raised{limit_.rlim_max, limit_.rlim_max};
		setrlimit(RLIMIT_NOFILE, &raised);
		while (drelk::files_in_use() < drelk::walk_pays_from) {
			drelk::Fd f(open("/dev/null", O_RDONLY | O_CLOEXEC));
			if (!f)
				return;
			files_.push_back(std::move(f));
		}
		ok_ = true;
	}
	~Crowd()
	{
		files_.clear();
		setrlimit(RLIMIT_NOFILE, &limit_);
	}
	Crowd(const Crowd &) = delete;
	Crowd &operator=(const Crowd &) = delete;

	bool ok() const { return ok_; }

private:
	rlimit			limit_{};
	std::vector<drelk::Fd>	files_;
	bool			ok_ = false;
};

#endif
