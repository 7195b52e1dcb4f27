/*
 * Resolves a protocol to a row inside socket_kinds, as index_of's subtraction needs.
 */
#include "kinds.h"

namespace drelk {

const SocketKind &
kind_of_protocol(int protocol)
{
	// IPPROTO_MPTCP is 262, too large for a row's 8-bit protocol.
	if (protocol == IPPROTO_MPTCP)
		protocol = IPPROTO_TCP;
	std::size_t i = index_of_kind(protocol);
	return socket_kinds[i < socket_kind_count ? i : index_of_kind(IPPROTO_RAW)];
}

}
