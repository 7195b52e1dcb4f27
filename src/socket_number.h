#ifndef DRELK_SOCKET_NUMBER_H
#define DRELK_SOCKET_NUMBER_H

#include <cstdint>

/*
 * Converts text to a socket number: leading white space, one optional sign,
 * then decimal digits up to the first non-digit, wrapping modulo 2^32.
 * Text without digits gives 0, which names no socket.
 */
std::int32_t	socket_number(const char *text);

#endif
