/*
 * management.h - the management service "DODARIR_IPC" (management.cpp):
 * start-up registers the callback for every function type, and the IPC
 * service runs it on the dispatcher thread, one request at a time.
 */
#ifndef DODARIR_MANAGEMENT_H
#define DODARIR_MANAGEMENT_H

#include <cstdint>

/* Registers dodarir_ipccb for every function type; a failure ends the
 * process with status 1. Start-up, main thread. */
void dodarir_ipccb_register(void);

/* The callback of every function type; 0 handled, -1 refused, -6 accepted
 * but its notice not queued. Dispatcher thread. */
int dodarir_ipccb(void *requester, uint32_t companion, void *buf, int32_t len, void *ctx);

/* SIGHUP: loads the catalogs anew, re-reads the settings file, then the
 * trigger file, as the reload requests (function type 5; debug sub-command
 * 3, which loads the catalogs too) do. Dispatcher thread. */
void dodarir_reload_files(void);

#endif
