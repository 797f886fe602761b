/*
 * slog.h - the system log: the records of the daemon's syslog destination
 * handed to the system's syslog receiver, and a look at whether that
 * receiver takes datagrams (platform/slog.cpp). Main thread.
 */
#ifndef DODARIR_SLOG_H
#define DODARIR_SLOG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Hands text to the system log at priority (facility | level, as syslog(3)
 * takes them), as one record whose text is exactly text: never read as a
 * format. May block while the receiver takes nothing; a signal interrupts
 * it. */
void slog_write(int priority, const char *text);

/* 1 when the receiver at the system log's socket would take a datagram now
 * (a socket of the service's own, connected afresh, since the receiver may
 * have been restarted, and polled for room), else 0. Never waits. */
int slog_ready(void);

/* 1 when the system log's socket is the journal's (it is the same socket
 * as /run/systemd/journal/dev-log, as under systemd), so that what
 * slog_write hands over is stored in the journal, beside the unit's
 * standard output; else 0. Looks each time it is called. */
int slog_journal(void);

#ifdef __cplusplus
}
#endif

#endif
