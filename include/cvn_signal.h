/*
 * cvn_signal.h - default signal handling for the switch's daemons: SIGPIPE
 * interrupts a blocked call (no SA_RESTART) instead of ending the process;
 * SIGTERM and SIGINT end the process through its exit handlers.
 */
#ifndef DODARIR_CVN_SIGNAL_H
#define DODARIR_CVN_SIGNAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* 0 on success, -1 on failure. */
int cvn_sigdefaults(const char *name);

#ifdef __cplusplus
}
#endif

#endif
