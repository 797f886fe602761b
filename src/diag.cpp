/*
 * diag.cpp - the daemon's console diagnostics: the level log_con (the
 * platform's word, set by -l and by the management service) and the line
 * each diagnostic prints through the console writer. Any thread; declared in
 * diag.h.
 */
#include "diag.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"

#include "raslog.h"

int dodarir_log_con(void)
{
    return __atomic_load_n(&log_con, __ATOMIC_RELAXED);
}

void dodarir_set_log_con(int level)
{
    __atomic_store_n(&log_con, level, __ATOMIC_RELAXED);
}

void dodarir_diag(const char *fun, int line, const char *fmt, ...)
{
    int level = dodarir_log_con();
    if (level <= 0)
        return;
    /* prefix and text are one write, so they stay one line between threads */
    char local[1024];
    size_t pre = 0;
    if (level > 1) {
        int n = snprintf(local, sizeof local, "fun:%s ln:%d ", fun, line);
        pre = n < 0 ? 0 : (size_t)n < sizeof local ? (size_t)n : sizeof local - 1;
    }
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(local + pre, sizeof local - pre, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (pre + (size_t)n < sizeof local) {
        (void)dodarir_console_write(LOG_DEBUG, local, pre + (size_t)n);
        return;
    }
    char *big = (char *)malloc(pre + (size_t)n + 1);
    if (big == nullptr) {
        (void)dodarir_console_write(LOG_DEBUG, local, sizeof local - 1);
        return;
    }
    memcpy(big, local, pre);
    va_start(ap, fmt);
    vsnprintf(big + pre, (size_t)n + 1, fmt, ap);
    va_end(ap);
    (void)dodarir_console_write(LOG_DEBUG, big, pre + (size_t)n);
    free(big);
}
