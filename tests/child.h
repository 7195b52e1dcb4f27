/*
 * A forked child that a test talks to over two pipes: the test tells it on
 * one, it reports on the other.  It lives until the test closes its telling
 * end (its reads then end), and the test waits for it then.
 */
#ifndef DRELK_TESTS_CHILD_H
#define DRELK_TESTS_CHILD_H

#include <functional>
#include <string>

#include <sys/types.h>
#include <unistd.h>

#include "fd.h"

class Child {
public:
	/*
	 * Runs body in the child with the descriptors it reads what it is
	 * told from and writes its reports to; body's result is the child's
	 * exit status.  With only_pipes, the child closes every other
	 * descriptor first, so that it holds no other child's pipes open.
	 */
	explicit Child(const std::function<int(int told, int report)> &body,
	    bool only_pipes = false);
	~Child();
	Child(const Child &) = delete;
	Child &operator=(const Child &) = delete;

	bool	started() const { return pid_ > 0; }

	template <class T> bool
	tell(const T &v) const
	{
		return write(tell_.get(), &v, sizeof v) == sizeof v;
	}

	template <class T> bool
	hear(T &v) const
	{
		return read(report_.get(), &v, sizeof v) == sizeof v;
	}

private:
	pid_t		pid_ = -1;
	drelk::Fd	tell_, report_;
};

/*
 * A child in a network namespace of its own, and the path of that
 * namespace once it is there (empty if it never got there), for the caller
 * to keep before it ends the child.
 */
struct Inside {
	pid_t		pid = -1;
	std::string	ns;
};

Inside	in_a_new_namespace();
void	end(const Inside &inside);

/* A new network namespace that nothing but the descriptor returned keeps. */
drelk::Fd	a_namespace_only_a_descriptor_keeps();

#endif
