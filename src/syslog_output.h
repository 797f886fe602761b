/*
 * syslog_output.h - the syslog destination (syslog_output.cpp): the step
 * dispatch calls on the main thread, and the hang guard that the event loop's
 * timer runs on the timer thread.
 */
#ifndef DODARIR_SYSLOG_OUTPUT_H
#define DODARIR_SYSLOG_OUTPUT_H

#include "raslog_msg.h"

/* Writes msg_text to syslog at the configured facility and msg's level. */
void dodarir_syslog_step(const raslog_msg_t *msg);

/* The event loop's pass: while syslog is skipped after a hung call, probes
 * the receiver and, once it takes datagrams again, reports what syslog
 * missed. */
void dodarir_syslog_tick(void);

/* The guard timer's callback: the syslog call outlasted one watchdog period. */
void dodarir_syslog_timeout(void);

#endif
