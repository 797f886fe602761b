/*
 * intake.h - message intake (intake.cpp): the subscription's callback, run
 * on the dispatcher thread for every RAS log message, and the overload
 * notices it queues after a drop.
 */
#ifndef DODARIR_INTAKE_H
#define DODARIR_INTAKE_H

#include <atomic>
#include <cstdint>

#include "raslog_msg.h"

#define DODARIR_HIGH_WATER 1024 /* above this many outstanding in dodarir_q, intake drops */

#define DODARIR_MSG_DROPPED_BEGIN 0x50003u   /* first notice */
#define DODARIR_MSG_LET_THROUGH 0x50002u     /* let through while over the mark */
#define DODARIR_MSG_DROPPED_COUNT 0x1050005u /* second notice, also let through */
#define DODARIR_MSG_REFUSED 0x50004u         /* records the subscription's filter refused */

/* The overload notices' catalog definitions: start-up loads them before the
 * callback can run (dodarir_load_notice_defs); then only read. */
extern rlmc_def_t notice_def_1;   /* catalog definition of 0x50003 */
extern rlmc_def_t notice_def_2;   /* catalog definition of 0x1050005 */
extern int32_t notice_defs_valid; /* 1 when start-up found both definitions */

/* Messages dropped and not yet reported: the callback adds, whoever reports
 * takes it whole in one exchange. */
extern std::atomic<uint32_t> dropped_count;

/* Queues a copy of msg for the event loop, or drops and counts it above the
 * high-water mark; never formats, filters or blocks. */
void dodarir_msg_cb(const raslog_msg_t *msg);

/* Copies of messages kept for reuse; a backlog deeper than this takes the
 * rest from the heap. */
#define DODARIR_SPARE_COPIES 64

/* Gives back a copy that a kind-0 record carried, once the event loop is done
 * with it: a spare is kept for the next message, a heap copy freed. Null is
 * ignored. */
void dodarir_release_copy(raslog_msg_t *msg);

/* Takes the two notices' definitions, and the refusal report's, from the
 * catalog. Start-up. */
void dodarir_load_notice_defs(void);

/* How long drops (with the queue under its mark) and refusals wait before
 * the event loop reports them without a message. */
#define DODARIR_REPORT_QUIET_MS 1000

/* The event loop's pass, main thread: queues the two notices once drops have
 * waited DODARIR_REPORT_QUIET_MS with the queue under its mark and no message
 * has brought them, and a refusal report (0x50004 with the number) once the
 * subscription's filter has refused records unreported for as long.
 * refused_total is the subscription's running count of refusals. */
void dodarir_intake_tick(uint32_t now_ms, unsigned long long refused_total);

/* The event loop's pass also hands the heap back: with the queue empty, and
 * copies taken from the heap since the last time (the spares ran out under
 * load), the allocator's free memory is returned to the system. */

/* What throwing a queued record away loses: the count of a second notice of
 * the daemon's own, nothing for its first notice or refusal report, one
 * message for anything else. */
uint32_t dodarir_intake_lost_of(const raslog_msg_t *rec);

/* Counts among the drops what throwing the queued rec away at the end of
 * the process loses (dodarir_intake_lost_of). Any thread. */
void dodarir_intake_count_lost(const raslog_msg_t *rec);

/* The drops not yet reported, in one atomic load: for the status reply. */
uint32_t dodarir_intake_dropped(void);

/* Start-up: queues the daemon's notice (0x50002) that the previous daemon on
 * this root, pid, ended without its exit handler (its pid file was left
 * behind), with the newest flash-log sequence it left when have_seq. */
void dodarir_intake_report_unclean(long pid, int have_seq, unsigned long long seq);

/* At the end of the process: writes to the flash log, whatever its filter,
 * the two notices for every drop not yet reported (records thrown away at
 * the end included: count them with dodarir_intake_count_lost first), and
 * the refusal report for refusals not yet reported. */
void dodarir_intake_report_exit(unsigned long long refused_total);

#endif
