/*
 * dodarir/raslog.h - the RAS log library, as a program that logs to the
 * dodarir daemon calls it: one typed message built from its catalog
 * definition and handed to the daemon's intake socket without ever stalling
 * the caller for longer than a bound it chooses. Defined in libraslog
 * (-lraslog, pkg-config raslog, CMake raslog::raslog). C99 and C++.
 *
 * Every call is safe from any thread, at any time, in any number; none
 * but raslog_reload_catalogs allocates memory once the first message has
 * been built. A send waits for room in the daemon's socket at most the
 * process's wait bound (5 ms unless raslog_set_wait_ms chose another) or the
 * bound given to the call; a message that cannot be handed over is counted,
 * and the count is sent to the daemon as a message of its own (LOGD-5) by
 * the next send that goes through. The
 * connection is made at the first send and made again whenever the daemon
 * restarts or is replaced; a child process after fork() gets a connection of
 * its own. Nothing raises a signal (no SIGPIPE), and the socket is closed on
 * exec. Results are 0 or a negative RASLOG_E* code (raslog_strerror).
 * The page docs/raslog-library.md and raslog(3) say the same at length.
 */
#ifndef DODARIR_RASLOG_LIB_H
#define DODARIR_RASLOG_LIB_H

#include <stddef.h>
#include <stdint.h>

#include <dodarir/raslog_msg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version: these macros are the one place it is written
 * (the build, the soname and the packages read it from here). */
#define RASLOG_VERSION_MAJOR 1
#define RASLOG_VERSION_MINOR 1
#define RASLOG_VERSION_PATCH 0
#define RASLOG_VERSION_NUMBER                                                                      \
    (RASLOG_VERSION_MAJOR * 10000 + RASLOG_VERSION_MINOR * 100 + RASLOG_VERSION_PATCH)

/* The version of the library the program runs with, "MAJOR.MINOR.PATCH". */
const char *raslog_version(void);

/* ---- results --------------------------------------------------------------- */

/* 0 is success (RASLOG_SUCCESS). The failures that say the message could
 * not be handed over (RASLOG_ENODAEMON, RASLOG_EACCES, RASLOG_ETIMEDOUT,
 * RASLOG_EIO) count the message as lost; the others are the caller's and
 * count nothing. */
#define RASLOG_EINVAL (-1)    /* a null definition, record or string, nargs or wait out of range */
#define RASLOG_EUNKNOWN (-2)  /* the catalogs loaded at run time do not know the id */
#define RASLOG_EARGCOUNT (-3) /* nargs is not the definition's argument count */
#define RASLOG_EARGTYPE (-4)  /* an argument's type is not the one its definition gives */
#define RASLOG_ETOOLONG (-5)  /* the arguments do not fit the record's 256 bytes */
#define RASLOG_ENODAEMON (-6) /* no daemon takes messages at the intake socket */
#define RASLOG_EACCES (-7)    /* the intake socket refuses this user (mode 0600) */
#define RASLOG_ETIMEDOUT (-8) /* the daemon had no room for the message within the wait */
#define RASLOG_EIO (-9)       /* the socket failed otherwise; errno says why */

/* A short English text for a result of this library ("success" for 0, a
 * text naming the code for one it does not know); never NULL. */
const char *raslog_strerror(int code);

/* ---- arguments and record fields ------------------------------------------ */

/* One typed argument. type is RASLOG_ARG_STR, _INT, _INT2 or _DOUBLE; either
 * integer code stands for the other. A string is copied into the record
 * during the call. */
typedef struct raslog_arg {
    int32_t type;
    union {
        int32_t i;
        double d;
        const char *s;
    } v;
} raslog_arg_t;

static inline raslog_arg_t raslog_arg_str(const char *s)
{
    raslog_arg_t a;
    a.type = RASLOG_ARG_STR;
    a.v.s = s;
    return a;
}
static inline raslog_arg_t raslog_arg_int(int32_t i)
{
    raslog_arg_t a;
    a.type = RASLOG_ARG_INT;
    a.v.i = i;
    return a;
}
static inline raslog_arg_t raslog_arg_int2(int32_t i)
{
    raslog_arg_t a;
    a.type = RASLOG_ARG_INT2;
    a.v.i = i;
    return a;
}
static inline raslog_arg_t raslog_arg_double(double d)
{
    raslog_arg_t a;
    a.type = RASLOG_ARG_DOUBLE;
    a.v.d = d;
    return a;
}

/* An argument of each type, for initialisers: raslog_arg_t args[] =
 * { RASLOG_A_STR(name), RASLOG_A_INT(port) }. */
#define RASLOG_A_STR(x) raslog_arg_str(x)
#define RASLOG_A_INT(x) raslog_arg_int(x)
#define RASLOG_A_INT2(x) raslog_arg_int2(x)
#define RASLOG_A_DOUBLE(x) raslog_arg_double(x)

/* The record fields a caller may set. */
typedef struct raslog_fields {
    int32_t sw_scope;    /* 1 switch-scoped (the line names its switch), 0 chassis-scoped */
    int32_t sw_instance; /* -1 none, 0 or 1 */
    uint32_t flags;      /* RASLOG_FLAG_* */
    uint32_t errlog_oid; /* first SEEPROM object to write to, 0 none */
} raslog_fields_t;

/* Fields with the given scope and nothing else set: instance -1, flags 0,
 * object 0. A generated header passes its message's scope so. */
#define RASLOG_FIELDS_INIT(scope)                                                                  \
    {                                                                                              \
        (scope), -1, 0, 0                                                                          \
    }

/* ---- sending ---------------------------------------------------------------- */

/* The process's wait bound in milliseconds unless the program sets another. */
#define RASLOG_WAIT_DEFAULT_MS 5
/* As the wait of one call: the process's bound. */
#define RASLOG_WAIT_PROCESS (-1)

/* Builds one message from the caller's own definition (the generated header's
 * static const rlmc_def_t: the record carries it, so the daemon formats what
 * the sender meant) and nargs arguments of the definition's types, and hands
 * it to the daemon, waiting at most the process's bound for room. fields NULL
 * stands for RASLOG_FIELDS_INIT(0). 0, or RASLOG_EINVAL, RASLOG_EARGCOUNT,
 * RASLOG_EARGTYPE, RASLOG_ETOOLONG (nothing sent, nothing counted), or
 * RASLOG_ENODAEMON, RASLOG_EACCES, RASLOG_ETIMEDOUT, RASLOG_EIO (counted as
 * lost). */
int raslog_send_def(const rlmc_def_t *def, const raslog_fields_t *fields, const raslog_arg_t *args,
                    int nargs);

/* The same by id, the definition taken from the catalogs the library loaded
 * at run time; fields NULL takes that catalog's scope for the message. Also
 * RASLOG_EUNKNOWN when no loaded catalog knows msg_id. */
int raslog_send_id(uint32_t msg_id, const raslog_fields_t *fields, const raslog_arg_t *args,
                   int nargs);

/* Loads the catalogs of the catalog directory anew, for raslog_send_id: a
 * catalog installed after the program's first raslog_send_id is found once
 * this ran. Every *.catalog file of the directory (DODARIR_CATALOG_DIR, else
 * /usr/share/dodarir/catalog under DODARIR_ROOT) is read; a file that does
 * not parse, or whose module number, name or a text id clashes with one
 * loaded before it, is left out, as the daemon leaves it out. The number of
 * catalog files loaded, or RASLOG_EIO when the directory cannot be read (the
 * catalogs in force then stay). A send beside it finds the old catalogs or
 * the new ones, never a mix; definitions found before stay valid. Unlike
 * a send it reads files and allocates memory (only for what the files
 * newly hold): call it when the catalogs changed, not per message. Since
 * 1.1. */
int raslog_reload_catalogs(void);

/* raslog_send_def and raslog_send_id with a wait of their own: wait_ms >= 0
 * milliseconds at most (0: never wait, hand it over now or count it), or
 * RASLOG_WAIT_PROCESS. */
int raslog_send_def_wait(const rlmc_def_t *def, const raslog_fields_t *fields,
                         const raslog_arg_t *args, int nargs, int wait_ms);
int raslog_send_id_wait(uint32_t msg_id, const raslog_fields_t *fields, const raslog_arg_t *args,
                        int nargs, int wait_ms);

/* A send returns within its bound: its wait for room ends 0.5 ms before it
 * (a quarter of a bound under 2 ms), so that waking up does not carry the
 * call past it. */

/* Sets the process's wait bound (wait_ms >= 0; 0: sends never wait); returns
 * the bound it replaced, or RASLOG_EINVAL for a negative one. While the
 * daemon takes nothing, only the first send that runs out of the process's
 * bound waits it out: the sends after it try once and do not wait until one
 * goes through again, so a stopped daemon costs the program one wait, not
 * one a message. A send with a wait of its own always waits it. */
int raslog_set_wait_ms(int wait_ms);
int raslog_get_wait_ms(void);

/* ---- what was lost ------------------------------------------------------------- */

/* Messages of this process that could not be handed over, since it started
 * (a child after fork() counts from 0). */
uint64_t raslog_lost_count(void);

/* Of those, the ones the daemon has not yet been told of. The first send
 * that goes through after a loss sends a LOGD-5 message naming the program
 * (raslog_set_ident), its pid and the count, without waiting; its own
 * failure keeps the count for the next one. */
uint64_t raslog_unreported_count(void);

/* The program's name as LOGD-5 gives it: at most 31 bytes of name are kept
 * (copied); NULL or "" goes back to the default, the name the program was
 * started by. */
void raslog_set_ident(const char *name);

/* ---- the connection ------------------------------------------------------------- */

/* Connects to the daemon now rather than at the first send, to learn early
 * whether one is there: 0, RASLOG_ENODAEMON, RASLOG_EACCES or RASLOG_EIO.
 * Not needed: every send connects when it must. */
int raslog_open(void);

/* Closes the connection (the next send makes a new one). The one call that
 * must not run while another thread of the process sends. */
void raslog_close(void);

/* ---- records, for programs that handle them whole ------------------------------- */

/* Builds the message raslog_send_def would send into *out, with the
 * library's own bytes (pid, time stamp, record version, this process's next
 * sequence number), and sends nothing. 0 or the building failures of
 * raslog_send_def. */
int raslog_build(const rlmc_def_t *def, const raslog_fields_t *fields, const raslog_arg_t *args,
                 int nargs, raslog_msg_t *out);

/* Hands one record, as it is, to the daemon: a relay or a tool that built it
 * before. wait_ms as for raslog_send_def_wait. 0, RASLOG_EINVAL (msg NULL or
 * a bad wait), or a failure to hand over (counted as lost). */
int raslog_send_record(const raslog_msg_t *msg, int wait_ms);

#ifdef __cplusplus
}
#endif

#endif
