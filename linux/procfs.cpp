#include "procfs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace drelk {

std::vector<pid_t>
ns_pids(const char *what)
{
	std::vector<pid_t> pids;
	char path[40];
	std::snprintf(path, sizeof path, "/proc/%s/status", what);
	std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path, "re"), std::fclose);
	if (!f)
		return pids;
	char line[256];
	while (std::fgets(line, sizeof line, f.get()) != nullptr) {
		if (std::strncmp(line, "NSpid:", 6) != 0)
			continue;
		char *p = line + 6, *end;
		for (long n; (n = std::strtol(p, &end, 10)), end != p; p = end)
			pids.push_back(static_cast<pid_t>(n));
		break;
	}
	return pids;
}

}
