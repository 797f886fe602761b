/*
 * intake.cpp - message intake and overload notices: dodarir_msg_cb, the
 * daemon's only entry for RAS log messages. Runs on the dispatcher thread,
 * one call at a time; it only copies and enqueues (never formats, filters or
 * blocks).
 *
 * Above DODARIR_HIGH_WATER outstanding records it drops and counts; the first
 * message after the queue has drained is preceded by two notices, the second
 * carrying the count. notice_msg and dropped_count are touched by this
 * callback alone; the notices' definitions are loaded once at start-up, on the
 * main thread, before the callback can run.
 */
#include "intake.h"

#include <cstdlib>
#include <cstring>

#include "dodarir.h"
#include "state.h"

/* What queueing one copy came to. */
enum copy_result {
    COPY_SENT,    /* on the queue, owned by the event loop */
    COPY_FAILED,  /* not sent; the assertion facility said carry on */
    COPY_ABANDON, /* not sent; the call ends here */
};

/* Queues a 528-byte heap copy of src as a kind-0 record. A copy whose send
 * failed reaches nobody and is freed at once. */
static copy_result dodarir_queue_copy(const raslog_msg_t *src)
{
    raslog_msg_t *msg;
    if ((msg = (raslog_msg_t *)malloc(sizeof(raslog_msg_t))) == nullptr) {
        /* returns at once, whatever the facility answers */
        (void)DODARIR_ASSERT("(msg = (raslog_msg_t *)malloc(sizeof (raslog_msg_t))) != NULL");
        return COPY_ABANDON;
    }
    memcpy(msg, src, sizeof(raslog_msg_t));

    qmsg q;
    memset(&q, 0, sizeof q);
    q.kind = QMSG_LOG;
    q.tstamp = dodarir_tstamp();
    q.msg = msg;
    if (mqWrite(dodarir_q, &q) < 0) {
        free(msg);
        if (DODARIR_ASSERT("mqWrite(dodarir_q, &qmsg) >= 0") == 0)
            return COPY_ABANDON;
        return COPY_FAILED;
    }
    return COPY_SENT;
}

/* Sets the word at offset 28 (the sender's sequence number) to 0 and puts
 * def over msg_def: what both notices share. */
static void dodarir_notice_head(uint32_t id, const rlmc_def_t *def)
{
    notice_msg.msg_id = id;
    memcpy(&notice_msg.msg_def, def, sizeof notice_msg.msg_def);
    notice_msg.seq = 0;
}

/* When start-up found no catalog definition for a notice (notice_defs_valid
 * 0), its block stays all zero: the notices are still queued with their ids
 * and arguments, so triggers see them, but with severity 0 they pass no
 * destination filter. */
void dodarir_msg_cb(const raslog_msg_t *msg)
{
    int32_t outstanding = MSGQ_OUTSTANDING(dodarir_q);

    if (outstanding > DODARIR_HIGH_WATER) {
        if (msg->msg_id != DODARIR_MSG_LET_THROUGH && msg->msg_id != DODARIR_MSG_DROPPED_COUNT) {
            ++dropped_count;
            return;
        }
    } else if (dropped_count != 0) {
        /* first notice: the current message under the first notice's id */
        memcpy(&notice_msg, msg, sizeof notice_msg);
        dodarir_notice_head(DODARIR_MSG_DROPPED_BEGIN, &notice_def_1);
        if (dodarir_queue_copy(&notice_msg) == COPY_ABANDON)
            return;

        /* second notice, built on the first: 0, the count, the queue's name */
        dodarir_notice_head(DODARIR_MSG_DROPPED_COUNT, &notice_def_2);
        notice_msg.arg_map[0] = 0;
        notice_msg.arg_map[1] = 1;
        notice_msg.arg_map[2] = 2;
        int32_t zero = 0;
        uint32_t count = dropped_count;
        memcpy(notice_msg.arg_data + 0, &zero, sizeof zero);
        memcpy(notice_msg.arg_data + 4, &count, sizeof count);
        memcpy(notice_msg.arg_data + 8, "dodarir_q", 10);
        if (dodarir_queue_copy(&notice_msg) == COPY_ABANDON)
            return;

        dropped_count = 0;
    }

    (void)dodarir_queue_copy(msg);
}

/* Copies the catalog definitions of both notices for the callback; with
 * either missing, notice_defs_valid stays 0. Start-up, main thread, before
 * the subscription reaches the dispatcher. */
void dodarir_load_notice_defs(void)
{
    const rlmc_def_t *def_1 = rlmc_get_msg(msg_cat, DODARIR_MSG_DROPPED_BEGIN);
    const rlmc_def_t *def_2 = rlmc_get_msg(msg_cat, DODARIR_MSG_DROPPED_COUNT);
    if (def_1 != nullptr)
        memcpy(&notice_def_1, def_1, sizeof notice_def_1);
    if (def_2 != nullptr)
        memcpy(&notice_def_2, def_2, sizeof notice_def_2);
    notice_defs_valid = def_1 != nullptr && def_2 != nullptr;
}
