/*
 * syscon.cpp - the console device (syscon.h): how standard output is
 * written, chosen once at start-up by syscon_open and read by every writer
 * thread after it (the choice and the descriptor are atomics).
 *
 * In the test build syscon_write fails under its own name through the fault
 * switch: -1 with errno EPIPE, a console gone for good.
 */
#include "syscon.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "plat.h"

namespace
{

/* How standard output is written. */
enum con_mode {
    CON_DIRECT,   /* not opened: blocking writes to descriptor 1 */
    CON_FILE,     /* a regular file: writes to descriptor 1 */
    CON_NONBLOCK, /* a pipe, FIFO or terminal: a non-blocking description of its own */
    CON_SOCKET,   /* a socket: non-blocking sends on descriptor 1 */
    CON_POLL,     /* anything else: a write only when poll says it fits */
    CON_NONE,     /* no standard output: output is discarded */
};

std::atomic<int> con_how{CON_DIRECT}; /* syscon_open, once; read by every write */
std::atomic<int> con_fd{1};           /* the descriptor written, set before con_how */
std::atomic<bool> con_journal{false}; /* syscon_open, once: descriptor 1 is the journal's */

/* JOURNAL_STREAM is "device:inode" in decimal. */
bool names_stdout(const struct stat &st)
{
    const char *v = getenv("JOURNAL_STREAM");
    unsigned long long dev, ino;
    char end;
    if (v == nullptr || sscanf(v, "%llu:%llu%c", &dev, &ino, &end) != 2)
        return false;
    return dev == (unsigned long long)st.st_dev && ino == (unsigned long long)st.st_ino;
}

} // namespace

void syscon_std_fds(void)
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got >= 0 && got != fd) {
            (void)dup2(got, fd);
            (void)close(got);
        }
    }
}

void syscon_open(void)
{
    struct stat st;
    int how, fd = 1;
    bool have = fstat(1, &st) == 0;
    con_journal.store(have && names_stdout(st));
    if (!have) {
        how = CON_NONE;
    } else if (S_ISREG(st.st_mode)) {
        how = CON_FILE;
    } else if (S_ISSOCK(st.st_mode)) {
        how = CON_SOCKET;
    } else {
        fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        how = fd >= 0 ? CON_NONBLOCK : CON_POLL;
        if (fd < 0)
            fd = 1;
    }
    con_fd.store(fd);
    con_how.store(how);
}

int syscon_journal(void)
{
    return con_journal.load() ? 1 : 0;
}

ssize_t syscon_write(const void *buf, size_t len)
{
    if (plat::fault("syscon_write")) {
        errno = EPIPE;
        return -1;
    }
    int how = con_how.load();
    int fd = con_fd.load();
    switch (how) {
    case CON_SOCKET:
        return send(fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    case CON_POLL: {
        struct pollfd pfd = {fd, POLLOUT, 0};
        if (poll(&pfd, 1, 0) != 1 || !(pfd.revents & POLLOUT)) {
            errno = (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) ? EPIPE : EAGAIN;
            return -1;
        }
        /* up to PIPE_BUF fits whenever poll says there is room */
        return write(fd, buf, len < PIPE_BUF ? len : PIPE_BUF);
    }
    case CON_NONE:
        return (ssize_t)len;
    default:
        return write(fd, buf, len);
    }
}

void syscon_wait(int timeout_ms)
{
    struct pollfd pfd = {con_fd.load(), POLLOUT, 0};
    (void)poll(&pfd, 1, timeout_ms > 0 ? timeout_ms : 0);
}
