/*
 * raslog_msg.h - the RAS log library's message record and its catalog
 * definition block, as every sender builds them and the daemon receives them.
 * Installed as <dodarir/raslog_msg.h> beside the library's <dodarir/raslog.h>,
 * so C99 and C++ alike read it.
 *
 * Fixed-size records of fixed-width fields only: no pointer, no long, so the
 * layout is the same on 64-bit little-endian hosts and on the 32-bit
 * big-endian control processor. Multi-byte fields are in host byte order.
 * Every offset that any program relies on is pinned by a static_assert below.
 */
#ifndef DODARIR_RASLOG_MSG_H
#define DODARIR_RASLOG_MSG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Severities: 1 is the most severe. Valid values are 1 to 4. */
#define RASLOG_CRITICAL 1
#define RASLOG_ERROR 2
#define RASLOG_WARNING 3
#define RASLOG_INFO 4

#define RASLOG_SUCCESS 0

#define RASLOG_MAX_ARGS 16      /* arguments of one message */
#define RASLOG_ARG_DATA_LEN 256 /* bytes of argument values, 64 slots of 4 */
#define RASLOG_SW_NAME_LEN 16   /* switch name field, NUL included */
#define RASLOG_TEXT_ID_LEN 16   /* text id field of a definition, NUL included */
#define RASLOG_TEMPLATE_LEN 124 /* template field of a definition, NUL included */

/* Argument type codes, two bits per argument in arg_types. */
#define RASLOG_ARG_STR 0
#define RASLOG_ARG_INT 1
#define RASLOG_ARG_INT2 2
#define RASLOG_ARG_DOUBLE 3

/* Record flags the daemon interprets; the other bits are the library's. */
#define RASLOG_FLAG_NO_SEEPROM 0x02    /* never write to the SEEPROM error log */
#define RASLOG_FLAG_FORCE_SEEPROM 0x10 /* write even when the SEEPROM filter rejects */

/* A message's definition as the catalog holds it: 160 bytes, copied whole into
 * every record's msg_def. */
typedef struct rlmc_def {
    uint32_t msg_id;                  /* 0: numeric id, module << 16 | number */
    uint32_t msg_class;               /* 4: class number 0..31; filter bit 1 << class */
    int32_t severity;                 /* 8: RASLOG_CRITICAL .. RASLOG_INFO */
    char text_id[RASLOG_TEXT_ID_LEN]; /* 12: e.g. "LOGD-1003", NUL-terminated */
    char tmpl[RASLOG_TEMPLATE_LEN];   /* 28: text with %1..%9 argument references */
    uint32_t arg_types;               /* 152: two bits per argument, argument 0 lowest */
    int32_t arg_count;                /* 156: number of arguments, at most 16 */
} rlmc_def_t;

/* One logged event: exactly 528 bytes, one datagram on the intake socket. */
typedef struct raslog_msg {
    int32_t sw_scope;                 /* 0: 1 = carries its switch instance's name */
    int32_t sw_instance;              /* 4: -1 none, 0 or 1 */
    int32_t pid;                      /* 8: sender's process id (library) */
    uint32_t msg_id;                  /* 12: catalog id */
    uint32_t tv_sec;                  /* 16: sender's time stamp, seconds (library) */
    uint32_t tv_usec;                 /* 20: and microseconds (library) */
    uint32_t rl_version;              /* 24: record version, RASLOG_MSG_VERSION (library) */
    uint32_t seq;                     /* 28: sender's sequence number; 0 in the daemon's notices */
    char sw_name[RASLOG_SW_NAME_LEN]; /* 32: switch name, written by dispatch */
    uint32_t rl_reserved1;            /* 48: library */
    uint32_t flags;                   /* 52: RASLOG_FLAG_* and library bits */
    uint32_t errlog_oid;              /* 56: first SEEPROM object, 0 = none */
    uint8_t rl_reserved2[36];         /* 60: library */
    uint8_t arg_map[RASLOG_MAX_ARGS]; /* 96: argument i starts in slot arg_map[i] */
    uint8_t arg_data[RASLOG_ARG_DATA_LEN]; /* 112: 4-byte slots of argument values */
    rlmc_def_t msg_def;                    /* 368: the definition of msg_id */
} raslog_msg_t;

#define RASLOG_MSG_VERSION 1

/* A destination filter entry: three signed words. */
typedef struct raslog_filter {
    int32_t sev;  /* 1..4 passes severities 1..sev; anything else passes nothing */
    int32_t type; /* 0 passes every class; else the class bit must be set */
    int32_t sw;   /* -1 passes all; 0 or 1 passes chassis-scoped and that instance;
                     RASLOG_SW_CHASSIS the chassis-scoped only */
} raslog_filter_t;
#define RASLOG_SW_ALL (-1)
#define RASLOG_SW_CHASSIS (-2)

#ifdef __cplusplus
}
#endif

/* The layout checks stop any build that would get it wrong: C11 and C++11
 * say so in words; C99, which has no such assertion, by a typedef of an
 * array whose size is negative when the check fails. */
#if (defined(__cplusplus) && __cplusplus >= 201103L) ||                                            \
    (!defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
#ifdef __cplusplus
#define RASLOG_STATIC_ASSERT(cond, what) static_assert(cond, what)
#else
#define RASLOG_STATIC_ASSERT(cond, what) _Static_assert(cond, what)
#endif
#else
#define RASLOG_STATIC_ASSERT(cond, what) RASLOG_STATIC_ASSERT_AT(cond, __LINE__)
#define RASLOG_STATIC_ASSERT_AT(cond, line) RASLOG_STATIC_ASSERT_AT2(cond, line)
#define RASLOG_STATIC_ASSERT_AT2(cond, line)                                                       \
    typedef char raslog_layout_check_##line[(cond) ? 1 : -1]
#endif

RASLOG_STATIC_ASSERT(sizeof(rlmc_def_t) == 160, "definition block is 160 bytes");
RASLOG_STATIC_ASSERT(offsetof(rlmc_def_t, severity) == 8, "def severity");
RASLOG_STATIC_ASSERT(offsetof(rlmc_def_t, arg_types) == 152, "def arg_types");
RASLOG_STATIC_ASSERT(offsetof(rlmc_def_t, arg_count) == 156, "def arg_count");

RASLOG_STATIC_ASSERT(sizeof(raslog_msg_t) == 528, "raslog_msg_t is 528 bytes");
RASLOG_STATIC_ASSERT(offsetof(raslog_msg_t, sw_scope) == 0, "sw_scope");
RASLOG_STATIC_ASSERT(offsetof(raslog_msg_t, sw_instance) == 4, "sw_instance");
RASLOG_STATIC_ASSERT(offsetof(raslog_msg_t, msg_id) == 12, "msg_id");
RASLOG_STATIC_ASSERT(offsetof(raslog_msg_t, seq) == 28, "word at 28");
RASLOG_STATIC_ASSERT(offsetof(raslog_msg_t, sw_name) == 32, "sw_name");
RASLOG_STATIC_ASSERT(offsetof(raslog_msg_t, flags) == 52, "flags");
RASLOG_STATIC_ASSERT(offsetof(raslog_msg_t, errlog_oid) == 56, "errlog_oid");
RASLOG_STATIC_ASSERT(offsetof(raslog_msg_t, arg_map) == 96, "arg_map");
RASLOG_STATIC_ASSERT(offsetof(raslog_msg_t, arg_data) == 112, "arg_data");
RASLOG_STATIC_ASSERT(offsetof(raslog_msg_t, msg_def) == 368, "msg_def");
RASLOG_STATIC_ASSERT(offsetof(raslog_msg_t, msg_def.severity) == 376, "severity");
RASLOG_STATIC_ASSERT(offsetof(raslog_msg_t, msg_def.arg_types) == 520, "arg_types");
RASLOG_STATIC_ASSERT(offsetof(raslog_msg_t, msg_def.arg_count) == 524, "arg_count");

RASLOG_STATIC_ASSERT(sizeof(raslog_filter_t) == 12, "filter entry is three words");

#endif
