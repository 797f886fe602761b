/*
 * swd.h - the software watchdog. Under systemd with a watchdog a refresh sends
 * WATCHDOG=1; else with DODARIR_SWD_PERIOD_MS a built-in watchdog reports a
 * missed refresh on standard error; else a refresh reports -1. Under a
 * service manager (NOTIFY_SOCKET) it also carries READY=1 and STOPPING=1.
 */
#ifndef DODARIR_SWD_H
#define DODARIR_SWD_H

#ifdef __cplusplus
extern "C" {
#endif

/* -1 on failure, 0 on success. */
int swd_init(const char *name);

/* -1 on failure; after success the watchdog expects refreshes. */
int swd_register(const char *name, int a, int b, int c, int d, int e);

/* Refreshes and returns the time in ms within which the next refresh is due,
 * or -1 when there is no watchdog. Safe from any thread. */
int swd_refresh_to(void);

/* Tells the service manager that start-up is complete (READY=1), or that the
 * daemon is ending (STOPPING=1). 0, also when there is none; -1 when the
 * message cannot be sent. Safe from any thread. */
int swd_ready(void);
int swd_stopping(void);

#ifdef __cplusplus
}
#endif

#endif
