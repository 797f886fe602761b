/*
 * raslog_filter.cpp - the filter check of the RAS log library: whether a
 * message passes one destination's entry (sev, type, sw). Pure function of
 * its two arguments; safe from any thread, reads only the record's own bytes.
 */
#include "plat.h"
#include "raslog.h"

/* sev 1..4 passes severities 1..sev (a record severity outside 1..4 passes
 * no entry); type 0 passes every class, otherwise the class's bit must be set
 * (a class above 31 has no bit); sw -1 passes every message, 0 or 1 passes
 * chassis-scoped messages and switch-scoped ones of that instance, -2 only
 * the chassis-scoped ones, any other value passes nothing. */
int raslogm_filter_check(const raslog_msg_t *msg, const raslog_filter_t *entry)
{
    if (plat::fault("raslogm_filter_check"))
        return 0;
    if (msg == nullptr || entry == nullptr)
        return 0;

    int32_t sev = msg->msg_def.severity;
    if (entry->sev < RASLOG_CRITICAL || entry->sev > RASLOG_INFO)
        return 0;
    if (sev < RASLOG_CRITICAL || sev > entry->sev)
        return 0;

    if (entry->type != 0) {
        uint32_t cls = msg->msg_def.msg_class;
        if (cls > 31 || (((uint32_t)entry->type >> cls) & 1u) == 0)
            return 0;
    }

    switch (entry->sw) {
    case -1:
        return 1;
    case 0:
    case 1:
        /* chassis-scoped: any scope but 1 */
        return msg->sw_scope != 1 || msg->sw_instance == entry->sw;
    case RASLOG_SW_CHASSIS:
        return msg->sw_scope != 1;
    default:
        return 0;
    }
}
