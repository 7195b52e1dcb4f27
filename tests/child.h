/*
 * A forked child that a test talks to over two pipes: the test tells it on
 * one, it reports on the other.  It lives until the test closes its telling
 * end (its reads then end), and the test waits for it then; or, for a child
 * that may be stuck where no read ends, it is killed then.  The test's ends
 * are closed on exec, so that a program the test runs holds neither.
 */
#ifndef DRELK_TESTS_CHILD_H
#define DRELK_TESTS_CHILD_H

#include <cstdint>
#include <functional>
#include <string>

#include <sys/types.h>
#include <unistd.h>

#include "fd.h"

class Child {
public:
	using Body = std::function<int(int told, int report)>;

	/*
	 * What the child holds of the test's descriptors: everything, or
	 * only its two pipe ends (at 3 and 4) and 0 to 2, so that it holds
	 * no other child's pipes open and no socket of the test's.
	 */
	enum class Holds { everything, only_pipes };
	enum class Ends { by_itself, killed };

	/* Runs body in the child; its result is the child's exit status. */
	explicit Child(const Body &body, Holds holds = Holds::everything,
	    Ends ends = Ends::by_itself);
	~Child();
	Child(const Child &) = delete;
	Child &operator=(const Child &) = delete;

	bool	started() const { return pid_ > 0; }
	pid_t	pid() const { return pid_; }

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

	/* The next number the child reports, 0 when it reported none. */
	std::uint32_t	heard() const;
	/* Tells the child number n, and returns what it reports. */
	std::uint32_t	ask(std::uint32_t n) const;
	/* All the child reports until it closes its reporting end. */
	std::string	heard_to_end() const;

private:
	pid_t		pid_ = -1;
	Ends		ends_;
	drelk::Fd	tell_, report_;
};

/*
 * A child in a network namespace of its own, killed when this goes, and
 * the path of that namespace once it is there (empty if it never got
 * there), for the caller to open or bind before then.
 */
class InANewNamespace {
public:
	InANewNamespace();

	const std::string &ns() const { return ns_; }

private:
	Child		child_;
	std::string	ns_;
};

/* A new network namespace that nothing but the descriptor returned keeps. */
drelk::Fd	a_namespace_only_a_descriptor_keeps();

#endif
