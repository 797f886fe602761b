/*
 * words.h - the settings' values as dodarir-ctl writes and reads them in
 * words (words.cpp): destinations, severities, classes, switches, the
 * facility, a trigger entry's count. The commands, the status and the
 * settings check all print them so.
 */
#ifndef DODARIR_TOOLS_WORDS_H
#define DODARIR_TOOLS_WORDS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace dodarir_ctl
{

/* What a severity and a switch may be, for the messages that refuse one. */
constexpr char SEV_RANGE[] = "critical, error, warning, info, off or 0 to 4";
constexpr char SW_RANGE[] = "chassis, 0, 1, all or -2 to 1";

/* A destination by built-in name, by the platform's name, or by number. */
bool parse_dest(const char *s, int32_t *out);

/* The platform's name of destination d, else the built-in one; "" outside 0
 * to 4. */
std::string dest_name(int32_t d);

/* The severity word of sev; "" when sev passes nothing for being out of range. */
const char *sev_word(int32_t sev);

/* SEV: a severity word (any case) or a number. */
bool parse_sev(const std::string &s, int32_t *out);

/* The classes a type mask passes: "all", or a list with ranges ("1,5,8-10"). */
std::string classes_word(int32_t type);

/* TYPE: all, class:LIST, a list with ',' or a range, or the mask as a number;
 * false with *why on a bad one. */
bool parse_type(const std::string &s, int32_t *out, std::string *why);

/* The switch word of sw; "" when sw passes nothing. */
const char *sw_word(int32_t sw);

/* SW: all, chassis (any case) or a number. */
bool parse_sw(const std::string &s, int32_t *out);

/* One filter entry in words:
 * "severity info (4), classes all (0), switch all (-1)". */
std::string filter_words(int32_t sev, int32_t type, int32_t sw);

/* "LOCAL3 (3)", or "9 (used as LOCAL7)" outside 0 to 7. */
std::string facility_word(int32_t f);

/* A field of a fixed-size record up to its NUL or its end. */
std::string field_text(const char *p, size_t len);

/* A trigger entry's count in words: runs left, none, or unlimited. */
std::string count_words(int32_t count);

} // namespace dodarir_ctl

#endif
