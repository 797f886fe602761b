/*
 * do_assert.cpp - the assertion facility: one line on standard error for each
 * failed check, and the policy that tells the caller whether to carry on.
 * Called from any thread; each report is one line of the error stream
 * (syserr.h), so reports from different threads never interleave and none
 * waits on a standard error that does not read. Never allocates, never aborts.
 */
#include "do_assert.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plat.h"
#include "syserr.h"

/* Prints "assert: (cond) failed in file line L flags 0xFF[ value V]". The top
 * byte of flags_line holds the flags (bit 0: an int value follows), the rest
 * the line. Returns 1 with DODARIR_ASSERT=continue, else 0 (abandon). */
int do_assert(const char *cond, const char *file, uint32_t flags_line, ...)
{
    unsigned flags = (flags_line >> 24) & 0xffu;
    unsigned line = flags_line & 0xffffffu;
    char text[512];
    int n;
    if (flags & 1u) {
        va_list ap;
        va_start(ap, flags_line);
        int value = va_arg(ap, int);
        va_end(ap);
        n = snprintf(text, sizeof text, "assert: (%s) failed in %s line %u flags 0x%02x value %d\n",
                     cond ? cond : "?", file ? file : "?", line, flags, value);
    } else {
        n = snprintf(text, sizeof text, "assert: (%s) failed in %s line %u flags 0x%02x\n",
                     cond ? cond : "?", file ? file : "?", line, flags);
    }
    if (n > 0) {
        size_t len = (size_t)n < sizeof text ? (size_t)n : sizeof text - 1;
        if ((size_t)n >= sizeof text)
            text[len - 1] = '\n'; /* a truncated report still ends its line */
        syserr_write(text, len);
    }
    const char *policy = getenv("DODARIR_ASSERT");
    return (policy != nullptr && strcmp(policy, "continue") == 0) ? 1 : 0;
}
