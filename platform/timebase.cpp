/*
 * timebase.cpp - the time base where the processor has no such register: a
 * 64-bit count of CLOCK_MONOTONIC nanoseconds, read as two 32-bit halves.
 * Each half comes from a fresh clock reading, as two reads of a register
 * would; the caller re-reads the upper half until it holds still.
 * Safe from any thread and from signal handlers (clock_gettime only).
 */
#include "timebase.h"

#include <time.h>

/* Ticks per millisecond: one tick is one nanosecond. */
uint32_t tb_ticks_p_msec = 1000000;

static uint64_t tb_now(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

uint32_t tb_read_upper(void)
{
    return (uint32_t)(tb_now() >> 32);
}

uint32_t tb_read_lower(void)
{
    return (uint32_t)tb_now();
}
