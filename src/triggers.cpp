/*
 * triggers.cpp - the support triggers: the trigger file parsed and loaded
 * into trigger_table, and the trigger step that matches a message against
 * the table and runs its commands. dodarir_support_init runs at start-up on
 * the main thread and on a reload request on the dispatcher thread;
 * dodarir_support runs on the main thread for every dispatched message.
 *
 * Neither ever runs a shell command while it holds trigger_lock. The command
 * line is built by trigger_expand.cpp, which lets no message text reach the
 * shell unquoted, and run by trigger_run.cpp under its time limit. The file's
 * parse, dodarir_support_parse, touches no shared state: the loader and
 * dodarir-ctl check-triggers both run it.
 */
#include "triggers.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "diag.h"
#include "thread_safety.h"
#include "trigger_expand.h"
#include "trigger_run.h"
#include "watchdog.h"

#include "dodarir_root.h"
#include "raslog.h"
#include "sysfile.h"

#define TRIGGER_ID_MAX 9              /* characters of a message id in the file */
#define LOADER "dodarir_support_init" /* the name the loader's diagnostics carry */

dodarir_mutex trigger_lock;
trigger_entry trigger_table[DODARIR_MAX_TRIGGERS];
int32_t support_entries;

/* A load parses into this staging table and publishes it whole; loads are
 * serialised by load_lock, so two reloads never share the staging table. */
static dodarir_mutex load_lock;
static trigger_entry load_table[DODARIR_MAX_TRIGGERS] GUARDED_BY(load_lock);

/* Counts the tables published. The trigger step compares it between entries
 * so that a walk never goes on in a table it did not start in. */
static uint32_t trigger_generation GUARDED_BY(trigger_lock);

/* The characters that end a field: tab, blank, newline (and the read's end). */
static bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}
static bool is_field_end(char c)
{
    return c == '\0' || is_space(c);
}

/* Converts a count field by the C library's base-10 rules; values beyond the
 * 32-bit range keep their sign (a huge count stays limited, a huge negative
 * one stays unlimited). */
static int32_t parse_count(const char *field)
{
    long long v = strtoll(field, nullptr, 10); /* 64 bits on every target */
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return (int32_t)v;
}

/* Publishes the staging table: one step under trigger_lock, so the trigger
 * step and the debug dump see either the old table or the new one. */
static void publish(int32_t n) REQUIRES(load_lock)
{
    dodarir_lock g(trigger_lock);
    memset(trigger_table, 0, sizeof(trigger_table));
    memcpy(trigger_table, load_table, sizeof(trigger_entry) * (size_t)n);
    support_entries = n;
    trigger_generation++;
}

/* Parses one read of the trigger file (NUL-terminated, at most 255
 * characters; cut with NULs in place) into *r, given the number of entries
 * already loaded. Touches no shared state. */
static void parse_line(char *line, int32_t loaded, dodarir_trigger_line *r)
{
    char *p = line;

    /* message id: the first run of characters other than tab, blank, newline */
    while (is_space(*p))
        p++;
    char *id = p;
    while (!is_field_end(*p))
        p++;
    if (p == id || *id == '#') {
        r->kind = DODARIR_TRIGGER_BLANK; /* a blank line or a comment */
        return;
    }
    char *id_end = p;
    char id_stop = *p;
    *id_end = '\0';
    r->id = id;
    if (id_end - id > TRIGGER_ID_MAX) {
        r->kind = DODARIR_TRIGGER_ID_TOO_LONG;
        return;
    }
    r->kind = DODARIR_TRIGGER_NO_COMMAND;
    r->why = "no count";
    if (id_stop == '\0')
        return; /* no count, so no command */
    p = id_end + 1;

    /* count: the next run after one or more separators */
    while (is_space(*p))
        p++;
    char *count_field = p;
    while (!is_field_end(*p))
        p++;
    if (p == count_field)
        return; /* no count, so no command */
    char count_stop = *p;
    *p = '\0';
    r->count_field = count_field;
    int32_t count = parse_count(count_field);
    /* the one tab or blank (or the newline) that ends the count is consumed */
    char *rem = count_stop == '\0' ? p : p + 1;

    /* remainder: up to the first '#' or newline */
    r->why = "a comment follows the count";
    if (*rem == '#')
        return; /* the rest is a comment */
    if (loaded >= DODARIR_MAX_TRIGGERS) {
        r->kind = DODARIR_TRIGGER_FULL;
        return;
    }
    char *rem_end = rem;
    while (*rem_end != '\0' && *rem_end != '#' && *rem_end != '\n')
        rem_end++;
    r->why = "nothing follows the count";
    if (rem == rem_end)
        return;

    /* the opening bracket is dropped whatever it is; the command is the next
     * run of characters other than ']' */
    r->bracket = *rem;
    char *cmd = rem + 1;
    while (cmd < rem_end && *cmd == ']')
        cmd++;
    char *cmd_end = cmd;
    while (cmd_end < rem_end && *cmd_end != ']')
        cmd_end++;
    r->why = "no command between the brackets";
    if (cmd == cmd_end)
        return;
    r->closed = cmd_end < rem_end;
    r->ended_by = *rem_end;
    r->rest = r->closed ? cmd_end + 1 : cmd_end;
    *rem_end = '\0';
    *cmd_end = '\0';

    trigger_entry *e = &r->entry;
    memcpy(e->command, cmd, (size_t)(cmd_end - cmd)); /* < 256: one read holds it */
    e->count = count;
    r->kind =
        raslogm_find_msg_id(id, &e->msg_id) != 0 ? DODARIR_TRIGGER_BAD_ID : DODARIR_TRIGGER_ENTRY;
    if (r->kind == DODARIR_TRIGGER_BAD_ID)
        memset(e, 0, sizeof(*e));
}

/* Reads fp line by line, each read at most 255 characters, and hands every
 * read, parsed, to visit in order; a full table ends the reading after that
 * read's visit. The number of entries accepted. */
int32_t dodarir_support_parse(FILE *fp, dodarir_trigger_visit visit, void *ctx)
{
    int32_t n = 0;
    int lineno = 0;
    char line[DODARIR_TRIGGER_READ_LEN];
    char raw[DODARIR_TRIGGER_READ_LEN];
    while (fgets(line, sizeof(line), fp) != nullptr) {
        lineno++;
        memcpy(raw, line, sizeof(raw));
        size_t len = strlen(line);
        dodarir_trigger_line r;
        memset(&r, 0, sizeof(r));
        r.lineno = lineno;
        r.raw = raw;
        /* a full read without its line end: the line goes on in the next read */
        r.cut = len == sizeof(line) - 1 && line[len - 1] != '\n' && !feof(fp);
        parse_line(line, n, &r);
        visit(ctx, &r, n);
        if (r.kind == DODARIR_TRIGGER_FULL)
            break;
        if (r.kind == DODARIR_TRIGGER_ENTRY)
            n++;
    }
    return n;
}

/* The loader's view of each read: its diagnostics, and the accepted entries
 * into the table ctx (the staging table, whose lock the loader holds). */
static void load_visit(void *ctx, const dodarir_trigger_line *r, int32_t index)
{
    DIAG_AS(LOADER, "raw trigger entry:%s\n", r->raw);
    switch (r->kind) {
    case DODARIR_TRIGGER_ID_TOO_LONG:
        DIAG_AS(LOADER, "line=%d msg id=%s too long\n", r->lineno, r->id);
        break;
    case DODARIR_TRIGGER_FULL:
        DIAG_AS(LOADER, "encounter more than %d trigger entries\n", DODARIR_MAX_TRIGGERS);
        break;
    case DODARIR_TRIGGER_BAD_ID:
        DIAG_AS(LOADER, "line=%d Invalid msg id=%s\n", r->lineno, r->id);
        break;
    case DODARIR_TRIGGER_ENTRY:
        static_cast<trigger_entry *>(ctx)[index] = r->entry;
        DIAG_AS(LOADER, "trigger entry = %s %d %s \n", r->id, r->entry.count, r->entry.command);
        break;
    default:
        break;
    }
}

/* Loads the trigger file into trigger_table and support_entries. 0 when the
 * file was read (the table is replaced whole, even by an empty file), -1 when
 * it could not be opened or read (the table stays as it was). Runs on the main thread
 * at start-up and on the dispatcher thread for a reload. */
int dodarir_support_init(void)
{
    char path[4096];
    if (dodarir_root_path(DODARIR_TRIGGER_PATH, path, sizeof(path)) != 0) {
        DIAG("failed to open raslog trigger config file %s ..\n", DODARIR_TRIGGER_PATH);
        return -1;
    }

    dodarir_lock g(load_lock);
    FILE *fp = sysfile_open_read(path); /* close-on-exec: trigger commands inherit nothing */
    if (fp == nullptr) {
        DIAG("failed to open raslog trigger config file %s ..\n", path);
        return -1;
    }

    memset(load_table, 0, sizeof(load_table));
    int32_t n = dodarir_support_parse(fp, load_visit, load_table);
    /* A read error ends the parse early: the table read so far is partial,
     * so the previous one stays. */
    bool unreadable = ferror(fp) != 0;
    fclose(fp);
    if (unreadable) {
        DIAG("failed to read raslog trigger config file %s ..\n", path);
        return -1;
    }
    publish(n);
    return 0;
}

int dodarir_support_snapshot(trigger_entry out[DODARIR_MAX_TRIGGERS])
{
    dodarir_lock hold(trigger_lock);
    int entries = support_entries;
    if (entries < 0)
        entries = 0;
    if (entries > DODARIR_MAX_TRIGGERS)
        entries = DODARIR_MAX_TRIGGERS;
    memcpy(out, trigger_table, sizeof(trigger_entry) * (size_t)entries);
    return entries;
}

/* Runs the trigger commands that msg calls for, in table order, on the main
 * thread. Matching and counting happen under trigger_lock; the lock is
 * released before the watchdog refresh and the shell command, so a reload
 * never waits for a command. A reload published while a command runs ends
 * this message's walk: the next message meets the new table. */
void dodarir_support(const raslog_msg_t *msg)
{
    if (msg == nullptr)
        return;
    char tmpl[DODARIR_TRIGGER_CMD_LEN];
    char line[DODARIR_TRIGGER_CMD_LEN];
    uint32_t generation = 0;
    bool started = false;

    for (int32_t i = 0;; i++) {
        int32_t count;
        {
            dodarir_lock g(trigger_lock);
            if (!started) {
                generation = trigger_generation;
                started = true;
            } else if (generation != trigger_generation) {
                return;
            }
            while (i < support_entries &&
                   (trigger_table[i].msg_id != msg->msg_id || trigger_table[i].count == 0))
                i++;
            if (i >= support_entries)
                return;
            trigger_entry *e = &trigger_table[i];
            /* counted down before the line is built: a failed run uses it too */
            if (e->count > 0)
                e->count--;
            count = e->count;
            memcpy(tmpl, e->command, sizeof(tmpl));
            tmpl[sizeof(tmpl) - 1] = '\0';
        }

        DIAG("cmd=%s count=%d\n", tmpl, count);
        int bad_k = 0;
        int rc = dodarir_support_expand(tmpl, msg, line, &bad_k);
        if (rc == DODARIR_EXPAND_BAD_ARG) {
            DIAG("Invalid argument number=%d\n", bad_k);
            return;
        }
        if (rc == DODARIR_EXPAND_TOO_LONG) {
            /* a cut line may do something else than the operator wrote */
            DIAG("cmd line exceed limit length\n");
            continue;
        }
        if (rc == DODARIR_EXPAND_UNSAFE_ARG) {
            DIAG("trigger cmd not run: string argument %%%d stands where it cannot be quoted\n",
                 bad_k);
            continue;
        }
        if (rc == DODARIR_EXPAND_UNCLOSED) {
            DIAG("trigger cmd not run: the command leaves a quote or substitution open\n");
            continue;
        }
        DIAG("trigger cmd:%s\n", line);
        dodarir_swd_refresh();
        /* the command's output follows the daemon's own lines */
        (void)dodarir_console_flush(DODARIR_CONSOLE_COMMAND_MS);
        dodarir_trigger_run(line);
    }
}
