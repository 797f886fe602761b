/*
 * watchdog.h - the software watchdog's refresh (watchdog.cpp) and the period
 * the last refresh reported: the event loop refreshes on every pass, the
 * trigger step and the syslog guard while they hold the main thread up.
 */
#ifndef DODARIR_WATCHDOG_H
#define DODARIR_WATCHDOG_H

#include <atomic>
#include <cstdint>

/* The refresh period, ms: every refresh writes it, the syslog guard and a
 * trigger command's wait read it; 10000 at start. */
extern std::atomic<int32_t> swd_timeout;

/* Refreshes the software watchdog and stores the period it reports in
 * swd_timeout (10000 when it reports -1); returns the stored value. Any
 * thread. */
int32_t dodarir_swd_refresh(void);

/* The period the last refresh reported (swd_timeout), ms. Any thread. */
int32_t dodarir_swd_period(void);

#endif
