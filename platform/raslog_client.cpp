/*
 * raslog_client.cpp - the C++ side of the RAS log library's sender: typed
 * arguments held in C++ values, parsed from text, turned into the library's
 * raslog_arg_t and built into records with raslog_build. Any thread. Linked
 * by the tools, the tests and the benchmarks (target raslog_client), never by
 * the daemon.
 */
#include "raslog_client.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "raslog.h"

namespace raslog_client
{

Arg Arg::str(const std::string &v)
{
    Arg a;
    a.type = RASLOG_ARG_STR;
    a.s = v;
    return a;
}

Arg Arg::num(int32_t v)
{
    Arg a;
    a.type = RASLOG_ARG_INT;
    a.i = v;
    return a;
}

Arg Arg::dbl(double v)
{
    Arg a;
    a.type = RASLOG_ARG_DOUBLE;
    a.d = v;
    return a;
}

// *out is written only on success, so a caller's earlier value survives a failed parse.
int parse_arg(int type, const char *text, Arg *out)
{
    if (text == nullptr || out == nullptr)
        return RLC_EARGTYPE;
    switch (type) {
    case RASLOG_ARG_STR:
        *out = Arg::str(text);
        return 0;
    case RASLOG_ARG_INT:
    case RASLOG_ARG_INT2: {
        // strtoll turns empty text into 0 with end at the NUL, which the check below would accept
        // as a number.
        if (*text == '\0')
            return RLC_EARGTYPE;
        // strtoll sets errno on overflow but does not clear it on success, so a stale value would
        // reject good text.
        errno = 0;
        char *end = nullptr;
        // Base 0 reads the C prefixes: "0x10" gives 16 and "010" gives 8.
        long long v = strtoll(text, &end, 0);
        // Both signed and unsigned 32-bit spellings pass; "4294967295" is stored as the bits
        // 0xffffffff, so i becomes -1.
        if (errno != 0 || *end != '\0' || v < INT32_MIN || v > (long long)UINT32_MAX)
            return RLC_EARGTYPE;
        *out = Arg::num((int32_t)(uint32_t)v);
        // Arg::num always sets RASLOG_ARG_INT; this restores RASLOG_ARG_INT2 when that was asked
        // for.
        out->type = type;
        return 0;
    }
    case RASLOG_ARG_DOUBLE: {
        if (*text == '\0')
            return RLC_EARGTYPE;
        errno = 0;
        char *end = nullptr;
        double v = strtod(text, &end);
        // ERANGE alone is not refused, because underflow may set it too; only overflow to infinity
        // fails, while a literal "inf" passes.
        if (*end != '\0' || (errno == ERANGE && std::isinf(v)))
            return RLC_EARGTYPE;
        *out = Arg::dbl(v);
        return 0;
    }
    default:
        return RLC_EARGTYPE;
    }
}

int build(uint32_t id, const std::vector<Arg> &args, const Fields &fields, raslog_msg_t *out)
{
    const rlmc_def_t *def = rlmc_get_msg(msg_cat, id);
    if (def == nullptr)
        return RLC_EUNKNOWN;
    // Keeps the loop below inside values[].
    if (args.size() > RASLOG_MAX_ARGS)
        return RLC_EARGCOUNT;
    // String entries borrow their characters from args, which must stay unchanged until
    // raslog_build returns.
    raslog_arg_t values[RASLOG_MAX_ARGS];
    for (size_t i = 0; i < args.size(); ++i) {
        const Arg &a = args[i];
        values[i].type = a.type;
        if (a.type == RASLOG_ARG_STR)
            values[i].v.s = a.s.c_str();
        else if (a.type == RASLOG_ARG_DOUBLE)
            values[i].v.d = a.d;
        else
            values[i].v.i = a.i;
    }
    raslog_fields_t f = {fields.default_scope ? catalog_scope(id) : fields.sw_scope,
                         fields.sw_instance, fields.flags, fields.errlog_oid};
    return raslog_build(def, &f, values, (int)args.size(), out);
}

int log(uint32_t id, const std::vector<Arg> &args, const Fields &fields)
{
    raslog_msg_t m;
    int rc = build(id, args, fields, &m);
    if (rc != 0)
        return rc;
    // A temporary Sender has the default wait, so this can block for up to 10000 ms.
    return Sender{}.send(m);
}

} // namespace raslog_client
