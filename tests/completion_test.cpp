/*
 * Each shell's own completion machinery, driven against sockets the test
 * made: drelk <TAB> offers their numbers, with what identifies them, and
 * digits typed narrow the list.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include "loopback.h"
#include "process.h"

namespace {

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
	}

	/* What the shell offers after "drelk " and the prefix typed. */
	RunResult offered(const std::string &shell, const std::string &prefix)
	{
		std::string dir = COMPLETION_DIR;
		if (shell == "bash")
			return run("/bin/bash", {"-c",
			    "[ -f /usr/share/bash-completion/bash_completion ] && "
			    ". /usr/share/bash-completion/bash_completion; "
			    ". " + dir + "/drelk.bash; "
			    "COMP_WORDS=(drelk '" + prefix + "'); COMP_CWORD=1; COMP_LINE='drelk " +
			    prefix + "'; COMP_POINT=${#COMP_LINE}; _drelk; "
			    "printf '%s\\n' \"${COMPREPLY[@]}\""});
		return run("/usr/bin/fish", {"--no-config", "-c",
		    "set fish_complete_path " + dir + " $fish_complete_path; "
		    "source " + dir + "/drelk.fish; complete -C 'drelk " + prefix + "'"});
	}

	Fd	listener_, client_, server_;
};

bool
has_shell(const std::string &path)
{
	return access(path.c_str(), X_OK) == 0;
}

std::vector<std::string>
lines(const std::string &text)
{
	std::vector<std::string> out;
	std::size_t at = 0;
	for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
		out.push_back(text.substr(at, nl - at));
	return out;
}

/* The line that offers number, or an empty string. */
std::string
offer_of(const std::vector<std::string> &offers, const std::string &number)
{
	for (const std::string &o : offers)
		if (o.compare(0, number.size(), number) == 0 &&
		    (o.size() == number.size() || o[number.size()] == ' ' ||
		    o[number.size()] == '\t'))
			return o;
	return "";
}

class EachShell : public Completion, public testing::WithParamInterface<const char *> {};

TEST_P(EachShell, OffersEverySocketWithWhatItIs)
{
	std::string shell = GetParam();
	if (!has_shell(shell == "bash" ? "/bin/bash" : "/usr/bin/fish"))
		GTEST_SKIP() << shell << " is not installed";
	RunResult r = offered(shell, "");
	ASSERT_EQ(r.status, 0) << r.err;
	std::vector<std::string> offers = lines(r.out);

	socklen_t len;
	sockaddr_storage at = local_address(listener_, len);
	std::string port = std::to_string(ntohs(reinterpret_cast<sockaddr_in *>(&at)->sin_port));
	std::string listening = offer_of(offers, number_of(listener_));
	EXPECT_NE(listening.find("tcp LISTEN 127.0.0.1:" + port), std::string::npos) << r.out;
	EXPECT_NE(listening.find("completion_test["), std::string::npos) << r.out;
	EXPECT_NE(offer_of(offers, number_of(client_)).find("tcp ESTAB"), std::string::npos);
	EXPECT_NE(offer_of(offers, number_of(server_)), "");

	/* The digits of one number narrow the list to it. */
	r = offered(shell, number_of(client_));
	offers = lines(r.out);
	ASSERT_EQ(offers.size(), 1u) << r.out;
	EXPECT_EQ(offers[0].substr(0, number_of(client_).size()), number_of(client_));
}

INSTANTIATE_TEST_SUITE_P(Completion, EachShell, testing::Values("bash", "fish"),
    [](const testing::TestParamInfo<const char *> &p) { return std::string(p.param); });

TEST(ZshCompletion, Parses)
{
	if (!has_shell("/usr/bin/zsh"))
		GTEST_SKIP() << "zsh is not installed";
	RunResult r = run("/usr/bin/zsh", {"-n", std::string(COMPLETION_DIR) + "/_drelk"});
	EXPECT_EQ(r.status, 0) << r.err;
}

}
