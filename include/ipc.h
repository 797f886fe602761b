/*
 * ipc.h - the IPC service: named request/reply services on Unix sequenced-
 * packet sockets. Callbacks are registered per function type and run on the
 * dispatcher thread that the service is registered with.
 */
#ifndef DODARIR_IPC_H
#define DODARIR_IPC_H

#include <stdint.h>

#include "giot.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The IPC library's own debug level. */
extern int ipcDebugLevel;

/* requester: the connection (never NULL from the service); buf holds a 4-byte
 * header, the payload and 4 zero bytes; len = payload size + 8. The result is
 * sent to the requester in the status packet. */
typedef int (*ipc_cb_t)(void *requester, uint32_t companion, void *buf, int32_t len, void *ctx);

/* Creates the service name, listening at <root>/run/dodarir/<name>.sock.
 * max_len bounds a request; 0 on success, -1 on failure. */
int ipc_ioss_create(ioss_t *svc, const char *name, int flags, int max_len, int backlog);

/* Registers cb with ctx for function type; 0 on success, -1 on failure. */
int ipcRegisterCBlw(uint32_t type, ipc_cb_t cb, void *ctx);

/* Sends one reply packet to requester; 0, or -1 on failure. */
int ipcSend(void *requester, uint32_t companion, const void *data, int32_t size, int flags);

/* Closes every service and connection of the IPC library. */
void ipcExit(void);

#ifdef __cplusplus
}
#endif

#endif
