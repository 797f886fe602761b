/*
 * dispatch.h - delivery of one message (dispatch.cpp), called by the event
 * loop on the main thread, and the switch-name cache it names each record
 * from.
 */
#ifndef DODARIR_DISPATCH_H
#define DODARIR_DISPATCH_H

#include <cstddef>
#include <cstdint>

#include "dodarir.h"

#include "raslog_msg.h"

/* The message line of the message being dispatched, formatted once by
 * dodarir_process_msg (511 characters at most, NUL-terminated) and passed to
 * the destinations it calls. Main thread only. */
extern char msg_text[512];

/* Names the record's switch, formats msg_text and delivers it to console,
 * syslog, SEEPROM, compact-flash log and triggers, each through its filter. */
void dodarir_process_msg(raslog_msg_t *msg);

/* ---- the switch-name cache ----------------------------------------------- */

/* Switch-name cache: chassis, instance 0, instance 1. Dispatch fetches the
 * names (main thread), the management service sets one (dispatcher thread),
 * each under settings_lock. */
#define DODARIR_SW_CHASSIS 0
extern char switch_names[3][RASLOG_SW_NAME_LEN] GUARDED_BY(settings_lock);
extern int32_t switch_names_valid; /* main thread only: 1 once a fetch found all three */

/* Marks the cache to be fetched with the next message. Start-up, main thread. */
void dodarir_switch_names_forget(void);

/* Sets the name of idx (-1 chassis, 0 and 1 the instances) to the first n
 * characters of name; the cache stays marked as it was. Dispatcher thread. */
void dodarir_set_switch_name(int32_t idx, const char *name, size_t n);

/* Copies the first n bytes of the chassis name into out when settings_lock
 * is free, without waiting for it: false when it was held (the end of the
 * process may come on any thread). */
bool dodarir_chassis_name_try(char *out, size_t n);

/* The end of the process, when the record being dispatched still holds up
 * delivery: takes it out of its flash-log step, if it has not reached it,
 * and returns what it stands for (dodarir_intake_lost_of) for the loss
 * count; 0 when there is none, it passed no flash-log filter, or the step
 * has it. Whichever thread ends the process. */
uint32_t dodarir_dispatch_abandon(void);

#endif
