/*
 * queue.cpp - dodarir_q and what travels on it: the handle start-up creates,
 * the send every sender uses, the flag that lets a burst of settings changes
 * hold one notice, and the wind-down's deadline. Declared in queue.h; each
 * call may come from any of the daemon's threads.
 */
#include "queue.h"

#include <atomic>

#include "clock.h"
#include "dodarir.h"

#include "msgq.h"

MSG_Q_ID dodarir_q;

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
