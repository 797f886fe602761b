/*
 * dodarir_wire.h - what travels on the daemon's two sockets, named once for
 * the daemon, the platform layer, the tools and the tests: the sockets' names,
 * the IPC service's packets and statuses, and the management service's
 * function types, payloads and debug sub-commands. The layouts are described
 * in docs/intake-socket.md, docs/ipc.md and docs/management.md.
 */
#ifndef DODARIR_WIRE_H
#define DODARIR_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include "raslog_msg.h"

/* ---- the sockets, both in the platform's run directory <root>/run/dodarir */

#define RASLOG_SOCKET_NAME "raslog.sock" /* message intake: one raslog_msg_t a datagram */
#define IPC_SOCKET_SUFFIX ".sock"        /* an IPC service listens at <run dir>/<name>.sock */

/* ---- IPC packets: u32 type, u32 companion, then the type's data ---------- */

#define IPC_HDR_LEN 8 /* the two words every packet starts with */

/* Answers of a service: a reply packet for each ipcSend (the data as sent),
 * then one status packet (i32 result). A request's type word is its
 * function type. */
#define IPC_PKT_REPLY 1u
#define IPC_PKT_STATUS 2u

/* Results the service gives in the status packet without running a callback. */
#define IPC_ST_NOCB -2     /* no callback for the function type */
#define IPC_ST_TOOBIG -7   /* request longer than the service's max_len */
#define IPC_ST_REFUSED -13 /* peer is neither root nor the daemon's own user */
#define IPC_ST_SHORT -22   /* request shorter than its 8-byte header */

/* The send buffer a service asks for on each connection (SO_SNDBUF; the
 * kernel doubles it): what a peer that does not read pins there. Sized so
 * that the largest answer, the status of a full trigger table and the totals (19 packets),
 * fits whole: a client that reads each answer never leaves any waiting in
 * the service's queue. */
#define IPC_CONN_SNDBUF 40960

/* ---- the management service ---------------------------------------------- */

#define DODARIR_IPC_SERVICE "DODARIR_IPC"
#define DODARIR_IPC_MAX_REQUEST 3072 /* bytes of a request, header included */

/* Function types. Type 4 is never registered: it gets the invalid-type answer. */
#define MGMT_SET_FILTER 0
#define MGMT_GET_FILTER 1
#define MGMT_SET_DELIM 2
#define MGMT_GET_DELIM 3
#define MGMT_RELOAD 5
#define MGMT_DEBUG 6
#define MGMT_SET_SWITCH_NAME 7
#define MGMT_SET_FACILITY 8
#define MGMT_GET_FACILITY 9
#define MGMT_TYPES 10  /* types 0 to 9 */
#define MGMT_STATUS 16 /* the daemon's state, to the caller; 10 to 15 stay unused */

/* The destinations a filter is set for, 0 to 4: 0 reserved, then console,
 * syslog, SEEPROM and flash log (1 to 4, the ones a get reads back). The
 * settings file keeps their entries and the status reply carries them. */
#define DODARIR_DESTS 5

/* Payload sizes, in bytes; a get type's reply has its set type's size. */
#define MGMT_FILTER_PAYLOAD 16                            /* i32 destination, sev, type, sw */
#define MGMT_DELIM_PAYLOAD 22                             /* dodarir_delim_block */
#define MGMT_DEBUG_PAYLOAD 8                              /* i32 sub-command, i32 value */
#define MGMT_SWITCH_NAME_PAYLOAD (4 + RASLOG_SW_NAME_LEN) /* i32 index, the name */
#define MGMT_FACILITY_PAYLOAD 4                           /* i32 facility, 0..7 */
#define MGMT_STATUS_SIZE 116 /* the first reply packet of MGMT_STATUS: dodarir_status */

/* Sub-commands of MGMT_DEBUG. */
#define MGMT_DEBUG_LOG_CON 0         /* value: the console diagnostic level */
#define MGMT_DEBUG_DUMP 1            /* the state dump on the daemon's console */
#define MGMT_DEBUG_TIMING 2          /* value: timing prints on (non-zero) or off */
#define MGMT_DEBUG_RELOAD_TRIGGERS 3 /* reload the trigger file */

#define DODARIR_DELIM_LEN 11 /* 10 characters and the NUL */

/* The delimiter pair, one 22-byte block as the management service moves it
 * and as the daemon keeps it. */
typedef struct dodarir_delim_block {
    char delim_begin[DODARIR_DELIM_LEN];
    char delim_end[DODARIR_DELIM_LEN];
} dodarir_delim_block;
static_assert(sizeof(dodarir_delim_block) == MGMT_DELIM_PAYLOAD, "delimiter block is 22 bytes");
static_assert(offsetof(dodarir_delim_block, delim_end) == 11, "delim_end follows delim_begin");

/* The status reply (MGMT_STATUS, no payload read): one packet holding a
 * dodarir_status, then the loaded trigger entries in table order, at most
 * MGMT_STATUS_TRIGGERS_PER_PACKET dodarir_status_trigger records a packet, so
 * that no reply packet is longer than DODARIR_IPC_MAX_REQUEST. */
typedef struct dodarir_status {
    int32_t pid;
    uint32_t uptime_s;                /* seconds since start-up, on the monotonic clock */
    int32_t filter[DODARIR_DESTS][3]; /* destinations 0 to 4: sev, type, sw */
    dodarir_delim_block delims;
    uint8_t pad[2];          /* zero */
    int32_t facility;        /* as stored; above 7 is used as LOCAL7 */
    int32_t outstanding;     /* records waiting in the daemon's queue */
    uint32_t dropped;        /* messages dropped and not yet reported by a notice */
    int32_t log_con;         /* the console diagnostic level */
    int32_t timing;          /* the timing flag */
    int32_t trigger_entries; /* entries loaded; this many records follow */
} dodarir_status;
static_assert(sizeof(dodarir_status) == MGMT_STATUS_SIZE, "status record is 116 bytes");

#define MGMT_STATUS_CMD_LEN 256 /* a command template and its NUL */
#define MGMT_STATUS_ID_LEN 32   /* a message id's text form and its NUL */
typedef struct dodarir_status_trigger {
    uint32_t msg_id;
    int32_t count; /* > 0 runs left, 0 none, < 0 unlimited */
    char id_text[MGMT_STATUS_ID_LEN];
    char command[MGMT_STATUS_CMD_LEN];
} dodarir_status_trigger;
static_assert(sizeof(dodarir_status_trigger) == 296, "status trigger record is 296 bytes");
#define MGMT_STATUS_TRIGGERS_PER_PACKET 10 /* 2960 bytes of data a packet */

/* The status reply's last packet, after the trigger records: the running
 * totals since start-up. A caller that reads only the record and the
 * trigger records stops at it, as its length is no multiple of theirs; a
 * daemon older than it sends none. Host byte order, as every packet. */
#define MGMT_STATUS_TOTALS_SIZE 112
typedef struct dodarir_status_totals {
    uint64_t received; /* records the subscription handed to intake */
    uint64_t own;      /* the daemon's own records queued: overload notices, reports */
    uint64_t dropped;  /* messages dropped by the queue over its high-water mark */
    uint64_t refused;  /* records the subscription's filter refused */
    uint64_t delivered[DODARIR_DESTS]; /* records each destination took; 0 unused */
    uint64_t console_lost;             /* lines of console output lost */
    uint64_t syslog_missed;            /* syslog records missed while it was not functional */
    uint64_t triggers_run;             /* trigger commands started */
    uint64_t triggers_killed;          /* of them, killed at their time limit */
    uint64_t seeprom_failed;           /* SEEPROM records lost to a failed ring write */
} dodarir_status_totals;
/* A daemon before seeprom_failed sends the totals up to triggers_killed. */
#define MGMT_STATUS_TOTALS_MIN_SIZE 104
static_assert(sizeof(dodarir_status_totals) == MGMT_STATUS_TOTALS_SIZE, "totals are 112 bytes");
static_assert(offsetof(dodarir_status_totals, seeprom_failed) == MGMT_STATUS_TOTALS_MIN_SIZE,
              "later totals only follow the first ones");
static_assert(MGMT_STATUS_TOTALS_MIN_SIZE % sizeof(dodarir_status_trigger) != 0,
              "an older daemon's totals are told apart from trigger records too");
static_assert(offsetof(dodarir_status_totals, delivered) == 32, "delivered follows refused");
static_assert(offsetof(dodarir_status_totals, triggers_killed) == 96, "the last total");
static_assert(MGMT_STATUS_TOTALS_SIZE % sizeof(dodarir_status_trigger) != 0,
              "the totals packet is told apart from trigger records by its length");
static_assert(IPC_HDR_LEN + MGMT_STATUS_TRIGGERS_PER_PACKET * sizeof(dodarir_status_trigger) <=
                  DODARIR_IPC_MAX_REQUEST,
              "a status packet stays within the request limit");

#endif
