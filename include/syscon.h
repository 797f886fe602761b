/*
 * syscon.h - the console device: the daemon's standard output, written
 * without ever blocking once opened (platform/syscon.cpp). The daemon's
 * console writer (src/console.cpp) keeps the buffer and the counts; this
 * service owns how descriptor 1 is written.
 */
#ifndef DODARIR_SYSCON_H
#define DODARIR_SYSCON_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens each of the descriptors 0, 1 and 2 that the process was started
 * without on /dev/null, in order, so that nothing opened later takes their
 * numbers (console output and error lines would land in it). The first
 * thing start-up does, before anything else is opened. */
void syscon_std_fds(void);

/* Looks once at what standard output is and from then on writes it without
 * blocking: a regular file directly (a file never stalls); a pipe, FIFO or
 * terminal through a non-blocking description of its own, so that
 * O_NONBLOCK reaches neither the descriptor trigger commands inherit nor
 * whoever shares it; a socket with non-blocking sends; anything else only
 * when poll says a write fits; no standard output at all: output is
 * discarded. Before it, every write goes straight to descriptor 1 and waits
 * for it, as stdio would. Start-up, before any other thread writes. */
void syscon_open(void);

/* 1 when standard output is the journal's stream: JOURNAL_STREAM, which
 * systemd sets for a unit whose output goes to the journal, names the
 * device and inode that descriptor 1 has (a child that inherited the
 * variable but writes elsewhere sees 0). Decided by syscon_open; 0 before. */
int syscon_journal(void);

/* One write of up to len bytes the way syscon_open chose. The bytes taken;
 * -1 with errno EAGAIN (or EWOULDBLOCK) when the console takes nothing now,
 * EINTR when interrupted, any other when it has failed for good (EPIPE:
 * closed, hung up). Any thread; callers keep their writes in order. */
ssize_t syscon_write(const void *buf, size_t len);

/* Waits at most timeout_ms for the console to have room. Any thread. */
void syscon_wait(int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
