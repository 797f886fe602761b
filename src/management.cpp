/* management.cpp - the management service "DODARIR_IPC" (placeholder until built). */
#include "dodarir.h"
#include "ipc.h"

void dodarir_ipccb_register(void) {}
int dodarir_ipccb(void *, uint32_t, void *, int32_t, void *) { return 0; }
