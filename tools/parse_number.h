/*
 * parse_number.h - how both operator tools read a number from the command
 * line: the whole text in C syntax (decimal, 0x hex, 0 octal) within a range.
 * Header only: neither tool links anything of the other.
 */
#ifndef DODARIR_TOOLS_PARSE_NUMBER_H
#define DODARIR_TOOLS_PARSE_NUMBER_H

#include <cerrno>
#include <cstdlib>

/* true with *out set when text is a number from lo to hi and nothing else. */
inline bool parse_number(const char *text, long long lo, long long hi, long long *out)
{
    if (text == nullptr || *text == '\0')
        return false;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 0);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

#endif
