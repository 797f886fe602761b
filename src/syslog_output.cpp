/* syslog_output.cpp - syslog output and its hang guard (placeholder until built). */
#include "dodarir.h"

void dodarir_syslog_step(const raslog_msg_t *) {}
void dodarir_syslog_timeout(void) {}
