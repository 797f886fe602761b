/*
 * cvn_signal.h - default signal handling for the switch's daemons: SIGPIPE
 * interrupts a blocked call (no SA_RESTART) instead of ending the process;
 * SIGTERM and SIGINT end the process through its exit handlers, after the
 * daemon's wind-down (cvn_on_terminate); SIGHUP is handed to the dispatcher
 * as an I/O service; SIGUSR1 and SIGUSR2 do nothing.
 */
#ifndef DODARIR_CVN_SIGNAL_H
#define DODARIR_CVN_SIGNAL_H

#include "giot.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0 on success, -1 on failure. */
int cvn_sigdefaults(const char *name);

/* SIGTERM and SIGINT run fn(signo) on the exit thread, where the daemon may
 * wind down for a bounded time, before the process ends with
 * exit(128 + signo) as before. NULL: it ends at once. Any thread, any time. */
void cvn_on_terminate(void (*fn)(int signo));

/* The process's SIGHUP as an I/O service: once registered with a dispatcher,
 * cb runs on the dispatcher thread after SIGHUP came (several that come
 * before it runs are taken as one), never inside the signal handler. Needs
 * cvn_sigdefaults first; one per process. 0, or -1 on failure. */
int cvn_sighup_ioss_create(ioss_t *svc, void (*cb)(void));

#ifdef __cplusplus
}
#endif

#endif
