/* seeprom.cpp - the SEEPROM error log (placeholder until built). */
#include "dodarir.h"

void dodarir_seeprom(const char *, uint32_t) {}
