/*
 * Each shell's own completion machinery, driven against sockets the test
 * made, some held by processes and cgroups with hostile names: drelk <TAB>
 * offers exactly the numbers there are, each described by its own socket,
 * lets nothing of a name reach the terminal or run, and digits typed
 * narrow the list.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "child.h"
#include "loopback.h"
#include "netlink.h"
#include "process.h"

namespace {

/* What the shell offered for one number: its description, as shown. */
using Offers = std::multimap<std::string, std::string>;

std::string
escaped(const std::string &name)
{
	std::string out;
	for (char ch : name) {
		auto c = static_cast<unsigned char>(ch);
		char hex[5];
		if (c == '\\')
			out += "\\\\";
		else if (c == '\n')
			out += "\\n";
		else if (c == '\t')
			out += "\\t";
		else if (c < 0x20 || c >= 0x7f) {
			std::snprintf(hex, sizeof hex, "\\x%02x", c);
			out += hex;
		} else
			out += static_cast<char>(c);
	}
	return out;
}

std::string
port_of(const Fd &fd)
{
	socklen_t len;
	sockaddr_storage at = local_address(fd, len);
	return std::to_string(ntohs(reinterpret_cast<sockaddr_in *>(&at)->sin_port));
}

std::string
read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

/* Pieces of text split at each sep, the last one too. */
std::vector<std::string>
split(const std::string &text, char sep)
{
	std::vector<std::string> out;
	std::size_t at = 0;
	for (std::size_t end; (end = text.find(sep, at)) != std::string::npos; at = end + 1)
		out.push_back(text.substr(at, end - at));
	return out;
}

bool
printable(const std::string &s)
{
	return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

bool
digits(const std::string &s)
{
	return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
		return c >= '0' && c <= '9';
	});
}

/*
 * A process of its own that names itself, in a cgroup or a network
 * namespace when asked, and holds TCP sockets it made there: listeners on
 * one port (a SO_REUSEPORT group when more than one) and, when asked, a
 * connection to them.
 */
class Holder {
public:
	struct Options {
		explicit Options(std::string n, int l = 1) : name(std::move(n)), listeners(l) {}

		std::string	name;
		int		listeners;
		bool		connection = false;
		bool		own_netns = false;
		std::string	cgroup;		/* a directory to join */
	};

	explicit Holder(const Options &o)
	    : name_(o.name), own_netns_(o.own_netns),
	      child_([&o](int hold, int report) { return hold_sockets(o, hold, report); },
	      Child::Holds::only_pipes)
	{
		std::istringstream in(child_.heard_to_end());
		in >> netns_ >> port_ >> client_port_ >> client_ >> server_;
		for (std::string n; in >> n;)
			listeners_.push_back(n);
	}

	bool ok() const { return !listeners_.empty(); }
	const std::vector<std::string> &listeners() const { return listeners_; }
	const std::string &server() const { return server_; }

	/* Each of its sockets with the description the listing gives it. */
	void expect(Offers &want) const
	{
		std::string owner = (own_netns_ ? " net:[" + netns_ + "] " : " ") +
		    escaped(name_) + "[" + std::to_string(child_.pid()) + "]";
		for (const std::string &n : listeners_)
			want.emplace(n, "tcp LISTEN 127.0.0.1:" + port_ + " 0.0.0.0:*" + owner);
		if (client_ == "-")
			return;
		want.emplace(client_, "tcp ESTAB 127.0.0.1:" + client_port_ + " 127.0.0.1:" +
		    port_ + owner);
		want.emplace(server_, "tcp ESTAB 127.0.0.1:" + port_ + " 127.0.0.1:" +
		    client_port_ + owner);
	}

private:
	/* In the child: makes the sockets, says what they are, and holds them. */
	static int hold_sockets(const Options &o, int hold, int report)
	{
		if (!o.cgroup.empty()) {
			int fd = open((o.cgroup + "/cgroup.procs").c_str(), O_WRONLY);
			if (fd < 0 || write(fd, "0", 1) != 1)
				return 1;
			close(fd);
		}
		if (o.own_netns && (unshare(CLONE_NEWNET) != 0 || !loopback_up().empty()))
			return 1;
		if (prctl(PR_SET_NAME, o.name.c_str(), 0, 0, 0) != 0)
			return 1;
		struct stat ns;
		if (stat("/proc/thread-self/ns/net", &ns) != 0)
			return 1;
		std::vector<Fd> held;
		sockaddr_in at{};
		at.sin_family = AF_INET;
		at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		int one = 1;
		for (int i = 0; i < o.listeners; i++) {
			Fd fd(socket(AF_INET, SOCK_STREAM, 0));
			socklen_t len = sizeof at;
			if (!fd || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one,
			    sizeof one) != 0 ||
			    bind(fd.get(), reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
			    listen(fd.get(), 8) != 0 ||
			    getsockname(fd.get(), reinterpret_cast<sockaddr *>(&at), &len) != 0)
				return 1;
			held.push_back(std::move(fd));
		}
		std::string said = std::to_string(ns.st_ino) + " " + port_of(held[0]);
		if (o.connection) {
			auto [client, server] = tcp_connection(held[0]);
			if (!client || !server)
				return 1;
			said += " " + port_of(client) + " " + number_of(client) + " " +
			    number_of(server);
			held.push_back(std::move(client));
			held.push_back(std::move(server));
		} else
			said += " - - -";
		for (int i = 0; i < o.listeners; i++)
			said += " " + number_of(held[static_cast<std::size_t>(i)]);
		if (write(report, said.data(), said.size()) !=
		    static_cast<ssize_t>(said.size()))
			return 1;
		close(report);
		char c;
		while (read(hold, &c, 1) > 0)
			;
		return 0;
	}

	std::string			name_;
	bool				own_netns_;
	Child				child_;
	std::string			netns_, port_, client_port_, client_, server_;
	std::vector<std::string>	listeners_;
};

/* A directory of our own, removed with what is in it. */
class TempDir {
public:
	TempDir()
	{
		char templ[] = "/tmp/drelk-completion-XXXXXX";
		if (mkdtemp(templ) != nullptr)
			path_ = templ;
	}
	~TempDir()
	{
		for (const std::string &f : entries())
			unlink((path_ + "/" + f).c_str());
		rmdir(path_.c_str());
	}
	const std::string &path() const { return path_; }

	std::vector<std::string> entries() const
	{
		std::vector<std::string> out;
		if (DIR *d = opendir(path_.c_str())) {
			while (dirent *e = readdir(d))
				if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, ".."))
					out.emplace_back(e->d_name);
			closedir(d);
		}
		return out;
	}

private:
	std::string	path_;
};

/*
 * Sets up each zsh it starts as root's interactive shell would be, with
 * compinit, on a terminal wide enough that no line of a listing wraps, and
 * with ^X bound to record the command line.
 */
constexpr char zshrc[] = R"zsh(stty rows 200 columns 400
LISTMAX=100000
PS1='' PS2='' RPS1=''
fpath=("$DRELK_COMPLETIONS" $fpath)
autoload -Uz compinit && compinit -u -D
report() { print -rn -- "buffer:$BUFFER"$'\0' >>$DRELK_CAPTURE }
zle -N report
# Typed any sooner, ^D would reach the terminal's line discipline as EOF.
zle-line-init() { print -rn -- "editing"$'\0' >>$DRELK_CAPTURE }
zle -N zle-line-init
bindkey -e
bindkey '^D' list-choices
bindkey '^X' report
)zsh";

/*
 * Types "drelk $1" into that zsh on a terminal of its own, then ^D, which
 * lists the choices, and writes all that the shell drew for it; then TAB,
 * and records the command line that leaves.
 */
constexpr char zsh_driver[] = R"zsh(zmodload zsh/zpty || exit 2
zpty z 'TERM=dumb ZDOTDIR=$DRELK_ZDOTDIR zsh -d -i'
local screen chunk i
recorded() {
	local n=$1
	for (( i = 0; i < 600; i++ )); do
		[[ -e $DRELK_CAPTURE && ${#${(ps:\0:)"$(<$DRELK_CAPTURE)"}} -ge n ]] && break
		while zpty -rt z chunk; do screen+=$chunk; done
		sleep 0.05
	done
	while zpty -rt z chunk; do screen+=$chunk; done
}
recorded 1
screen=
zpty -w -n z "drelk $1"$'\C-d\C-x'
recorded 2
print -rn -- $screen
zpty -w -n z $'\t\C-x'
recorded 3
zpty -d z
)zsh";

/*
 * A shell on a terminal of its own, 200 rows by 400 columns so that no
 * listing wraps or asks to be paged.  Set up as the rc texts below, it
 * records in a capture file, each ended by a NUL, "editing" when it waits
 * for a line, "buffer:" and the line when its report key is typed, and
 * "ran:" and drelk's words when drelk runs.
 */
class Terminal {
public:
	Terminal(const std::vector<std::string> &argv, const std::vector<std::string> &env,
	    const std::string &dir, std::string capture) : capture_(std::move(capture))
	{
		unlink(capture_.c_str());
		int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		master_ = Fd(fd);
		const char *name = fd >= 0 && grantpt(fd) == 0 && unlockpt(fd) == 0 ?
		    ptsname(fd) : nullptr;
		if (name == nullptr) {
			error_ = std::strerror(errno);
			return;
		}
		std::string slave = name;
		std::vector<std::string> environment;
		for (char **e = environ; *e != nullptr; e++) {
			std::string var = *e;
			if (std::none_of(env.begin(), env.end(), [&](const std::string &v) {
				return v.compare(0, v.find('=') + 1, var, 0, v.find('=') + 1) == 0;
			}))
				environment.push_back(var);
		}
		environment.insert(environment.end(), env.begin(), env.end());
		std::vector<char *> args, envp;
		for (const std::string &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		for (const std::string &e : environment)
			envp.push_back(const_cast<char *>(e.c_str()));
		args.push_back(nullptr);
		envp.push_back(nullptr);
		winsize size{};
		size.ws_row = 200;
		size.ws_col = 400;
		pid_ = fork();
		if (pid_ == 0) {
			/* A session of its own, whose terminal this is. */
			int tty;
			if (setsid() < 0 || (tty = open(slave.c_str(), O_RDWR)) < 0 ||
			    ioctl(tty, TIOCSWINSZ, &size) != 0 || chdir(dir.c_str()) != 0 ||
			    dup2(tty, STDIN_FILENO) < 0 || dup2(tty, STDOUT_FILENO) < 0 ||
			    dup2(tty, STDERR_FILENO) < 0)
				_exit(127);
			close_range(3, UINT_MAX, 0);
			execve(args[0], args.data(), envp.data());
			_exit(127);
		}
		if (pid_ < 0)
			error_ = std::strerror(errno);
	}

	~Terminal()
	{
		if (pid_ > 0) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
	}

	Terminal(const Terminal &) = delete;
	Terminal &operator=(const Terminal &) = delete;

	bool type(const std::string &keys)
	{
		for (std::size_t at = 0; at < keys.size();) {
			ssize_t w = write(master_.get(), keys.data() + at, keys.size() - at);
			if (w <= 0)
				return false;
			at += static_cast<std::size_t>(w);
		}
		return true;
	}

	/*
	 * Waits, reading what the shell draws, until it has recorded n things
	 * that begin with what and is back reading keys in its line editor;
	 * false if it is not within 30 s.
	 */
	bool wait(const std::string &what, std::size_t n)
	{
		if (pid_ <= 0)
			return false;
		for (int i = 0; i < 600; i++) {
			if (!read_some())
				return false;
			std::size_t found = 0;
			for (const std::string &r : records())
				found += r.compare(0, what.size(), what) == 0;
			/* Keys typed while the terminal is cooked would be edited by it. */
			termios t;
			if (found >= n && tcgetattr(master_.get(), &t) == 0 &&
			    !(t.c_lflag & ICANON))
				return true;
		}
		return false;
	}

	/*
	 * Waits until the screen from offset from shows every one of texts;
	 * false if it does not within 30 s.  What the shell wrote reaches us
	 * later than the shell goes on, so what it drew before it recorded
	 * something may not be here yet when the record is.
	 */
	bool shows(const std::vector<std::string> &texts, std::size_t from)
	{
		for (int i = 0; i < 600; i++) {
			std::string drawn = screen_.substr(std::min(from, screen_.size()));
			if (std::all_of(texts.begin(), texts.end(), [&](const std::string &t) {
				return drawn.find(t) != std::string::npos;
			}))
				return true;
			if (pid_ <= 0 || !read_some())
				return false;
		}
		return false;
	}

	/* Why there is no shell on a terminal, where there is none. */
	const std::string &error() const { return error_; }
	std::vector<std::string> records() const { return split(read_file(capture_), '\0'); }
	const std::string &screen() const { return screen_; }

private:
	/* Adds to the screen what the shell drew within 50 ms; false at its end. */
	bool read_some()
	{
		pollfd p{master_.get(), POLLIN, 0};
		if (poll(&p, 1, 50) > 0) {
			char buf[4096];
			ssize_t r = read(master_.get(), buf, sizeof buf);
			if (r <= 0)
				return false;
			screen_.append(buf, static_cast<std::size_t>(r));
		}
		return true;
	}

	std::string	capture_, screen_, error_;
	Fd		master_;
	pid_t		pid_ = -1;
};

/*
 * Root's bash as it may be set up: bash-completion, ours, and
 * menu-complete and menu-complete-backward bound, as some bind TAB.
 */
constexpr char bashrc[] = R"bash(PS1='' PS2=''
unset HISTFILE
[ -f /usr/share/bash-completion/bash_completion ] &&
    . /usr/share/bash-completion/bash_completion
. "$DRELK_COMPLETIONS/drelk.bash"
PROMPT_COMMAND='printf "editing\0" >>"$DRELK_CAPTURE"'
report() { printf 'buffer:%s\0' "$READLINE_LINE" >>"$DRELK_CAPTURE"; }
drelk() { printf 'ran:%s\0' "$*" >>"$DRELK_CAPTURE"; }
bind -x '"\C-xr": report'
bind '"\C-xm": menu-complete'
bind '"\C-xn": menu-complete-backward'
)bash";

/* The zsh above, with menu selection, where TAB puts each match in turn. */
constexpr char zshrc_menu[] = R"zsh(zstyle ':completion:*' menu select
drelk() { print -rn -- "ran:$*"$'\0' >>$DRELK_CAPTURE }
)zsh";

/* Interactive fish with ours, recording as the shells above do. */
constexpr char fish_init[] = R"fish(set -g fish_history ''
source $DRELK_COMPLETIONS/drelk.fish
function fish_greeting; end
function fish_prompt; printf 'editing\0' >>$DRELK_CAPTURE; end
function drelk; printf 'ran:%s\0' "$argv" >>$DRELK_CAPTURE; end
bind \cx 'printf "buffer:%s\0" (commandline | string collect) >>$DRELK_CAPTURE'
)fish";

/* What one completion gave: the offers, and what went on the command line. */
struct Completed {
	bool		ran = false;
	std::string	error;
	Offers		offers;
	std::string	inserted;	/* after "drelk ", what the shell put there */
	std::string	raw;		/* everything as the shell gave it */
	std::string	recorded;	/* what zsh's completion was seen to do */
};

class Completion : public InPrivateNetns {
protected:
	void SetUp() override
	{
		InPrivateNetns::SetUp();
		if (IsSkipped())
			return;
		listener_ = tcp_listener(AF_INET);
		std::tie(client_, server_) = tcp_connection(listener_);
		ASSERT_TRUE(client_ && server_);
		ASSERT_FALSE(work_.path().empty() || harness_.path().empty());
		std::ofstream(harness_.path() + "/.zshrc") << zshrc;
	}

	/* The test's own sockets, which it holds itself. */
	void expect_own(Offers &want) const
	{
		std::string comm = read_file("/proc/self/comm");
		if (!comm.empty())
			comm.pop_back();
		std::string me = " " + escaped(comm) + "[" + std::to_string(getpid()) + "]";
		std::string port = port_of(listener_), peer = port_of(client_);
		want.emplace(number_of(listener_), "tcp LISTEN 127.0.0.1:" + port +
		    " 0.0.0.0:*" + me);
		want.emplace(number_of(client_), "tcp ESTAB 127.0.0.1:" + peer +
		    " 127.0.0.1:" + port + me);
		want.emplace(number_of(server_), "tcp ESTAB 127.0.0.1:" + port +
		    " 127.0.0.1:" + peer + me);
	}

	RunOptions in_work_dir(std::vector<std::string> env = {}) const
	{
		RunOptions o;
		o.env = std::move(env);
		std::string dir = work_.path();
		o.before_exec = [dir] { return chdir(dir.c_str()) == 0; };
		return o;
	}

	Completed complete(const std::string &shell, const std::string &typed,
	    const std::string &bash_options = "")
	{
		if (shell == "bash")
			return complete_bash(typed, bash_options);
		if (shell == "zsh")
			return complete_zsh(typed);
		return complete_fish(typed);
	}

	/* Root's bash, with bash-completion and the options given, listing as on TAB TAB. */
	Completed complete_bash(const std::string &typed, const std::string &options)
	{
		Completed c;
		c.inserted = typed;
		RunResult r = run("/bin/bash", {"-c",
		    "[ -f /usr/share/bash-completion/bash_completion ] && "
		    ". /usr/share/bash-completion/bash_completion; "
		    ". " COMPLETION_DIR "/drelk.bash; " + options + "\n"
		    "COMP_WORDS=(drelk '" + typed + "'); COMP_CWORD=1; COMP_TYPE=63; "
		    "COMP_LINE='drelk " + typed + "'; COMP_POINT=${#COMP_LINE}; _drelk; "
		    "for e in \"${COMPREPLY[@]}\"; do printf '%s\\0' \"$e\"; done"},
		    in_work_dir());
		c.ran = r.status == 0;
		c.error = r.err;
		c.raw = r.out;
		std::vector<std::string> reply = split(r.out, '\0');
		for (const std::string &e : reply) {
			std::size_t gap = e.find("  ");
			if (gap == std::string::npos)
				c.offers.emplace(e, "");
			else
				c.offers.emplace(e.substr(0, gap), e.substr(gap + 2));
		}
		/* Readline puts the one match there, or what all of them begin with. */
		std::vector<std::string> distinct = reply;
		std::sort(distinct.begin(), distinct.end());
		distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
		if (!distinct.empty()) {
			std::string common = distinct.front();
			for (const std::string &e : distinct)
				common.resize(static_cast<std::size_t>(std::mismatch(common.begin(),
				    common.end(), e.begin(), e.end()).first - common.begin()));
			if (common.size() > typed.size())
				c.inserted = common;
		}
		/* Enter on what was put there, drelk being a function that does nothing. */
		run("/bin/bash", {"-c", "drelk() { :; }; eval \"drelk $1\"", "bash", c.inserted},
		    in_work_dir());
		return c;
	}

	Completed complete_fish(const std::string &typed)
	{
		Completed c;
		c.inserted = typed;
		RunResult r = run("/usr/bin/fish", {"--no-config", "-c",
		    "source " COMPLETION_DIR "/drelk.fish; complete -C 'drelk " + typed + "'"},
		    in_work_dir());
		c.ran = r.status == 0;
		c.error = r.err;
		c.raw = r.out;
		for (const std::string &l : split(r.out, '\n')) {
			std::size_t tab = l.find('\t');
			c.offers.emplace(l.substr(0, tab),
			    tab == std::string::npos ? "" : l.substr(tab + 1));
		}
		if (c.offers.size() == 1)
			c.inserted = c.offers.begin()->first;
		return c;
	}

	Completed complete_zsh(const std::string &typed)
	{
		Completed c;
		std::string capture = harness_.path() + "/capture";
		unlink(capture.c_str());
		RunResult r = run("/usr/bin/timeout", {"60", "/usr/bin/zsh", "-f", "-c",
		    zsh_driver, "zsh", typed}, in_work_dir({"DRELK_ZDOTDIR=" + harness_.path(),
		    "DRELK_COMPLETIONS=" COMPLETION_DIR, "DRELK_CAPTURE=" + capture}));
		c.error = r.err;
		c.raw = r.out;
		c.recorded = read_file(capture);
		std::vector<std::string> seen = split(c.recorded, '\0');
		c.ran = seen.size() == 3;
		if (c.ran && seen[2].compare(0, 13, "buffer:drelk ") == 0) {
			c.inserted = seen[2].substr(13);
			/* A completed number is followed by a space, as a word is. */
			if (!c.inserted.empty() && c.inserted.back() == ' ')
				c.inserted.pop_back();
		}
		/* The listing draws "number ... -- description" a line. */
		for (std::string line : split(r.out, '\n')) {
			line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
			std::size_t dashes = line.find(" -- ");
			if (dashes == std::string::npos)
				continue;
			std::string description = line.substr(dashes + 4);
			description.erase(description.find_last_not_of(' ') + 1);
			std::istringstream numbers(line.substr(0, dashes));
			for (std::string n; numbers >> n;)
				c.offers.emplace(n, description);
		}
		return c;
	}

	/* That the offers are exactly want, none of them showing a byte a terminal acts on. */
	void expect_offers(const Completed &c, const Offers &want, const std::string &typed)
	{
		ASSERT_TRUE(c.ran) << c.error;
		EXPECT_EQ(c.offers, want) << "raw: " << testing::PrintToString(c.raw) <<
		    testing::PrintToString(c.recorded);
		for (const auto &[number, description] : c.offers) {
			EXPECT_TRUE(digits(number)) << testing::PrintToString(number);
			EXPECT_TRUE(printable(description)) << testing::PrintToString(description);
		}
		/* Nothing but digits goes on the command line, and only those of an offer. */
		if (c.inserted != typed) {
			EXPECT_TRUE(digits(c.inserted)) << testing::PrintToString(c.inserted);
			EXPECT_TRUE(std::any_of(want.begin(), want.end(), [&](const auto &w) {
				return w.first.compare(0, c.inserted.size(), c.inserted) == 0;
			})) << c.inserted;
		}
		EXPECT_EQ(work_.entries(), std::vector<std::string>{}) << "a name was run";
	}

	/* The one number left goes on the command line alone. */
	void expect_alone(const std::string &shell, const Completed &c, const std::string &number)
	{
		ASSERT_TRUE(c.ran) << c.error;
		EXPECT_EQ(c.inserted, number) << testing::PrintToString(c.raw);
		if (shell == "bash")
			EXPECT_EQ(c.raw, number + std::string(1, '\0'));
		else
			EXPECT_EQ(c.offers.count(number), 1u);
		EXPECT_EQ(work_.entries(), std::vector<std::string>{}) << "a name was run";
	}

	static bool has(const std::string &shell)
	{
		std::string path = shell == "bash" ? "/bin/bash" : "/usr/bin/" + shell;
		return access(path.c_str(), X_OK) == 0;
	}

	TempDir	work_, harness_;
	Fd	listener_, client_, server_;
};

class EachShell : public Completion, public testing::WithParamInterface<const char *> {
protected:
	void SetUp() override
	{
		if (!has(GetParam()))
			GTEST_SKIP() << GetParam() << " is not installed";
		Completion::SetUp();
	}
};

/* The listing must be all there is, so the test needs a /proc of its own. */
#define NEEDS_OWN_PROC() \
	if (!own_proc()) \
		GTEST_SKIP() << needs_own_proc

/*
 * What is wrong with the offers for a holder's sockets, or an empty string:
 * each must be offered once, described as it is, with nothing of its name
 * drawn as a terminal code or run.
 */
std::string
fault(const Completed &c, const Holder &h, const std::string &work,
    const std::vector<std::string> &codes, const std::string &creates)
{
	Offers mine;
	h.expect(mine);
	std::string why;
	for (const auto &[number, description] : mine) {
		auto [from, to] = c.offers.equal_range(number);
		if (std::distance(from, to) != 1)
			why += number + " offered " + std::to_string(std::distance(from, to)) +
			    " times; ";
		for (auto o = from; o != to; ++o)
			if (o->second != description)
				why += number + " described as " +
				    testing::PrintToString(o->second) + "; ";
	}
	for (const std::string &code : codes)
		if (c.raw.find(code) != std::string::npos)
			why += "gave the shell " + testing::PrintToString(code) + "; ";
	if (!creates.empty() && access((work + "/" + creates).c_str(), F_OK) == 0)
		why += "ran the name: " + creates + " was made; ";
	return why;
}

TEST_P(EachShell, OffersEverySocketAsItIsWhateverItsOwnerIsNamed)
{
	NEEDS_OWN_PROC();
	/* A connection in another network namespace, whose number names try to take. */
	Holder::Options elsewhere("peer");
	elsewhere.connection = true;
	elsewhere.own_netns = true;
	auto peer = std::make_unique<Holder>(elsewhere);
	ASSERT_TRUE(peer->ok());
	std::string victim = peer->server();

	struct Row {
		const char			*what;
		std::string			name;
		int				listeners;
		std::string			creates;	/* what running the name makes */
		std::vector<std::string>	codes;		/* what it would draw */
	};
	const Row rows[] = {
		{"in another network namespace", "peer", 1, "", {}},
		{"another's number", "w ino:" + victim, 1, "", {}},
		{"quotes", "it's \"q\"", 1, "", {}},
		{"backticks, two alike (SO_REUSEPORT)", "`touch bq`", 2, "bq", {}},
		{"command substitution", "$(touch cs)", 1, "cs", {}},
		{"a newline", "\n ino:" + victim, 1, "", {}},
		{"tabs", "t\t" + victim + "\tx", 1, "", {}},
		{"terminal codes", "\x1b[2K\r\x1b[31mred", 1, "", {"\x1b[2K", "\x1b[31m"}},
		{"percent", "%F{red}%B%%", 1, "", {}},
		{"backslash", "a\\x1b\\", 1, "", {}},
	};
	std::vector<std::unique_ptr<Holder>> holders;
	holders.push_back(std::move(peer));
	for (std::size_t i = 1; i < std::size(rows); i++) {
		holders.push_back(std::make_unique<Holder>(Holder::Options(rows[i].name,
		    rows[i].listeners)));
		ASSERT_TRUE(holders.back()->ok()) << rows[i].what;
	}

	Offers want;
	expect_own(want);
	for (const auto &h : holders)
		h->expect(want);

	std::vector<std::string> option_sets{""};
	if (std::string(GetParam()) == "bash")
		option_sets = {"", "shopt -s nullglob", "shopt -s failglob",
		    "shopt -s extglob nocaseglob dotglob globstar",
		    "set -u; IFS=' 0123456789'"};
	for (const std::string &options : option_sets) {
		SCOPED_TRACE(options);
		Completed c = complete(GetParam(), "", options);
		expect_offers(c, want, "");
		for (std::size_t i = 0; i < holders.size(); i++)
			EXPECT_EQ(fault(c, *holders[i], work_.path(), rows[i].codes,
			    rows[i].creates), "") << rows[i].what;
	}
}

TEST_P(EachShell, NarrowsTheListToTheDigitsTyped)
{
	NEEDS_OWN_PROC();
	Holder pair(Holder::Options("pair", 2));
	ASSERT_TRUE(pair.ok());
	Offers all;
	expect_own(all);
	pair.expect(all);

	for (const std::string &typed : {number_of(client_),
	    number_of(client_).substr(0, number_of(client_).size() - 1),
	    pair.listeners()[0], std::string("1x")}) {
		SCOPED_TRACE(typed);
		Offers want;
		for (const auto &o : all)
			if (o.first.compare(0, typed.size(), typed) == 0)
				want.insert(o);
		Completed c = complete(GetParam(), typed);
		ASSERT_TRUE(c.ran) << c.error;
		if (want.size() == 1)
			expect_alone(GetParam(), c, typed);
		else
			expect_offers(c, want, typed);
	}
}

TEST_P(EachShell, IgnoresWhatACgroupIsNamed)
{
	NEEDS_OWN_PROC();
	std::string mount, own;
	{
		std::ifstream info("/proc/self/mountinfo");
		for (std::string line; std::getline(info, line) && mount.empty();) {
			std::istringstream f(line);
			std::string w[5], word;
			for (std::string &x : w)
				f >> x;
			while (f >> word && word != "-")
				;
			if (f >> word && word == "cgroup2")
				mount = w[4];
		}
		std::ifstream self("/proc/self/cgroup");
		for (std::string line; std::getline(self, line);)
			if (line.compare(0, 3, "0::") == 0)
				own = line.substr(3);
	}
	if (mount.empty() || own.empty())
		GTEST_SKIP() << "needs cgroup v2, which is not mounted here";
	/* The name takes the number of a connection in another network namespace. */
	Holder::Options elsewhere("peer");
	elsewhere.connection = true;
	elsewhere.own_netns = true;
	Holder peer(elsewhere);
	ASSERT_TRUE(peer.ok());
	std::string victim = peer.server();
	struct Removed {
		std::string	path;
		~Removed() { rmdir(path.c_str()); }
	} dir{mount + (own == "/" ? "" : own) + "/h1 ino:" + victim +
	    " `touch cg` $(touch cs) 'q\" \t\x1b[31m%F{red}"};
	if (mkdir(dir.path.c_str(), 0755) != 0)
		GTEST_SKIP() << "cannot make a cgroup under our own (" << own << "): " <<
		    std::strerror(errno);
	/* Two alike, whose name would run were it put on the command line. */
	Holder::Options in_dir("`touch cq`", 2);
	in_dir.cgroup = dir.path;
	Holder in_cgroup(in_dir);
	if (!in_cgroup.ok())
		GTEST_SKIP() << "cannot move a process into a cgroup of our own making";

	Offers want;
	expect_own(want);
	peer.expect(want);
	in_cgroup.expect(want);
	expect_offers(complete(GetParam(), ""), want, "");
	expect_alone(GetParam(), complete(GetParam(), victim), victim);
}

/* What is wrong with a command line completed from offers, or an empty string. */
std::string
not_only_digits(const std::string &line, const Offers &offers)
{
	if (line.compare(0, 6, "drelk ") != 0)
		return "it is not drelk's";
	std::string words = line.substr(6);
	if (!std::all_of(words.begin(), words.end(), [](char c) {
		return c == ' ' || (c >= '0' && c <= '9');
	}))
		return "more than digits went in";
	std::istringstream in(words);
	for (std::string w; in >> w;)
		if (std::none_of(offers.begin(), offers.end(), [&](const auto &o) {
			return o.first.compare(0, w.size(), w) == 0;
		}))
			return w + " is no offer's";
	return "";
}

/*
 * Whatever key completes, in whichever way the shell is set to, only digits
 * go on root's command line, though two holders are named to run commands
 * there, and Enter runs none of them.  Where readline lists, each socket is
 * shown with what it is.
 */
TEST_P(EachShell, PutsOnlyDigitsOnTheCommandLineWhateverKeyCompletes)
{
	NEEDS_OWN_PROC();
	Holder semicolon(Holder::Options(";id>pw #", 2));
	Holder substitution(Holder::Options("$(id>cs)", 2));
	ASSERT_TRUE(semicolon.ok() && substitution.ok());
	Offers want;
	expect_own(want);
	semicolon.expect(want);
	substitution.expect(want);

	struct Key {
		std::string	shell;
		std::string	what;
		std::string	setup;		/* a line of the shell's rc */
		std::string	keys;
		bool		describes = false;
	};
	std::vector<Key> rows{
		{"bash", "TAB", "", "\t"},
		{"bash", "TAB TAB", "", "\t\t"},
		/* However much the first puts in, the third lists them. */
		{"bash", "TAB TAB TAB", "", "\t\t\t", true},
		{"bash", "insert-completions (M-*)", "", "\x1b*"},
		{"bash", "possible-completions (M-?)", "", "\x1b?", true},
		{"bash", "menu-complete-backward", "", "\x18n"},
		{"bash", "menu-complete-backward twice", "", "\x18n\x18n"},
		{"bash", "TAB, show-all-if-ambiguous", "bind 'set show-all-if-ambiguous on'",
		    "\t"},
		{"bash", "TAB, show-all-if-unmodified", "bind 'set show-all-if-unmodified on'",
		    "\t"},
		{"bash", "menu-complete, show-all-if-ambiguous",
		    "bind 'set show-all-if-ambiguous on'", "\x18m"},
		{"bash", "menu-complete, menu-complete-display-prefix",
		    "bind 'set menu-complete-display-prefix on'", "\x18m\x18m"},
		{"bash", "old-menu-complete", "bind '\"\\C-xo\": old-menu-complete'", "\x18o"},
	};
	/* Each match in turn, and round to the start. */
	for (std::size_t n = 1; n <= want.size() + 1; n++) {
		std::string tabs(n, '\t'), menu;
		for (std::size_t i = 0; i < n; i++)
			menu += "\x18m";
		rows.push_back({"bash", "menu-complete x" + std::to_string(n), "", menu});
		rows.push_back({"zsh", "TAB x" + std::to_string(n) + ", menu select", "", tabs});
		rows.push_back({"fish", "TAB x" + std::to_string(n + 1), "", tabs + "\t"});
	}

	std::string capture = harness_.path() + "/capture", shell = GetParam();
	std::vector<std::string> env{"DRELK_COMPLETIONS=" COMPLETION_DIR,
	    "DRELK_CAPTURE=" + capture};
	for (const Key &k : rows) {
		if (k.shell != shell)
			continue;
		SCOPED_TRACE(k.what);
		std::vector<std::string> argv, vars = env;
		std::string report = "\x18", enter = "\r";
		if (shell == "bash") {
			std::string rc = harness_.path() + "/bashrc";
			std::ofstream(rc) << bashrc << k.setup << "\n";
			argv = {"/bin/bash", "--rcfile", rc, "-i"};
			vars.insert(vars.end(), {"TERM=dumb", "HOME=" + harness_.path(),
			    "INPUTRC=/dev/null"});
			report = "\x18r";
		} else if (shell == "zsh") {
			std::ofstream(harness_.path() + "/.zshrc") << zshrc << zshrc_menu <<
			    k.setup << "\n";
			argv = {"/usr/bin/zsh", "-d", "-i"};
			vars.insert(vars.end(), {"TERM=dumb", "ZDOTDIR=" + harness_.path()});
		} else {
			/* Its pager needs a terminal that can move the cursor. */
			argv = {"/usr/bin/fish", "--no-config", "-i", "-C", fish_init + k.setup};
			vars.push_back("TERM=xterm");
			/* The first Enter takes what the pager has chosen. */
			enter = "\r\r";
		}
		Terminal term(argv, vars, work_.path(), capture);
		/* A chroot may have no devpts mounted. */
		if (!term.error().empty())
			GTEST_SKIP() << "no terminal to be had here: " << term.error();
		ASSERT_TRUE(term.wait("editing", 1)) << testing::PrintToString(term.screen());
		std::size_t from = term.screen().size();
		ASSERT_TRUE(term.type("drelk " + k.keys + report) && term.wait("buffer:", 1)) <<
		    testing::PrintToString(term.screen());
		if (k.describes) {
			std::vector<std::string> listed;
			for (const auto &[number, description] : want)
				listed.push_back(number + "  " + description);
			/* Should it never show, the checks below say what is missing. */
			(void)term.shows(listed, from);
		}
		std::string drawn = term.screen().substr(from);
		ASSERT_TRUE(term.type(enter) && term.wait("ran:", 1) && term.wait("editing", 2)) <<
		    testing::PrintToString(term.screen());

		std::string line, ran;
		for (const std::string &r : term.records()) {
			if (line.empty() && r.compare(0, 7, "buffer:") == 0)
				line = r.substr(7);
			else if (ran.empty() && r.compare(0, 4, "ran:") == 0)
				ran = r.substr(4);
		}
		EXPECT_EQ(not_only_digits(line, want), "") << testing::PrintToString(line);
		std::istringstream words(line.substr(std::min<std::size_t>(6, line.size())));
		std::string given;
		for (std::string w; words >> w;)
			given += (given.empty() ? "" : " ") + w;
		EXPECT_EQ(ran, given);
		EXPECT_EQ(work_.entries(), std::vector<std::string>{}) << "a name was run";
		for (const auto &[number, description] : want) {
			if (k.describes) {
				EXPECT_NE(drawn.find(number + "  " + description),
				    std::string::npos) << number << " not listed in " <<
				    testing::PrintToString(drawn);
			}
		}
		for (const std::string &f : work_.entries())
			unlink((work_.path() + "/" + f).c_str());
	}
}

INSTANTIATE_TEST_SUITE_P(Completion, EachShell, testing::Values("bash", "zsh", "fish"),
    [](const testing::TestParamInfo<const char *> &p) { return std::string(p.param); });

using ListSockets = Completion;

/* Whether this kernel's sock_diag dumps sockets of family and protocol. */
bool
kernel_dumps(std::uint8_t family, std::uint8_t protocol)
{
	drelk::Netlink nl;
	struct {
		nlmsghdr		nlh;
		inet_diag_req_v2	req;
	} m{};
	m.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
	m.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	m.nlh.nlmsg_len = sizeof m;
	m.req.sdiag_family = family;
	m.req.sdiag_protocol = protocol;
	m.req.idiag_states = ~0u;
	drelk::Replies r;
	return nl.open() == 0 && nl.transact(&m, sizeof m, r) == 0 && r.error == 0;
}

/* Every kind drelk can close, each described from the kernel's reply. */
TEST_F(ListSockets, ListsEveryKindOverBothFamilies)
{
	NEEDS_OWN_PROC();
	Fd udp6 = udp_socket(AF_INET6), tcp6 = tcp_listener(AF_INET6);
	Fd raw(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
	Fd lite(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDPLITE));
	ASSERT_TRUE(udp6 && tcp6 && raw);
	sockaddr_in6 any{};
	any.sin6_family = AF_INET6;
	any.sin6_addr = in6addr_loopback;
	if (lite && bind(lite.get(), reinterpret_cast<sockaddr *>(&any), sizeof any) != 0)
		lite.reset();
	std::string comm = read_file("/proc/self/comm");
	comm.pop_back();
	std::string me = " " + comm + "[" + std::to_string(getpid()) + "]\n";

	std::vector<std::string> lines{
	    number_of(udp6) + "\tudp UNCONN [::1]:" + port_of(udp6) + " [::]:*" + me,
	    number_of(tcp6) + "\ttcp LISTEN [::1]:" + port_of(tcp6) + " [::]:*" + me};
	/* Kernels built without the raw or UDP-Lite parts of sock_diag list none of those. */
	if (kernel_dumps(AF_INET, IPPROTO_RAW))
		lines.push_back(number_of(raw) + "\traw UNCONN 0.0.0.0:1 0.0.0.0:*" + me);
	else
		std::cout << "this kernel cannot list raw sockets\n";
	if (lite && kernel_dumps(AF_INET6, IPPROTO_UDPLITE))
		lines.push_back(number_of(lite) + "\tudplite UNCONN [::1]:" + port_of(lite) +
		    " [::]:*" + me);
	else
		std::cout << "this kernel cannot list UDP-Lite sockets\n";

	RunResult r = run(LIST_SOCKETS, {});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	for (const std::string &line : lines)
		EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}

/* The lines of a listing, by namespace, in the order the namespaces come in. */
using ByNamespace = std::vector<std::pair<std::string, std::multiset<std::string>>>;

/*
 * A process whose threads are each in a network namespace of their own,
 * made one after another, each with a listener there and, with connected,
 * every other one a connection to it too.  A byte told lets one thread
 * end, and its namespace, which only its sockets then keep, is found no
 * more.
 */
class ThreadsApart {
public:
	ThreadsApart(int threads, bool connected)
	    : child_([threads, connected](int told, int report) {
		return make(threads, connected, told, report);
	      }, Child::Holds::only_pipes)
	{
		std::istringstream in(child_.heard_to_end());
		std::string me = " apart[" + std::to_string(child_.pid()) + "]";
		for (std::string netns, port, listener, client, client_port, server;
		    in >> netns >> port >> listener >> client >> client_port >> server;) {
			std::string net = " net:[" + netns + "]";
			std::multiset<std::string> lines{listener + "\ttcp LISTEN 127.0.0.1:" +
			    port + " 0.0.0.0:*" + net + me};
			if (client != "-") {
				lines.insert(client + "\ttcp ESTAB 127.0.0.1:" + client_port +
				    " 127.0.0.1:" + port + net + me);
				lines.insert(server + "\ttcp ESTAB 127.0.0.1:" + port +
				    " 127.0.0.1:" + client_port + net + me);
			}
			made_.emplace_back("net:[" + netns + "]", lines);
		}
		ok_ = static_cast<int>(made_.size()) == threads;
	}

	bool ok() const { return ok_; }
	const Child &child() const { return child_; }
	/* Its sockets' lines, in the order their namespaces were made. */
	const ByNamespace &made() const { return made_; }

private:
	static int make(int threads, bool connected, int told, int report)
	{
		if (prctl(PR_SET_NAME, "apart", 0, 0, 0) != 0)
			return 1;
		std::vector<std::thread> made;
		std::string said;
		/* How many are there, or -1 once one could not be made. */
		std::atomic<int> there{0};
		for (int i = 0; i < threads && there == i; i++) {
			made.emplace_back([&there, &said, told, i, connected] {
				struct stat ns;
				Fd l, client, server;
				bool ok = unshare(CLONE_NEWNET) == 0 && loopback_up().empty() &&
				    (l = tcp_listener(AF_INET)) && stat("/proc/thread-self/ns/net",
				    &ns) == 0;
				if (ok && connected && i % 2 == 1) {
					std::tie(client, server) = tcp_connection(l);
					ok = client && server;
				}
				if (ok)
					said += std::to_string(ns.st_ino) + " " + port_of(l) + " " +
					    number_of(l) + (client ? " " + number_of(client) + " " +
					    port_of(client) + " " + number_of(server) : " - - -") +
					    "\n";
				there = ok ? i + 1 : -1;
				there.notify_one();
				char c;
				(void)read(told, &c, 1);
				/* The sockets outlive the thread, and keep its namespace. */
				(void)l.release();
				(void)client.release();
				(void)server.release();
			});
			there.wait(i);
		}
		if (write(report, said.data(), said.size()) != static_cast<ssize_t>(said.size()))
			return 1;
		close(report);
		for (std::thread &t : made)
			t.join();
		/* Their sockets stay until the test is done with them. */
		for (char c; read(told, &c, 1) > 0;)
			;
		return 0;
	}

	Child		child_;
	ByNamespace	made_;
	bool		ok_ = false;
};

/*
 * Many namespaces, dumped at once, are listed as they were one after
 * another: each whole, in the order they are found, which is the order
 * their threads were made in, and each once; those with listeners alone
 * and those with connections too, with descriptors too few to hold them
 * all, and with their threads ending while they are listed.
 */
TEST_F(ListSockets, ListsManyNamespacesInTheOrderFound)
{
	NEEDS_OWN_PROC();
	struct Row {
		const char	*what;
		int		threads;
		bool		connected;
		rlim_t		files;		/* RLIMIT_NOFILE, or 0 */
		bool		ending;		/* its threads end while it lists */
	};
	const Row rows[] = {
		{"listeners", 48, false, 0, false},
		{"listeners and connections", 48, true, 0, false},
		{"more than there are descriptors for", 48, true, 24, false},
		{"threads ending", 48, true, 24, true},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		ThreadsApart apart(row.threads, row.connected);
		ASSERT_TRUE(apart.ok());
		RunOptions o;
		o.limit = 60;
		if (row.files != 0)
			o.before_exec = [&row] {
				rlimit l{row.files, row.files};
				return setrlimit(RLIMIT_NOFILE, &l) == 0;
			};
		if (row.ending)
			o.while_running = [&](pid_t) {
				for (int i = 0; i < row.threads; i++)
					apart.child().tell('x');
			};
		RunResult r = run(LIST_SOCKETS, {}, o);
		ASSERT_FALSE(r.hung);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");

		/* Ours come first, with no namespace named. */
		ByNamespace others;
		Offers own, want;
		expect_own(want);
		for (const std::string &line : split(r.out, '\n')) {
			std::size_t tab = line.find('\t'), net = line.find(" net:[");
			if (net != std::string::npos) {
				std::string ns = line.substr(net + 1, line.find(']', net) - net);
				if (others.empty() || others.back().first != ns)
					others.emplace_back(ns, std::multiset<std::string>{});
				others.back().second.insert(line);
			} else if (others.empty() && tab != std::string::npos)
				own.emplace(line.substr(0, tab), line.substr(tab + 1));
			else
				ADD_FAILURE() << "after another namespace's: " << line;
		}
		EXPECT_EQ(own, want);
		if (!row.ending) {
			EXPECT_EQ(others, apart.made()) << r.out;
			continue;
		}
		/* Those still found, each whole, in order. */
		auto at = apart.made().begin(), end = apart.made().end();
		for (const auto &ns : others) {
			at = std::find(at, end, ns);
			ASSERT_NE(at, end) << "not one made, or out of order: " << ns.first << "\n" <<
			    r.out;
			++at;
		}
	}
}

/* A shell that stops reading must not see the program killed. */
TEST_F(ListSockets, ExitsQuietlyWhenNoOneReads)
{
	RunOptions o;
	o.stdout_unread = true;
	RunResult r = run(LIST_SOCKETS, {}, o);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "");
}

}
