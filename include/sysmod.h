/*
 * sysmod.h - the system-module service: the handle through which the daemon
 * asks about the control processor and writes hardware error logs.
 */
#ifndef DODARIR_SYSMOD_H
#define DODARIR_SYSMOD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sysmod *sysmod_handle_t;

/* Opens the service into *h. 0 on success, non-zero on failure. */
int sysModInit(sysmod_handle_t *h);

/* Closes *h and sets it to NULL. 0, or -1 for a bad handle. */
int sysModClose(sysmod_handle_t *h);

/* The control processor's slot (DODARIR_CP_SLOT, default 1) into *slot.
 * 0 on success, non-zero on failure. */
int sysCtrlGetCpSlot(sysmod_handle_t h, uint32_t *slot);

#ifdef __cplusplus
}
#endif

#endif
