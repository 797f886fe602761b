/*
 * totals.cpp - the running totals since start-up (totals.h): the counters,
 * and the snapshot the management service sends in the status reply.
 */
#include "totals.h"

#include <cstring>

#include "console.h"

// Defines the counters that other threads add to, and copies them one by one into the caller's
// struct. No lock spans the copy, so its totals can come from slightly different moments.
std::atomic<uint64_t> total_received{0};
std::atomic<uint64_t> total_own{0};
std::atomic<uint64_t> total_dropped{0};
std::atomic<uint64_t> total_refused{0};
// Static storage starts every element at zero without an initialiser.
std::atomic<uint64_t> total_delivered[DODARIR_DESTS];
std::atomic<uint64_t> total_syslog_missed{0};
std::atomic<uint64_t> total_seeprom_failed{0};
std::atomic<uint64_t> total_triggers_run{0};
std::atomic<uint64_t> total_triggers_killed{0};

static uint64_t read(const std::atomic<uint64_t> &total)
{
    return total.load(std::memory_order_relaxed);
}

void dodarir_totals_snapshot(dodarir_status_totals *t)
{
    // Clears padding too, so no stale bytes of the caller's leave with the struct.
    memset(t, 0, sizeof *t);
    t->received = read(total_received);
    t->own = read(total_own);
    t->dropped = read(total_dropped);
    t->refused = read(total_refused);
    for (int d = 0; d < DODARIR_DESTS; d++)
        t->delivered[d] = read(total_delivered[d]);
    // The console keeps this count itself, so there is no counter above for it.
    t->console_lost = dodarir_console_lost_total();
    t->syslog_missed = read(total_syslog_missed);
    t->triggers_run = read(total_triggers_run);
    t->triggers_killed = read(total_triggers_killed);
    t->seeprom_failed = read(total_seeprom_failed);
}
