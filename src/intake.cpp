/*
 * intake.cpp - message intake and overload notices: dodarir_msg_cb, the
 * daemon's only entry for RAS log messages. Runs on the dispatcher thread,
 * one call at a time; it only copies and enqueues (never formats, filters or
 * blocks).
 *
 * Above DODARIR_HIGH_WATER outstanding records it drops and counts; the first
 * message after the queue has drained is preceded by two notices, the second
 * carrying the count. notice_msg is the callback's alone; the notices'
 * definitions are loaded once at start-up, on the main thread, before the
 * callback can run.
 *
 * Loss is reported also when no message comes: the event loop's pass
 * (dodarir_intake_tick, main thread) queues the notices itself once drops
 * have waited a second with the queue under its mark, and reports the
 * records the subscription's filter refused; the exit handler
 * (dodarir_intake_report_exit, whichever thread ends the process) writes
 * what is still unreported to the flash log. dropped_count is taken by one
 * atomic exchange, so each drop is reported exactly once.
 *
 * Copies come from DODARIR_SPARE_COPIES spares, which the event loop gives
 * back (dodarir_release_copy), so a steady stream makes no allocator call;
 * only a backlog past that takes copies from the heap, and the pass returns
 * the heap's free memory once the queue is empty again, so a flood leaves no
 * resident memory behind.
 */
#include "intake.h"

#include <sys/time.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cflog_output.h"
#include "clock.h"
#include "diag.h"
#include "dispatch.h"
#include "dodarir.h"
#include "queue.h"
#include "totals.h"

#include "msgq.h"
#include "raslog.h"

rlmc_def_t notice_def_1;
rlmc_def_t notice_def_2;
int32_t notice_defs_valid;
std::atomic<uint32_t> dropped_count{0};

/* The record both notices are built on: the callback's alone. */
static raslog_msg_t notice_msg;

/* Spare copies: one block, so that the pages they use are the same few and
 * a backlog's heap copies, all freed once it drains, leave the heap free to
 * be given back. Taken by the callback (dispatcher thread), given back by
 * the event loop (main thread), each in one atomic step on a word of bits
 * (set: in use), so the two threads never wait for each other over them;
 * the lowest free one is taken first, so a light stream keeps touching the
 * first ones only. */
static raslog_msg_t spare_store[DODARIR_SPARE_COPIES];
static_assert(DODARIR_SPARE_COPIES % 32 == 0, "spares come in words of 32");
static std::atomic<uint32_t> spare_used[DODARIR_SPARE_COPIES / 32];
/* a copy came from the heap since the pass last returned its free memory */
static std::atomic<bool> heap_taken{false};

/* A spare copy, or null when none is left. */
static raslog_msg_t *take_spare(void)
{
    for (int w = 0; w < DODARIR_SPARE_COPIES / 32; ++w) {
        uint32_t used = spare_used[w].load(std::memory_order_relaxed);
        while (used != UINT32_MAX) {
            uint32_t bit = ~used & (used + 1); /* the lowest free one */
            if (spare_used[w].compare_exchange_weak(used, used | bit, std::memory_order_acquire,
                                                    std::memory_order_relaxed))
                return &spare_store[w * 32 + __builtin_ctz(bit)];
        }
    }
    return nullptr;
}

void dodarir_release_copy(raslog_msg_t *msg)
{
    if (msg == nullptr)
        return;
    if (msg >= spare_store && msg < spare_store + DODARIR_SPARE_COPIES) {
        int i = (int)(msg - spare_store);
        spare_used[i / 32].fetch_and(~(1u << (i % 32)), std::memory_order_release);
        return;
    }
    free(msg);
}

/* What queueing one copy came to. */
enum copy_result {
    COPY_SENT,    /* on the queue, owned by the event loop */
    COPY_FAILED,  /* not sent; the assertion facility said carry on */
    COPY_ABANDON, /* not sent; the call ends here */
};

/* Queues a 528-byte copy of src (a spare, else from the heap) as a kind-0
 * record. A copy whose send failed reaches nobody and is given back at once. */
static copy_result dodarir_queue_copy(const raslog_msg_t *src)
{
    raslog_msg_t *msg = take_spare();
    if (msg == nullptr) {
        heap_taken.store(true, std::memory_order_relaxed);
        if ((msg = (raslog_msg_t *)malloc(sizeof(raslog_msg_t))) == nullptr) {
            /* returns at once, whatever the facility answers */
            (void)DODARIR_ASSERT("(msg = (raslog_msg_t *)malloc(sizeof (raslog_msg_t))) != NULL");
            return COPY_ABANDON;
        }
    }
    memcpy(msg, src, sizeof(raslog_msg_t));

    qmsg q;
    memset(&q, 0, sizeof q);
    q.kind = QMSG_LOG;
    q.tstamp = dodarir_tstamp();
    q.msg = msg;
    if (mqWrite(dodarir_q, &q) < 0) {
        dodarir_release_copy(msg);
        if (DODARIR_ASSERT("mqWrite(dodarir_q, &qmsg) >= 0") == 0)
            return COPY_ABANDON;
        return COPY_FAILED;
    }
    return COPY_SENT;
}

/* Queues a record of the daemon's own (a notice, a report), counted. */
static copy_result queue_own(const raslog_msg_t *rec)
{
    copy_result r = dodarir_queue_copy(rec);
    if (r == COPY_SENT)
        dodarir_total_add(total_own);
    return r;
}

/* Sets the word at offset 28 (the sender's sequence number) to 0 and puts
 * def over msg_def: what both notices share. */
static void notice_head(raslog_msg_t *rec, uint32_t id, const rlmc_def_t *def)
{
    rec->msg_id = id;
    memcpy(&rec->msg_def, def, sizeof rec->msg_def);
    rec->seq = 0;
}

/* The second notice, built on the first in rec: 0, the count, the queue's name. */
static void second_notice(raslog_msg_t *rec, uint32_t count)
{
    notice_head(rec, DODARIR_MSG_DROPPED_COUNT, &notice_def_2);
    rec->arg_map[0] = 0;
    rec->arg_map[1] = 1;
    rec->arg_map[2] = 2;
    int32_t zero = 0;
    memcpy(rec->arg_data + 0, &zero, sizeof zero);
    memcpy(rec->arg_data + 4, &count, sizeof count);
    memcpy(rec->arg_data + 8, "dodarir_q", 10);
}

/* Queues both notices built on rec, which holds the record the first one is
 * made from: the current message, or the daemon's own record. */
static copy_result queue_notices(raslog_msg_t *rec, uint32_t count)
{
    /* first notice: the record under the first notice's id */
    notice_head(rec, DODARIR_MSG_DROPPED_BEGIN, &notice_def_1);
    if (queue_own(rec) == COPY_ABANDON)
        return COPY_ABANDON;
    second_notice(rec, count);
    return queue_own(rec);
}

/* When start-up found no catalog definition for a notice (notice_defs_valid
 * 0), its block stays all zero: the notices are still queued with their ids
 * and arguments, so triggers see them, but with severity 0 they pass no
 * destination filter. */
void dodarir_msg_cb(const raslog_msg_t *msg)
{
    int32_t outstanding = MSGQ_OUTSTANDING(dodarir_q);
    dodarir_total_add(total_received);

    if (outstanding > DODARIR_HIGH_WATER) {
        if (msg->msg_id != DODARIR_MSG_LET_THROUGH && msg->msg_id != DODARIR_MSG_DROPPED_COUNT) {
            dropped_count.fetch_add(1, std::memory_order_relaxed);
            dodarir_total_add(total_dropped);
            return;
        }
    } else if (dropped_count.load(std::memory_order_relaxed) != 0) {
        /* taken whole: the event loop's pass may report the same drops */
        uint32_t count = dropped_count.exchange(0);
        if (count != 0) {
            memcpy(&notice_msg, msg, sizeof notice_msg);
            if (queue_notices(&notice_msg, count) == COPY_ABANDON) {
                dropped_count.fetch_add(count); /* tried again with the next message */
                return;
            }
        }
    }

    (void)dodarir_queue_copy(msg);
}

/* The catalog's definition of the refusal report; start-up, main thread. */
static rlmc_def_t refused_def;
static rlmc_def_t daemon_notice_def; /* 0x50002, the daemon's notice in words */

/* Copies the catalog definitions of both notices for the callback; with
 * either missing, notice_defs_valid stays 0. Start-up, main thread, before
 * the subscription reaches the dispatcher. */
void dodarir_load_notice_defs(void)
{
    const rlmc_def_t *def_1 = rlmc_get_msg(msg_cat, DODARIR_MSG_DROPPED_BEGIN);
    const rlmc_def_t *def_2 = rlmc_get_msg(msg_cat, DODARIR_MSG_DROPPED_COUNT);
    const rlmc_def_t *def_r = rlmc_get_msg(msg_cat, DODARIR_MSG_REFUSED);
    const rlmc_def_t *def_n = rlmc_get_msg(msg_cat, DODARIR_MSG_LET_THROUGH);
    if (def_n != nullptr)
        memcpy(&daemon_notice_def, def_n, sizeof daemon_notice_def);
    if (def_1 != nullptr)
        memcpy(&notice_def_1, def_1, sizeof notice_def_1);
    if (def_2 != nullptr)
        memcpy(&notice_def_2, def_2, sizeof notice_def_2);
    if (def_r != nullptr)
        memcpy(&refused_def, def_r, sizeof refused_def);
    notice_defs_valid = def_1 != nullptr && def_2 != nullptr;
}

/* ---- loss reported without a message --------------------------------------- */

/* The daemon's own record, for reports that no message carries: chassis
 * scope, no instance, this process, now. */
static void own_record(raslog_msg_t *rec)
{
    memset(rec, 0, sizeof *rec);
    rec->sw_instance = -1;
    rec->pid = (int32_t)getpid();
    struct timeval now = {}; /* without a clock the stamp is 0, as a sender's */
    if (gettimeofday(&now, nullptr) != 0)
        now = timeval{};
    rec->tv_sec = (uint32_t)now.tv_sec;
    rec->tv_usec = (uint32_t)now.tv_usec;
    rec->rl_version = RASLOG_MSG_VERSION;
}

/* The refusal report of count records: one integer argument. */
static void refused_report(raslog_msg_t *rec, uint32_t count)
{
    own_record(rec);
    notice_head(rec, DODARIR_MSG_REFUSED, &refused_def);
    rec->arg_map[0] = 0;
    memcpy(rec->arg_data, &count, sizeof count);
}

/* Refusals reported so far, of the subscription's running total; the event
 * loop's pass moves it on, the exit handler reads it. */
static std::atomic<unsigned long long> refused_reported{0};

/* Main thread only: since when the drops have waited with the queue under
 * its mark, and since when refusals have waited for their report. */
static raslog_msg_t tick_notice;
static bool drops_waiting, refusals_waiting;
static uint32_t drops_since, refusals_since;

void dodarir_intake_tick(uint32_t now_ms, unsigned long long refused_total)
{
    int32_t outstanding = MSGQ_OUTSTANDING(dodarir_q);
    bool under = outstanding <= DODARIR_HIGH_WATER;
    total_refused.store(refused_total, std::memory_order_relaxed);
#ifdef __GLIBC__
    if (outstanding == 0 && heap_taken.exchange(false, std::memory_order_relaxed))
        (void)malloc_trim(0);
#endif

    if (dropped_count.load(std::memory_order_relaxed) == 0 || !under) {
        drops_waiting = false;
    } else if (!drops_waiting) {
        drops_waiting = true;
        drops_since = now_ms;
    } else if (now_ms - drops_since >= DODARIR_REPORT_QUIET_MS) {
        drops_waiting = false;
        uint32_t count = dropped_count.exchange(0);
        if (count != 0) {
            own_record(&tick_notice);
            if (queue_notices(&tick_notice, count) == COPY_ABANDON)
                dropped_count.fetch_add(count);
        }
    }

    unsigned long long reported = refused_reported.load();
    if (refused_total == reported || !under) {
        refusals_waiting = false;
    } else if (!refusals_waiting) {
        refusals_waiting = true;
        refusals_since = now_ms;
    } else if (now_ms - refusals_since >= DODARIR_REPORT_QUIET_MS) {
        refusals_waiting = false;
        unsigned long long n = refused_total - reported;
        uint32_t count = n > UINT32_MAX ? UINT32_MAX : (uint32_t)n;
        refused_report(&tick_notice, count);
        if (queue_own(&tick_notice) != COPY_ABANDON)
            refused_reported.store(reported + count);
    }
}

void dodarir_intake_report_unclean(long pid, int have_seq, unsigned long long seq)
{
    static raslog_msg_t unclean; /* start-up, main thread, once */
    own_record(&unclean);
    notice_head(&unclean, DODARIR_MSG_LET_THROUGH, &daemon_notice_def);
    unclean.arg_map[0] = 0;
    char *text = (char *)unclean.arg_data;
    if (have_seq)
        snprintf(text, sizeof unclean.arg_data,
                 "the previous dodarir (pid %ld) ended without its exit; the newest flash-log "
                 "record it left is number %llu",
                 pid, seq);
    else
        snprintf(text, sizeof unclean.arg_data,
                 "the previous dodarir (pid %ld) ended without its exit; no flash log tells "
                 "its newest record",
                 pid);
    (void)queue_own(&unclean);
}

uint32_t dodarir_intake_lost_of(const raslog_msg_t *rec)
{
    if (rec->seq != 0)
        return 1; /* a sender's message: the library numbers them from 1 */
    if (rec->msg_id == DODARIR_MSG_DROPPED_BEGIN || rec->msg_id == DODARIR_MSG_REFUSED)
        return 0;
    if (rec->msg_id == DODARIR_MSG_DROPPED_COUNT) {
        uint32_t count;
        memcpy(&count, rec->arg_data + 4, sizeof count);
        return count;
    }
    return 1;
}

/* Writes rec to the flash log as dispatch would, naming the chassis. */
static void append_own(raslog_msg_t *rec)
{
    /* not waited for: the end of the process may come from any thread */
    (void)dodarir_chassis_name_try(rec->sw_name, sizeof rec->sw_name - 1);
    if (rec->sw_name[0] == '\0')
        strcpy(rec->sw_name, "?");
    (void)dodarir_cflog_append(rec); /* what fails is counted for the last report */
}

void dodarir_intake_count_lost(const raslog_msg_t *rec)
{
    dropped_count.fetch_add(dodarir_intake_lost_of(rec));
}

uint32_t dodarir_intake_dropped(void)
{
    return dropped_count.load();
}

void dodarir_intake_report_exit(unsigned long long refused_total)
{
    static raslog_msg_t exit_notice; /* whichever thread ends the process, once */
    uint32_t count = dropped_count.exchange(0);
    if (count != 0) {
        own_record(&exit_notice);
        notice_head(&exit_notice, DODARIR_MSG_DROPPED_BEGIN, &notice_def_1);
        append_own(&exit_notice);
        second_notice(&exit_notice, count);
        append_own(&exit_notice);
    }
    unsigned long long reported = refused_reported.exchange(refused_total);
    if (refused_total > reported) {
        unsigned long long n = refused_total - reported;
        refused_report(&exit_notice, n > UINT32_MAX ? UINT32_MAX : (uint32_t)n);
        append_own(&exit_notice);
    }
}
