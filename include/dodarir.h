/*
 * dodarir.h - what the daemon's subsystems share through the queue and the
 * settings: the queue record and its kinds, and the settings that the
 * dispatcher thread writes and the main thread reads (defined in
 * src/settings.cpp). Each subsystem's own state and entry points are in the
 * header beside its source in src/.
 *
 * Two threads share this storage: the main thread (start-up, event loop, all
 * delivery, settings rewrites) and the dispatcher thread (management requests,
 * message intake, reloads). Word-sized items two threads touch are atomics;
 * multi-word settings (filter entries, the delimiter block, and the switch
 * names of dispatch.h) are written and read under settings_lock, so neither
 * thread ever acts on a half-written value.
 */
#ifndef DODARIR_DODARIR_H
#define DODARIR_DODARIR_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "dodarir_wire.h"
#include "raslog_msg.h"
#include "thread_safety.h"

/* ---- the queue record ---------------------------------------------------- */

/* Kinds of queue record. */
#define QMSG_LOG 0        /* a log message to deliver; msg is its heap copy */
#define QMSG_DELIMITERS 1 /* the delimiters changed: rewrite the settings file */
#define QMSG_FILTER 2     /* a filter changed: rewrite the settings file */
#define QMSG_FACILITY 3   /* the syslog facility changed: rewrite the settings file */
#define QMSG_WAKE 4       /* no work of its own: wakes the event loop to wind down */

/* One record on dodarir_q (queue.h): 48 bytes on every target. */
typedef struct qmsg {
    uint8_t kind;      /* 0: QMSG_* */
    uint8_t pad[3];    /* 1: nothing */
    uint32_t tstamp;   /* 4: sender's time of sending, ms, low 32 bits */
    raslog_msg_t *msg; /* 8: kind 0 only: the heap copy, owned by the receiver */
    uint8_t rest[48 - 8 - sizeof(raslog_msg_t *)]; /* nothing */
} qmsg;

static_assert(sizeof(qmsg) == 48, "qmsg is 48 bytes");
static_assert(offsetof(qmsg, kind) == 0, "qmsg.kind");
static_assert(offsetof(qmsg, tstamp) == 4, "qmsg.tstamp");
static_assert(offsetof(qmsg, msg) == 8, "qmsg.msg");

/* ---- settings (written by the dispatcher thread, read by the main thread) -- */

/* The filter entries: the destinations (DODARIR_DESTS, in dodarir_wire.h)
 * and the subscription's own entry after them. */
#define DODARIR_FILTERS (DODARIR_DESTS + 1)
#define DODARIR_DEST_CONSOLE 1
#define DODARIR_DEST_SYSLOG 2
#define DODARIR_DEST_SEEPROM 3
#define DODARIR_DEST_CF 4
#define DODARIR_DEST_SUBSCRIPTION DODARIR_DESTS

/* The delimiter pair is the block the management service moves:
 * dodarir_delim_block, in dodarir_wire.h. */

/* Guards filter_table, delims and the switch names: held for every
 * multi-word write (dispatcher thread) and for every copy taken by the main
 * thread. */
extern dodarir_mutex settings_lock;

extern raslog_filter_t filter_table[DODARIR_FILTERS] GUARDED_BY(settings_lock); /* zero at start */
extern dodarir_delim_block delims GUARDED_BY(settings_lock);                    /* empty at start */
extern std::atomic<int32_t> syslog_facility; /* 0..7 select LOCAL0..LOCAL7 */

#endif
