/*
 * triggers.h - the support triggers (triggers.cpp): the trigger file loaded
 * at start-up and on a reload request, and the commands run by dispatch for
 * matching messages.
 */
#ifndef DODARIR_TRIGGERS_H
#define DODARIR_TRIGGERS_H

#include "raslog_msg.h"

/* Loads the trigger file into trigger_table: 0, or -1 when it cannot be
 * opened (the table stays). Main thread at start-up, dispatcher on reload. */
int dodarir_support_init(void);

/* Runs the trigger commands msg calls for, each within its time limit. Main
 * thread. */
void dodarir_support(const raslog_msg_t *msg);

/* Kills the process group of the command running now and starts no more:
 * for the way out of the process. Any thread. */
void dodarir_support_stop(void);

/* Builds the command line of a trigger template for msg into out (256 bytes):
 * 0, or one of the codes below (*bad_k gets the argument number). */
#define DODARIR_EXPAND_BAD_ARG -1    /* names no argument inside the record */
#define DODARIR_EXPAND_TOO_LONG -2   /* the line would pass 255 characters */
#define DODARIR_EXPAND_UNSAFE_ARG -3 /* a string where no quoting keeps it one text */
#define DODARIR_EXPAND_UNCLOSED -4   /* the template leaves a quote open */
int dodarir_support_expand(const char *tmpl, const raslog_msg_t *msg, char *out, int *bad_k);

#endif
