/*
 * seeprom.h - the SEEPROM error log (seeprom.cpp), one destination of
 * dispatch on the main thread, and the system-module handle it writes
 * through.
 */
#ifndef DODARIR_SEEPROM_H
#define DODARIR_SEEPROM_H

#include <cstdint>

#include "sysmod.h"

/* The system-module handle the SEEPROM writes go through: opened by start-up
 * (sysModInit), which also queries the slot with it; the exit handler takes
 * it out by atomic exchange, possibly on another thread than the main one,
 * so every other reader loads it atomically. */
extern sysmod_handle_t SysModHandle;

/* Writes text as one error-log record along the object chain from oid.
 * true when an object of the chain took it. */
bool dodarir_seeprom(const char *text, uint32_t oid);

#endif
