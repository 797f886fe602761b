/*
 * dispatch.h - delivery of one message (dispatch.cpp), called by the event
 * loop on the main thread, and what it shares with the syslog step it calls:
 * the formatted text and the timing prints.
 */
#ifndef DODARIR_DISPATCH_H
#define DODARIR_DISPATCH_H

#include "raslog_msg.h"

/* The message line of the message being dispatched, formatted once by
 * dodarir_process_msg (511 characters at most, NUL-terminated) and read by
 * the destinations it calls: the syslog step takes its text from here. Main
 * thread only. */
extern char msg_text[512];

/* Names the record's switch, formats msg_text and delivers it to console,
 * syslog, SEEPROM, compact-flash log and triggers, each through its filter. */
void dodarir_process_msg(raslog_msg_t *msg);

/* The timing prints, shared with the syslog step: when timing_enabled is
 * set, begin takes the start time and end prints
 * "<label> Elapsed time %ld secs %ld usecs\n". */
void dodarir_timing_begin(void);
void dodarir_timing_end(const char *label);

#endif
