/*
 * do_assert.h - the assertion facility. do_assert prints one line on standard
 * error (condition, file, line, value) and returns its policy: 0, abandon (the
 * default), or 1 with DODARIR_ASSERT=continue.
 */
#ifndef DODARIR_DO_ASSERT_H
#define DODARIR_DO_ASSERT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DO_ASSERT_FLAGS_NOVAL 0x40u /* no value follows */
#define DO_ASSERT_FLAGS_VAL 0x41u   /* one int value follows */

/* flags_line is (flags << 24) | line; with DO_ASSERT_FLAGS_VAL one int follows. */
int do_assert(const char *cond, const char *file, uint32_t flags_line, ...);

#ifdef __cplusplus
}
#endif

#endif
