/*
 * console.cpp - the daemon's standard output, written from any thread (the
 * main thread's console lines, the dispatcher's diagnostics, the guard line
 * on the timer thread, the exit handler); declared in console.h.
 *
 * The writer holds console_lock only for a copy and non-blocking writes
 * (the platform's console device, syscon.h), so nobody waits on a console
 * that does not read. Output keeps its order and
 * bytes while the console keeps up; what does not fit in the buffer is
 * counted, and the count is printed in its place once the console has taken
 * output again.
 */
#include "console.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "syscon.h"
#include "thread_safety.h"

#define CONSOLE_BUF (64 * 1024) /* bytes held for a console that is behind */
#define LOST_LINE_MAX 64        /* room for the lost-lines line */

static dodarir_mutex console_lock;
static char console_buf[CONSOLE_BUF] GUARDED_BY(console_lock);
static size_t console_head GUARDED_BY(console_lock);   /* oldest byte not yet written */
static size_t console_len GUARDED_BY(console_lock);    /* bytes not yet written */
static unsigned console_lost GUARDED_BY(console_lock); /* lines not taken since the last count */
static bool console_broken GUARDED_BY(console_lock);   /* the last write failed for good */
/* Lines lost since start, for the status reply: written under console_lock,
 * read by the management service without it. */
static std::atomic<unsigned long long> console_lost_total{0};
/* The console is the journal's stream: each line starts with its level.
 * Set by dodarir_console_start before any other thread writes. */
static std::atomic<bool> console_journal{false};

/* The room a journal line's "<N>" takes. */
#define LEVEL_PREFIX 3

/* Output waits for a console that took less than it was given: the event
 * loop comes back for it (dodarir_console_catch_up) soon after a pass that
 * wrote something, so a reader that reads again gets the backlog as fast as
 * it takes it, and backs off to CATCH_UP_MAX_MS while the console takes
 * nothing. Set under the lock at the end of every pump; read without it. */
#define CATCH_UP_MIN_MS 1
#define CATCH_UP_MAX_MS 100
static std::atomic<bool> console_behind{false};
static int catch_up_ms GUARDED_BY(console_lock) = CATCH_UP_MIN_MS;
static unsigned long long console_taken GUARDED_BY(console_lock); /* bytes written, in all */

/* Lines in len bytes; a piece without a line end counts as one. */
static unsigned lines_in(const char *p, size_t len)
{
    unsigned n = 0;
    for (const char *end = p + len; (p = (const char *)memchr(p, '\n', (size_t)(end - p)));) {
        ++n;
        ++p;
    }
    return n ? n : 1;
}

static void buf_append(const char *p, size_t len) REQUIRES(console_lock)
{
    size_t tail = (console_head + console_len) % CONSOLE_BUF;
    size_t first = len < CONSOLE_BUF - tail ? len : CONSOLE_BUF - tail;
    memcpy(console_buf + tail, p, first);
    memcpy(console_buf, p + first, len - first);
    console_len += len;
}

/* Puts the lost-lines count into the stream once the buffer is down to half,
 * so the count stands where the lines were missed. Not while the console is
 * failing: the count goes out after the first write it takes again. */
static void place_lost_count(void) REQUIRES(console_lock)
{
    if (console_lost == 0 || console_broken || console_len > CONSOLE_BUF / 2)
        return;
    char line[LOST_LINE_MAX];
    int n = snprintf(line, sizeof line, "%sconsole output lost %u lines\n",
                     console_journal.load(std::memory_order_relaxed) ? "<4>" : "", console_lost);
    buf_append(line, (size_t)n);
    console_lost = 0;
}

/* Writes what the console takes now. A console that fails for good (closed,
 * hung up) loses what is pending, counted. */
static void console_pump_once(void) REQUIRES(console_lock);

static void console_pump(void) REQUIRES(console_lock)
{
    console_pump_once();
    console_behind.store(console_len > 0 || (console_lost > 0 && !console_broken),
                         std::memory_order_relaxed);
}

static void console_pump_once(void) REQUIRES(console_lock)
{
    for (;;) {
        place_lost_count();
        if (console_len == 0)
            return;
        size_t chunk = console_len;
        if (chunk > CONSOLE_BUF - console_head)
            chunk = CONSOLE_BUF - console_head;
        ssize_t n = syscon_write(console_buf + console_head, chunk);
        if (n > 0) {
            console_taken += (unsigned long long)n;
            console_head = (console_head + (size_t)n) % CONSOLE_BUF;
            console_len -= (size_t)n;
            console_broken = false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        /* gone: count what it will never take */
        size_t first =
            console_len < CONSOLE_BUF - console_head ? console_len : CONSOLE_BUF - console_head;
        unsigned lost = lines_in(console_buf + console_head, first);
        if (console_len > first)
            lost += lines_in(console_buf, console_len - first);
        console_lost += lost;
        console_lost_total.fetch_add(lost, std::memory_order_relaxed);
        console_head = console_len = 0;
        console_broken = true;
        return;
    }
}

/* Any end of the process through exit() (a start-up failure before the exit
 * handler exists, say) gives the console its bounded time too. */
static void console_at_exit(void)
{
    (void)dodarir_console_flush(DODARIR_CONSOLE_EXIT_MS);
}

/* Has the console device choose how standard output is written from what
 * it is (a pipe, FIFO or terminal gets a non-blocking description of its
 * own). Start-up's first step, main thread, before any other thread writes. */
void dodarir_console_start(void)
{
    (void)atexit(console_at_exit);
    syscon_open();
    console_journal.store(syscon_journal() != 0);
}

int dodarir_console_journal(void)
{
    return console_journal.load(std::memory_order_relaxed) ? 1 : 0;
}

unsigned long long dodarir_console_lost_total(void)
{
    return console_lost_total.load(std::memory_order_relaxed);
}

static bool console_queue(const char *buf, size_t len);

/* For the journal: a copy of buf with "<level>" before each line and the
 * last line ended, queued in one piece. */
static bool console_queue_levelled(int level, const char *buf, size_t len)
{
    size_t lines = 0;
    for (const char *p = buf, *end = buf + len;
         (p = (const char *)memchr(p, '\n', (size_t)(end - p))); ++p)
        ++lines;
    bool open_end = buf[len - 1] != '\n';
    size_t size = len + (lines + (open_end ? 1 : 0)) * LEVEL_PREFIX + (open_end ? 1 : 0);
    char local[1024 + 64];
    char *out = size <= sizeof local ? local : (char *)malloc(size);
    if (out == nullptr)
        return console_queue(buf, len); /* the lines, rather than nothing */
    char prefix[LEVEL_PREFIX + 1];
    snprintf(prefix, sizeof prefix, "<%d>", level < 0 || level > 7 ? LOG_INFO : level);
    size_t n = 0;
    for (const char *p = buf, *end = buf + len; p < end;) {
        const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
        size_t piece = nl != nullptr ? (size_t)(nl - p) + 1 : (size_t)(end - p);
        memcpy(out + n, prefix, LEVEL_PREFIX);
        memcpy(out + n + LEVEL_PREFIX, p, piece);
        n += LEVEL_PREFIX + piece;
        p += piece;
    }
    if (open_end)
        out[n++] = '\n';
    bool taken = console_queue(out, n);
    if (out != local)
        free(out);
    return taken;
}

bool dodarir_console_write(int level, const char *buf, size_t len)
{
    if (len == 0)
        return true;
    if (console_journal.load(std::memory_order_relaxed))
        return console_queue_levelled(level, buf, len);
    return console_queue(buf, len);
}

static bool console_queue(const char *buf, size_t len)
{
    dodarir_lock hold(console_lock);
    /* a count waiting for room goes first; until it is placed, later lines
     * would stand before it, so they are counted too */
    bool count_waits = console_lost > 0 && !console_broken;
    if (count_waits) {
        console_pump();
        count_waits = console_lost > 0;
    }
    if (count_waits || len > CONSOLE_BUF - console_len) {
        unsigned lost = lines_in(buf, len);
        console_lost += lost;
        console_lost_total.fetch_add(lost, std::memory_order_relaxed);
        return false;
    }
    buf_append(buf, len);
    console_pump();
    return true;
}

bool dodarir_console_line(int level, const char *begin, const char *text, const char *end)
{
    size_t b = strlen(begin), t = strlen(text), e = strlen(end);
    char line[1024];
    if (b + t + e + 1 > sizeof line) {
        size_t n = b + t + e + 1;
        char *big = (char *)malloc(n);
        if (big == nullptr)
            return dodarir_console_write(level, text, t); /* the text, rather than nothing */
        memcpy(big, begin, b);
        memcpy(big + b, text, t);
        memcpy(big + b + t, end, e);
        big[n - 1] = '\n';
        bool taken = dodarir_console_write(level, big, n);
        free(big);
        return taken;
    }
    memcpy(line, begin, b);
    memcpy(line + b, text, t);
    memcpy(line + b + t, end, e);
    line[b + t + e] = '\n';
    return dodarir_console_write(level, line, b + t + e + 1);
}

void dodarir_console_printf(int level, const char *fmt, ...)
{
    char local[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(local, sizeof local, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if ((size_t)n < sizeof local) {
        (void)dodarir_console_write(level, local, (size_t)n);
        return;
    }
    char *big = (char *)malloc((size_t)n + 1);
    if (big == nullptr) {
        /* the start of it, rather than nothing */
        (void)dodarir_console_write(level, local, sizeof local - 1);
        return;
    }
    va_start(ap, fmt);
    vsnprintf(big, (size_t)n + 1, fmt, ap);
    va_end(ap);
    (void)dodarir_console_write(level, big, (size_t)n);
    free(big);
}

void dodarir_console_drain(void)
{
    dodarir_lock hold(console_lock);
    if (console_len > 0 || console_lost > 0)
        console_pump();
}

int dodarir_console_catch_up(void)
{
    if (!console_behind.load(std::memory_order_relaxed))
        return -1;
    dodarir_lock hold(console_lock);
    unsigned long long before = console_taken;
    console_pump();
    if (!console_behind.load(std::memory_order_relaxed)) {
        catch_up_ms = CATCH_UP_MIN_MS;
        return -1;
    }
    if (console_taken != before)
        catch_up_ms = CATCH_UP_MIN_MS;
    else if (catch_up_ms < CATCH_UP_MAX_MS)
        catch_up_ms = catch_up_ms * 2 < CATCH_UP_MAX_MS ? catch_up_ms * 2 : CATCH_UP_MAX_MS;
    return catch_up_ms;
}

static long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int dodarir_console_flush(int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        {
            dodarir_lock hold(console_lock);
            console_pump();
            if (console_len == 0 && (console_lost == 0 || console_broken))
                return console_lost == 0 ? 0 : -1;
        }
        long long left = deadline - now_ms();
        if (left <= 0)
            return -1;
        syscon_wait(left < 20 ? (int)left : 20);
    }
}
