/*
 * An owned file descriptor: closed when it goes out of scope, moved and
 * never copied.
 */
#ifndef DRELK_FD_H
#define DRELK_FD_H

#include <utility>

#include <unistd.h>

namespace drelk {

class Fd {
public:
	Fd() = default;
	explicit Fd(int fd) : fd_(fd) {}
	Fd(Fd &&o) noexcept : fd_(o.release()) {}
	Fd &operator=(Fd &&o) noexcept
	{
		reset(o.release());
		return *this;
	}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	~Fd() { reset(); }

	int	get() const { return fd_; }
	explicit operator bool() const { return fd_ >= 0; }

	/* Gives the descriptor up without closing it. */
	int	release() { return std::exchange(fd_, -1); }

	void reset(int fd = -1)
	{
		if (fd_ >= 0)
			::close(fd_);
		fd_ = fd;
	}

private:
	int	fd_ = -1;
};

}

#endif
