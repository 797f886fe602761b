/*
 * dodarir/raslog.h (test stand-in) - the part of the RAS log library's C
 * interface that generated catalog headers call, as the library declares it:
 * for the compile checks of tests/catalog_calls.cmake, which also define
 * raslog_send_def to look at what a generated call passes.
 */
#ifndef DODARIR_TEST_RASLOG_H
#define DODARIR_TEST_RASLOG_H

#include <stdint.h>

#include "raslog_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct raslog_arg {
    int32_t type;
    union {
        int32_t i;
        double d;
        const char *s;
    } v;
} raslog_arg_t;

typedef struct raslog_fields {
    int32_t sw_scope;
    int32_t sw_instance;
    uint32_t flags;
    uint32_t errlog_oid;
} raslog_fields_t;

int raslog_send_def(const rlmc_def_t *def, const raslog_fields_t *fields, const raslog_arg_t *args,
                    int nargs);

#ifdef __cplusplus
}
#endif

#endif
