/*
 * state.h - the helpers every subsystem shares, defined in state.cpp beside
 * the process-wide storage of dodarir.h: console diagnostics, assertion
 * reports, the queue send and its time stamp, the watchdog refresh and the
 * elapsed-time rule. Each may be called from any of the daemon's threads.
 */
#ifndef DODARIR_STATE_H
#define DODARIR_STATE_H

#include <cstdint>

#include "do_assert.h"
#include "dodarir.h"

/* Prints one diagnostic on the console (console.h) when log_con > 0,
 * preceded by "fun:%s ln:%d " when log_con > 1. Every diagnostic of the
 * daemon goes here. */
void dodarir_diag(const char *fun, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
#define DIAG(...) dodarir_diag(__func__, __LINE__, __VA_ARGS__)
/* For a diagnostic that names another function than the one printing it. */
#define DIAG_AS(fun, ...) dodarir_diag(fun, __LINE__, __VA_ARGS__)

/* The console diagnostic level, read and written atomically. */
int dodarir_log_con(void);
void dodarir_set_log_con(int level);

/* Assertion reports: condition text, "dodarir", (flags << 24) | line[, value]. */
#define DODARIR_ASSERT(cond)                                                                       \
    do_assert(cond, "dodarir", (DO_ASSERT_FLAGS_NOVAL << 24) | (uint32_t)__LINE__)
#define DODARIR_ASSERT_VAL(cond, value)                                                            \
    do_assert(cond, "dodarir", (DO_ASSERT_FLAGS_VAL << 24) | (uint32_t)__LINE__, (int)(value))

/* Puts m on q with msgQSend(q, m, 48, 0, 1); negative when not queued. */
int mqWrite(MSG_Q_ID q, qmsg *m);

/* A settings notice m (kind 1, 2 or 3) for the event loop, stored setting
 * first: queued with mqWrite unless one already waits in dodarir_q, whose
 * rewrite carries this change too. 0, or negative when not queued.
 * Dispatcher thread. */
int dodarir_send_change(qmsg *m);

/* The event loop has taken the settings notices that wait and rewrites
 * next: the next change needs a notice of its own. Main thread. */
void dodarir_change_taken(void);

/* The time base in ms: the 64-bit count (upper half read twice until stable)
 * divided by tb_ticks_p_msec, truncated to 32 bits. */
uint32_t dodarir_tstamp(void);

/* A cheap monotonic clock in ms (a few ms coarse), wrapping at 32 bits:
 * compare two readings by their unsigned difference. */
uint32_t dodarir_now_ms(void);

/* The wind-down after SIGTERM or SIGINT: begin sets the time
 * (dodarir_now_ms) by which what is queued is to be delivered; left gives the
 * ms that remain (0 once it has passed), or -1 while the daemon is not
 * winding down. Any thread. */
void dodarir_drain_begin(uint32_t deadline_ms);
int32_t dodarir_drain_left_ms(void);

/* Refreshes the software watchdog and stores the period it reports in
 * swd_timeout (10000 when it reports -1); returns the stored value. */
int32_t dodarir_swd_refresh(void);

/* elapsed time between two stamps, one second borrowed when the end's
 * microseconds are below the start's */
struct timeval;
void dodarir_elapsed(const struct timeval *start, const struct timeval *end, long *secs,
                     long *usecs);

#endif
