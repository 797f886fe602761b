/*
 * seeprom.h - the SEEPROM error log (seeprom.cpp), one destination of
 * dispatch on the main thread.
 */
#ifndef DODARIR_SEEPROM_H
#define DODARIR_SEEPROM_H

#include <cstdint>

/* Writes text as one error-log record along the object chain from oid. */
void dodarir_seeprom(const char *text, uint32_t oid);

#endif
