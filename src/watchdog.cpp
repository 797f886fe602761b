/*
 * watchdog.cpp - the daemon's side of the software watchdog: the refresh and
 * the period it reports, kept for the waits that must refresh in time.
 * Declared in watchdog.h; the main thread refreshes, the timer thread's
 * syslog guard too.
 */
#include "watchdog.h"

#include "swd.h"

std::atomic<int32_t> swd_timeout{10000};

int32_t dodarir_swd_refresh(void)
{
    int32_t period = swd_refresh_to();
    if (period == -1)
        period = 10000;
    swd_timeout.store(period);
    return period;
}

int32_t dodarir_swd_period(void)
{
    return swd_timeout.load();
}
