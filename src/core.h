/*
 * core.h - the daemon's core in dodarir.cpp: the start-up record, the exit
 * handler and the event loop, which main runs in that order on the main
 * thread. Declared here for the tests, which drive each one in-process.
 */
#ifndef DODARIR_CORE_H
#define DODARIR_CORE_H

/* Writes <root>/config/haconfig: 0, the slot query's result, -2 or -1. */
int dodarir_write_haconfig(void);

/* The exit handler given to on_exit: closes the platform handles, _exit(0). */
void dodarir_exit(int status, void *arg);

/* The event loop: the only receiver of dodarir_q; never returns. */
void dodarir_main_loop(void);

#endif
