/*
 * raslog_cxx98.cpp - <dodarir/raslog.h> alone in a C++98 translation unit,
 * compiled with -std=c++98 -pedantic-errors as part of the tests' build, so
 * the header asks nothing of C++ beyond its oldest standard. Nothing runs it.
 */
#include <dodarir/raslog.h>

int raslog_cxx98_check();
int raslog_cxx98_check()
{
    static const rlmc_def_t def = {0x7a0002, 1, RASLOG_INFO, "CXX-2", "C++ %1", RASLOG_ARG_INT2, 1};
    raslog_arg_t args[] = {RASLOG_A_INT2(7)};
    raslog_fields_t fields = RASLOG_FIELDS_INIT(0);
    return raslog_send_def_wait(&def, &fields, args, 1, RASLOG_WAIT_PROCESS);
}
