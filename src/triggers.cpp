/* triggers.cpp - the trigger table and trigger commands (placeholder until built). */
#include "dodarir.h"

int dodarir_support_init(void) { return 0; }
void dodarir_support(const raslog_msg_t *) {}
