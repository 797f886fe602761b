/*
 * cflog_output.cpp - the compact-flash log destination: every record that
 * passes filter entry 4 appended with raslogm_append_log, and what the log
 * failed to take counted and written into it, as one record, as soon as it
 * takes records again. Runs on the main thread, called by dispatch; the exit
 * handler writes what is still counted from whichever thread ends the process.
 *
 * A record the log missed counts as the messages it stands for, as the end
 * of the process counts what it takes off the queue (dodarir_intake_lost_of):
 * an overload notice by its count, so that the count of a notice whose own
 * append failed is not lost with it. The count and the reason of the first
 * failure go into LOGD-6, written before the next record; a LOGD-6 that fails
 * keeps its count for the next try.
 */
#include "cflog_output.h"

#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "dispatch.h"
#include "dodarir.h"
#include "intake.h"

#include "raslog.h"
#include "thread_safety.h"

#define WHY_LEN 96 /* the reason's text, within the record's argument data */

/* What the log has missed since its last report, and why the first of it
 * failed. The main thread adds; the report takes the count out while it
 * writes and puts it back when that fails; the exit handler takes it too. */
static dodarir_mutex missed_lock;
static uint32_t cf_missed GUARDED_BY(missed_lock);
static char cf_why[WHY_LEN] GUARDED_BY(missed_lock);

static void count_missed(uint32_t n, const char *why)
{
    if (n == 0)
        return;
    dodarir_lock hold(missed_lock);
    if (cf_missed == 0) {
        strncpy(cf_why, why[0] != '\0' ? why : "unknown", sizeof cf_why - 1);
        cf_why[sizeof cf_why - 1] = '\0';
    }
    cf_missed = cf_missed > UINT32_MAX - n ? UINT32_MAX : cf_missed + n;
}

/* Takes the whole count out, with its reason; 0 when there is none. */
static uint32_t take_missed(char *why)
{
    dodarir_lock hold(missed_lock);
    uint32_t n = cf_missed;
    cf_missed = 0;
    memcpy(why, cf_why, WHY_LEN);
    return n;
}

/* The daemon's own LOGD-6 record: chassis scope, no instance, this process,
 * now, sequence 0; the count and the reason as its two arguments. The
 * chassis name is not waited for (the end of the process may come from any
 * thread while the management service holds the settings). */
static void missed_record(raslog_msg_t *rec, uint32_t count, const char *why)
{
    memset(rec, 0, sizeof *rec);
    rec->msg_id = DODARIR_MSG_CF_MISSED;
    const rlmc_def_t *def = rlmc_get_msg(msg_cat, DODARIR_MSG_CF_MISSED);
    if (def != nullptr)
        memcpy(&rec->msg_def, def, sizeof rec->msg_def);
    rec->sw_instance = -1;
    rec->pid = (int32_t)getpid();
    struct timespec now = {}; /* without a clock the stamp is 0, as a sender's */
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        now = timespec{};
    rec->tv_sec = (uint32_t)now.tv_sec;
    rec->tv_usec = (uint32_t)(now.tv_nsec / 1000);
    rec->rl_version = RASLOG_MSG_VERSION;
    rec->arg_map[0] = 0;
    rec->arg_map[1] = 1;
    memcpy(rec->arg_data, &count, sizeof count);
    static_assert(4 + WHY_LEN <= RASLOG_ARG_DATA_LEN, "the reason fits the argument data");
    memcpy(rec->arg_data + 4, why, strnlen(why, WHY_LEN - 1)); /* the record is zeroed */
    (void)dodarir_chassis_name_try(rec->sw_name, sizeof rec->sw_name - 1);
    if (rec->sw_name[0] == '\0')
        strcpy(rec->sw_name, "?");
}

/* Writes the report of what the log missed, if anything; false when it
 * failed (its count is kept). */
static bool report_missed(void)
{
    char why[WHY_LEN];
    uint32_t n = take_missed(why);
    if (n == 0)
        return true;
    raslog_msg_t rec;
    missed_record(&rec, n, why);
    if (raslogm_append_log(&rec) == RASLOG_SUCCESS)
        return true;
    count_missed(n, why);
    return false;
}

int dodarir_cflog_append(const raslog_msg_t *msg)
{
    int rc = report_missed() ? raslogm_append_log(msg) : -1;
    if (rc != RASLOG_SUCCESS)
        count_missed(dodarir_intake_lost_of(msg), raslogm_append_log_failure());
    return rc;
}

/* the last pass found pages of the flash log left to give back */
static bool trim_pending;

/* At the pass: the count of what was missed, and, once appends pause, the
 * pages a load made resident given back. */
void dodarir_cflog_tick(void)
{
    (void)report_missed();
    trim_pending = raslogm_trim_log() >= 0;
}

bool dodarir_cflog_trim_pending(void)
{
    return trim_pending;
}

void dodarir_cflog_report_exit(void)
{
    (void)report_missed();
}
