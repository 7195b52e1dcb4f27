/*
 * The netlink reply handling on arbitrary datagrams.  The first eight bytes
 * choose the sequence number and port the replies must carry, so the fuzzer
 * can reach the handling of our own messages as well as of foreign ones.
 */
#include <cstdint>
#include <cstring>
#include <vector>

#include <linux/sock_diag.h>

#include "diag.h"
#include "netlink.h"

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size < 9)
		return 0;
	drelk::Replies r;
	std::memcpy(&r.seq, data, 4);
	std::memcpy(&r.portid, data + 4, 4);
	r.count = 1u + data[8] % 4;

	/* The kernel's datagrams arrive aligned, as the receive buffer is. */
	std::vector<std::uint32_t> buf((size - 9 + 3) / 4 + 1);
	std::memcpy(buf.data(), data + 9, size - 9);

	drelk::InetMatches found;
	drelk::InetSearch search{0, 6, SOCK_DIAG_BY_FAMILY, &found};
	if (size >= 9 + 16 + 72)
		std::memcpy(&search.inode, data + 9 + 16 + 68, 4);
	r.on_data = drelk::on_inet_socket;
	r.data = &search;
	drelk::run_replies(r, buf.data(), size - 9);
	return 0;
}
