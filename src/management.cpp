/*
 * management.cpp - the management service "DODARIR_IPC": registration of the
 * callback per function type (start-up, main thread) and dodarir_ipccb, which
 * runs on the dispatcher thread, one request at a time. It changes settings
 * in memory under settings_lock and announces each persisted change with a
 * notice on dodarir_q; it never writes the settings file (the event loop does)
 * and never reads past the payload the IPC service delivered.
 */
#include "management.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "catalogs.h"
#include "clock.h"
#include "console.h"
#include "diag.h"
#include "dispatch.h"
#include "dodarir.h"
#include "dodarir_wire.h"
#include "intake.h"
#include "queue.h"
#include "settings.h"
#include "timing.h"
#include "totals.h"
#include "triggers.h"

#include "ipc.h"
#include "msgq.h"
#include "raslog.h"

/* The function types, their payloads and the debug sub-commands are the
 * wire contract, in dodarir_wire.h. */

/* One context word per registered type, holding the type's number; its address
 * is the registration context. Never changed. Type 4 is never registered. */
static const uint32_t ctx_words[MGMT_TYPES] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
static const uint32_t status_word = MGMT_STATUS;

/* Registration order; the status type, added to the settings types, last. */
static const uint32_t reg_order[] = {
    MGMT_GET_FILTER, MGMT_GET_DELIM,       MGMT_SET_FILTER,   MGMT_SET_DELIM,    MGMT_RELOAD,
    MGMT_DEBUG,      MGMT_SET_SWITCH_NAME, MGMT_SET_FACILITY, MGMT_GET_FACILITY, MGMT_STATUS};

/* Monotonic time of the registration, in ms, for the uptime of the status
 * reply: written by start-up before the dispatcher thread exists. */
static int64_t started_ms;

/* The notice record, reused for every notice (the send copies it); only kind
 * and tstamp are ever set. Dispatcher thread only. */
static qmsg notice;

/* The helpers below print on behalf of the callback: every diagnostic of a
 * request carries the name dodarir_ipccb. */
#define IPCCB_DIAG(...) DIAG_AS("dodarir_ipccb", __VA_ARGS__)

static_assert(MGMT_STATUS_CMD_LEN == DODARIR_TRIGGER_CMD_LEN, "status carries whole templates");
static_assert(MGMT_STATUS_ID_LEN >= RASLOG_ID_STR_LEN, "status carries whole id texts");

/* Trigger table copy for the dump and the status reply, taken by
 * dodarir_support_snapshot and printed without trigger_lock. Dispatcher
 * thread only. */
static trigger_entry dump_triggers[DODARIR_MAX_TRIGGERS];

static int64_t monotonic_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Registers dodarir_ipccb for every function type but 4, in the fixed order.
 * A failed registration prints its message and ends the process with status
 * 1 (the exit handler is not registered yet); later types are not tried. */
void dodarir_ipccb_register(void)
{
    started_ms = monotonic_ms();
    for (uint32_t type : reg_order) {
        const uint32_t *ctx = type < MGMT_TYPES ? &ctx_words[type] : &status_word;
        int rc = ipcRegisterCBlw(type, dodarir_ipccb, (void *)ctx);
        if (rc != 0) {
            if (type == MGMT_GET_FILTER || type == MGMT_GET_DELIM)
                DIAG("ipcRegisterCBlw: %d:%d\n", (int)type, rc);
            else
                DIAG("ipcRegisterCB: %d:%d\n", (int)type, rc);
            (void)dodarir_console_flush(DODARIR_CONSOLE_EXIT_MS);
            exit(1);
        }
    }
}

/* Announces a change of kind to the event loop (none is queued while one
 * already waits); negative when not queued. */
static int send_notice(uint8_t kind)
{
    dodarir_cfg_changed();
    notice.kind = kind;
    notice.tstamp = dodarir_tstamp();
    return dodarir_send_change(&notice);
}

/* What a function type reads of its payload at the least; 0 when it reads
 * nothing or, for the delimiters, checks its own exact size. */
static int32_t payload_need(uint32_t type)
{
    switch (type) {
    case MGMT_SET_FILTER:
    case MGMT_GET_FILTER:
        return MGMT_FILTER_PAYLOAD;
    case MGMT_DEBUG:
        return MGMT_DEBUG_PAYLOAD;
    case MGMT_SET_SWITCH_NAME:
        return MGMT_SWITCH_NAME_PAYLOAD;
    case MGMT_SET_FACILITY:
        return MGMT_FACILITY_PAYLOAD;
    default:
        return 0;
    }
}

static int set_filter(const uint8_t *p)
{
    int32_t w[4];
    memcpy(w, p, sizeof w);
    if (w[0] < 0 || w[0] >= DODARIR_DESTS) {
        IPCCB_DIAG("Invalid set filter destination=%d\n", w[0]);
        return -1;
    }
    {
        dodarir_lock hold(settings_lock);
        filter_table[w[0]] = raslog_filter_t{w[1], w[2], w[3]};
    }
    if (send_notice(QMSG_FILTER) < 0) {
        IPCCB_DIAG("Out of msg q resource\n");
        return -6;
    }
    return 0;
}

/* Destination 1 to 4: the entry; anything else: destination 0 and the
 * request's other 12 bytes. Entry 0 is deliberately not readable. */
static int get_filter(void *requester, uint32_t companion, const uint8_t *p)
{
    int32_t w[4];
    memcpy(w, p, sizeof w);
    if (w[0] >= 1 && w[0] < DODARIR_DESTS) {
        dodarir_lock hold(settings_lock);
        w[1] = filter_table[w[0]].sev;
        w[2] = filter_table[w[0]].type;
        w[3] = filter_table[w[0]].sw;
    } else {
        w[0] = 0;
    }
    (void)ipcSend(requester, companion, w, (int32_t)sizeof w, 0);
    return 0;
}

/* A field without its NUL is cut to 10 characters; bytes after a NUL are
 * stored as they came, so a get returns the block as it was set. */
static int set_delim(const uint8_t *p, int32_t psize)
{
    if (p == nullptr || psize != (int32_t)sizeof(dodarir_delim_block)) {
        IPCCB_DIAG("RD:Invalid Set Delimiter size=%d\n", (int)psize);
        return -1;
    }
    dodarir_delim_block b;
    memcpy(&b, p, sizeof b);
    if (memchr(b.delim_begin, '\0', sizeof b.delim_begin) == nullptr)
        b.delim_begin[DODARIR_DELIM_LEN - 1] = '\0';
    if (memchr(b.delim_end, '\0', sizeof b.delim_end) == nullptr)
        b.delim_end[DODARIR_DELIM_LEN - 1] = '\0';
    /* each delimiter is one line of the settings file */
    if (strpbrk(b.delim_begin, "\r\n") != nullptr || strpbrk(b.delim_end, "\r\n") != nullptr) {
        IPCCB_DIAG("RD:Invalid Set Delimiter: contains a line end\n");
        return -1;
    }
    {
        dodarir_lock hold(settings_lock);
        delims = b;
    }
    if (send_notice(QMSG_DELIMITERS) < 0) {
        IPCCB_DIAG("mqWrite error to set delimiter\n");
        return -1;
    }
    IPCCB_DIAG("Set Delimiter begin:%s end:%s\n", b.delim_begin, b.delim_end);
    return 0;
}

static int get_delim(void *requester, uint32_t companion)
{
    dodarir_delim_block b;
    {
        dodarir_lock hold(settings_lock);
        b = delims;
    }
    (void)ipcSend(requester, companion, &b, (int32_t)sizeof b, 0);
    return 0;
}

static int set_facility(const uint8_t *p)
{
    uint32_t fac;
    memcpy(&fac, p, sizeof fac);
    if (fac > 7) {
        IPCCB_DIAG("Invalid syslog facility=%d\n", (int)fac);
        return -1;
    }
    syslog_facility.store((int32_t)fac);
    if (send_notice(QMSG_FACILITY) < 0) {
        IPCCB_DIAG("Out of msg q resource\n");
        return -6;
    }
    return 0;
}

static int get_facility(void *requester, uint32_t companion)
{
    int32_t fac = syslog_facility.load();
    (void)ipcSend(requester, companion, &fac, (int32_t)sizeof fac, 0);
    return 0;
}

/* Prints the state dump on the console whatever log_con holds, without the
 * diagnostic prefix. Everything is copied first, under each lock in turn, and
 * the dump is written to the console in one piece, so no lock is taken while
 * another is held and no line of the main thread lands inside the dump.
 * Dispatcher thread. */
static void debug_dump(void)
{
    raslog_dest_t *dests = nullptr;
    (void)dodarir_get_destinations(&dests);

    raslog_filter_t filters[DODARIR_DESTS];
    {
        dodarir_lock hold(settings_lock);
        memcpy(filters, filter_table, sizeof filters);
    }
    int entries = dodarir_support_snapshot(dump_triggers);
    int outstanding = dodarir_q != nullptr ? MSGQ_OUTSTANDING(dodarir_q) : 0;

    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    if (f == nullptr)
        return;
    fprintf(f, "************* RASLOD DEBUG INFO ********\n");
    fprintf(f, "Outstanding msg queue=%d\n", outstanding);
    for (int d = 0; d < DODARIR_DESTS; d++) {
        const char *name = "";
        int name_len = 0;
        if (dests != nullptr) {
            name = dests[d].name;
            name_len = (int)strnlen(dests[d].name, sizeof dests[d].name);
        }
        fprintf(f, "filter: %d %.*s sev=%d type=%d sw=%d\n", d, name_len, name, filters[d].sev,
                filters[d].type, filters[d].sw);
    }
    fprintf(f, "rastrigger entry=%d\n", entries);
    for (int i = 0; i < entries; i++) {
        char id_text[RASLOG_ID_STR_LEN] = "";
        (void)raslogm_find_msg_id_string(dump_triggers[i].msg_id, id_text);
        id_text[sizeof id_text - 1] = '\0';
        const char *cmd = dump_triggers[i].command;
        fprintf(f, "  entry=%d %s [%.*s]\n", i, id_text, (int)strnlen(cmd, DODARIR_TRIGGER_CMD_LEN),
                cmd);
    }
    if (fclose(f) == 0)
        (void)dodarir_console_write(LOG_INFO, text, len);
    free(text);
}

/* Replies with the daemon's state: the dodarir_status record, then the
 * trigger entries, MGMT_STATUS_TRIGGERS_PER_PACKET a packet, then the
 * running totals. Each part is
 * copied under its own lock, as for the dump; dropped_count is read in one
 * atomic load (the drops not yet reported). */
static int status(void *requester, uint32_t companion)
{
    dodarir_status st;
    memset(&st, 0, sizeof st);
    st.pid = (int32_t)getpid();
    st.uptime_s = (uint32_t)((monotonic_ms() - started_ms) / 1000);
    {
        dodarir_lock hold(settings_lock);
        for (int d = 0; d < DODARIR_DESTS; d++) {
            st.filter[d][0] = filter_table[d].sev;
            st.filter[d][1] = filter_table[d].type;
            st.filter[d][2] = filter_table[d].sw;
        }
        st.delims = delims;
    }
    st.facility = syslog_facility.load();
    st.outstanding = dodarir_q != nullptr ? MSGQ_OUTSTANDING(dodarir_q) : 0;
    st.dropped = dodarir_intake_dropped();
    st.log_con = dodarir_log_con();
    st.timing = dodarir_timing();
    int entries = dodarir_support_snapshot(dump_triggers);
    st.trigger_entries = entries;
    if (ipcSend(requester, companion, &st, (int32_t)sizeof st, 0) != 0)
        return 0; /* the requester is gone */

    dodarir_status_trigger recs[MGMT_STATUS_TRIGGERS_PER_PACKET];
    for (int first = 0; first < entries; first += MGMT_STATUS_TRIGGERS_PER_PACKET) {
        int n = entries - first;
        if (n > MGMT_STATUS_TRIGGERS_PER_PACKET)
            n = MGMT_STATUS_TRIGGERS_PER_PACKET;
        memset(recs, 0, sizeof recs);
        for (int i = 0; i < n; i++) {
            const trigger_entry &e = dump_triggers[first + i];
            recs[i].msg_id = e.msg_id;
            recs[i].count = e.count;
            (void)raslogm_find_msg_id_string(e.msg_id, recs[i].id_text);
            recs[i].id_text[MGMT_STATUS_ID_LEN - 1] = '\0';
            memcpy(recs[i].command, e.command, MGMT_STATUS_CMD_LEN);
            recs[i].command[MGMT_STATUS_CMD_LEN - 1] = '\0';
        }
        if (ipcSend(requester, companion, recs, (int32_t)(sizeof recs[0] * (size_t)n), 0) != 0)
            return 0;
    }

    dodarir_status_totals totals;
    dodarir_totals_snapshot(&totals);
    (void)ipcSend(requester, companion, &totals, (int32_t)sizeof totals, 0);
    return 0;
}

static int debug_control(const uint8_t *p)
{
    int32_t w[2];
    memcpy(w, p, sizeof w);
    switch (w[0]) {
    case MGMT_DEBUG_LOG_CON:
        dodarir_set_log_con(w[1]);
        break;
    case MGMT_DEBUG_DUMP:
        debug_dump();
        break;
    case MGMT_DEBUG_TIMING:
        dodarir_set_timing(w[1]);
        break;
    case MGMT_DEBUG_RELOAD_TRIGGERS:
        dodarir_load_catalogs();
        return dodarir_support_init();
    default:
        break;
    }
    return 0;
}

/* Index -1: chassis, 0 and 1: instances; any other index changes nothing. A
 * name without its NUL is cut to 15 characters; the cache flag stays. */
static int set_switch_name(const uint8_t *p)
{
    int32_t idx;
    char name[RASLOG_SW_NAME_LEN];
    memcpy(&idx, p, sizeof idx);
    memcpy(name, p + 4, sizeof name);
    if (idx < -1 || idx > 1)
        return 0;
    dodarir_set_switch_name(idx, name, strnlen(name, sizeof name - 1));
    return 0;
}

/* The callback of every registered function type; the type comes from the
 * context word. Results: 0 handled, -1 refused (null requester, bad value,
 * short payload, delimiter notice not queued) or failed (a reload of a file
 * that cannot be opened or read), -6 accepted but its notice not queued. Dispatcher thread. */
int dodarir_ipccb(void *requester, uint32_t companion, void *buf, int32_t len, void *ctx)
{
    if (requester == nullptr || ctx == nullptr) {
        DIAG("Invalid argument list\n");
        return -1;
    }
    uint32_t type;
    memcpy(&type, ctx, sizeof type);

    /* Payload after the 4-byte header (none without a buffer); its size is
     * the delivered length - 8, computed so that no length can overflow it. */
    const uint8_t *payload = buf != nullptr ? (const uint8_t *)buf + 4 : nullptr;
    int64_t size = (int64_t)len - 8;
    int32_t psize = size < INT32_MIN ? INT32_MIN : (int32_t)size;

    DIAG("IPC Function type=%d called\n", (int)type);

    /* A request shorter than its type's payload (or without a buffer) is
     * refused before anything of it is read. */
    int32_t need = payload_need(type);
    if (need > 0 && (payload == nullptr || psize < need)) {
        DIAG("Short IPC request type=%d size=%d\n", (int)type, (int)psize);
        return -1;
    }

    switch (type) {
    case MGMT_SET_FILTER:
        return set_filter(payload);
    case MGMT_GET_FILTER:
        return get_filter(requester, companion, payload);
    case MGMT_SET_DELIM:
        return set_delim(payload, psize);
    case MGMT_GET_DELIM:
        return get_delim(requester, companion);
    case MGMT_RELOAD:
        return dodarir_reload_cfg();
    case MGMT_DEBUG:
        return debug_control(payload);
    case MGMT_SET_SWITCH_NAME:
        return set_switch_name(payload);
    case MGMT_SET_FACILITY:
        return set_facility(payload);
    case MGMT_GET_FACILITY:
        return get_facility(requester, companion);
    case MGMT_STATUS:
        return status(requester, companion);
    default: /* 4, 10 to 15 and anything above 16 */
        DIAG("Invalid IPC Function type=%d called\n", (int)type);
        return 0;
    }
}

void dodarir_reload_files(void)
{
    DIAG("SIGHUP: reloading the catalogs, the settings and trigger files\n");
    dodarir_load_catalogs();
    if (dodarir_reload_cfg() != 0)
        DIAG("SIGHUP: the settings file was not reloaded; the settings stay as they were\n");
    if (dodarir_support_init() != 0)
        DIAG("SIGHUP: the trigger file was not reloaded; the triggers stay as they were\n");
}
