/*
 * raslog_format.cpp - the message line of the RAS log library: one record
 * turned into one line of text (layout in docs/message-line.md), and the
 * severities' names it spells (raslog_client::severity_name). Pure
 * function of the record; safe from any thread. Every field is read with a
 * bound inside the 528 bytes, whatever they hold, and the line always ends in
 * a NUL within the caller's buffer. Numbers are written digit by digit and
 * the date text is kept per thread for the second it shows: a record costs
 * no printf and, within one second, no calendar conversion (only a double
 * argument goes through the C library).
 */
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "plat.h"
#include "raslog.h"
#include "raslog_client.h"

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
    void put_uint(uint64_t v, int width = 0) /* decimal, zero-padded to width */
    {
        char tmp[24];
        int k = 0;
        do {
            tmp[k++] = (char)('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (k < width && k < (int)sizeof tmp)
            tmp[k++] = '0';
        while (k > 0)
            put(tmp[--k]);
    }
    void put_int(int32_t v)
    {
        if (v < 0) {
            put('-');
            put_uint((uint64_t)(-(int64_t)v));
        } else {
            put_uint((uint64_t)v);
        }
    }
    void put_hex(uint32_t v)
    {
        static const char digits[] = "0123456789abcdef";
        char tmp[8];
        int k = 0;
        do {
            tmp[k++] = digits[v & 0xfu];
            v >>= 4;
        } while (v != 0);
        while (k > 0)
            put(tmp[--k]);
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
        out.put_int((int32_t)slot_word(msg, off));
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

/* "YYYY/MM/DD-HH:MM:SS" of a second, kept per thread: records come in
 * bursts within one second, and gmtime_r costs more than the rest of the
 * line. false where the second has no calendar date. */
bool date_text(uint32_t secs, char text[20])
{
    thread_local uint32_t cached_secs = 0;
    thread_local bool cached = false;
    thread_local char cached_text[20];
    if (!cached || secs != cached_secs) {
        time_t t = (time_t)secs;
        struct tm tm;
        if (gmtime_r(&t, &tm) == nullptr)
            return false;
        int year = tm.tm_year + 1900;
        if (year < 1000 || year > 9999)
            return false; /* not four digits: the caller prints it */
        int fields[6] = {year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
        char *p = cached_text;
        for (int i = 0; i < 6; ++i) {
            int v = fields[i];
            if (i == 0) {
                *p++ = (char)('0' + v / 1000);
                *p++ = (char)('0' + v / 100 % 10);
            }
            *p++ = (char)('0' + v / 10 % 10);
            *p++ = (char)('0' + v % 10);
            if (i < 5)
                *p++ = "//-::"[i];
        }
        *p = '\0';
        cached_secs = secs;
        cached = true;
    }
    memcpy(text, cached_text, 20);
    return true;
}

} // namespace

const char *raslog_client::severity_name(int32_t sev)
{
    static const char *const names[] = {nullptr, "CRITICAL", "ERROR", "WARNING", "INFO"};
    return sev >= RASLOG_CRITICAL && sev <= RASLOG_INFO ? names[sev] : nullptr;
}

/* "<UTC date>-<time>.<usec> [<text id>], <seq>, <switch>, <SEVERITY>, <text>" */
int raslogm_msg2str_full_int(const raslog_msg_t *msg, char *buf, int len, int a, int b)
{
    (void)a;
    (void)b;
    if (buf == nullptr || len < 1)
        return -1;
    buf[0] = '\0';
    if (plat::fault("raslogm_msg2str_full_int") || msg == nullptr)
        return -1;

    line_writer out{buf, (size_t)len - 1};

    char date[20];
    time_t secs = (time_t)msg->tv_sec;
    struct tm tm;
    if (date_text(msg->tv_sec, date)) {
        out.put_bounded(date, sizeof date);
        out.put('.');
        out.put_uint(msg->tv_usec % 1000000u, 6);
    } else if (gmtime_r(&secs, &tm) != nullptr) {
        out.print("%04d/%02d/%02d-%02d:%02d:%02d.%06u", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  (unsigned)(msg->tv_usec % 1000000u));
    } else {
        out.put_uint(msg->tv_sec);
        out.put('.');
        out.put_uint(msg->tv_usec % 1000000u, 6);
    }

    out.put_bounded(" [", 2);
    if (msg->msg_def.text_id[0] != '\0') {
        out.put_bounded(msg->msg_def.text_id, sizeof msg->msg_def.text_id);
    } else {
        out.put_bounded("0x", 2);
        out.put_hex(msg->msg_id);
    }
    out.put_bounded("], ", 3);
    out.put_uint(msg->seq);
    out.put_bounded(", ", 2);

    out.put_bounded(msg->sw_name, sizeof msg->sw_name);
    out.put_bounded(", ", 2);

    const char *sev = raslog_client::severity_name(msg->msg_def.severity);
    if (sev != nullptr) {
        out.put_bounded(sev, 16);
    } else {
        out.put_bounded("SEV", 3);
        out.put_int(msg->msg_def.severity);
    }
    out.put_bounded(", ", 2);

    put_message(out, msg);
    buf[out.n] = '\0';
    return (int)out.n;
}

/* The <message> part of the line alone, for tools that show the fields apart. */
std::string raslog_client::message_text(const raslog_msg_t &msg)
{
    char buf[512];
    line_writer out{buf, sizeof buf - 1};
    put_message(out, &msg);
    return std::string(buf, out.n);
}
