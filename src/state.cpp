/*
 * state.cpp - the daemon's process-wide records, settings, counters and
 * handles (declared and explained in dodarir.h), and the helpers every
 * subsystem shares: console diagnostics, the queue send, the queue time stamp
 * and the elapsed-time rule.
 */
#include "state.h"

#include <sys/time.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "dodarir.h"

#include "swd.h"
#include "timebase.h"

dodarir_mutex settings_lock;
raslog_filter_t filter_table[DODARIR_FILTERS];
dodarir_delim_block delims;
std::atomic<int32_t> syslog_facility{0};
char switch_names[3][RASLOG_SW_NAME_LEN];
int32_t switch_names_valid;

raslog_msg_t notice_msg;
rlmc_def_t notice_def_1;
rlmc_def_t notice_def_2;
int32_t notice_defs_valid;

MSG_Q_ID dodarir_q;
sysmod_handle_t SysModHandle;
std::atomic<uint32_t> dropped_count{0};
std::atomic<int32_t> timing_enabled{0};
int32_t swd_registered;
std::atomic<int32_t> swd_timeout{10000};
std::atomic<timer_id_t> syslog_timer{-1};
std::atomic<int32_t> own_pid{-1};

dodarir_mutex trigger_lock;
trigger_entry trigger_table[DODARIR_MAX_TRIGGERS];
int32_t support_entries;

int dodarir_log_con(void)
{
    return __atomic_load_n(&log_con, __ATOMIC_RELAXED);
}

void dodarir_set_log_con(int level)
{
    __atomic_store_n(&log_con, level, __ATOMIC_RELAXED);
}

void dodarir_diag(const char *fun, int line, const char *fmt, ...)
{
    int level = dodarir_log_con();
    if (level <= 0)
        return;
    /* prefix and text are one write, so they stay one line between threads */
    char local[1024];
    size_t pre = 0;
    if (level > 1) {
        int n = snprintf(local, sizeof local, "fun:%s ln:%d ", fun, line);
        pre = n < 0 ? 0 : (size_t)n < sizeof local ? (size_t)n : sizeof local - 1;
    }
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(local + pre, sizeof local - pre, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (pre + (size_t)n < sizeof local) {
        dodarir_console_write(local, pre + (size_t)n);
        return;
    }
    char *big = (char *)malloc(pre + (size_t)n + 1);
    if (big == nullptr) {
        dodarir_console_write(local, sizeof local - 1);
        return;
    }
    memcpy(big, local, pre);
    va_start(ap, fmt);
    vsnprintf(big + pre, (size_t)n + 1, fmt, ap);
    va_end(ap);
    dodarir_console_write(big, pre + (size_t)n);
    free(big);
}

int32_t dodarir_swd_refresh(void)
{
    int32_t period = swd_refresh_to();
    if (period == -1)
        period = 10000;
    swd_timeout.store(period);
    return period;
}

int mqWrite(MSG_Q_ID q, qmsg *m)
{
    return msgQSend(q, m, (int)sizeof(qmsg), 0, 1);
}

/* True while a settings notice waits in dodarir_q: set by its sender (the
 * dispatcher), cleared by the event loop as it takes one. Both exchange it,
 * so a change that found it set is visible to the rewrite that clears it. A
 * burst of changes thus holds one queue record, not one each. */
static std::atomic<bool> change_waiting{false};

int dodarir_send_change(qmsg *m)
{
    if (change_waiting.exchange(true))
        return 0;
    int rc = mqWrite(dodarir_q, m);
    if (rc < 0)
        change_waiting.exchange(false); /* nothing waits: the next change tries again */
    return rc;
}

void dodarir_change_taken(void)
{
    (void)change_waiting.exchange(false);
}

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

static std::atomic<bool> draining{false};          /* set once, by the exit thread */
static std::atomic<uint32_t> drain_deadline_ms{0}; /* written before draining */

void dodarir_drain_begin(uint32_t deadline_ms)
{
    drain_deadline_ms.store(deadline_ms);
    draining.store(true);
}

int32_t dodarir_drain_left_ms(void)
{
    if (!draining.load(std::memory_order_relaxed))
        return -1;
    int32_t left = (int32_t)(drain_deadline_ms.load() - dodarir_now_ms());
    return left > 0 ? left : 0;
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
