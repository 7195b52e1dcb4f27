/*
 * What the walk (descriptor_walk.bpf.c) writes, and descriptor_walk.cpp
 * reads: records of two 32-bit words, what and its value.  C, for both.
 */
#ifndef DRELK_DESCRIPTOR_WALK_RECORDS_H
#define DRELK_DESCRIPTOR_WALK_RECORDS_H

enum descriptor_walk_record {
	the_socket = 1,		/* the socket's inode */
	a_namespace = 2,	/* a network namespace's inode, not known or ours */
	unreadable = 3,		/* a namespace whose kind could not be read */
	ours = 4,		/* our own socket's inode */
	a_table = 5,		/* a table's thread, as our PID namespace numbers it */
	descriptors = 6,	/* the descriptors the walk saw in that table */
	/*
	 * After the_socket or a_namespace, where it is held, as our PID
	 * namespace numbers the tasks (0 where it has none): the thread whose
	 * table it is in, that thread's process, and the descriptor.
	 */
	held_in_thread = 7,
	held_in_process = 8,
	held_as = 9,
};

/* Descriptors walked between two reads: some tens of microseconds' worth. */
enum { pause_every = 256 };

#endif
