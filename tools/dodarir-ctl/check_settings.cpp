/*
 * check_settings.cpp - dodarir-ctl's check of a settings file: the file
 * parsed by the daemon's own dodarir_cfg_parse, then said line by line as
 * the daemon would load it, with every field it would not read or would read
 * otherwise than written. Runs on the tool's one thread.
 */
#include "check.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "dodarir_wire.h"
#include "settings.h"
#include "words.h"

namespace dodarir_ctl
{

namespace
{

/* The whole of f, from its start. */
std::string read_text(FILE *f)
{
    std::string text;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    return text;
}

/* Line number (from 1) of byte offset at in text. */
int line_of(const std::string &text, long at)
{
    if (at < 0)
        at = 0;
    size_t end = std::min((size_t)at, text.size());
    int line = 1;
    for (size_t i = 0; i < end; i++)
        line += text[i] == '\n';
    return line;
}

/* The field (run of non-blanks) at offset at. */
std::string field_at(const std::string &text, long at)
{
    size_t i = (size_t)std::max(0L, at), j = i;
    while (j < text.size() && !isspace((unsigned char)text[j]))
        j++;
    return text.substr(i, j - i);
}

} // namespace

/* Parses the settings file at path with the daemon's dodarir_cfg_parse and
 * says, line by line, what the daemon would load, then every field it would
 * not read or would read otherwise than written. */
check_result check_settings(const std::string &path)
{
    check_result c;
    FILE *f = open_checked(path);
    if (f == nullptr)
        return c;
    c.readable = true;
    dodarir_cfg cfg;
    memset(&cfg, 0, sizeof cfg);
    dodarir_cfg_trace t;
    dodarir_cfg_parse(f, &cfg, &t);
    std::string text = read_text(f);
    if (!readable_to_end(f, path, &c))
        return c;

    static const char *const FIELD[] = {"", "severity", "classes", "switch"};
    bool stopped = false;
    for (int k = 0; k < DODARIR_DESTS; k++) {
        int line = line_of(text, t.group_at[k]);
        int got = t.group_read[k];
        const raslog_filter_t &e = cfg.filter[k];
        std::string head = "filter " + std::to_string(k) + " " + dest_name(k) + ": ";
        if (got == 4) {
            c.say(line, head + filter_words(e.sev, e.type, e.sw));
            if (!*sev_word(e.sev))
                c.error(line, "severity " + std::to_string(e.sev) +
                                  " passes nothing (allowed: " + SEV_RANGE + ")");
            if (!*sw_word(e.sw))
                c.error(line, "switch " + std::to_string(e.sw) +
                                  " passes nothing (allowed: " + SW_RANGE + ")");
            if (cfg.first[k] != k)
                c.warning(line, "the line starts with " + std::to_string(cfg.first[k]) + ", not " +
                                    std::to_string(k) + ": it fills filter " + std::to_string(k) +
                                    " all the same (lines count by position)");
            continue;
        }
        std::string kept;
        for (int fi = std::max(got, 1); fi < 4; fi++)
            kept += std::string(kept.empty() ? "" : ", ") + FIELD[fi];
        if (!stopped && t.stop_at >= 0 && line_of(text, t.stop_at) >= line) {
            stopped = true;
            c.error(line_of(text, t.stop_at), "\"" + field_at(text, t.stop_at) +
                                                  "\" is not a number: no number after it is "
                                                  "read, the facility included");
        } else if (!stopped) {
            stopped = true;
            c.error(line, "the file ends before filter " + std::to_string(k) + " is complete");
        }
        c.error(line, head + "not read: " + kept + " keep the values in effect");
    }

    int fline = line_of(text, t.facility_at);
    if (!t.facility_read) {
        if (!stopped)
            c.error(fline, t.stop_at >= 0 ? "the facility \"" + field_at(text, t.stop_at) +
                                                "\" is not a number: read as 0 (LOCAL0)"
                                          : "the file ends before the facility: read as 0 "
                                            "(LOCAL0)");
        else
            c.error(fline, "facility not read: 0 (LOCAL0)");
    } else {
        c.say(fline, "facility: " + facility_word(cfg.facility));
        if (cfg.facility < 0 || cfg.facility > 7)
            c.error(fline, "facility " + std::to_string(cfg.facility) +
                               " is outside 0 to 7 (LOCAL0 to LOCAL7): syslog uses LOCAL7");
        size_t at = (size_t)t.facility_at + field_at(text, t.facility_at).size();
        size_t eol = text.find('\n', at);
        std::string rest = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        if (rest.find_first_not_of(" \t\r\v\f") != std::string::npos)
            c.warning(fline, "text after the facility is ignored:" + rest);
    }

    static const char *const WHICH[] = {"begin", "end"};
    const char *value[] = {cfg.delims.delim_begin, cfg.delims.delim_end};
    for (int i = 0; i < 2; i++) {
        if (t.delim_at[i] < 0 || (size_t)t.delim_at[i] >= text.size()) {
            int next =
                line_of(text, (long)text.size()) + (text.empty() || text.back() == '\n' ? 0 : 1);
            c.warning(next, "the file ends before the " + std::string(WHICH[i]) +
                                " delimiter: it is empty");
            continue;
        }
        int line = line_of(text, t.delim_at[i]);
        c.say(line, std::string(WHICH[i]) + " delimiter: [" + value[i] + "]");
        if (t.delim_len[i] > DODARIR_DELIM_LEN - 1)
            c.warning(line, "the " + std::string(WHICH[i]) + " delimiter has " +
                                std::to_string(t.delim_len[i]) +
                                " characters: cut to its first 10");
        else if (strchr(value[i], '\r') != nullptr)
            c.warning(line, "the " + std::string(WHICH[i]) +
                                " delimiter holds a carriage return, which is part of it");
    }
    if (t.rest_at >= 0)
        c.warning(line_of(text, t.rest_at), "text after the end delimiter is ignored");
    return c;
}

} // namespace dodarir_ctl
