/*
 * intake.h - message intake (intake.cpp): the subscription's callback, run
 * on the dispatcher thread for every RAS log message, and the overload
 * notices it queues after a drop.
 */
#ifndef DODARIR_INTAKE_H
#define DODARIR_INTAKE_H

#include "raslog_msg.h"

/* Queues a copy of msg for the event loop, or drops and counts it above the
 * high-water mark; never formats, filters or blocks. */
void dodarir_msg_cb(const raslog_msg_t *msg);

/* Takes the two notices' definitions from the catalog. Start-up. */
void dodarir_load_notice_defs(void);

#endif
