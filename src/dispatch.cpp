/* dispatch.cpp - message dispatch (placeholder until built). */
#include "dodarir.h"

char msg_text[512];
void dodarir_process_msg(raslog_msg_t *) {}
