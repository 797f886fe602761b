/*
 * clock.h - the daemon's clocks (clock.cpp): the time base stamp a queue
 * record carries, a cheap monotonic clock in ms, and the elapsed-time rule
 * of the timing prints and the syslog guard. Any thread; no state.
 */
#ifndef DODARIR_CLOCK_H
#define DODARIR_CLOCK_H

#include <cstdint>

/* The time base in ms: the 64-bit count (upper half read twice until stable)
 * divided by tb_ticks_p_msec, truncated to 32 bits. */
uint32_t dodarir_tstamp(void);

/* A cheap monotonic clock in ms (a few ms coarse), wrapping at 32 bits:
 * compare two readings by their unsigned difference. */
uint32_t dodarir_now_ms(void);

/* elapsed time between two stamps, one second borrowed when the end's
 * microseconds are below the start's */
struct timeval;
void dodarir_elapsed(const struct timeval *start, const struct timeval *end, long *secs,
                     long *usecs);

#endif
