/*
 * hil.h - the hardware interface's SEEPROM error log and the object-id walk.
 * Objects come from a built-in table, replaceable by <root>/etc/dodarir/objects.
 */
#ifndef DODARIR_HIL_H
#define DODARIR_HIL_H

#include <stdint.h>

#include "sysmod.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HIL_ERRLOG_REC_LEN 256

/* Appends the 256-byte rec to the SEEPROM ring of oid: 0 when written, -1 when
 * the object has no SEEPROM, -2 when the object is unknown, -3 when it has a
 * SEEPROM but its ring could not be written (said on standard error). Every
 * failure is below 0, so a caller that only tests for success reads -3 as it
 * reads -1. */
int hil_errlog_set(sysmod_handle_t h, uint32_t oid, const void *rec);

/* The container of oid into *next: 0 when stored, non-zero when there is none. */
int faboid_ns_cont(uint32_t oid, uint32_t *next);

#ifdef __cplusplus
}
#endif

#endif
