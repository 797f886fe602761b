/*
 * format_reference.h - the message line built the plain way, a printf per
 * field and gmtime_r per record: what raslogm_msg2str_full_int must give,
 * byte for byte. Used by the records test's table and the formatter's fuzz
 * target; header-only so both include it.
 */
#ifndef DODARIR_TESTS_FORMAT_REFERENCE_H
#define DODARIR_TESTS_FORMAT_REFERENCE_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "raslog.h"

namespace format_reference
{
namespace
{

/* Appends to a caller's buffer, dropping what does not fit and keeping room
 * for the NUL. Control characters become '?' so the text stays one line. */
struct line_writer {
    char *buf;
    size_t room; /* characters that fit, the NUL excluded */
    size_t n = 0;

    void put(char c)
    {
        if (n >= room)
            return;
        unsigned char u = (unsigned char)c;
        buf[n++] = (u < 0x20 || u == 0x7f) ? '?' : c;
    }
    /* at most max bytes of s, stopping at a NUL */
    void put_bounded(const char *s, size_t max)
    {
        size_t len = strnlen(s, max);
        for (size_t i = 0; i < len; ++i)
            put(s[i]);
    }
    void print(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char tmp[64];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(tmp, sizeof tmp, fmt, ap);
        va_end(ap);
        put_bounded(tmp, sizeof tmp);
    }
};

const char *severity_name(int32_t sev)
{
    switch (sev) {
    case RASLOG_CRITICAL:
        return "CRITICAL";
    case RASLOG_ERROR:
        return "ERROR";
    case RASLOG_WARNING:
        return "WARNING";
    case RASLOG_INFO:
        return "INFO";
    default:
        return nullptr;
    }
}

uint32_t slot_word(const raslog_msg_t *msg, size_t off)
{
    uint32_t w;
    memcpy(&w, msg->arg_data + off, sizeof w);
    return w;
}

/* Argument i (0-based) as text; "?" for one the record does not carry (past
 * arg_count, a slot past arg_data, a double that would run past its end). */
void put_arg(line_writer &out, const raslog_msg_t *msg, int i)
{
    int32_t count = msg->msg_def.arg_count;
    if (count < 0)
        count = 0;
    if (count > RASLOG_MAX_ARGS)
        count = RASLOG_MAX_ARGS;
    if (i < 0 || i >= count) {
        out.put('?');
        return;
    }
    size_t off = (size_t)msg->arg_map[i] * 4;
    if (off + 4 > RASLOG_ARG_DATA_LEN) {
        out.put('?');
        return;
    }
    switch ((msg->msg_def.arg_types >> (2 * i)) & 3u) {
    case RASLOG_ARG_STR:
        /* a string without its NUL ends with arg_data */
        out.put_bounded((const char *)msg->arg_data + off, RASLOG_ARG_DATA_LEN - off);
        break;
    case RASLOG_ARG_INT:
    case RASLOG_ARG_INT2:
        out.print("%d", (int32_t)slot_word(msg, off));
        break;
    default: {
        if (off + 8 > RASLOG_ARG_DATA_LEN) {
            out.put('?');
            break;
        }
        /* two slots, high-order word first */
        uint64_t bits = ((uint64_t)slot_word(msg, off) << 32) | slot_word(msg, off + 4);
        double d;
        memcpy(&d, &bits, sizeof d);
        out.print("%g", d);
        break;
    }
    }
}

/* The template with %1..%9, %{1}..%{16} replaced by the arguments and %% by
 * a percent sign; anything else after '%' is kept as it stands. */
void put_message(line_writer &out, const raslog_msg_t *msg)
{
    const char *t = msg->msg_def.tmpl;
    size_t len = strnlen(t, sizeof msg->msg_def.tmpl);
    for (size_t p = 0; p < len; ++p) {
        if (t[p] != '%' || p + 1 >= len) {
            out.put(t[p]);
            continue;
        }
        char c = t[p + 1];
        if (c == '%') {
            out.put('%');
            ++p;
        } else if (c >= '1' && c <= '9') {
            put_arg(out, msg, c - '1');
            ++p;
        } else if (c == '{') {
            size_t q = p + 2;
            int num = 0, digits = 0;
            while (q < len && digits < 3 && t[q] >= '0' && t[q] <= '9') {
                num = num * 10 + (t[q] - '0');
                ++q;
                ++digits;
            }
            if (digits > 0 && q < len && t[q] == '}' && num >= 1 && num <= RASLOG_MAX_ARGS) {
                put_arg(out, msg, num - 1);
                p = q;
            } else {
                out.put('%');
            }
        } else {
            out.put('%');
        }
    }
}

/* "<UTC date>-<time>.<usec> [<text id>], <seq>, <switch>, <SEVERITY>, <text>" */
int msg2str_by_printf(const raslog_msg_t *msg, char *buf, int len)
{
    if (buf == nullptr || len < 1)
        return -1;
    buf[0] = '\0';
    if (msg == nullptr)
        return -1;

    line_writer out{buf, (size_t)len - 1};

    time_t secs = (time_t)msg->tv_sec;
    struct tm tm;
    if (gmtime_r(&secs, &tm) != nullptr)
        out.print("%04d/%02d/%02d-%02d:%02d:%02d.%06u", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  (unsigned)(msg->tv_usec % 1000000u));
    else
        out.print("%u.%06u", (unsigned)msg->tv_sec, (unsigned)(msg->tv_usec % 1000000u));

    out.put_bounded(" [", 2);
    if (msg->msg_def.text_id[0] != '\0')
        out.put_bounded(msg->msg_def.text_id, sizeof msg->msg_def.text_id);
    else
        out.print("0x%x", (unsigned)msg->msg_id);
    out.print("], %u, ", (unsigned)msg->seq);

    out.put_bounded(msg->sw_name, sizeof msg->sw_name);
    out.put_bounded(", ", 2);

    const char *sev = severity_name(msg->msg_def.severity);
    if (sev != nullptr)
        out.put_bounded(sev, 16);
    else
        out.print("SEV%d", (int)msg->msg_def.severity);
    out.put_bounded(", ", 2);

    put_message(out, msg);
    buf[out.n] = '\0';
    return (int)out.n;
}

} // namespace
} // namespace format_reference

#endif
