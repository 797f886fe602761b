/*
 * message_line_reference.h - the message line as docs/message-line.md lays
 * it out, built the slow, obvious way: whole std::strings, the template read
 * by a recursive tokeniser, the cut to the buffer made once at the end. The
 * formatter's fuzz target compares every line with it; the format benchmark
 * runs it for scale. Header-only; it shares no code with the formatter.
 */
#ifndef DODARIR_TESTS_MESSAGE_LINE_REFERENCE_H
#define DODARIR_TESTS_MESSAGE_LINE_REFERENCE_H

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <string>

#include "raslog.h"

namespace line_reference
{

/* A character field of the record: its bytes up to the first NUL, or all of
 * them when it has none. */
inline std::string field(const void *p, size_t width)
{
    const char *c = (const char *)p;
    const void *nul = memchr(c, '\0', width);
    return std::string(c, nul ? (size_t)((const char *)nul - c) : width);
}

/* Argument i (from 0) of m as text: "?" for one the record does not carry. */
inline std::string argument(const raslog_msg_t &m, int i)
{
    int32_t carried = m.msg_def.arg_count;
    carried = carried < 0 ? 0 : carried > 16 ? 16 : carried;
    if (i >= carried)
        return "?";
    const size_t slots = sizeof m.arg_data / 4; /* 64 value slots of 4 bytes */
    size_t slot = m.arg_map[i];
    if (slot >= slots)
        return "?";
    uint32_t type = (m.msg_def.arg_types >> (2 * i)) & 3u;
    if (type == 0) /* string: up to its NUL or the end of arg_data */
        return field(m.arg_data + 4 * slot, sizeof m.arg_data - 4 * slot);
    uint32_t word[2] = {0, 0};
    memcpy(&word[0], m.arg_data + 4 * slot, 4);
    if (type == 1 || type == 2)
        return std::to_string((int32_t)word[0]);
    if (slot + 1 >= slots) /* a double needs the next slot too */
        return "?";
    memcpy(&word[1], m.arg_data + 4 * slot + 4, 4);
    uint64_t bits = (uint64_t)word[0] << 32 | word[1]; /* high-order word first */
    double d;
    memcpy(&d, &bits, sizeof d);
    char text[64];
    snprintf(text, sizeof text, "%g", d);
    return text;
}

/* The number written from digits of t at p, if it is one to three digits
 * closed by '}' and names argument 1..16: its length with the brace, else 0. */
inline size_t braced_reference(const std::string &t, size_t p, int *number)
{
    size_t digits = 0;
    while (p + digits < t.size() && isdigit((unsigned char)t[p + digits]))
        ++digits;
    if (digits < 1 || digits > 3 || p + digits >= t.size() || t[p + digits] != '}')
        return 0;
    *number = std::stoi(t.substr(p, digits));
    return *number >= 1 && *number <= 16 ? digits + 1 : 0;
}

/* The template from p on with its references replaced: one token, then the
 * rest. "%%" is '%'; "%1".."%9" and "%{1}".."%{16}" are arguments 1..16;
 * any other '%' stands for itself, and so does every other character. */
inline std::string expand(const raslog_msg_t &m, const std::string &t, size_t p = 0)
{
    if (p >= t.size())
        return "";
    if (t[p] != '%' || p + 1 == t.size())
        return t[p] + expand(m, t, p + 1);
    char next = t[p + 1];
    if (next == '%')
        return "%" + expand(m, t, p + 2);
    if (next >= '1' && next <= '9')
        return argument(m, next - '1') + expand(m, t, p + 2);
    int number = 0;
    size_t taken = next == '{' ? braced_reference(t, p + 2, &number) : 0;
    if (taken > 0)
        return argument(m, number - 1) + expand(m, t, p + 2 + taken);
    return "%" + expand(m, t, p + 1);
}

/* The whole line of m, uncut. */
inline std::string whole_line(const raslog_msg_t &m)
{
    std::ostringstream line;
    time_t secs = (time_t)m.tv_sec;
    struct tm tm;
    char date[32];
    if (gmtime_r(&secs, &tm) != nullptr && strftime(date, sizeof date, "%Y/%m/%d-%H:%M:%S", &tm))
        line << date;
    else
        line << m.tv_sec;
    line << '.' << std::setw(6) << std::setfill('0') << m.tv_usec % 1000000u;

    std::string id = field(m.msg_def.text_id, sizeof m.msg_def.text_id);
    if (id.empty()) {
        std::ostringstream hex;
        hex << "0x" << std::hex << m.msg_id;
        id = hex.str();
    }
    line << " [" << id << "], " << m.seq << ", " << field(m.sw_name, sizeof m.sw_name) << ", ";

    static const char *const names[] = {"CRITICAL", "ERROR", "WARNING", "INFO"};
    int32_t sev = m.msg_def.severity;
    if (sev >= 1 && sev <= 4)
        line << names[sev - 1];
    else
        line << "SEV" << sev;
    line << ", " << expand(m, field(m.msg_def.tmpl, sizeof m.msg_def.tmpl));

    std::string text = line.str();
    for (char &c : text)
        if ((unsigned char)c < 0x20 || c == 0x7f)
            c = '?';
    return text;
}

/* The line of m as a buffer of len bytes holds it: at most len - 1
 * characters (the NUL after them). */
inline std::string line(const raslog_msg_t &m, int len)
{
    std::string text = whole_line(m);
    return len < 1 ? std::string() : text.substr(0, (size_t)len - 1);
}

} // namespace line_reference

#endif
