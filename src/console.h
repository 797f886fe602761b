/*
 * console.h - the daemon's standard output (console.cpp): every console
 * line, timing line, guard line, diagnostic and debug dump is written here,
 * from any thread. Once started, nothing that writes ever waits on the
 * console: output goes through a bounded buffer, and what does not fit is
 * counted and reported when the console takes output again.
 *
 * Every write has a level, a syslog(3) level (LOG_EMERG .. LOG_DEBUG).
 * When standard output is the journal's stream (syscon_journal) each line
 * starts with "<level>", which the journal reads as the line's priority;
 * on any other console (a serial line, a terminal, a file, a pipe) the
 * lines go out as they are, and the level is not shown.
 */
#ifndef DODARIR_CONSOLE_H
#define DODARIR_CONSOLE_H

#include <syslog.h> /* the levels */

#include <cstddef>

/* How long an end of the process waits for the console to take what is
 * pending: long enough for any console that reads, short for one that does
 * not. */
#define DODARIR_CONSOLE_EXIT_MS 500

/* How long output pending before a trigger command may hold the command up,
 * so that the command's own output follows the daemon's lines. */
#define DODARIR_CONSOLE_COMMAND_MS 100

/* Start-up, first step: looks at what standard output is and from then on
 * writes it without blocking. Before this (in-process tests), every write
 * goes straight to descriptor 1 and waits for it, as stdio would. */
void dodarir_console_start(void);

/* Queues len bytes, whole lines, at level and writes what the console takes
 * now. On the journal a piece that does not end its line is ended, so that
 * the next write's level is not read as part of its text. false when the
 * buffer had no room (the lines are counted lost). */
bool dodarir_console_write(int level, const char *buf, size_t len);

/* The console destination's line: begin, text, end and a newline, at level.
 * false when it was lost. */
bool dodarir_console_line(int level, const char *begin, const char *text, const char *end);

/* printf to the console; the same as dodarir_console_write of the text. */
void dodarir_console_printf(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* 1 when the console is the journal (the lines carry their level). */
int dodarir_console_journal(void);

/* Lines of output the console lost since start-up, in all (the ones that
 * did not fit, and the ones pending when it failed for good). Any thread. */
unsigned long long dodarir_console_lost_total(void);

/* Writes what is pending, as far as the console takes it now; the event
 * loop calls it on every pass. */
void dodarir_console_drain(void);

/* The event loop, every pass: while output waits for a console that took
 * less than it was given, writes what it takes now and returns how long the
 * loop may wait before it comes back (a few ms after a pass that wrote,
 * longer, up to 100 ms, while it takes nothing); -1 when nothing waits. */
int dodarir_console_catch_up(void);

/* Waits at most timeout_ms for everything pending to be written (the lost
 * count included). 0 when nothing is left, -1 when the console did not take
 * it all in time (or is gone). */
int dodarir_console_flush(int timeout_ms);

#endif
