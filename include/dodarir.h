/*
 * dodarir.h - the daemon's shared records, settings, counters and handles
 * (defined in src/state.cpp). Each subsystem's entry points are in the header
 * beside its source in src/.
 *
 * Two threads share this storage: the main thread (start-up, event loop, all
 * delivery, settings rewrites) and the dispatcher thread (management requests,
 * message intake, reloads). Word-sized items two threads touch are atomics;
 * multi-word settings (filter entries, the delimiter block, switch names) are
 * written and read under settings_lock, so neither thread ever acts on a
 * half-written value. The trigger table has its own lock, trigger_lock.
 */
#ifndef DODARIR_DODARIR_H
#define DODARIR_DODARIR_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "dodarir_wire.h"
#include "msgq.h"
#include "raslog.h"
#include "raslog_msg.h"
#include "sysmod.h"
#include "thread_safety.h"
#include "timer.h"

/* ---- the queue record ---------------------------------------------------- */

/* Kinds of queue record. */
#define QMSG_LOG 0        /* a log message to deliver; msg is its heap copy */
#define QMSG_DELIMITERS 1 /* the delimiters changed: rewrite the settings file */
#define QMSG_FILTER 2     /* a filter changed: rewrite the settings file */
#define QMSG_FACILITY 3   /* the syslog facility changed: rewrite the settings file */
#define QMSG_WAKE 4       /* no work of its own: wakes the event loop to wind down */

/* One record on dodarir_q: 48 bytes on every target. */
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

#define DODARIR_Q_DEPTH 4096    /* records dodarir_q holds */
#define DODARIR_HIGH_WATER 1024 /* above this many outstanding, intake drops */

/* ---- settings (written by the dispatcher thread, read by the main thread) -- */

#define DODARIR_FILTERS 6
#define DODARIR_DEST_CONSOLE 1
#define DODARIR_DEST_SYSLOG 2
#define DODARIR_DEST_SEEPROM 3
#define DODARIR_DEST_CF 4
#define DODARIR_DEST_SUBSCRIPTION 5

/* The delimiter pair is the block the management service moves:
 * dodarir_delim_block, in dodarir_wire.h. */

/* Guards filter_table, delims and switch_names: held for every multi-word
 * write (dispatcher thread) and for every copy taken by the main thread. */
extern dodarir_mutex settings_lock;

extern raslog_filter_t filter_table[DODARIR_FILTERS] GUARDED_BY(settings_lock); /* zero at start */
extern dodarir_delim_block delims GUARDED_BY(settings_lock);                    /* empty at start */
extern std::atomic<int32_t> syslog_facility; /* 0..7 select LOCAL0..LOCAL7 */

/* Switch-name cache: chassis, instance 0, instance 1. */
#define DODARIR_SW_CHASSIS 0
extern char switch_names[3][RASLOG_SW_NAME_LEN] GUARDED_BY(settings_lock);
extern int32_t switch_names_valid; /* main thread only */

/* ---- overload notices (intake callback only, after start-up) -------------- */

extern raslog_msg_t notice_msg;   /* the record both notices are built on */
extern rlmc_def_t notice_def_1;   /* catalog definition of 0x50003 */
extern rlmc_def_t notice_def_2;   /* catalog definition of 0x1050005 */
extern int32_t notice_defs_valid; /* 1 when start-up found both definitions */

#define DODARIR_MSG_DROPPED_BEGIN 0x50003u   /* first notice */
#define DODARIR_MSG_LET_THROUGH 0x50002u     /* let through while over the mark */
#define DODARIR_MSG_DROPPED_COUNT 0x1050005u /* second notice, also let through */
#define DODARIR_MSG_REFUSED 0x50004u         /* records the subscription's filter refused */

/* ---- counters, flags and handles ----------------------------------------- */

extern MSG_Q_ID dodarir_q;                   /* written once by start-up */
extern sysmod_handle_t SysModHandle;         /* start-up; exit handler and SEEPROM: atomic */
extern std::atomic<uint32_t> dropped_count;  /* intake adds; whoever reports takes it whole */
extern std::atomic<int32_t> timing_enabled;  /* debug function; read by dispatch */
extern int32_t swd_registered;               /* event loop only */
extern std::atomic<int32_t> swd_timeout;     /* every refresh; ms; 10000 at start */
extern std::atomic<timer_id_t> syslog_timer; /* event loop at start; syslog step, guard */
extern std::atomic<int32_t> own_pid;         /* event loop at start; guard callback; -1 */

/* ---- trigger table ------------------------------------------------------- */

#define DODARIR_MAX_TRIGGERS 160
#define DODARIR_TRIGGER_CMD_LEN 256

typedef struct trigger_entry {
    uint32_t msg_id;                       /* compared with raslog_msg_t.msg_id */
    int32_t count;                         /* > 0 runs left, 0 inactive, < 0 unlimited */
    char command[DODARIR_TRIGGER_CMD_LEN]; /* template, NUL-terminated */
} trigger_entry;

/* Guards trigger_table and support_entries: a load builds under it, the
 * trigger step matches and counts under it, the dump reads under it. */
extern dodarir_mutex trigger_lock;
extern trigger_entry trigger_table[DODARIR_MAX_TRIGGERS] GUARDED_BY(trigger_lock);
extern int32_t support_entries GUARDED_BY(trigger_lock); /* 0..160 */

/* ---- absolute paths of the daemon's files (resolved under DODARIR_ROOT) --- */

#define DODARIR_CONF_PATH "/etc/raslog.conf"
#define DODARIR_TRIGGER_PATH "/etc/corvane/rastrigger.conf"
#define DODARIR_HACONFIG_DIR "/config"
#define DODARIR_HACONFIG_PATH "/config/haconfig"

#endif
