/*
 * syserr.h - the error stream: every line the daemon and the platform write
 * to standard error goes through here (platform/syserr.cpp), from any
 * thread. Once opened, nothing that writes ever waits on standard error:
 * lines go through a bounded buffer, and what does not fit is counted and
 * reported as one line when the stream takes output again.
 */
#ifndef DODARIR_SYSERR_H
#define DODARIR_SYSERR_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Looks once at what standard error is and from then on writes it without
 * blocking, as the console is written: a regular file directly, a pipe, FIFO
 * or terminal through a non-blocking description of its own, a socket with
 * non-blocking sends, anything else only when poll says a write fits.
 * Before it (the tools, in-process tests) every line is written straight to
 * descriptor 2 and waits for it. Start-up, before any other thread writes. */
void syserr_open(void);

/* Queues len bytes, whole lines, and writes what standard error takes now.
 * Never allocates; any thread. */
void syserr_write(const char *buf, size_t len);

/* printf to standard error through syserr_write; a line longer than 1 KiB
 * is cut there and still ends its line. */
void syserr_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Writes what is pending as far as standard error takes it now, the count of
 * lost lines included; the event loop's pass calls it. */
void syserr_drain(void);

/* Waits at most timeout_ms for everything pending to be written: 0 when
 * nothing is left, -1 when standard error did not take it all in time. */
int syserr_flush(int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
