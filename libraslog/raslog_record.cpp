/*
 * raslog_record.cpp - the library's records: one raslog_msg_t built from a
 * catalog definition, typed arguments and the caller's fields, with the
 * library's own bytes; the result texts and the version. Runs on the
 * caller's thread, any number at once; allocates nothing.
 *
 * Argument values go into the record's 4-byte slots in order: an integer
 * takes one, a double two (high-order word first), a string as many as it
 * needs with its NUL, starting at a slot of its own. arg_map[i] is the first
 * slot of argument i.
 */
#include <sys/time.h>

#include <cstring>

#include <dodarir/raslog.h>

#include "process.h"

namespace
{

bool is_int(int32_t type)
{
    return type == RASLOG_ARG_INT || type == RASLOG_ARG_INT2;
}

/* An argument of type given where the definition says want. */
bool same_kind(int32_t want, int32_t given)
{
    return is_int(want) ? is_int(given) : want == given;
}

void put_word(raslog_msg_t *m, size_t off, uint32_t w)
{
    memcpy(m->arg_data + off, &w, sizeof w);
}

} // namespace

extern "C" int raslog_build(const rlmc_def_t *def, const raslog_fields_t *fields,
                            const raslog_arg_t *args, int nargs, raslog_msg_t *out)
{
    if (def == nullptr || out == nullptr || nargs < 0 || (nargs > 0 && args == nullptr))
        return RASLOG_EINVAL;
    if (def->arg_count < 0 || def->arg_count > RASLOG_MAX_ARGS)
        return RASLOG_EINVAL;
    if (nargs != def->arg_count)
        return RASLOG_EARGCOUNT;

    memset(out, 0, sizeof *out);
    size_t slot = 0; /* the next free 4-byte slot */
    constexpr size_t slots = RASLOG_ARG_DATA_LEN / 4;
    for (int i = 0; i < nargs; ++i) {
        const raslog_arg_t &a = args[i];
        int32_t type = (int32_t)((def->arg_types >> (2 * i)) & 3u);
        if (!same_kind(type, a.type))
            return RASLOG_EARGTYPE;
        size_t off = slot * 4;
        if (type == RASLOG_ARG_STR) {
            if (a.v.s == nullptr)
                return RASLOG_EINVAL;
            size_t room = RASLOG_ARG_DATA_LEN - off; /* bytes left, the NUL among them */
            size_t len = strnlen(a.v.s, room);
            if (len >= room)
                return RASLOG_ETOOLONG;
            memcpy(out->arg_data + off, a.v.s, len + 1);
            out->arg_map[i] = (uint8_t)slot;
            slot += (len + 1 + 3) / 4;
        } else if (type == RASLOG_ARG_DOUBLE) {
            if (slot + 2 > slots)
                return RASLOG_ETOOLONG;
            uint64_t bits;
            memcpy(&bits, &a.v.d, sizeof bits);
            put_word(out, off, (uint32_t)(bits >> 32));
            put_word(out, off + 4, (uint32_t)bits);
            out->arg_map[i] = (uint8_t)slot;
            slot += 2;
        } else {
            if (slot + 1 > slots)
                return RASLOG_ETOOLONG;
            put_word(out, off, (uint32_t)a.v.i);
            out->arg_map[i] = (uint8_t)slot;
            slot += 1;
        }
    }

    out->msg_def = *def;
    out->msg_id = def->msg_id;
    if (fields != nullptr) {
        out->sw_scope = fields->sw_scope;
        out->sw_instance = fields->sw_instance;
        out->flags = fields->flags;
        out->errlog_oid = fields->errlog_oid;
    } else {
        out->sw_scope = 0;
        out->sw_instance = -1;
    }
    out->pid = raslog_lib::process_pid();
    /* Seconds since 1970 in 32 unsigned bits: good until 2106-02-07, when
     * they wrap. Without a clock the stamp is 0. */
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) == 0) {
        out->tv_sec = (uint32_t)tv.tv_sec;
        out->tv_usec = (uint32_t)tv.tv_usec;
    }
    out->rl_version = RASLOG_MSG_VERSION;
    out->seq = raslog_lib::next_seq();
    return 0;
}

extern "C" const char *raslog_strerror(int code)
{
    switch (code) {
    case 0:
        return "success";
    case RASLOG_EINVAL:
        return "invalid argument to the RAS log library";
    case RASLOG_EUNKNOWN:
        return "message id not in any loaded catalog";
    case RASLOG_EARGCOUNT:
        return "wrong number of message arguments";
    case RASLOG_EARGTYPE:
        return "message argument of the wrong type";
    case RASLOG_ETOOLONG:
        return "message arguments do not fit the record";
    case RASLOG_ENODAEMON:
        return "no log daemon at the intake socket";
    case RASLOG_EACCES:
        return "the log daemon's intake socket refuses this user";
    case RASLOG_ETIMEDOUT:
        return "the log daemon had no room for the message in time";
    case RASLOG_EIO:
        return "sending to the log daemon failed";
    default:
        return "unknown RAS log library result";
    }
}

#define RASLOG_STR2(x) #x
#define RASLOG_STR(x) RASLOG_STR2(x)

extern "C" const char *raslog_version(void)
{
    return RASLOG_STR(RASLOG_VERSION_MAJOR) "." RASLOG_STR(RASLOG_VERSION_MINOR) "." RASLOG_STR(
        RASLOG_VERSION_PATCH);
}
