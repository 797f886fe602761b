/*
 * totals.h - the running totals since start-up that the status reply
 * carries (totals.cpp). Each counter is written by one subsystem on its own
 * thread (named beside it) and read by the management service on the
 * dispatcher thread: relaxed atomics that only ever grow, so a reader gets
 * each one whole, never a torn or older value than it read before.
 */
#ifndef DODARIR_TOTALS_H
#define DODARIR_TOTALS_H

#include <atomic>
#include <cstdint>

#include "dodarir_wire.h"

extern std::atomic<uint64_t> total_received; /* intake (dispatcher): records it was handed */
extern std::atomic<uint64_t> total_own;      /* intake: the daemon's own records queued */
extern std::atomic<uint64_t> total_dropped;  /* intake: messages dropped over the mark */
extern std::atomic<uint64_t> total_refused;  /* event loop (main): the subscription's refusals */
/* dispatch (main): records each destination took, indexed as the filters */
extern std::atomic<uint64_t> total_delivered[DODARIR_DESTS];
extern std::atomic<uint64_t> total_syslog_missed;   /* syslog destination (main) */
extern std::atomic<uint64_t> total_triggers_run;    /* trigger commands started (main) */
extern std::atomic<uint64_t> total_triggers_killed; /* killed at their time limit (main) */
extern std::atomic<uint64_t> total_seeprom_failed;  /* records lost to failed writes (main) */

/* One more on a counter; its writer's thread. */
inline void dodarir_total_add(std::atomic<uint64_t> &total, uint64_t n = 1)
{
    total.fetch_add(n, std::memory_order_relaxed);
}

/* Every total as the status reply carries it. Any thread. */
void dodarir_totals_snapshot(dodarir_status_totals *t);

#endif
