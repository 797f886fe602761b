/*
 * cflog_output.h - the compact-flash log destination (cflog_output.cpp):
 * the append that dispatch makes on the main thread, and the report of what
 * the log missed that the exit handler makes at the end of the process.
 */
#ifndef DODARIR_CFLOG_OUTPUT_H
#define DODARIR_CFLOG_OUTPUT_H

#include "raslog_msg.h"

#define DODARIR_MSG_CF_MISSED 0x50006u /* LOGD-6: records the flash log failed to take */

/* Appends msg to the flash log, preceded by one LOGD-6 record with the count
 * of what the log missed, when it missed any. The append's result: on a
 * failure msg is counted as missed (a notice that failed keeps its count, and
 * msg is not tried). Main thread. */
int dodarir_cflog_append(const raslog_msg_t *msg);

/* The event loop's pass: writes the report of what the log missed once the
 * log takes records again, also when no message comes. Main thread. */
void dodarir_cflog_tick(void);

/* The last pass left pages of the flash log to give back: the event loop
 * comes back for them at its next pass, not a second later. Main thread. */
bool dodarir_cflog_trim_pending(void);

/* The end of the process: writes the LOGD-6 record of what is still
 * counted, if anything is. Whichever thread ends the process, once. */
void dodarir_cflog_report_exit(void);

#endif
