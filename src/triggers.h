/*
 * triggers.h - the support triggers (triggers.cpp): the trigger table, the
 * trigger file loaded into it at start-up (main thread) and on a reload
 * request (dispatcher thread), its parse also run by dodarir-ctl
 * check-triggers, and the trigger step run by dispatch on the main thread.
 * The command line is built by trigger_expand.h, run by trigger_run.h.
 */
#ifndef DODARIR_TRIGGERS_H
#define DODARIR_TRIGGERS_H

#include <cstdint>
#include <cstdio>

#include "thread_safety.h"
#include "trigger_expand.h"

#include "raslog_msg.h"

/* The trigger file, resolved under DODARIR_ROOT. */
#define DODARIR_TRIGGER_PATH "/etc/corvane/rastrigger.conf"

/* ---- the trigger table --------------------------------------------------- */

#define DODARIR_MAX_TRIGGERS 160

typedef struct trigger_entry {
    uint32_t msg_id;                       /* compared with raslog_msg_t.msg_id */
    int32_t count;                         /* > 0 runs left, 0 inactive, < 0 unlimited */
    char command[DODARIR_TRIGGER_CMD_LEN]; /* template, NUL-terminated */
} trigger_entry;

/* Guards trigger_table and support_entries: a load publishes under it, the
 * trigger step matches and counts under it, a snapshot copies under it. */
extern dodarir_mutex trigger_lock;
extern trigger_entry trigger_table[DODARIR_MAX_TRIGGERS] GUARDED_BY(trigger_lock);
extern int32_t support_entries GUARDED_BY(trigger_lock); /* 0..160 */

/* Copies the loaded entries into out under trigger_lock, so that whoever
 * prints or sends them never holds the lock; their number. Any thread: the
 * debug dump and the status reply on the dispatcher thread. */
int dodarir_support_snapshot(trigger_entry out[DODARIR_MAX_TRIGGERS]);

/* ---- the trigger file ---------------------------------------------------- */

/* What one read of the trigger file is, as the loader parses it. */
#define DODARIR_TRIGGER_READ_LEN 256  /* one read: 255 characters and the NUL */
#define DODARIR_TRIGGER_BLANK 0       /* blank or comment: nothing to load */
#define DODARIR_TRIGGER_ENTRY 1       /* an entry */
#define DODARIR_TRIGGER_ID_TOO_LONG 2 /* id over 9 characters: skipped, with a message */
#define DODARIR_TRIGGER_NO_COMMAND 3  /* no count or no command: skipped silently */
#define DODARIR_TRIGGER_BAD_ID 4      /* the catalog does not know the id: skipped */
#define DODARIR_TRIGGER_FULL 5        /* 160 entries loaded: the load ends here */

/* One read, parsed. The texts point into the parser's buffers and are valid
 * for the visit only. */
typedef struct dodarir_trigger_line {
    int lineno;              /* reads counted from 1 */
    const char *raw;         /* the read as it came, its newline included */
    int kind;                /* DODARIR_TRIGGER_* */
    const char *why;         /* NO_COMMAND: what is missing */
    const char *id;          /* the id field, when there is one */
    const char *count_field; /* the count field, when there is one */
    char bracket;            /* the character dropped as the opening bracket */
    int closed;              /* the command ended at its ']' */
    char ended_by;           /* what ended the remainder: '#', newline or NUL */
    const char *rest;        /* what follows the command up to a '#' or the line end */
    int cut;                 /* the read ended before the line did: the rest is the next read */
    trigger_entry entry;     /* ENTRY: the entry as it loads */
} dodarir_trigger_line;

/* Called for every read in file order; index is the entry an ENTRY fills. */
typedef void (*dodarir_trigger_visit)(void *ctx, const dodarir_trigger_line *line, int32_t index);

/* Parses the trigger file from fp as the loader does, read by read, handing
 * each to visit; a FULL read is the last. The number of entries accepted. Any
 * thread; touches no shared state. */
int32_t dodarir_support_parse(FILE *fp, dodarir_trigger_visit visit, void *ctx);

/* Loads the trigger file into trigger_table: 0, or -1 when it cannot be
 * opened or read (the table stays). Main thread at start-up, dispatcher on reload. */
int dodarir_support_init(void);

/* Runs the trigger commands msg calls for, each within its time limit. Main
 * thread. */
void dodarir_support(const raslog_msg_t *msg);

#endif
