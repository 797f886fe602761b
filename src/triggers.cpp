/*
 * triggers.cpp - the support triggers: the trigger file loaded into
 * trigger_table, and the trigger commands run for matching messages.
 * dodarir_support_init runs at start-up on the main thread and on a reload
 * request on the dispatcher thread; dodarir_support runs on the main thread
 * for every dispatched message.
 *
 * Neither ever runs a shell command while it holds trigger_lock, and no
 * message text reaches the shell unquoted, wherever the template puts it. Each command runs in a
 * process group of its own under a time limit; the exit handler calls dodarir_support_stop, on
 * whichever thread ends the process. The file's parse, dodarir_support_parse, touches no shared
 * state: the loader and dodarir-ctl check-triggers both run it.
 */
#include "triggers.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "dodarir.h"
#include "state.h"
#include "thread_safety.h"

#include "dodarir_root.h"

extern char **environ;

#define TRIGGER_ID_MAX 9              /* characters of a message id in the file */
#define LOADER "dodarir_support_init" /* the name the loader's diagnostics carry */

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
 * it could not be opened (the table stays as it was). Runs on the main thread
 * at start-up and on the dispatcher thread for a reload. */
int dodarir_support_init(void)
{
    char path[4096];
    if (dodarir_root_path(DODARIR_TRIGGER_PATH, path, sizeof(path)) != 0) {
        DIAG("failed to open raslog trigger config file %s ..\n", DODARIR_TRIGGER_PATH);
        return -1;
    }

    dodarir_lock g(load_lock);
    FILE *fp = fopen(path, "re"); /* close-on-exec: trigger commands inherit nothing */
    if (fp == nullptr) {
        DIAG("failed to open raslog trigger config file %s ..\n", path);
        return -1;
    }

    memset(load_table, 0, sizeof(load_table));
    int32_t n = dodarir_support_parse(fp, load_visit, load_table);
    fclose(fp);
    publish(n);
    return 0;
}

/* ---- expansion ----------------------------------------------------------- */

/*
 * A string argument must reach the command as exactly its characters, so its
 * quoting depends on where its reference stands as the shell reads the
 * template: outside quotes it becomes one single-quoted word, inside "..."
 * its \ $ ` and " are escaped, inside '...' its ' becomes '\''. The walk
 * below follows the template's quotes, escapes and substitutions for that.
 * Where it cannot promise the shell's reading (inside `...`, ${...}, $((...)),
 * $'...', a $( ) holding a case, a comment, right after a \ or a $), a
 * string reference is refused; a template that leaves a quote or substitution open
 * never runs. Integers and doubles are digits, signs and letters: unchanged.
 */

namespace
{

/* The constructs of the shell's reading the walk follows. */
enum frame_kind : uint8_t {
    F_COMMAND, /* the command line itself, outside quotes */
    F_SUBST,   /* $( ... ): a command of its own */
    F_SQUOTE,  /* ' ... ' */
    F_DQUOTE,  /* " ... " */
    F_ANSI,    /* $' ... ', backslash escapes inside */
    F_BACKQ,   /* ` ... ` */
    F_PARAM,   /* ${ ... } */
    F_ARITH,   /* $(( ... )) or (( ... )) */
    F_ARITH_BR /* $[ ... ] */
};

#define SHELL_DEPTH 16 /* open constructs followed; deeper is lost */

struct shell_walk {
    frame_kind kind[SHELL_DEPTH]; /* kind[0] is F_COMMAND */
    int parens[SHELL_DEPTH];      /* open ( or [ inside F_SUBST, F_ARITH, F_ARITH_BR */
    int depth = 1;
    bool lost = false;            /* the template went where the walk cannot follow */
    bool word_start = true;       /* the next character starts a word */
    bool after_backslash = false; /* the reference comes right after an escaping \ */
    bool after_dollar = false;    /* ... or right after a $ that would take it in */
};

enum class quoting { bare, dquote, squote, refused };

frame_kind top(const shell_walk *w)
{
    return w->kind[w->depth - 1];
}

bool inside(const shell_walk *w, frame_kind k)
{
    for (int i = 0; i < w->depth; i++)
        if (w->kind[i] == k)
            return true;
    return false;
}

void push(shell_walk *w, frame_kind k)
{
    if (w->depth >= SHELL_DEPTH) {
        w->lost = true;
        return;
    }
    w->kind[w->depth] = k;
    w->parens[w->depth] = 0;
    w->depth++;
    w->word_start = k == F_SUBST;
}

void pop(shell_walk *w)
{
    if (w->depth > 1)
        w->depth--;
    w->word_start = false;
}

bool ends_word(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' ||
           c == ')' || c == '<' || c == '>';
}

/* A backslash: escapes the next character, or a reference right after it. */
size_t backslash(shell_walk *w, const char *p)
{
    if (p[1] == '%')
        w->after_backslash = true;
    return p[1] == '\0' || p[1] == '%' ? 1 : 2;
}

/* A $ where it starts an expansion: $( $(( ${ $[ open a construct; a
 * reference right after it would be read as part of the expansion. */
size_t dollar(shell_walk *w, const char *p)
{
    if (p[1] == '(' && p[2] == '(') {
        push(w, F_ARITH);
        return 3;
    }
    if (p[1] == '(' || p[1] == '{' || p[1] == '[') {
        push(w, p[1] == '(' ? F_SUBST : p[1] == '{' ? F_PARAM : F_ARITH_BR);
        return 2;
    }
    if (p[1] == '%')
        w->after_dollar = true;
    return 1;
}

/* Outside quotes, in the command line or in a $( ). */
size_t step_command(shell_walk *w, const char *p)
{
    bool subst = top(w) == F_SUBST;
    bool at_word = w->word_start;
    w->word_start = false;
    switch (p[0]) {
    case '\\':
        return backslash(w, p);
    case '\'':
        push(w, F_SQUOTE);
        return 1;
    case '"':
        push(w, F_DQUOTE);
        return 1;
    case '`':
        push(w, F_BACKQ);
        return 1;
    case '$':
        if (p[1] == '\'') {
            push(w, F_ANSI);
            return 2;
        }
        return dollar(w, p);
    case '#':
        if (at_word)
            w->lost = true; /* a comment: the rest is not read as text */
        return 1;
    case '(':
        if (p[1] == '(') {
            push(w, F_ARITH);
            return 2;
        }
        if (subst)
            w->parens[w->depth - 1]++;
        w->word_start = true;
        return 1;
    case ')':
        if (subst) {
            if (w->parens[w->depth - 1] > 0)
                w->parens[w->depth - 1]--;
            else
                pop(w);
        }
        w->word_start = true;
        return 1;
    default:
        /* a case pattern's ) would end the $( ) early for this walk */
        if (subst && at_word && strncmp(p, "case", 4) == 0 && (p[4] == '\0' || ends_word(p[4])))
            w->lost = true;
        w->word_start = ends_word(p[0]);
        return 1;
    }
}

/* Consumes the template's text at p (never a reference's %): one character
 * or one construct's opening, returning how many; follows the shell's
 * reading in *w. */
size_t step(shell_walk *w, const char *p)
{
    w->after_backslash = false;
    w->after_dollar = false;
    switch (top(w)) {
    case F_COMMAND:
    case F_SUBST:
        return step_command(w, p);
    case F_SQUOTE:
        if (p[0] == '\'')
            pop(w);
        return 1;
    case F_ANSI:
        /* where $'...' is not a quote of its own, \' ends the quote */
        if (p[0] == '\\' && p[1] == '\'')
            w->lost = true;
        if (p[0] == '\\')
            return backslash(w, p);
        if (p[0] == '\'')
            pop(w);
        return 1;
    case F_DQUOTE:
        if (p[0] == '\\')
            return backslash(w, p);
        if (p[0] == '"')
            pop(w);
        else if (p[0] == '`')
            push(w, F_BACKQ);
        else if (p[0] == '$')
            return dollar(w, p);
        return 1;
    case F_BACKQ:
        /* ends at the first backquote not escaped, quotes or not; a quote
         * inside one inside "..." is read differently by different shells */
        if (p[0] == '\\')
            return p[1] == '\0' ? 1 : 2;
        if (p[0] == '`')
            pop(w);
        else if (p[0] == '"' && inside(w, F_DQUOTE))
            w->lost = true;
        return 1;
    case F_PARAM:
    case F_ARITH:
    case F_ARITH_BR: {
        frame_kind k = top(w);
        int &open = w->parens[w->depth - 1];
        switch (p[0]) {
        case '\\':
            return backslash(w, p);
        case '\'':
            if (inside(w, F_DQUOTE))
                w->lost = true; /* shells differ on ' in "${...}" */
            else
                push(w, F_SQUOTE);
            return 1;
        case '"':
            push(w, F_DQUOTE);
            return 1;
        case '`':
            push(w, F_BACKQ);
            return 1;
        case '$':
            return dollar(w, p);
        case '}':
            if (k == F_PARAM)
                pop(w);
            return 1;
        case '(':
            if (k == F_ARITH)
                open++;
            return 1;
        case '[':
            if (k == F_ARITH_BR)
                open++;
            return 1;
        case ')':
            if (k != F_ARITH)
                return 1;
            if (open > 0) {
                open--;
                return 1;
            }
            if (p[1] == ')') {
                pop(w);
                return 2;
            }
            w->lost = true; /* a lone ) ends it for no shell alike */
            pop(w);
            return 1;
        case ']':
            if (k != F_ARITH_BR)
                return 1;
            if (open > 0)
                open--;
            else
                pop(w);
            return 1;
        default:
            return 1;
        }
    }
    }
    return 1;
}

/* How a string argument must be written where the walk stands. */
quoting quoting_here(const shell_walk *w)
{
    if (w->lost || w->after_backslash || w->after_dollar || inside(w, F_ANSI) ||
        inside(w, F_BACKQ) || inside(w, F_PARAM) || inside(w, F_ARITH) || inside(w, F_ARITH_BR))
        return quoting::refused;
    switch (top(w)) {
    case F_SQUOTE:
        return quoting::squote;
    case F_DQUOTE:
        return quoting::dquote;
    default:
        return quoting::bare;
    }
}

/* The command line being built: at most DODARIR_TRIGGER_CMD_LEN - 1 characters. */
struct cmd_buf {
    char *out;
    size_t len;
};

bool append(cmd_buf *b, const char *s, size_t n)
{
    if (n > DODARIR_TRIGGER_CMD_LEN - 1 - b->len)
        return false;
    memcpy(b->out + b->len, s, n);
    b->len += n;
    b->out[b->len] = '\0';
    return true;
}

bool append_str(cmd_buf *b, const char *s)
{
    return append(b, s, strlen(s));
}

uint32_t load_u32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

bool name_char(char c)
{
    return isalnum((unsigned char)c) || c == '_';
}

/* True when the line ends in $ and a name: inside "..." a value that starts
 * with a name's character would lengthen the name. */
bool ends_in_name(const cmd_buf *b)
{
    size_t i = b->len;
    while (i > 0 && name_char(b->out[i - 1]))
        i--;
    return i > 0 && i < b->len && b->out[i - 1] == '$' && !isdigit((unsigned char)b->out[i]);
}

/* Appends the characters s..end quoted as q requires, so that the shell
 * reads exactly them. false when they do not fit. */
bool append_quoted(cmd_buf *b, const char *s, const char *end, quoting q)
{
    /* bare: one '...' word; a ' closes the quotes around it, adds an escaped
     * ' and reopens them. In "...", "" ends a name before the value. */
    const char *open = q == quoting::bare                        ? "'"
                       : q == quoting::dquote && ends_in_name(b) ? "\"\""
                                                                 : "";
    const char *close = q == quoting::bare ? "'" : "";
    if (!append_str(b, open))
        return false;
    for (const char *c = s; c < end; c++) {
        bool ok;
        if (q == quoting::dquote && (*c == '\\' || *c == '$' || *c == '`' || *c == '"'))
            ok = append(b, "\\", 1) && append(b, c, 1);
        else if (q != quoting::dquote && *c == '\'')
            ok = append(b, "'\\''", 4);
        else
            ok = append(b, c, 1);
        if (!ok)
            return false;
    }
    return append_str(b, close);
}

/* Appends argument k (1..arg_count) of msg formatted by its type code, a
 * string quoted as q requires. DODARIR_EXPAND_BAD_ARG when its value would
 * lie outside arg_data, DODARIR_EXPAND_UNSAFE_ARG for a string where q is
 * refused, DODARIR_EXPAND_TOO_LONG when it does not fit, else 0. */
int append_arg(cmd_buf *b, const raslog_msg_t *msg, int k, quoting q)
{
    unsigned type = (msg->msg_def.arg_types >> (2 * (k - 1))) & 3u;
    size_t off = 4u * msg->arg_map[k - 1];
    const uint8_t *data = msg->arg_data;
    char num[400]; /* "%f" of the largest double is 317 characters */

    switch (type) {
    case RASLOG_ARG_STR: {
        if (off >= RASLOG_ARG_DATA_LEN)
            return DODARIR_EXPAND_BAD_ARG;
        const char *s = (const char *)data + off;
        const char *nul = (const char *)memchr(s, '\0', RASLOG_ARG_DATA_LEN - off);
        if (nul == nullptr)
            return DODARIR_EXPAND_BAD_ARG;
        if (q == quoting::refused)
            return DODARIR_EXPAND_UNSAFE_ARG;
        return append_quoted(b, s, nul, q) ? 0 : DODARIR_EXPAND_TOO_LONG;
    }
    case RASLOG_ARG_INT:
    case RASLOG_ARG_INT2: {
        if (off + 4 > RASLOG_ARG_DATA_LEN)
            return DODARIR_EXPAND_BAD_ARG;
        int n = snprintf(num, sizeof(num), "%d", (int32_t)load_u32(data + off));
        return append(b, num, (size_t)n) ? 0 : DODARIR_EXPAND_TOO_LONG;
    }
    default: {
        if (off + 8 > RASLOG_ARG_DATA_LEN)
            return DODARIR_EXPAND_BAD_ARG;
        /* two slots, the high-order word first */
        uint64_t bits = ((uint64_t)load_u32(data + off) << 32) | load_u32(data + off + 4);
        double d;
        memcpy(&d, &bits, sizeof(d));
        int n = snprintf(num, sizeof(num), "%f", d);
        if (n < 0 || (size_t)n >= sizeof(num))
            return DODARIR_EXPAND_TOO_LONG;
        return append(b, num, (size_t)n) ? 0 : DODARIR_EXPAND_TOO_LONG;
    }
    }
}

} // namespace

/* Builds the command line of template tmpl for msg into out (256 bytes,
 * always NUL-terminated). 0 when complete; DODARIR_EXPAND_BAD_ARG with *bad_k
 * set when a reference names no argument inside the record;
 * DODARIR_EXPAND_UNSAFE_ARG with *bad_k set for a string reference that
 * stands where it cannot be quoted; DODARIR_EXPAND_TOO_LONG when the line
 * would pass 255 characters; DODARIR_EXPAND_UNCLOSED when the template leaves
 * a quote or substitution open. The first of these met from the left wins. */
int dodarir_support_expand(const char *tmpl, const raslog_msg_t *msg, char *out, int *bad_k)
{
    cmd_buf b{out, 0};
    memset(out, 0, DODARIR_TRIGGER_CMD_LEN);
    int32_t nargs = msg->msg_def.arg_count;
    if (nargs < 0)
        nargs = 0;
    if (nargs > RASLOG_MAX_ARGS)
        nargs = RASLOG_MAX_ARGS;

    shell_walk w;
    w.kind[0] = F_COMMAND;
    w.parens[0] = 0;
    const char *p = tmpl;
    while (*p != '\0') {
        if (*p != '%') {
            size_t n = step(&w, p);
            if (!append(&b, p, n))
                return DODARIR_EXPAND_TOO_LONG;
            p += n;
            continue;
        }
        char c = p[1];
        int k = isdigit((unsigned char)c) ? c - '0' : 0;
        if (k == 0 || k > nargs) {
            *bad_k = k;
            return DODARIR_EXPAND_BAD_ARG;
        }
        int rc = append_arg(&b, msg, k, quoting_here(&w));
        if (rc == DODARIR_EXPAND_BAD_ARG || rc == DODARIR_EXPAND_UNSAFE_ARG)
            *bad_k = k;
        if (rc != 0)
            return rc;
        /* the value is one whole piece of a word in the same construct */
        w.after_backslash = false;
        w.after_dollar = false;
        w.word_start = false;
        p += 2;
    }
    return !w.lost && w.depth > 1 ? DODARIR_EXPAND_UNCLOSED : 0;
}

/* ---- running ------------------------------------------------------------- */

#define TRIGGER_LIMIT_ENV "DODARIR_TRIGGER_TIMEOUT_MS" /* a command's time limit, ms */
#define TRIGGER_LIMIT_DEFAULT_MS 60000
#define TRIGGER_POLL_MAX_MS 50 /* longest nap when the system has no process descriptors */

/* The command being waited for, for the exit handler: the process group of
 * its shell (the shell's pid), 0 when none runs; and whether commands may
 * still start. The main thread starts and reaps commands; the exit handler
 * may stop them from any thread. */
static dodarir_mutex run_lock;
static pid_t running_group GUARDED_BY(run_lock);
static bool commands_stopped GUARDED_BY(run_lock);

/* The time limit of one command: DODARIR_TRIGGER_TIMEOUT_MS when it is a
 * positive number of milliseconds, else 60 s. Read for every command. */
static int32_t command_limit_ms(void)
{
    const char *v = getenv(TRIGGER_LIMIT_ENV);
    if (v == nullptr || *v == '\0')
        return TRIGGER_LIMIT_DEFAULT_MS;
    char *end = nullptr;
    errno = 0;
    long long n = strtoll(v, &end, 10);
    if (errno != 0 || *end != '\0' || n <= 0)
        return TRIGGER_LIMIT_DEFAULT_MS;
    return n > INT32_MAX ? INT32_MAX : (int32_t)n;
}

static int64_t mono_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* A descriptor that becomes readable when process pid ends, or -1 where the
 * system has none (the wait then naps instead). Close-on-exec. */
static int open_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return (int)syscall(SYS_pidfd_open, pid, 0);
#else
    (void)pid;
    return -1;
#endif
}

/* Starts "/bin/sh -c line" as the leader of a new process group, with the
 * daemon's environment and standard descriptors (every other descriptor is
 * close-on-exec), no signal blocked and SIGINT and SIGQUIT at their default.
 * The shell's pid, or -1 with errno set. */
static pid_t start_command(const char *line)
{
    posix_spawnattr_t attr;
    int rc = posix_spawnattr_init(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    sigset_t none, dflt;
    sigemptyset(&none);
    sigemptyset(&dflt);
    sigaddset(&dflt, SIGINT);
    sigaddset(&dflt, SIGQUIT);
    (void)posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF);
    (void)posix_spawnattr_setpgroup(&attr, 0);
    (void)posix_spawnattr_setsigmask(&attr, &none);
    (void)posix_spawnattr_setsigdefault(&attr, &dflt);
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(line),
                    nullptr};
    pid_t pid = -1;
    rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

/* Waits until the shell pid has ended (left unreaped) or limit_ms have
 * passed, refreshing the software watchdog each time its period comes round
 * so that a long command never starves it. true when the shell ended. */
static bool wait_command(pid_t pid, int32_t limit_ms)
{
    int pidfd = open_pidfd(pid);
    int64_t now = mono_ms();
    const int64_t deadline = now + limit_ms;
    int64_t refreshed = now; /* the refresh just before the command */
    int64_t nap = 1;
    bool ended = false;
    for (;;) {
        siginfo_t si;
        memset(&si, 0, sizeof si);
        int rc = waitid(P_PID, (id_t)pid, &si, WEXITED | WNOHANG | WNOWAIT);
        if (rc == 0 && si.si_pid == pid) {
            ended = true;
            break;
        }
        if (rc != 0 && errno != EINTR) {
            ended = true; /* nothing left to wait for */
            break;
        }
        now = mono_ms();
        if (now >= deadline)
            break;
        int64_t period = swd_timeout.load();
        if (now - refreshed >= period) {
            period = dodarir_swd_refresh();
            refreshed = now;
        }
        int64_t wait = deadline - now;
        if (refreshed + period - now < wait)
            wait = refreshed + period - now;
        if (wait < 1)
            wait = 1;
        if (pidfd >= 0) {
            struct pollfd p = {pidfd, POLLIN, 0};
            (void)poll(&p, 1, (int)wait);
        } else {
            if (nap < wait)
                wait = nap;
            struct timespec ts = {(time_t)(wait / 1000), (long)(wait % 1000) * 1000000L};
            (void)nanosleep(&ts, nullptr);
            if (nap < TRIGGER_POLL_MAX_MS)
                nap *= 2;
        }
    }
    if (pidfd >= 0)
        close(pidfd);
    return ended;
}

/* Runs one command line through the shell and waits for it, within its time
 * limit; past the limit its whole process group is killed and one line says
 * so. The command's result is the operator's business. */
static void run_command(const char *line)
{
    int32_t limit_ms = command_limit_ms();
    pid_t pid;
    {
        dodarir_lock hold(run_lock);
        if (commands_stopped)
            return; /* the process is ending */
        pid = start_command(line);
        if (pid < 0) {
            DIAG("trigger cmd not started: errno=%d\n", errno);
            return;
        }
        running_group = pid;
    }
    bool ended = wait_command(pid, limit_ms);
    {
        dodarir_lock hold(run_lock);
        if (!ended)
            (void)kill(-pid, SIGKILL);
        running_group = 0; /* from here on the exit handler leaves the group alone */
    }
    if (!ended)
        DIAG("trigger cmd killed after its time limit of %d ms: %s\n", (int)limit_ms, line);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

/* Kills the process group of the command that runs now, if any, and lets no
 * further command start. The group is only ever killed while its shell is
 * unreaped, so its number still names it. */
void dodarir_support_stop(void)
{
    dodarir_lock hold(run_lock);
    commands_stopped = true;
    if (running_group > 0)
        (void)kill(-running_group, SIGKILL);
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
        run_command(line);
    }
}
