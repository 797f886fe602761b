/*
 * words.cpp - dodarir-ctl's words for the settings' values: each value as
 * the tool prints it, and each word or number an operator may give read back
 * into the value the daemon stores. Runs on the tool's one thread.
 */
#include "words.h"

#include <strings.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ctl.h"
#include "dodarir_wire.h"
#include "plat.h"
#include "raslog.h"
#include "raslog_client.h"

namespace dodarir_ctl
{

namespace
{

bool same_word(const std::string &a, const char *b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

/* The severity words: "off" for 0, then the severities' names in lower case. */
const std::array<std::string, RASLOG_INFO + 1> SEV_WORDS = [] {
    std::array<std::string, RASLOG_INFO + 1> w;
    w[0] = "off";
    for (int32_t sev = RASLOG_CRITICAL; sev <= RASLOG_INFO; sev++)
        for (const char *c = raslog_client::severity_name(sev); *c != '\0'; c++)
            w[sev] += (char)tolower((unsigned char)*c);
    return w;
}();

/* A class list ("5", "1,5,8-10") into a mask; false with *why on a bad item. */
bool parse_class_list(const std::string &list, int32_t *out, std::string *why)
{
    uint32_t mask = 0;
    for (const std::string &item : plat::split(list + ",", ',')) {
        long lo, hi;
        char *end = nullptr;
        errno = 0;
        lo = strtol(item.c_str(), &end, 10);
        hi = lo;
        if (end != item.c_str() && *end == '-') {
            const char *h = end + 1;
            hi = strtol(h, &end, 10);
            if (end == h)
                hi = -1;
        }
        if (item.empty() || !isdigit((unsigned char)item[0]) || *end != '\0' || errno != 0 ||
            lo < 0 || hi > 31 || lo > hi) {
            *why = "bad class \"" + item + "\": classes are 0 to 31, as a list such as 1,5,8-10";
            return false;
        }
        for (long c = lo; c <= hi; c++)
            mask |= 1u << c;
    }
    *out = (int32_t)mask;
    return true;
}

} // namespace

/* A destination by built-in name, by the platform's name, or by number. */
bool parse_dest(const char *s, int32_t *out)
{
    static const char *const builtin[DODARIR_DESTS] = {nullptr, "console", "syslog", "seeprom",
                                                       "cf"};
    for (int d = 1; d < DODARIR_DESTS; d++)
        if (strcmp(s, builtin[d]) == 0) {
            *out = d;
            return true;
        }
    raslog_dest_t *table = nullptr;
    if (dodarir_get_destinations(&table) == 0 && table != nullptr) {
        for (int d = 0; d < DODARIR_DESTS; d++) {
            size_t n = strnlen(table[d].name, sizeof table[d].name);
            if (n > 0 && strlen(s) == n && memcmp(s, table[d].name, n) == 0) {
                *out = d;
                return true;
            }
        }
    }
    return parse_i32(s, out);
}

std::string dest_name(int32_t d)
{
    raslog_dest_t *table = nullptr;
    if (d >= 0 && d < DODARIR_DESTS && dodarir_get_destinations(&table) == 0 && table != nullptr) {
        size_t n = strnlen(table[d].name, sizeof table[d].name);
        if (n > 0)
            return std::string(table[d].name, n);
    }
    static const char *const builtin[DODARIR_DESTS] = {"", "console", "syslog", "seeprom", "cf"};
    return (d >= 0 && d < DODARIR_DESTS) ? builtin[d] : "";
}

/* The severity word of sev; "" when sev passes nothing for being out of range. */
const char *sev_word(int32_t sev)
{
    return sev >= 0 && sev <= RASLOG_INFO ? SEV_WORDS[sev].c_str() : "";
}

bool parse_sev(const std::string &s, int32_t *out)
{
    for (int32_t v = 0; v <= RASLOG_INFO; v++)
        if (same_word(s, SEV_WORDS[v].c_str())) {
            *out = v;
            return true;
        }
    return parse_i32(s.c_str(), out);
}

/* The classes a type mask passes: "all", or a list with ranges ("1,5,8-10"). */
std::string classes_word(int32_t type)
{
    if (type == 0)
        return "all";
    uint32_t mask = (uint32_t)type;
    std::string out;
    for (int c = 0; c < 32; c++) {
        if (!((mask >> c) & 1u))
            continue;
        int last = c;
        while (last < 31 && ((mask >> (last + 1)) & 1u))
            last++;
        if (!out.empty())
            out += ",";
        out += std::to_string(c);
        if (last > c)
            out += (last == c + 1 ? "," : "-") + std::to_string(last);
        c = last;
    }
    return out;
}

/* TYPE: all, class:LIST, a list with ',' or a range, or the mask as a number. */
bool parse_type(const std::string &s, int32_t *out, std::string *why)
{
    if (same_word(s, "all")) {
        *out = 0;
        return true;
    }
    if (s.compare(0, 6, "class:") == 0)
        return parse_class_list(s.substr(6), out, why);
    if (parse_i32(s.c_str(), out))
        return true;
    if (!s.empty() && isdigit((unsigned char)s[0]))
        return parse_class_list(s, out, why);
    *why = "not a class list or mask: " + s + " (all, class:5, 1,5,8-10 or a number)";
    return false;
}

const char *sw_word(int32_t sw)
{
    switch (sw) {
    case RASLOG_SW_ALL:
        return "all";
    case RASLOG_SW_CHASSIS:
        return "chassis";
    case 0:
        return "0";
    case 1:
        return "1";
    default:
        return "";
    }
}

bool parse_sw(const std::string &s, int32_t *out)
{
    if (same_word(s, "all")) {
        *out = RASLOG_SW_ALL;
        return true;
    }
    if (same_word(s, "chassis")) {
        *out = RASLOG_SW_CHASSIS;
        return true;
    }
    return parse_i32(s.c_str(), out);
}

/* One filter entry in words:
 * "severity info (4), classes all (0), switch all (-1)". */
std::string filter_words(int32_t sev, int32_t type, int32_t sw)
{
    char buf[256];
    const char *sv = sev_word(sev);
    const char *swv = sw_word(sw);
    std::string s = *sv ? std::string("severity ") + sv + " (" + std::to_string(sev) + ")"
                        : "severity " + std::to_string(sev) + " (passes nothing)";
    snprintf(buf, sizeof buf, ", classes %s (%s%x), ", classes_word(type).c_str(),
             type == 0 ? "" : "0x", (unsigned)type);
    s += buf;
    s += *swv ? std::string("switch ") + swv + " (" + std::to_string(sw) + ")"
              : "switch " + std::to_string(sw) + " (passes nothing)";
    return s;
}

std::string facility_word(int32_t f)
{
    char buf[64];
    if (f >= 0 && f <= 7)
        snprintf(buf, sizeof buf, "LOCAL%d (%d)", (int)f, (int)f);
    else
        snprintf(buf, sizeof buf, "%d (used as LOCAL7)", (int)f);
    return buf;
}

/* A field of a fixed-size record up to its NUL or its end. */
std::string field_text(const char *p, size_t len)
{
    return std::string(p, strnlen(p, len));
}

/* A trigger entry's count in words: runs left, none, or unlimited. */
std::string count_words(int32_t count)
{
    if (count < 0)
        return "count " + std::to_string(count) + " (unlimited)";
    if (count == 0)
        return "count 0 (no more runs)";
    return "count " + std::to_string(count);
}

} // namespace dodarir_ctl
