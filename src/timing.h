/*
 * timing.h - the timing prints (timing.cpp): the time each destination of
 * dispatch takes, printed on the console while the debug function has them
 * on. Dispatch and the syslog step print on the main thread; the management
 * service turns them on and off on the dispatcher thread.
 */
#ifndef DODARIR_TIMING_H
#define DODARIR_TIMING_H

#include <atomic>
#include <cstdint>

/* Whether the timing prints are on: the debug function sets it (dispatcher
 * thread), dispatch and the syslog step read it. */
extern std::atomic<int32_t> timing_enabled;

/* When timing_enabled is set, begin takes the start time and end prints
 * "<label> Elapsed time %ld secs %ld usecs\n". Main thread only. */
void dodarir_timing_begin(void);
void dodarir_timing_end(const char *label);

/* Sets and reads timing_enabled. Any thread. */
void dodarir_set_timing(int32_t on);
int32_t dodarir_timing(void);

#endif
