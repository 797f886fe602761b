/*
 * syslog_output.cpp - the syslog destination and its hang guard. The step
 * runs on the main thread, called by dispatch for a message that passed the
 * syslog filter; the guard callback runs on the timer service's thread while
 * the main thread is held up in syslog(). The line is always passed as an
 * argument of "%s", never as a format.
 */
#include "syslog_output.h"

#include <signal.h>
#include <sys/time.h>
#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "console.h"
#include "dispatch.h"
#include "dodarir.h"
#include "state.h"

#include "timer.h"

#define SYSLOG_TEXT_UNITS 512 /* units of text per line; a '%' counts 2 */

static char syslog_line[DODARIR_DELIM_LEN - 1 + 511 + DODARIR_DELIM_LEN - 1 + 1]; /* 532 */

/* Taken just before each syslog call, read by the guard callback on the
 * timer thread: one 64-bit word (seconds * 10^6 + microseconds) so the
 * callback never sees half of a stamp. */
static std::atomic<int64_t> syslog_start{0};

static const int level_of_severity[5] = {-1, LOG_EMERG, LOG_ERR, LOG_WARNING, LOG_INFO};

/* LOCAL0..LOCAL7 for 0..7; anything else, negative values included, LOCAL7. */
static int facility_of(int32_t setting)
{
    uint32_t f = (uint32_t)setting;
    return f > 7 ? LOG_LOCAL7 : (int)((16 + f) << 3);
}

/* Writes the message whose text is msg_text to syslog at the configured
 * facility and the level of its severity, under the guard timer. A bad
 * severity is reported to the assertion facility and writes nothing. */
void dodarir_syslog_step(const raslog_msg_t *msg)
{
    int32_t severity = msg->msg_def.severity;
    if (severity < RASLOG_CRITICAL || severity > RASLOG_INFO) {
        if (DODARIR_ASSERT_VAL("(severity >= RASLOG_CRITICAL) && (severity <= RASLOG_INFO)",
                               severity) == 0)
            DIAG_AS("dodarir_process_msg", "syslog fail\n");
        return;
    }

    dodarir_timing_begin();

    int priority = facility_of(syslog_facility.load()) | level_of_severity[severity];

    dodarir_delim_block d;
    {
        dodarir_lock hold(settings_lock);
        d = delims;
    }
    size_t len = strnlen(d.delim_begin, DODARIR_DELIM_LEN - 1);
    memcpy(syslog_line, d.delim_begin, len);
    int units = 0;
    for (const char *p = msg_text; *p != '\0' && units < SYSLOG_TEXT_UNITS; ++p) {
        syslog_line[len++] = *p;
        units += *p == '%' ? 2 : 1;
    }
    size_t end_len = strnlen(d.delim_end, DODARIR_DELIM_LEN - 1);
    memcpy(syslog_line + len, d.delim_end, end_len);
    syslog_line[len + end_len] = '\0';

    struct timeval now;
    gettimeofday(&now, nullptr);
    syslog_start.store((int64_t)now.tv_sec * 1000000 + now.tv_usec);

    timer_id_t timer = syslog_timer.load();
    timer_set_r(timer, swd_timeout.load());
    syslog(priority, "%s", syslog_line);
    timer_cancel_r(timer);

    dodarir_timing_end("syslog");
}

/* The guard: the syslog call has outlasted one watchdog period. Reports it,
 * keeps the watchdog satisfied and sends SIGPIPE to the daemon, which
 * interrupts the blocked send on the main thread. Only reads the clock,
 * prints, refreshes and signals. */
void dodarir_syslog_timeout(void)
{
    struct timeval now, start;
    gettimeofday(&now, nullptr);
    int64_t s = syslog_start.load();
    start.tv_sec = (time_t)(s / 1000000);
    start.tv_usec = (suseconds_t)(s % 1000000);
    long secs, usecs;
    dodarir_elapsed(&start, &now, &secs, &usecs);
    dodarir_console_printf("Elapsed time=%ld secs %ld usecs, %s is not functional\n", secs, usecs,
                           "syslog");
    dodarir_swd_refresh();
    /* -1 (no event loop yet) would make kill() signal every process we may */
    pid_t pid = (pid_t)own_pid.load();
    if (pid > 0)
        kill(pid, SIGPIPE);
}
