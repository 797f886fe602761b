/*
 * syserr.cpp - the error stream (syserr.h): standard error written from any
 * thread (the dispatcher's discarded datagrams and refused peers, the
 * assertion reports, the stores' notes, the watchdog's line) without ever
 * waiting on it once syserr_open has run.
 *
 * err_lock is held only for a copy and non-blocking writes. Lines keep their
 * order and bytes while the reader keeps up; a line that does not fit in the
 * buffer is counted, and "standard error lost N lines" stands in its place
 * once the buffer has drained to half (or at once when it is empty), so a
 * reader that stops and starts again sees where lines are missing.
 */
#include "syserr.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plat.h"
#include "thread_safety.h"

namespace
{

constexpr size_t ERR_BUF = 32 * 1024; /* bytes held for a reader that is behind */
constexpr size_t LINE_MAX_LEN = 1024; /* longest line syserr_printf builds */

enum err_mode {
    ERR_DIRECT,   /* not opened: blocking writes to descriptor 2 */
    ERR_FILE,     /* a regular file: writes to descriptor 2 (a file never stalls) */
    ERR_NONBLOCK, /* a pipe, FIFO or terminal: a non-blocking description of its own */
    ERR_SOCKET,   /* a socket: non-blocking sends on descriptor 2 */
    ERR_POLL,     /* anything else: a write only when poll says it fits */
    ERR_NONE,     /* no standard error: output is discarded */
};

dodarir_mutex err_lock;
char err_buf[ERR_BUF] GUARDED_BY(err_lock);
size_t err_head GUARDED_BY(err_lock);               /* oldest byte not yet written */
size_t err_len GUARDED_BY(err_lock);                /* bytes not yet written */
unsigned long err_lost GUARDED_BY(err_lock);        /* lines not taken since the last count */
bool err_broken GUARDED_BY(err_lock);               /* the last write failed for good */
err_mode err_how GUARDED_BY(err_lock) = ERR_DIRECT; /* set once by syserr_open */
int err_fd GUARDED_BY(err_lock) = STDERR_FILENO;

unsigned long lines_in(const char *p, size_t len)
{
    unsigned long n = 0;
    for (const char *end = p + len; (p = (const char *)memchr(p, '\n', (size_t)(end - p)));) {
        ++n;
        ++p;
    }
    return n ? n : 1;
}

void buf_append(const char *p, size_t len) REQUIRES(err_lock)
{
    size_t tail = (err_head + err_len) % ERR_BUF;
    size_t first = len < ERR_BUF - tail ? len : ERR_BUF - tail;
    memcpy(err_buf + tail, p, first);
    memcpy(err_buf, p + first, len - first);
    err_len += len;
}

/* One write of up to len bytes the way the mode asks; -1 with EAGAIN when
 * standard error takes nothing now. */
ssize_t emit(const char *p, size_t len) REQUIRES(err_lock)
{
    switch (err_how) {
    case ERR_SOCKET:
        return send(err_fd, p, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    case ERR_POLL: {
        struct pollfd pfd = {err_fd, POLLOUT, 0};
        if (poll(&pfd, 1, 0) != 1 || !(pfd.revents & POLLOUT)) {
            errno = (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) ? EPIPE : EAGAIN;
            return -1;
        }
        return write(err_fd, p, len < PIPE_BUF ? len : PIPE_BUF);
    }
    case ERR_NONE:
        return (ssize_t)len;
    default:
        return write(err_fd, p, len);
    }
}

void place_lost_count() REQUIRES(err_lock)
{
    if (err_lost == 0 || err_broken || err_len > ERR_BUF / 2)
        return;
    char line[80];
    int n = snprintf(line, sizeof line, "standard error lost %lu lines\n", err_lost);
    buf_append(line, (size_t)n);
    err_lost = 0;
}

/* Writes what standard error takes now; one that fails for good (closed,
 * hung up) loses what is pending, counted. */
void pump() REQUIRES(err_lock)
{
    for (;;) {
        place_lost_count();
        if (err_len == 0)
            return;
        size_t chunk = err_len < ERR_BUF - err_head ? err_len : ERR_BUF - err_head;
        ssize_t n = emit(err_buf + err_head, chunk);
        if (n > 0) {
            err_head = (err_head + (size_t)n) % ERR_BUF;
            err_len -= (size_t)n;
            err_broken = false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        err_lost += lines_in(err_buf + err_head, chunk);
        if (err_len > chunk)
            err_lost += lines_in(err_buf, err_len - chunk);
        err_head = err_len = 0;
        err_broken = true;
        return;
    }
}

long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void at_exit()
{
    (void)syserr_flush(500);
}

} // namespace

void syserr_open(void)
{
    dodarir_lock hold(err_lock);
    if (err_how != ERR_DIRECT)
        return;
    (void)atexit(at_exit);
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0) {
        err_how = ERR_NONE;
    } else if (S_ISREG(st.st_mode)) {
        err_how = ERR_FILE;
    } else if (S_ISSOCK(st.st_mode)) {
        err_how = ERR_SOCKET;
    } else {
        /* a description of our own: O_NONBLOCK reaches neither the descriptor
         * trigger commands inherit nor whoever shares it */
        int fd = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            err_how = ERR_NONBLOCK;
            err_fd = fd;
        } else {
            err_how = ERR_POLL;
        }
    }
}

void syserr_write(const char *buf, size_t len)
{
    if (len == 0)
        return;
    dodarir_lock hold(err_lock);
    if (err_how == ERR_DIRECT) {
        (void)plat::write_all(STDERR_FILENO, buf, len);
        return;
    }
    /* a count waiting for room goes first; lines after it wait with it */
    bool count_waits = err_lost > 0 && !err_broken;
    if (count_waits) {
        pump();
        count_waits = err_lost > 0;
    }
    if (count_waits || len > ERR_BUF - err_len) {
        err_lost += lines_in(buf, len);
        return;
    }
    buf_append(buf, len);
    pump();
}

void syserr_printf(const char *fmt, ...)
{
    char line[LINE_MAX_LEN];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n <= 0)
        return;
    size_t len = (size_t)n;
    if (len >= sizeof line) {
        len = sizeof line - 1;
        line[len - 1] = '\n'; /* a cut line still ends */
    }
    syserr_write(line, len);
}

void syserr_drain(void)
{
    dodarir_lock hold(err_lock);
    if (err_len > 0 || err_lost > 0)
        pump();
}

int syserr_flush(int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        int fd;
        {
            dodarir_lock hold(err_lock);
            pump();
            if (err_len == 0 && (err_lost == 0 || err_broken))
                return err_lost == 0 ? 0 : -1;
            fd = err_fd;
        }
        long long left = deadline - now_ms();
        if (left <= 0)
            return -1;
        struct pollfd pfd = {fd, POLLOUT, 0};
        (void)poll(&pfd, 1, left < 20 ? (int)left : 20);
    }
}
