/*
 * dodarir-log - the sender tool, like logger(1): logs one message by text id
 * or number with its arguments and record fields (or one a line of standard
 * input, the arguments tab-separated), lists the catalog, shows the flash log
 * oldest first (picked, as JSON, followed as it grows), floods the daemon for
 * load tests, and shows the SEEPROM error-log store. Usage and exit statuses:
 * docs/dodarir-log.md.
 */
#include <getopt.h>
#include <strings.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "dodarir_version.h"
#include "dodarir_wire.h"
#include "parse_number.h"
#include "plat.h"
#include "raslog.h"
#include "raslog_catalog.h"
#include "raslog_client.h"
#include "seeprom_store.h"

namespace rc = raslog_client;

namespace
{

/* Exit statuses. */
constexpr int EXIT_DELIVERY = 1; /* the daemon could not be reached or took too long */
// Also the status when a message cannot be built for a reason other than its length, and when
// reading standard input fails before a line has set a status.
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_BADID = 3;
constexpr int EXIT_ARGCOUNT = 4;
// Also covers arguments that parse one by one but together do not fit one message.
constexpr int EXIT_ARGTYPE = 5;
constexpr int EXIT_STORE = 6; /* a store could not be read */

const char usage_text[] =
    "usage: dodarir-log [--scope N] [--instance N] [--flags N] [--oid N] ID [ARG...]\n"
    "       dodarir-log [--scope N] [--instance N] [--flags N] [--oid N] ID -\n"
    "       dodarir-log list\n"
    "       dodarir-log cflog [-n N] [-f] [--severity SEV] [--id ID]... [--since TIME]\n"
    "                         [--until TIME] [--json] [--local]\n"
    "       dodarir-log flood N [--procs P] [--id ID]\n"
    "       dodarir-log seeprom [OID]\n"
    "       dodarir-log -h|--help | -V|--version\n"
    "ID is a text id (DEMO-4) or a number (0x100004); see 'dodarir-log list'.\n"
    "With ID -, each line of standard input is one message, its arguments\n"
    "separated by tabs; failures are reported by line number.\n";

// Returns the status so that callers can end with "return usage(...)". A null why prints the usage
// text alone, as when the tool is run without arguments. It writes to standard error; help that
// was asked for goes to standard output with status 0.
int usage(const char *why)
{
    if (why != nullptr)
        fprintf(stderr, "dodarir-log: %s\n", why);
    fputs(usage_text, stderr);
    return EXIT_USAGE;
}

const char *type_name(int t)
{
    // The default takes in both integer codes, RASLOG_ARG_INT and RASLOG_ARG_INT2.
    switch (t) {
    case RASLOG_ARG_STR:
        return "string";
    case RASLOG_ARG_DOUBLE:
        return "double";
    default:
        return "integer";
    }
}

/* The severity's name as the message line spells it; "?" outside 1 to 4. */
const char *severity_name(int32_t s)
{
    const char *name = rc::severity_name(s);
    return name != nullptr ? name : "?";
}

/* Says why a send failed, after prefix (empty, or "line N: "); the exit
 * status for it. */
int send_failure(int code, const std::string &prefix = "")
{
    int err = errno;
    switch (code) {
    case RASLOG_ENODAEMON:
    case RASLOG_EACCES:
        fprintf(stderr, "dodarir-log: %scannot reach the daemon at \"%s\": %s%s\n", prefix.c_str(),
                (plat::run_dir() + "/" RASLOG_SOCKET_NAME).c_str(), strerror(err),
                code == RASLOG_ENODAEMON ? " (is dodarir running under this DODARIR_ROOT?)" : "");
        break;
    case RASLOG_ETIMEDOUT:
        fprintf(stderr, "dodarir-log: %sthe daemon did not take the message in time\n",
                prefix.c_str());
        break;
    default:
        fprintf(stderr, "dodarir-log: %ssend failed: %s\n", prefix.c_str(), strerror(err));
        break;
    }
    return EXIT_DELIVERY;
}

/* Every message of every catalog loaded, modules in load order; what the
 * load refused on standard error. */
int cmd_list()
{
    (void)rlmc_catalog_load(
        [](void *, const char *line) { fprintf(stderr, "dodarir-log: %s\n", line); }, nullptr);
    (void)rlmc_foreach_msg(
        [](void *, const rlmc_msg_t *m) {
            const rlmc_def_t *d = &m->def;
            std::string args;
            for (int a = 0; a < d->arg_count && a < RASLOG_MAX_ARGS; ++a) {
                if (a > 0)
                    args += ",";
                args += type_name((int)((d->arg_types >> (2 * a)) & 3u));
            }
            printf("%-9s 0x%08x %-8s class %-2u %-7s args %-16s %s\n", d->text_id,
                   (unsigned)d->msg_id, severity_name(d->severity), (unsigned)d->msg_class,
                   m->scope == 1 ? "switch" : "chassis", args.empty() ? "-" : args.c_str(),
                   d->tmpl);
            return 0;
        },
        nullptr);
    return 0;
}

/* ---- the flash log ------------------------------------------------------- */

const char cflog_usage_text[] =
    "usage: dodarir-log cflog [-n N] [-f] [--severity SEV] [--id ID]... [--since TIME]\n"
    "                         [--until TIME] [--json] [--local]\n"
    "The flash log, oldest first.\n"
    "  -n N            only the last N records shown (with -f: 10 unless given)\n"
    "  -f, --follow    then each record as it is appended, until interrupted\n"
    "  --severity SEV  at most as severe as SEV: critical, error, warning, info, or 1..4\n"
    "  --id ID         only message ID (a text id or a number); may be given again\n"
    "  --since TIME    only records stamped at or after TIME\n"
    "  --until TIME    only records stamped at or before TIME (its whole second)\n"
    "  --json          one JSON object a line: time, id, text_id, severity, switch, text\n"
    "  --local         times in local time, given and shown (default: UTC)\n"
    "TIME: YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD HH:MM:SS (a T or the lines'\n"
    "own YYYY/MM/DD-HH:MM:SS too, a .fraction, a Z or +HH:MM zone), or SECONDS\n"
    "(or @SECONDS) since 1970-01-01 UTC.\n";

/* A usage error of cflog: why, then its usage. */
int cflog_usage(const char *why)
{
    fprintf(stderr, "dodarir-log: %s\n", why);
    fputs(cflog_usage_text, stderr);
    return EXIT_USAGE;
}

/* Between polls of a follow that found nothing new; the appender's stores go
 * through a shared mapping, which raises no file events to wait for. */
constexpr long FOLLOW_PAUSE_MS = 250;
constexpr long long FOLLOW_LAST = 10; /* -f without -n: the last 10, then new ones */

struct cflog_view {
    long long last = -1; /* -n; -1: every record */
    bool follow = false;
    int32_t severity = 0; /* 0: every severity */
    // Empty lets every id pass; otherwise a record must match one of them.
    std::vector<uint32_t> ids;
    // The extreme defaults make an option that was not given exclude nothing, so wanted() needs no
    // test for it.
    int64_t since = INT64_MIN, until = INT64_MAX; /* microseconds since 1970 */
    bool json = false, local = false;
};

bool parse_severity(const char *text, int32_t *out)
{
    for (int32_t s = RASLOG_CRITICAL; s <= RASLOG_INFO; ++s) {
        if (strcasecmp(text, rc::severity_name(s)) == 0) {
            *out = s;
            return true;
        }
    }
    long long v;
    if (!parse_number(text, RASLOG_CRITICAL, RASLOG_INFO, &v))
        return false;
    *out = (int32_t)v;
    return true;
}

/* Reads exactly n digits at *p into *v. */
bool digits(const char **p, int n, int *v)
{
    *v = 0;
    // Leaves *p just after the last digit read, or at the character that was no digit. A NUL is no
    // digit either, so a short text fails without reading past its end. What follows the n digits
    // is the caller's to check.
    for (int i = 0; i < n; ++i, ++*p) {
        if (**p < '0' || **p > '9')
            return false;
        *v = *v * 10 + (**p - '0');
    }
    return true;
}

/* A TIME of the usage text as microseconds since 1970; without a zone it is
 * UTC, or local time with --local. Digits alone, or after an @, are decimal
 * seconds since 1970. An --until bound takes its whole
 * second (or the rest of its fraction's microsecond). false when it is no TIME. */
bool parse_time(const char *text, bool local, bool until, int64_t *out)
{
    const char *p = text;
    // Tested before the calendar forms, so "20240102" is a count of seconds and not a date. An
    // empty text skips this branch and fails on the first digit of the year.
    if (*p == '@' || (*p != '\0' && strspn(p, "0123456789") == strlen(p))) {
        if (*p == '@')
            ++p;
        size_t n = strspn(p, "0123456789");
        // A lone "@" has no digits and fails. Twelve digits at most keep the multiplication in
        // range: 999999999999 seconds become just under 10^18 microseconds, and an int64_t holds
        // about 9.2 * 10^18.
        if (n == 0 || n > 12 || p[n] != '\0')
            return false;
        int64_t secs = strtoll(p, nullptr, 10); /* decimal, whatever its leading zeros */
        *out = secs * 1000000 + (until ? 999999 : 0);
        return true;
    }
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    int year, mon, day, hour = 0, min = 0, sec = 0;
    if (!digits(&p, 4, &year) || (*p != '-' && *p != '/'))
        return false;
    // Remembered because the second separator must be the same: 2024-01/02 is refused. It also
    // decides below what a '-' after the day means.
    char dsep = *p++;
    if (!digits(&p, 2, &mon) || *p++ != dsep || !digits(&p, 2, &day))
        return false;
    // Used as it stands when no fraction is given. A date alone means midnight, so --until
    // 2024-01-02 ends at 00:00:00.999999 of that day, not at the day's end.
    int64_t frac = until ? 999999 : 0;
    // A '-' leads to the time only in the slash layout. In 2024-01-02-05:00 it starts a zone
    // instead, giving midnight at five hours west of UTC.
    if (*p == ' ' || *p == 'T' || *p == 't' || (*p == '-' && dsep == '/')) {
        ++p;
        if (!digits(&p, 2, &hour) || *p++ != ':' || !digits(&p, 2, &min))
            return false;
        if (*p == ':') {
            ++p;
            if (!digits(&p, 2, &sec))
                return false;
            if (*p == '.') {
                ++p;
                int n = 0;
                int64_t f = 0;
                // Digits after the sixth are counted and skipped but not added, so a long fraction
                // is cut to microseconds and f cannot overflow.
                for (; *p >= '0' && *p <= '9'; ++p, ++n)
                    if (n < 6)
                        f = f * 10 + (*p - '0');
                if (n == 0)
                    return false;
                // For ".25", n is 2, f is 25 and unit ends as 10000: the fraction is 250000, and
                // as an --until bound 259999, the last microsecond that still starts with .25.
                // From six digits on, unit stays 1.
                int64_t unit = 1; /* microseconds in the fraction's last digit */
                for (int i = n; i < 6; ++i)
                    unit *= 10;
                frac = f * unit + (until ? unit - 1 : 0);
            }
        }
    }
    bool zone = false;
    long offset = 0; /* seconds east of UTC */
    if (*p == 'Z' || *p == 'z') {
        zone = true;
        ++p;
    } else if (*p == '+' || *p == '-') {
        int sign = *p++ == '-' ? -1 : 1, oh, om;
        if (!digits(&p, 2, &oh))
            return false;
        // The colon is optional, so +05:30 and +0530 both give 19800 seconds.
        if (*p == ':')
            ++p;
        if (!digits(&p, 2, &om) || oh > 23 || om > 59)
            return false;
        zone = true;
        offset = sign * (oh * 3600L + om * 60L);
    }
    // Anything left over after the zone makes the whole text invalid. Second 60 is let in for leap
    // seconds; the conversion below carries it into the next minute.
    if (*p != '\0' || mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 ||
        sec > 60)
        return false;
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    time_t t;
    // A zone in the text wins over --local. The offset is taken away because it counts east of
    // UTC: 12:00+02:00 is 10:00 UTC.
    if (zone || !local) {
        t = timegm(&tm) - offset;
    } else {
        // Lets mktime work out whether daylight saving time applies on that date; the 0 left by
        // memset would claim standard time all year round.
        tm.tm_isdst = -1;
        t = mktime(&tm);
        if (t == (time_t)-1)
            return false;
    }
    *out = (int64_t)t * 1000000 + frac;
    return true;
}

int64_t stamp_us(const raslog_msg_t &m)
{
    // The modulo keeps an out-of-range tv_usec from running into the next second: 10 s with
    // 1500000 becomes 10500000. The lines that print a stamp reduce it the same way, so filter and
    // output agree.
    return (int64_t)m.tv_sec * 1000000 + (int64_t)(m.tv_usec % 1000000u);
}

bool wanted(const cflog_view &v, const raslog_msg_t &m)
{
    /* like a filter entry: SEV passes severities 1..SEV and nothing else */
    if (v.severity != 0 && (m.msg_def.severity < 1 || m.msg_def.severity > v.severity))
        return false;
    if (!v.ids.empty() && std::find(v.ids.begin(), v.ids.end(), m.msg_id) == v.ids.end())
        return false;
    // Both bounds are inclusive; parse_time has already stretched the upper one to the end of its
    // second or fraction.
    int64_t t = stamp_us(m);
    return t >= v.since && t <= v.until;
}

/* Appends s (at most max bytes, to a NUL) as a JSON string: quotes,
 * backslashes and control characters escaped, bytes that are not UTF-8 as
 * U+FFFD. */
void json_string(std::string *out, const char *s, size_t max)
{
    const unsigned char *b = (const unsigned char *)s;
    // The record's fixed-size arrays are passed in with their size, so one filled to the last byte
    // without a NUL is not read past its end.
    size_t len = strnlen(s, max);
    *out += '"';
    // No step in the loop header: each branch moves i on by what it used up, one byte or a whole
    // UTF-8 sequence.
    for (size_t i = 0; i < len;) {
        unsigned char c = b[i];
        if (c == '"' || c == '\\') {
            *out += '\\';
            *out += (char)c;
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7f) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            *out += esc;
            ++i;
            continue;
        }
        if (c < 0x80) {
            *out += (char)c;
            ++i;
            continue;
        }
        /* a whole UTF-8 sequence, neither overlong nor a surrogate */
        size_t n = c >= 0xc2 && c <= 0xdf   ? 2
                   : c >= 0xe0 && c <= 0xef ? 3
                   : c >= 0xf0 && c <= 0xf4 ? 4
                                            : 0;
        // The length check must come before the continuation bytes are read: a sequence cut off at
        // the end of the field fails here instead of being read beyond len.
        bool ok = n > 0 && i + n <= len;
        // Continuation bytes have the form 10xxxxxx.
        for (size_t k = 1; ok && k < n; ++k)
            ok = (b[i + k] & 0xc0) == 0x80;
        // After e0, a second byte below a0 would encode a character that fits in two bytes; after
        // ed, one from a0 up would encode a surrogate.
        if (ok && n == 3)
            ok = !(c == 0xe0 && b[i + 1] < 0xa0) && !(c == 0xed && b[i + 1] >= 0xa0);
        // After f0, a second byte below 90 would be overlong; after f4, one from 90 up would go
        // beyond U+10FFFF, the last Unicode code point.
        if (ok && n == 4)
            ok = !(c == 0xf0 && b[i + 1] < 0x90) && !(c == 0xf4 && b[i + 1] >= 0x90);
        if (ok) {
            out->append(s + i, n);
            i += n;
        } else {
            *out += "\\ufffd";
            // Only one byte is given up, so that a quote or a good character right after a broken
            // sequence is still handled on its own. The bytes e2 82 followed by a quote give two
            // U+FFFD and an escaped quote.
            ++i;
        }
    }
    *out += '"';
}

/* The record's time stamp broken down, in UTC or local time. */
bool stamp_tm(const raslog_msg_t &m, bool local, struct tm *tm)
{
    time_t t = (time_t)m.tv_sec;
    // False when the time cannot be broken down, for instance because the year does not fit; the
    // callers then do without the converted stamp.
    return (local ? localtime_r(&t, tm) : gmtime_r(&t, tm)) != nullptr;
}

/* The message line; with --local its time in local time, the layout kept. */
std::string text_line(const raslog_msg_t &m, bool local)
{
    char line[512];
    raslogm_msg2str_full_int(&m, line, sizeof line, 0, 0);
    struct tm tm;
    // The stamp is taken to be everything before the first space, and rest keeps that space. If
    // there is no space, or the time cannot be converted, the line goes out as it was formatted.
    const char *rest = strchr(line, ' ');
    if (!local || rest == nullptr || !stamp_tm(m, true, &tm))
        return line;
    char when[64];
    snprintf(when, sizeof when, "%04d/%02d/%02d-%02d:%02d:%02d.%06u", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             (unsigned)(m.tv_usec % 1000000u));
    return std::string(when) + rest;
}

/* One JSON object: time (RFC 3339, Z or the local offset), id, text_id,
 * severity, switch, text. */
std::string json_line(const raslog_msg_t &m, bool local)
{
    struct tm tm;
    // Stays empty if the time cannot be broken down; the object then has an empty "time" string
    // rather than lacking the key.
    char when[64] = "";
    if (stamp_tm(m, local, &tm)) {
        char zone[16] = "Z";
        if (local) {
            // The sign is printed apart from the digits, which come from the absolute value:
            // -12600 seconds are -210 minutes and print as -03:30. Dividing the signed number
            // would lose the sign for offsets of less than an hour.
            int off = (int)(tm.tm_gmtoff / 60); /* minutes east of UTC */
            snprintf(zone, sizeof zone, "%c%02d:%02d", off < 0 ? '-' : '+', abs(off) / 60 % 100,
                     abs(off) % 60);
        }
        snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02d.%06u%s", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 (unsigned)(m.tv_usec % 1000000u), zone);
    }
    std::string out = "{\"time\":";
    json_string(&out, when, sizeof when);
    out += ",\"id\":" + std::to_string(m.msg_id) + ",\"text_id\":";
    json_string(&out, m.msg_def.text_id, sizeof m.msg_def.text_id);
    out += ",\"severity\":";
    const char *sev = severity_name(m.msg_def.severity);
    // A severity outside 1..4 keeps its number: 9 is written as "SEV9" instead of "?".
    std::string sev_text = strcmp(sev, "?") != 0 ? sev : "SEV" + std::to_string(m.msg_def.severity);
    json_string(&out, sev_text.c_str(), sev_text.size());
    out += ",\"switch\":";
    json_string(&out, m.sw_name, sizeof m.sw_name);
    out += ",\"text\":";
    std::string text = rc::message_text(m);
    json_string(&out, text.c_str(), text.size());
    out += "}";
    return out;
}

void show(const cflog_view &v, const raslog_msg_t &m)
{
    // The newline joins the text before the write, so each record goes out in one call. Nothing is
    // flushed here; cmd_cflog does that after each batch.
    std::string s = v.json ? json_line(m, v.local) : text_line(m, v.local);
    s += '\n';
    fwrite(s.data(), 1, s.size(), stdout);
}

/* Says why a poll of the flash log failed. */
void cflog_failure(int code)
{
    // The first two cases concern what the file holds and have texts of their own. The last one
    // reports errno, so this has to be called straight after the failed poll.
    if (code == rc::CFLOG_OTHER_ORDER)
        fprintf(stderr,
                "dodarir-log: the flash log \"%s\" was written by a %s processor; this one is "
                "%s\n",
                rc::cflog_path().c_str(), rc::other_order_name(), rc::host_order_name());
    else if (code == rc::RLC_ENOTLOG)
        fprintf(stderr,
                "dodarir-log: cannot read the flash log \"%s\": it holds nothing of a "
                "flash log\n",
                rc::cflog_path().c_str());
    else
        fprintf(stderr, "dodarir-log: cannot read the flash log \"%s\": %s\n",
                rc::cflog_path().c_str(), strerror(errno));
}

int cmd_cflog(int argc, char **argv)
{
    cflog_view v;
    static const struct option opts[] = {
        {"follow", no_argument, nullptr, 'f'},
        {"severity", required_argument, nullptr, 's'},
        {"id", required_argument, nullptr, 'i'},
        {"since", required_argument, nullptr, 'S'},
        {"until", required_argument, nullptr, 'U'},
        {"json", no_argument, nullptr, 'j'},
        {"local", no_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    const char *since = nullptr, *until = nullptr;
    // Silences getopt's own messages; the default case below reports a bad option together with
    // the usage.
    opterr = 0;
    optind = 1;
    int c;
    // main passes the arguments from "cflog" on, so argv[0] is the word getopt skips. The '+'
    // stops at the first word that is no option, which the optind check then refuses.
    while ((c = getopt_long(argc, argv, "+n:fh", opts, nullptr)) != -1) {
        switch (c) {
        case 'n':
            // 0 is a real count: no stored record is shown, and with -f only those that arrive
            // later.
            if (!parse_number(optarg, 0, 100000000, &v.last))
                return cflog_usage("bad -n: a count of records, 0 or more");
            break;
        case 'f':
            v.follow = true;
            break;
        case 's':
            if (!parse_severity(optarg, &v.severity))
                return cflog_usage("bad --severity: critical, error, warning, info, or 1..4");
            break;
        case 'i': {
            uint32_t id;
            long long num;
            // The catalog is asked first, then a plain number is accepted, since the log may hold
            // ids the catalog lacks. Text that is neither ends with its own status, not the usage
            // one.
            if (raslogm_find_msg_id(optarg, &id) == 0) {
                v.ids.push_back(id);
            } else if (parse_number(optarg, 0, 0xffffffffll, &num)) {
                v.ids.push_back((uint32_t)num); /* a number the catalog does not know */
            } else {
                fprintf(stderr, "dodarir-log: unknown message id \"%s\"\n", optarg);
                return EXIT_BADID;
            }
            break;
        }
        case 'S':
            since = optarg;
            break;
        case 'U':
            until = optarg;
            break;
        case 'j':
            v.json = true;
            break;
        case 'l':
            v.local = true;
            break;
        case 'h':
            fputs(cflog_usage_text, stdout);
            return 0;
        default:
            return cflog_usage("unknown cflog option, or one without its value");
        }
    }
    if (optind < argc)
        return cflog_usage("cflog takes options only");
    /* read once every option is in, so --local applies wherever it stands */
    if (since != nullptr && !parse_time(since, v.local, false, &v.since))
        return cflog_usage("bad --since: not a TIME (below)");
    if (until != nullptr && !parse_time(until, v.local, true, &v.until))
        return cflog_usage("bad --until: not a TIME (below)");
    // -1 still means that -n was not given, so an explicit -n 0 is kept.
    if (v.follow && v.last < 0)
        v.last = FOLLOW_LAST;

    // The same follower serves this first read and the loop below. The loop shows whatever a later
    // poll returns, so it relies on a poll not returning records already handed out.
    rc::cflog_follower log;
    std::vector<rc::cflog_entry> got;
    rc::cflog_report skipped;
    int r = log.poll(&got, &skipped);
    if (r != 0) {
        cflog_failure(r);
        return EXIT_STORE;
    }
    // Holds pointers into got, so got must stay unchanged until they are shown. The follow loop
    // reuses got but no longer touches picked.
    std::vector<const raslog_msg_t *> picked;
    for (const rc::cflog_entry &e : got)
        if (wanted(v, e.rec))
            picked.push_back(&e.rec);
    // -n counts after filtering: with 5 picked and -n 2, from is 3 and the last two are shown. If
    // fewer than N were picked, all are shown.
    size_t from =
        v.last >= 0 && (size_t)v.last < picked.size() ? picked.size() - (size_t)v.last : 0;
    for (size_t i = from; i < picked.size(); ++i)
        show(v, *picked[i]);
    // Puts the records out ahead of the notes on standard error, and before a follow starts to
    // wait.
    fflush(stdout);
    /* A damaged file shows what it still holds; what was left out is said. */
    if (skipped.header_damaged)
        fprintf(stderr,
                "dodarir-log: the flash log \"%s\" has a damaged header; shown are the %zu "
                "records whose own checks hold\n",
                rc::cflog_path().c_str(), got.size());
    if (skipped.damaged_slots > 0)
        fprintf(stderr, "dodarir-log: skipped %u damaged slots of the flash log \"%s\"\n",
                skipped.damaged_slots, rc::cflog_path().c_str());
    if (!v.follow)
        return 0;

    bool failing = false;
    uint64_t missed = 0;
    // Has no way out of its own: a follow runs until a signal ends the process. A failing poll
    // does not end it either, so it picks up again once the log can be read.
    for (;;) {
        // Emptied before the poll so that a failed one cannot show the previous round's records
        // again.
        got.clear();
        r = log.poll(&got);
        if (r != 0 && !failing)
            cflog_failure(r); /* once, until a poll succeeds again */
        failing = r != 0;
        // log.missed() is a running total, while missed holds what has been reported. If 3 were
        // reported and the total is now 8, the message says 5.
        if (log.missed() > missed) {
            fprintf(stderr,
                    "dodarir-log: %llu records were overwritten or lost before they could be "
                    "shown\n",
                    (unsigned long long)(log.missed() - missed));
            missed = log.missed();
        }
        for (const rc::cflog_entry &e : got)
            if (wanted(v, e.rec))
                show(v, e.rec);
        // Without this, a reader at the other end of a pipe would see nothing until the buffer
        // filled.
        fflush(stdout);
        // Tests what the poll returned, not what was shown: after records that the filter dropped,
        // the next poll follows at once, since more may be waiting.
        if (got.empty()) {
            // 250 ms are 250000000 ns; nanosleep requires this field to stay below one second, so
            // a pause of 1000 ms or more would have to use the seconds field too.
            struct timespec pause = {0, FOLLOW_PAUSE_MS * 1000000L};
            nanosleep(&pause, nullptr);
        }
    }
}

int cmd_seeprom(int argc, char **argv)
{
    if (argc > 1)
        return usage("seeprom takes at most one object id");
    // main has already removed the word "seeprom", so argc counts only what follows it; no object
    // id means list them all.
    if (argc == 0)
        return seeprom_store::list_objects(stdout) == 0 ? 0 : EXIT_STORE;
    long long oid;
    if (!parse_number(argv[0], 0, 0xffffffffll, &oid))
        return usage("bad object id");
    int r = seeprom_store::show((uint32_t)oid, stdout);
    // -2 is the result that comes with an errno worth printing. The other-order code is told apart
    // next, and any other nonzero result is reported as an object that is unknown or has no log.
    if (r == -2) {
        fprintf(stderr, "dodarir-log: cannot read \"%s\": %s\n",
                seeprom_store::ring_file((uint32_t)oid).c_str(), strerror(errno));
        return EXIT_STORE;
    }
    if (r == seeprom_store::SEEPROM_OTHER_ORDER) {
        fprintf(stderr,
                "dodarir-log: the SEEPROM ring \"%s\" of object 0x%08llx was written by a %s "
                "processor; this one is %s\n",
                seeprom_store::ring_file((uint32_t)oid).c_str(), oid, rc::other_order_name(),
                rc::host_order_name());
        return EXIT_STORE;
    }
    if (r != 0) {
        fprintf(stderr, "dodarir-log: object 0x%08llx is unknown or has no SEEPROM error log\n",
                oid);
        return EXIT_STORE;
    }
    return 0;
}

/* Arguments for message number k of a flood: integers and doubles carry k,
 * strings "flood". */
std::vector<rc::Arg> flood_args(const rlmc_def_t *d, int32_t k)
{
    std::vector<rc::Arg> args;
    // Follows the definition's own count and types, so the arguments fit whichever message --id
    // chose.
    for (int a = 0; a < d->arg_count; ++a) {
        int t = (int)((d->arg_types >> (2 * a)) & 3u);
        args.push_back(t == RASLOG_ARG_STR      ? rc::Arg::str("flood")
                       : t == RASLOG_ARG_DOUBLE ? rc::Arg::dbl(k)
                                                : rc::Arg::num(k));
    }
    return args;
}

/* Sends count messages numbered first.. from this process; 0 or EXIT_DELIVERY. */
int flood_one(uint32_t id, long long first, long long count)
{
    const rlmc_def_t *d = rlmc_get_msg(msg_cat, id);
    // Made in the process that sends: with --procs each child builds its own after the fork, and
    // no two processes share one.
    rc::Sender sender;
    raslog_msg_t m;
    for (long long k = first; k < first + count; ++k) {
        // The cast cannot cut k short, because cmd_flood limits the total to 100000000, well below
        // the int32_t maximum.
        if (rc::build(id, flood_args(d, (int32_t)k), rc::Fields{}, &m) != 0)
            return EXIT_USAGE;
        int r = sender.send(m);
        if (r != 0)
            return send_failure(r);
    }
    return 0;
}

/* N messages in all, split over P processes; prints the rate. */
int cmd_flood(int argc, char **argv)
{
    if (argc < 1)
        return usage("flood needs a count");
    long long total, procs = 1;
    if (!parse_number(argv[0], 1, 100000000, &total))
        return usage("bad flood count");
    uint32_t id = 0x10000a; /* DEMO-10 */
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--procs") == 0 && i + 1 < argc) {
            if (!parse_number(argv[++i], 1, 64, &procs))
                return usage("bad process count (1..64)");
        } else if (strcmp(argv[i], "--id") == 0 && i + 1 < argc) {
            if (raslogm_find_msg_id(argv[++i], &id) != 0) {
                fprintf(stderr, "dodarir-log: unknown message id \"%s\"\n", argv[i]);
                return EXIT_BADID;
            }
        } else {
            return usage("bad flood option");
        }
    }

    /* A number names any id; only a loaded definition says what to send. */
    if (rlmc_get_msg(msg_cat, id) == nullptr) {
        fprintf(stderr, "dodarir-log: message id 0x%x is in no loaded catalog\n", (unsigned)id);
        return EXIT_BADID;
    }

    struct timeval t0 = {}, t1 = {};
    bool timed = gettimeofday(&t0, nullptr) == 0;
    int status = 0;
    if (procs == 1) {
        status = flood_one(id, 0, total);
    } else {
        std::vector<pid_t> kids;
        long long first = 0;
        for (long long p = 0; p < procs; ++p) {
            long long n = total / procs + (p < total % procs ? 1 : 0);
            fflush(nullptr);
            pid_t pid = fork();
            if (pid < 0) {
                status = EXIT_DELIVERY;
                break;
            }
            if (pid == 0)
                _exit(flood_one(id, first, n));
            kids.push_back(pid);
            first += n;
        }
        for (pid_t k : kids) {
            int ws = 0;
            while (waitpid(k, &ws, 0) < 0 && errno == EINTR) {
            }
            if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0)
                status = EXIT_DELIVERY;
        }
    }
    timed = timed && gettimeofday(&t1, nullptr) == 0;
    double secs = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_usec - t0.tv_usec) / 1e6;
    if (status == 0 && !timed)
        printf("sent %lld messages from %lld process%s\n", total, procs, procs == 1 ? "" : "es");
    else if (status == 0)
        printf("sent %lld messages from %lld process%s in %.3f s (%.0f msg/s)\n", total, procs,
               procs == 1 ? "" : "es", secs, secs > 0 ? (double)total / secs : 0.0);
    return status;
}

/* Builds the message of d from its arguments as texts; 0, or the exit status
 * after a message on standard error that starts with prefix. */
int build_message(const char *id_text, const rlmc_def_t *d, const std::vector<std::string> &texts,
                  const rc::Fields &fields, const std::string &prefix, raslog_msg_t *m)
{
    const char *pre = prefix.c_str();
    int given = (int)texts.size();
    // Checked before any parsing, so the loop below reads a type from arg_types only for arguments
    // the message really has.
    if (given != d->arg_count) {
        fprintf(stderr, "dodarir-log: %s%s takes %d argument%s, %d given\n", pre, id_text,
                (int)d->arg_count, d->arg_count == 1 ? "" : "s", given);
        return EXIT_ARGCOUNT;
    }
    std::vector<rc::Arg> args;
    for (int a = 0; a < given; ++a) {
        int t = (int)((d->arg_types >> (2 * a)) & 3u);
        rc::Arg arg;
        if (rc::parse_arg(t, texts[a].c_str(), &arg) != 0) {
            fprintf(stderr, "dodarir-log: %sargument %d of %s must be %s %s: \"%s\"\n", pre, a + 1,
                    id_text, t == RASLOG_ARG_INT || t == RASLOG_ARG_INT2 ? "an" : "a", type_name(t),
                    texts[a].c_str());
            return EXIT_ARGTYPE;
        }
        args.push_back(arg);
    }
    int r = rc::build(d->msg_id, args, fields, m);
    // Reported with the argument status, since it is the length of the arguments that the user can
    // change.
    if (r == rc::RLC_ETOOLONG) {
        fprintf(stderr, "dodarir-log: %sthe arguments do not fit one message (256 bytes)\n", pre);
        return EXIT_ARGTYPE;
    }
    if (r != 0) {
        fprintf(stderr, "dodarir-log: %scannot build the message\n", pre);
        return EXIT_USAGE;
    }
    return 0;
}

/* The longest line of standard input that ID - reads whole: a message holds
 * at most 256 bytes of arguments, so a longer line can never make one. */
constexpr size_t LINE_MAX_BYTES = 4096;

/* Reads the next line of stream into line, without its newline, keeping at
 * most LINE_MAX_BYTES of it and skipping the rest: memory stays bounded
 * whatever the input. false at the end of the input (or a read error) with
 * nothing read; *too_long tells whether bytes were skipped. */
bool read_line(FILE *stream, std::string *line, bool *too_long)
{
    line->clear();
    *too_long = false;
    int c;
    bool any = false;
    while ((c = getc_unlocked(stream)) != EOF) {
        any = true;
        if (c == '\n')
            return true;
        if (line->size() < LINE_MAX_BYTES)
            line->push_back((char)c);
        else
            *too_long = true;
    }
    return any;
}

/* ID -: one message a line of standard input, its arguments separated by
 * tabs (a line with k tabs has k + 1 arguments; an empty line has none when
 * the message takes none). A line that does not make a message (one longer
 * than LINE_MAX_BYTES among them) is reported by its number and skipped; a
 * delivery failure ends the run, since the lines after it would fail alike.
 * 0 when every line was sent, else the status of the first failure. */
int send_lines(const char *id_text, const rlmc_def_t *d, const rc::Fields &fields)
{
    rc::Sender sender;
    std::string line;
    line.reserve(LINE_MAX_BYTES);
    bool too_long;
    long lineno = 0, failed = 0;
    int status = 0;
    while (read_line(stdin, &line, &too_long)) {
        lineno++;
        std::string prefix = "line " + std::to_string(lineno) + ": ";
        if (too_long) {
            fprintf(stderr, "dodarir-log: %slonger than %zu bytes, not read\n", prefix.c_str(),
                    LINE_MAX_BYTES);
            failed++;
            if (status == 0)
                status = EXIT_ARGTYPE;
            continue;
        }
        std::vector<std::string> texts;
        if (!line.empty() || d->arg_count != 0) {
            size_t from = 0, tab;
            while ((tab = line.find('\t', from)) != std::string::npos) {
                texts.push_back(line.substr(from, tab - from));
                from = tab + 1;
            }
            texts.push_back(line.substr(from));
        }
        raslog_msg_t m;
        int r = build_message(id_text, d, texts, fields, prefix, &m);
        if (r == 0) {
            int sr = sender.send(m);
            if (sr != 0) {
                r = send_failure(sr, prefix);
                fprintf(stderr, "dodarir-log: line %ld and the lines after it not sent\n", lineno);
                return status != 0 ? status : r;
            }
            continue;
        }
        failed++;
        if (status == 0)
            status = r;
    }
    int err = errno;
    bool read_failed = ferror(stdin);
    if (read_failed) {
        fprintf(stderr, "dodarir-log: reading standard input after line %ld: %s\n", lineno,
                strerror(err));
        return status != 0 ? status : EXIT_USAGE;
    }
    if (failed > 0)
        fprintf(stderr, "dodarir-log: %ld of %ld lines not sent\n", failed, lineno);
    return status;
}

int cmd_send(int argc, char **argv)
{
    rc::Fields fields;
    static const struct option opts[] = {
        {"scope", required_argument, nullptr, 's'},
        {"instance", required_argument, nullptr, 'i'},
        {"flags", required_argument, nullptr, 'f'},
        {"oid", required_argument, nullptr, 'o'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // getopt's own messages are switched off; the usage() calls below report the errors instead.
    opterr = 0;
    int c;
    long long v;
    /* '+': stop at the id, so a negative argument after it is no option */
    while ((c = getopt_long(argc, argv, "+s:i:f:o:hV", opts, nullptr)) != -1) {
        switch (c) {
        case 's':
            if (!parse_number(optarg, INT32_MIN, INT32_MAX, &v))
                return usage("bad --scope");
            // Marks the scope as given by the user, so that even --scope 0 differs from leaving
            // the option out.
            fields.default_scope = false;
            fields.sw_scope = (int32_t)v;
            break;
        case 'i':
            if (!parse_number(optarg, INT32_MIN, INT32_MAX, &v))
                return usage("bad --instance");
            fields.sw_instance = (int32_t)v;
            break;
        case 'f':
            if (!parse_number(optarg, 0, 0xffffffffll, &v))
                return usage("bad --flags");
            fields.flags = (uint32_t)v;
            break;
        case 'o':
            if (!parse_number(optarg, 0, 0xffffffffll, &v))
                return usage("bad --oid");
            fields.errlog_oid = (uint32_t)v;
            break;
        case 'h':
            fputs(usage_text, stdout);
            return 0;
        case 'V':
            printf("dodarir-log %s\n", dodarir_version);
            return 0;
        default:
            return usage("unknown option");
        }
    }
    if (optind >= argc)
        return usage("no message id");

    const char *id_text = argv[optind];
    uint32_t id;
    // Two steps: the text or number is resolved to an id, then the id to its definition. Failing
    // at either gives the same message and status.
    if (raslogm_find_msg_id(id_text, &id) != 0) {
        fprintf(stderr, "dodarir-log: unknown message id \"%s\"\n", id_text);
        return EXIT_BADID;
    }
    const rlmc_def_t *d = rlmc_get_msg(msg_cat, id);
    if (d == nullptr) {
        fprintf(stderr, "dodarir-log: unknown message id \"%s\"\n", id_text);
        return EXIT_BADID;
    }
    std::vector<std::string> texts(argv + optind + 1, argv + argc);
    // Only a lone "-" selects standard input; next to other arguments it is ordinary text. To send
    // "-" as the single argument, put it on a line of that input.
    if (texts.size() == 1 && texts[0] == "-")
        return send_lines(id_text, d, fields);
    raslog_msg_t m;
    int r = build_message(id_text, d, texts, fields, "", &m);
    if (r != 0)
        return r;
    rc::Sender sender;
    r = sender.send(m);
    return r == 0 ? 0 : send_failure(r);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage(nullptr);
    // Only the first word can name a subcommand. Everything else goes to cmd_send, so after an
    // option, as in "--scope 1 list", the word "list" is looked up as a message id.
    std::string cmd = argv[1];
    if (cmd == "list")
        return argc == 2 ? cmd_list() : usage("list takes no arguments");
    // cmd_cflog keeps its own name as argv[0], because getopt_long starts at index 1. flood and
    // seeprom index their arguments directly and get only what follows the name.
    if (cmd == "cflog")
        return cmd_cflog(argc - 1, argv + 1);
    if (cmd == "flood")
        return cmd_flood(argc - 2, argv + 2);
    if (cmd == "seeprom")
        return cmd_seeprom(argc - 2, argv + 2);
    return cmd_send(argc, argv);
}
