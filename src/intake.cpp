/* intake.cpp - message intake and overload notices (placeholder until built). */
#include "dodarir.h"

void dodarir_msg_cb(const raslog_msg_t *) {}
