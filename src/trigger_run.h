/*
 * trigger_run.h - the running of one trigger command (trigger_run.cpp): by
 * the trigger step on the main thread, and its stop by the exit handler.
 */
#ifndef DODARIR_TRIGGER_RUN_H
#define DODARIR_TRIGGER_RUN_H

/* Runs "/bin/sh -c line" in a process group of its own and waits for it
 * within DODARIR_TRIGGER_TIMEOUT_MS (60 s when unset), killing the group past
 * the limit. Main thread. */
void dodarir_trigger_run(const char *line);

/* Kills the process group of the command running now, and those of earlier
 * commands that left processes behind, and starts no more: for the way out
 * of the process. Any thread. */
void dodarir_support_stop(void);

/* Makes the daemon the parent of what its commands leave behind, so that
 * the exit handler can end it. Start-up, before the first command. */
void dodarir_trigger_adopt(void);

/* Reaps what commands left behind and has ended; forgets the groups none is
 * left of. Main thread, between commands. */
void dodarir_trigger_tick(void);

#endif
