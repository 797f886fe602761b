/*
 * dispatch.cpp - delivery of one log message: the switch name written into
 * the record, the text formatted once into msg_text, then console, syslog,
 * SEEPROM error log, compact-flash log and triggers, in that order, with the
 * optional timing prints. Runs on the main thread only, called by the event
 * loop; settings are copied under settings_lock and never held across output.
 */
#include "dispatch.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "cflog_output.h"
#include "console.h"
#include "diag.h"
#include "dodarir.h"
#include "intake.h"
#include "seeprom.h"
#include "syslog_output.h"
#include "timing.h"
#include "totals.h"
#include "triggers.h"

#include "em.h"
#include "ipc.h"
#include "raslog.h"

char msg_text[512]; /* see dispatch.h */

char switch_names[3][RASLOG_SW_NAME_LEN];
int32_t switch_names_valid;

/* Where the record being dispatched stands with the flash log, for the end
 * of the process (dodarir_dispatch_abandon) when that comes while it is held
 * up: the main thread moves it from CF_AHEAD to CF_TAKEN just before the
 * append, the exit handler from CF_AHEAD to CF_ABANDONED, each in one
 * compare-and-exchange, so the record is appended or counted, never both. */
enum { CF_NONE, CF_AHEAD, CF_TAKEN, CF_ABANDONED };
static std::atomic<int> cf_state{CF_NONE};
static std::atomic<uint32_t> cf_stands_for{0}; /* the record's count, set with CF_AHEAD */

uint32_t dodarir_dispatch_abandon(void)
{
    int ahead = CF_AHEAD;
    return cf_state.compare_exchange_strong(ahead, CF_ABANDONED) ? cf_stands_for.load() : 0;
}

/* Fetches all three switch names until one round succeeds; a failed lookup
 * leaves "?" in its name. The lookups run outside the lock; the names are
 * stored under it, since the management service may set one at any time. */
static void refresh_switch_names(void)
{
    char names[3][RASLOG_SW_NAME_LEN];
    int ok = 1;
    for (int inst = -1; inst <= 1; ++inst) {
        char *name = names[inst + 1];
        memset(name, 0, RASLOG_SW_NAME_LEN);
        if (em_GetSwitchName(inst, name) != 0) {
            strcpy(name, "?");
            ok = 0;
        }
        name[RASLOG_SW_NAME_LEN - 1] = '\0';
    }
    {
        dodarir_lock hold(settings_lock);
        memcpy(switch_names, names, sizeof switch_names);
    }
    if (ok)
        switch_names_valid = 1;
}

void dodarir_switch_names_forget(void)
{
    switch_names_valid = 0;
}

void dodarir_set_switch_name(int32_t idx, const char *name, size_t n)
{
    dodarir_lock hold(settings_lock);
    char *target = switch_names[idx + 1];
    memset(target, 0, RASLOG_SW_NAME_LEN);
    memcpy(target, name, n);
}

bool dodarir_chassis_name_try(char *out, size_t n)
{
    if (!settings_lock.try_lock())
        return false;
    memcpy(out, switch_names[DODARIR_SW_CHASSIS], n);
    settings_lock.unlock();
    return true;
}

/* The record's sw_name: its instance's name for a switch-scoped message, the
 * chassis name otherwise, "?" for an instance outside -1..1 and for a
 * switch-scoped message without an instance. */
static const char *choose_switch_name(const raslog_msg_t *msg) REQUIRES(settings_lock)
{
    int32_t inst = msg->sw_instance;
    if (inst < -1 || inst > 1)
        return "?";
    if (msg->sw_scope == 1)
        return inst == -1 ? "?" : switch_names[inst + 1];
    return switch_names[DODARIR_SW_CHASSIS];
}

/* The console destination's line of the message being dispatched, at the
 * message's level. */
static void console_step(int level, const dodarir_delim_block &d)
{
    dodarir_timing_begin();
    if (dodarir_console_line(level, d.delim_begin, msg_text, d.delim_end))
        dodarir_total_add(total_delivered[DODARIR_DEST_CONSOLE]);
    dodarir_timing_end("console");
}

void dodarir_process_msg(raslog_msg_t *msg)
{
    int saved_debug = __atomic_load_n(&ipcDebugLevel, __ATOMIC_RELAXED);
    __atomic_store_n(&ipcDebugLevel, 0, __ATOMIC_RELAXED);

    if (!switch_names_valid)
        refresh_switch_names();

    /* one consistent copy of what this dispatch reads of the settings */
    raslog_filter_t filters[DODARIR_FILTERS];
    dodarir_delim_block d;
    {
        dodarir_lock hold(settings_lock);
        const char *name = choose_switch_name(msg);
        memset(msg->sw_name, 0, sizeof msg->sw_name);
        memcpy(msg->sw_name, name, strnlen(name, sizeof msg->sw_name - 1));
        memcpy(filters, filter_table, sizeof filters);
        d = delims;
    }
    d.delim_begin[DODARIR_DELIM_LEN - 1] = '\0';
    d.delim_end[DODARIR_DELIM_LEN - 1] = '\0';

    bool to_cf = raslogm_filter_check(msg, &filters[DODARIR_DEST_CF]) != 0;
    cf_stands_for.store(to_cf ? dodarir_intake_lost_of(msg) : 0);
    cf_state.store(to_cf ? CF_AHEAD : CF_NONE);

    raslogm_msg2str_full_int(msg, msg_text, (int)sizeof msg_text, 0, 0);
    msg_text[sizeof msg_text - 1] = '\0';

    /* Under systemd the console is the journal, and so is the system log's
     * socket: a record both take is written once, by syslog, and on the
     * console only when syslog did not hand it over. */
    bool to_console = raslogm_filter_check(msg, &filters[DODARIR_DEST_CONSOLE]) != 0;
    bool to_syslog = raslogm_filter_check(msg, &filters[DODARIR_DEST_SYSLOG]) != 0;
    bool one_journal = to_console && to_syslog && dodarir_console_journal() &&
                       syslog_in_journal.load(std::memory_order_relaxed);
    int level = dodarir_severity_level(msg->msg_def.severity);
    if (level < 0)
        level = LOG_INFO;

    if (to_console && !one_journal)
        console_step(level, d);

    if (to_syslog && !dodarir_syslog_step(msg, msg_text) && one_journal)
        console_step(level, d);

    /* 0x2 bars the SEEPROM whatever else holds; 0x10 forces past its filter */
    if (!(msg->flags & RASLOG_FLAG_NO_SEEPROM) &&
        ((msg->flags & RASLOG_FLAG_FORCE_SEEPROM) ||
         raslogm_filter_check(msg, &filters[DODARIR_DEST_SEEPROM]))) {
        dodarir_timing_begin();
        if (dodarir_seeprom(msg_text, msg->errlog_oid))
            dodarir_total_add(total_delivered[DODARIR_DEST_SEEPROM]);
        dodarir_timing_end("seeprom");
    }

    int ahead = CF_AHEAD;
    if (to_cf && cf_state.compare_exchange_strong(ahead, CF_TAKEN)) {
        dodarir_timing_begin();
        int rc = dodarir_cflog_append(msg);
        dodarir_timing_end("CF");
        if (rc == RASLOG_SUCCESS)
            dodarir_total_add(total_delivered[DODARIR_DEST_CF]);
        if (rc != RASLOG_SUCCESS) {
            if (DODARIR_ASSERT_VAL("(rc == RASLOG_SUCCESS)", rc) == 0)
                DIAG("append log fail\n");
        }
    }

    cf_state.store(CF_NONE);

    dodarir_timing_begin();
    dodarir_support(msg);
    dodarir_timing_end("trigger");

    __atomic_store_n(&ipcDebugLevel, saved_debug, __ATOMIC_RELAXED);
}
