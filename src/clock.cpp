/*
 * clock.cpp - the daemon's clocks: the time base stamp, the coarse monotonic
 * ms clock and the elapsed-time rule; declared in clock.h. Any thread; reads
 * clocks only.
 */
#include "clock.h"

#include <sys/time.h>
#include <time.h>

#include "timebase.h"

uint32_t dodarir_tstamp(void)
{
    uint32_t upper, lower;
    do {
        upper = tb_read_upper();
        lower = tb_read_lower();
    } while (tb_read_upper() != upper);
    uint64_t ticks = ((uint64_t)upper << 32) | lower;
    uint32_t per_ms = tb_ticks_p_msec ? tb_ticks_p_msec : 1;
    return (uint32_t)(ticks / per_ms);
}

uint32_t dodarir_now_ms(void)
{
    struct timespec ts;
#ifdef CLOCK_MONOTONIC_COARSE
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
#else
    clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
    return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

void dodarir_elapsed(const struct timeval *start, const struct timeval *end, long *secs,
                     long *usecs)
{
    long s = (long)(end->tv_sec - start->tv_sec);
    long us = (long)(end->tv_usec - start->tv_usec);
    if (end->tv_usec < start->tv_usec) {
        s -= 1;
        us += 1000000;
    }
    *secs = s;
    *usecs = us;
}
