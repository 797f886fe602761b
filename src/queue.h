/*
 * queue.h - dodarir_q, the queue between the dispatcher thread and the event
 * loop (queue.cpp): its handle and depth, the send of one record, the
 * settings notices that wait in it, and the wind-down's deadline for what it
 * still holds. Start-up creates it; the intake and the management service
 * send; the event loop alone receives.
 */
#ifndef DODARIR_QUEUE_H
#define DODARIR_QUEUE_H

#include <cstdint>

#include "dodarir.h"

#include "msgq.h"

#define DODARIR_Q_DEPTH 4096 /* records dodarir_q holds */

extern MSG_Q_ID dodarir_q; /* written once by start-up, before any other thread uses it */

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

/* The wind-down after SIGTERM or SIGINT: begin sets the time
 * (dodarir_now_ms) by which what is queued is to be delivered; left gives the
 * ms that remain (0 once it has passed), or -1 while the daemon is not
 * winding down. Any thread. */
void dodarir_drain_begin(uint32_t deadline_ms);
int32_t dodarir_drain_left_ms(void);

#endif
