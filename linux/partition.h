/*
 * Splitting a dump of TCP sockets into cells that threads can dump at once.
 * The kernel walks the whole table for every dump, but that walk is cheap;
 * what costs is building a message for each socket, and a cell's filter
 * makes the kernel build them only for its own sockets.
 */
#ifndef DRELK_PARTITION_H
#define DRELK_PARTITION_H

#include <cstdint>
#include <vector>

namespace drelk {

/*
 * Ports fall in bands of this many; a socket's cell is the sum of its local
 * and remote ports' bands, modulo the number of cells.  Whichever end of a
 * connection has the ephemeral port, its sockets spread over every cell.
 */
inline constexpr unsigned band_width = 2048;
inline constexpr unsigned bands = 65536 / band_width;

constexpr unsigned
cell_of(std::uint16_t sport, std::uint16_t dport, unsigned cells)
{
	return (sport / band_width + dport / band_width) % cells;
}

/*
 * The inet_diag bytecode that accepts exactly the sockets of cell, of
 * cells: a search tree on the local port, then on the remote port.
 */
std::vector<unsigned char>	cell_filter(unsigned cell, unsigned cells);

/*
 * Into how many cells to split a TCP dump of as many TCP sockets as
 * sockets says (-1 when not known), with at most budget threads to spare:
 * 1, not split, while there are few.  Every cell walks the whole table,
 * empty buckets and all, and that costs more than it saves until there are
 * some ten thousand sockets to build messages for.
 */
unsigned	cells_for(long sockets, unsigned budget);

}

#endif
