/*
 * raslog_c99.c - <dodarir/raslog.h> alone in a C99 translation unit, compiled
 * with -std=c99 -pedantic-errors as part of the tests' build: a C program
 * that includes it gets no warning, its layout checks included. Nothing
 * runs it.
 */
#include <dodarir/raslog.h>

static const rlmc_def_t c99_def = {0x7a0001,
                                   1,
                                   RASLOG_INFO,
                                   "C99-1",
                                   "C99 %1 %2 %3",
                                   RASLOG_ARG_STR | RASLOG_ARG_INT << 2 | RASLOG_ARG_DOUBLE << 4,
                                   3};

int raslog_c99_check(void);
int raslog_c99_check(void)
{
    raslog_arg_t args[] = {RASLOG_A_STR("x"), RASLOG_A_INT(1), RASLOG_A_DOUBLE(2.5)};
    raslog_fields_t fields = RASLOG_FIELDS_INIT(1);
    return raslog_send_def(&c99_def, &fields, args, 3);
}
