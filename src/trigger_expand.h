/*
 * trigger_expand.h - the command line of a trigger template for a message
 * (trigger_expand.cpp), built by the trigger step on the main thread and
 * checked by the tests and the fuzz target; it touches no shared state, so
 * any thread may build one.
 */
#ifndef DODARIR_TRIGGER_EXPAND_H
#define DODARIR_TRIGGER_EXPAND_H

#include "raslog_msg.h"

/* A template and the line built from it: 255 characters and the NUL. */
#define DODARIR_TRIGGER_CMD_LEN 256

/* Builds the command line of a trigger template for msg into out (256 bytes):
 * 0, or one of the codes below (*bad_k gets the argument number). */
#define DODARIR_EXPAND_BAD_ARG -1    /* names no argument inside the record */
#define DODARIR_EXPAND_TOO_LONG -2   /* the line would pass 255 characters */
#define DODARIR_EXPAND_UNSAFE_ARG -3 /* a string where no quoting keeps it one text */
#define DODARIR_EXPAND_UNCLOSED -4   /* the template leaves a quote open */
int dodarir_support_expand(const char *tmpl, const raslog_msg_t *msg, char *out, int *bad_k);

#endif
