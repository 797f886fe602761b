/*
 * trigger_expand.cpp - the command line of a trigger: the template's
 * references replaced by the message's arguments, each string quoted for
 * where it stands as the shell reads the template. Run by the trigger step
 * on the main thread and by the tests and fuzz target; touches no shared
 * state.
 */
#include "trigger_expand.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "raslog_msg.h"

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
