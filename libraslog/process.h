/*
 * process.h - what the library keeps of the process it runs in and puts into
 * every record: the pid and the sequence number, both made anew in a child
 * after fork. Defined in raslog_send.cpp; read by raslog_record.cpp on the
 * caller's thread. Private to libraslog/.
 */
#ifndef DODARIR_LIBRASLOG_PROCESS_H
#define DODARIR_LIBRASLOG_PROCESS_H

#include <cstdint>

namespace raslog_lib
{

/* The process's pid, as read at load and again in a child after fork. */
int32_t process_pid();

/* The process's next sequence number: 1, 2, ... from load (or from fork, in
 * a child), one per record built. */
uint32_t next_seq();

} // namespace raslog_lib

#endif
