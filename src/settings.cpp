/* settings.cpp - the settings file (placeholder until built). */
#include "dodarir.h"

int dodarir_update_cfg(void) { return 0; }
int dodarir_get_cfg(void) { return 0; }
