/*
 * timing.cpp - the timing prints: the start time taken before a destination
 * and the elapsed time printed after it, on the main thread, while
 * timing_enabled is set; declared in timing.h.
 */
#include "timing.h"

#include <sys/time.h>

#include "clock.h"
#include "console.h"

std::atomic<int32_t> timing_enabled{0};

static struct timeval timing_start, timing_end; /* main thread only */
static bool timing_started;                     /* timing_start was read */

void dodarir_set_timing(int32_t on)
{
    timing_enabled.store(on);
}

int32_t dodarir_timing(void)
{
    return timing_enabled.load();
}

void dodarir_timing_begin(void)
{
    timing_started = timing_enabled.load() && gettimeofday(&timing_start, nullptr) == 0;
}

/* Prints the time since dodarir_timing_begin; nothing when either clock read
 * failed, since there is no elapsed time to tell then. */
void dodarir_timing_end(const char *label)
{
    if (!timing_enabled.load() || !timing_started || gettimeofday(&timing_end, nullptr) != 0)
        return;
    long secs, usecs;
    dodarir_elapsed(&timing_start, &timing_end, &secs, &usecs);
    dodarir_console_printf(LOG_INFO, "%s Elapsed time %ld secs %ld usecs\n", label, secs, usecs);
}
