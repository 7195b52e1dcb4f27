#include "kinds.h"

#include <netinet/in.h>

namespace drelk {

static_assert(socket_kinds[0].protocol == IPPROTO_TCP);
static_assert(socket_kinds[1].protocol == IPPROTO_UDP);
static_assert(socket_kinds[2].protocol == IPPROTO_UDPLITE);
static_assert(socket_kinds[3].protocol == IPPROTO_RAW);

const SocketKind &
kind_of_protocol(int protocol)
{
	if (protocol == IPPROTO_MPTCP)
		protocol = IPPROTO_TCP;
	for (const SocketKind &k : socket_kinds)
		if (k.protocol == protocol)
			return k;
	return socket_kinds[3];
}

}
