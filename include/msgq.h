/*
 * msgq.h - bounded message queues of fixed-size records: many senders, one
 * receiver, receive with a time-out. The count of outstanding records is the
 * first word of the queue object, readable at any time without a call or lock.
 */
#ifndef DODARIR_MSGQ_H
#define DODARIR_MSGQ_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct msg_q {
    int32_t num_msgs; /* records sent and not yet received; updated atomically */
} * MSG_Q_ID;

/* Reads the outstanding count of q without taking anything from it; 0 for a
 * missing queue (start-up may carry on past a failed create). */
#define MSGQ_OUTSTANDING(q) ((q) ? __atomic_load_n(&(q)->num_msgs, __ATOMIC_RELAXED) : 0)

/* A queue for max_msgs records of msg_len bytes; NULL on failure. */
MSG_Q_ID msgQCreate(int max_msgs, int msg_len, int options, const char *name);

/* Copies len (the queue's record size) bytes of buf into q before returning.
 * Never waits when the queue is full. 0 when queued, -1 when not (full, bad
 * handle, bad length). */
int msgQSend(MSG_Q_ID q, const void *buf, int len, int timeout, int prio);

/* Waits at most timeout_ms for one record and copies it into buf (len must be
 * the record size). 0 when a record was received, 1 when the time passed
 * without one, -1 on failure (nothing is delivered). */
int msgQReceive(MSG_Q_ID q, void *buf, int len, int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
