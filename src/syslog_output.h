/*
 * syslog_output.h - the syslog destination (syslog_output.cpp): the step
 * dispatch calls on the main thread, and the hang guard that the event loop's
 * timer runs on the timer thread.
 */
#ifndef DODARIR_SYSLOG_OUTPUT_H
#define DODARIR_SYSLOG_OUTPUT_H

#include <atomic>
#include <cstdint>

#include "raslog_msg.h"
#include "timer.h"

/* The guard timer and the pid the guard signals: set by the event loop's
 * start (dodarir_syslog_guard_start), read by the syslog step and the guard
 * callback on the timer thread; -1 until then. */
extern std::atomic<timer_id_t> syslog_timer;
extern std::atomic<int32_t> own_pid;

/* Creates the guard timer and notes the daemon's pid for it. The event
 * loop's start, main thread. */
void dodarir_syslog_guard_start(void);

/* Writes text, the message line of msg, to syslog at the configured
 * facility and msg's level. true when the record was handed over. */
bool dodarir_syslog_step(const raslog_msg_t *msg, const char *text);

/* The syslog level of a message severity (RASLOG_CRITICAL .. RASLOG_INFO):
 * LOG_EMERG, LOG_ERR, LOG_WARNING, LOG_INFO; -1 for any other value. */
int dodarir_severity_level(int32_t severity);

/* What the syslog destination hands over is stored in the journal (the
 * system log's socket is the journal's): noted by the guard's start, read
 * by dispatch. */
extern std::atomic<bool> syslog_in_journal;

/* The event loop's pass: while syslog is skipped after a hung call, probes
 * the receiver and, once it takes datagrams again, reports what syslog
 * missed. */
void dodarir_syslog_tick(void);

/* The wind-down after SIGTERM or SIGINT has begun (dodarir_drain_begin): a
 * syslog call under way gets no more than the time left, at least
 * 10 ms, before its guard fires. The platform's exit thread. */
void dodarir_syslog_wind_down(void);

/* The guard timer's callback: the syslog call outlasted one watchdog period. */
void dodarir_syslog_timeout(void);

#endif
