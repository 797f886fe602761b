/*
 * diag.h - the daemon's console diagnostics and assertion reports (diag.cpp):
 * DIAG for every diagnostic line, the console diagnostic level that decides
 * whether it prints, and DODARIR_ASSERT for a failed check. Called from any
 * of the daemon's threads.
 */
#ifndef DODARIR_DIAG_H
#define DODARIR_DIAG_H

#include <cstdint>

#include "do_assert.h"

/* Prints one diagnostic on the console (console.h) when log_con > 0,
 * preceded by "fun:%s ln:%d " when log_con > 1. Every diagnostic of the
 * daemon goes here. */
void dodarir_diag(const char *fun, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
#define DIAG(...) dodarir_diag(__func__, __LINE__, __VA_ARGS__)
/* For a diagnostic that names another function than the one printing it. */
#define DIAG_AS(fun, ...) dodarir_diag(fun, __LINE__, __VA_ARGS__)

/* The console diagnostic level, read and written atomically. */
int dodarir_log_con(void);
void dodarir_set_log_con(int level);

/* Assertion reports: condition text, "dodarir", (flags << 24) | line[, value]. */
#define DODARIR_ASSERT(cond)                                                                       \
    do_assert(cond, "dodarir", (DO_ASSERT_FLAGS_NOVAL << 24) | (uint32_t)__LINE__)
#define DODARIR_ASSERT_VAL(cond, value)                                                            \
    do_assert(cond, "dodarir", (DO_ASSERT_FLAGS_VAL << 24) | (uint32_t)__LINE__, (int)(value))

#endif
