/*
 * syslog_output.cpp - the syslog destination and its hang guard. The step
 * runs on the main thread, called by dispatch for a message that passed the
 * syslog filter; the guard callback runs on the timer service's thread while
 * the main thread is held up in syslog().
 *
 * The line is always passed as an argument of "%s", never as a format. A
 * call the guard had to interrupt abandons its record; syslog is then
 * skipped, and its records counted, until a probe finds the receiver taking
 * datagrams again, so a hung receiver holds up the other destinations for
 * one guard period only.
 */
#include "syslog_output.h"

#include <signal.h>
#include <sys/time.h>
#include <syslog.h> /* the priorities' values; records go through slog.h */
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "console.h"
#include "diag.h"
#include "dodarir.h"
#include "queue.h"
#include "timing.h"
#include "totals.h"
#include "watchdog.h"

#include "slog.h"
#include "sysproc.h"
#include "timer.h"

std::atomic<timer_id_t> syslog_timer{-1};
std::atomic<int32_t> own_pid{-1};
std::atomic<bool> syslog_in_journal{false};

#define SYSLOG_TEXT_UNITS 512 /* units of text per line; a '%' counts 2 */

static char syslog_line[DODARIR_DELIM_LEN - 1 + 511 + DODARIR_DELIM_LEN - 1 + 1]; /* 532 */

/* Taken just before each syslog call, read by the guard callback on the
 * timer thread: one 64-bit word (seconds * 10^6 + microseconds) so the
 * callback never sees half of a stamp. */
static std::atomic<int64_t> syslog_start{0};
#define SYSLOG_START_UNKNOWN INT64_MIN /* the clock could not be read */

/* The guarded call under way: odd while the main thread is inside syslog(),
 * even between calls; each call moves it on by two. syslog_fired holds the
 * call the guard has fired for, which then counts as abandoned. */
static std::atomic<uint32_t> syslog_call{0};
static std::atomic<uint32_t> syslog_fired{0};
static std::atomic<int32_t> syslog_armed_ms{0}; /* the period the call's guard was armed for */

/* While the guard keeps a call from returning: how often it signals again,
 * and for how long at most (the C library gives up after its second send). */
#define GUARD_MIN_MS 10 /* the shortest guard period, when little time is left */
#define GUARD_RESIGNAL_MS 5
#define GUARD_RESIGNAL_MAX 2000

/* Main thread only: syslog skipped since an abandoned call, the records it
 * missed since, and the time of the last probe of the receiver. */
static bool syslog_down;
static uint32_t syslog_missed;
static uint32_t probe_at;
#define PROBE_EVERY_MS 20

static const int level_of_severity[5] = {-1, LOG_EMERG, LOG_ERR, LOG_WARNING, LOG_INFO};

int dodarir_severity_level(int32_t severity)
{
    return severity < RASLOG_CRITICAL || severity > RASLOG_INFO ? -1 : level_of_severity[severity];
}

/* One more record missed while syslog is not functional. */
static void count_missed(void)
{
    ++syslog_missed;
    dodarir_total_add(total_syslog_missed);
}

/* LOCAL0..LOCAL7 for 0..7; anything else, negative values included, LOCAL7. */
static int facility_of(int32_t setting)
{
    uint32_t f = (uint32_t)setting;
    return f > 7 ? LOG_LOCAL7 : (int)((16 + f) << 3);
}

/* One syslog call under the guard timer, armed for one watchdog period.
 * false when the guard had to interrupt it: the record is abandoned, and
 * syslog is skipped from now on until the receiver takes datagrams again. */
static bool guarded_syslog(int priority, const char *line)
{
    struct timeval now;
    syslog_start.store(gettimeofday(&now, nullptr) == 0
                           ? (int64_t)now.tv_sec * 1000000 + now.tv_usec
                           : SYSLOG_START_UNKNOWN);

    timer_id_t timer = syslog_timer.load();
    /* winding down, a hung receiver may take only what is left of the time */
    int32_t period = dodarir_swd_period();
    int32_t left = dodarir_drain_left_ms();
    if (left >= 0 && left < period)
        period = left > GUARD_MIN_MS ? left : GUARD_MIN_MS;
    syslog_armed_ms.store(period);
    uint32_t call = syslog_call.fetch_add(1) + 1; /* odd: under way */
    timer_set_r(timer, period);
    slog_write(priority, line);
    syslog_call.fetch_add(1); /* returned: the guard stops signalling */
    timer_cancel_r(timer);
    if (syslog_fired.load() != call)
        return true;
    syslog_down = true;
    return false;
}

/* While syslog is down, probes the receiver (at most every PROBE_EVERY_MS);
 * once it takes datagrams again, writes one line with the number of records
 * that syslog missed. true when syslog may be written. */
static bool syslog_usable(void)
{
    if (!syslog_down)
        return true;
    uint32_t now = dodarir_now_ms();
    if (now - probe_at < PROBE_EVERY_MS)
        return false;
    probe_at = now;
    if (!slog_ready())
        return false;
    syslog_down = false;
    char line[96];
    snprintf(line, sizeof line, "syslog missed %u records while it was not functional",
             (unsigned)syslog_missed);
    if (!guarded_syslog(facility_of(syslog_facility.load()) | LOG_WARNING, line))
        return false; /* hung again: the count stays for the next time */
    syslog_missed = 0;
    return true;
}

/* Writes text, the message line of msg, to syslog at the configured
 * facility and the level of its severity, under the guard timer. A bad
 * severity is reported to the assertion facility and writes nothing. While
 * syslog is down the record is only counted. */
bool dodarir_syslog_step(const raslog_msg_t *msg, const char *text)
{
    int32_t severity = msg->msg_def.severity;
    if (severity < RASLOG_CRITICAL || severity > RASLOG_INFO) {
        if (DODARIR_ASSERT_VAL("(severity >= RASLOG_CRITICAL) && (severity <= RASLOG_INFO)",
                               severity) == 0)
            DIAG_AS("dodarir_process_msg", "syslog fail\n");
        return false;
    }
    if (!syslog_usable()) {
        count_missed();
        return false;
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
    for (const char *p = text; *p != '\0' && units < SYSLOG_TEXT_UNITS; ++p) {
        syslog_line[len++] = *p;
        units += *p == '%' ? 2 : 1;
    }
    size_t end_len = strnlen(d.delim_end, DODARIR_DELIM_LEN - 1);
    memcpy(syslog_line + len, d.delim_end, end_len);
    syslog_line[len + end_len] = '\0';

    bool handed = guarded_syslog(priority, syslog_line);
    if (handed)
        dodarir_total_add(total_delivered[DODARIR_DEST_SYSLOG]);
    else
        count_missed();

    dodarir_timing_end("syslog");
    return handed;
}

void dodarir_syslog_guard_start(void)
{
    syslog_timer.store(createTimerCB(dodarir_syslog_timeout, "dodarir", 0, 0, 1));
    own_pid.store((int32_t)getpid());
    syslog_in_journal.store(slog_journal() != 0);
}

/* The call's guard was armed for a whole period before the signal came;
 * it is armed again for the time left when that ends sooner. armed_ms is
 * set first to what the call will have lasted then, so the firing counts the
 * call abandoned. A call that returns meanwhile leaves a firing that finds
 * none under way (or a newer one not yet past its period): it prints and
 * signals once, and abandons nothing. */
void dodarir_syslog_wind_down(void)
{
    uint32_t call = syslog_call.load();
    if (!(call & 1))
        return;
    int32_t left = dodarir_drain_left_ms();
    if (left < GUARD_MIN_MS)
        left = GUARD_MIN_MS;
    int64_t lasted_ms = 0;
    struct timeval now;
    int64_t s = syslog_start.load();
    if (s != SYSLOG_START_UNKNOWN && gettimeofday(&now, nullptr) == 0)
        lasted_ms = ((int64_t)now.tv_sec * 1000000 + now.tv_usec - s) / 1000;
    if (lasted_ms < 0)
        lasted_ms = 0;
    if (lasted_ms + left >= (int64_t)syslog_armed_ms.load())
        return; /* its own guard fires first */
    syslog_armed_ms.store((int32_t)(lasted_ms + left));
    if (syslog_call.load() == call)
        timer_set_r(syslog_timer.load(), left);
}

void dodarir_syslog_tick(void)
{
    (void)syslog_usable();
}

/* The guard: the syslog call has outlasted one watchdog period. Reports it,
 * keeps the watchdog satisfied and sends SIGPIPE to the daemon, which
 * interrupts the blocked send on the main thread. The C library then sends
 * the record once more and may block again, so while that same call lasts
 * the guard signals again every few milliseconds and marks the call
 * abandoned. Only reads the clock, prints, refreshes and signals. */
void dodarir_syslog_timeout(void)
{
    struct timeval now, start;
    int64_t s = syslog_start.load();
    long secs, usecs;
    if (s != SYSLOG_START_UNKNOWN && gettimeofday(&now, nullptr) == 0) {
        start.tv_sec = (time_t)(s / 1000000);
        start.tv_usec = (suseconds_t)(s % 1000000);
        dodarir_elapsed(&start, &now, &secs, &usecs);
    } else { /* no clock: at least the guard period has passed */
        int32_t ms = syslog_armed_ms.load();
        secs = ms / 1000;
        usecs = (ms % 1000) * 1000L;
    }
    dodarir_console_printf(LOG_WARNING, "Elapsed time=%ld secs %ld usecs, %s is not functional\n",
                           secs, usecs, "syslog");
    dodarir_swd_refresh();
    /* -1 (no event loop yet) names no process: nobody to interrupt */
    pid_t pid = (pid_t)own_pid.load();
    if (pid <= 0)
        return;
    (void)sysproc_signal(pid, SIGPIPE);

    /* A firing left over from a call that has just returned finds no call
     * under way, or a new one that has not lasted its period. */
    uint32_t call = syslog_call.load();
    long long lasted_ms = (long long)secs * 1000 + usecs / 1000;
    if (!(call & 1) || lasted_ms + GUARD_RESIGNAL_MS < (long long)syslog_armed_ms.load())
        return;
    syslog_fired.store(call);
    struct timespec pause = {0, GUARD_RESIGNAL_MS * 1000000L};
    for (int i = 0; i < GUARD_RESIGNAL_MAX && syslog_call.load() == call; ++i) {
        nanosleep(&pause, nullptr);
        if (syslog_call.load() == call)
            (void)sysproc_signal(pid, SIGPIPE);
    }
}
