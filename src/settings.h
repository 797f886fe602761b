/*
 * settings.h - the settings file raslog.conf (settings.cpp): the event loop
 * rewrites it after every change notice (main thread); start-up (main
 * thread) and a reload request (dispatcher thread) read it back; dodarir-ctl
 * check-settings runs the reader's parse on any file.
 */
#ifndef DODARIR_SETTINGS_H
#define DODARIR_SETTINGS_H

#include <cstdint>
#include <cstdio>

#include "dodarir.h"

/* The settings file, resolved under DODARIR_ROOT. */
#define DODARIR_CONF_PATH "/etc/raslog.conf"

/* Replaces the file atomically from the settings in memory; 0, or -1 with
 * the previous file left in place. Main thread (the event loop, the exit
 * handler); ordered with dodarir_reload_cfg. */
int dodarir_update_cfg(void);

/* A persisted setting (filter, delimiters, facility) was just stored in
 * memory. Dispatcher thread, after the store. */
void dodarir_cfg_changed(void);

/* A reload: writes the file first when a change stored in memory is not in
 * it yet (the rewrite its notice asks for may still be queued), then reads it
 * as dodarir_get_cfg. 0; -1 when that rewrite fails (memory is kept) or the
 * file cannot be opened or read; the management reload answers with it.
 * Dispatcher thread. */
int dodarir_reload_cfg(void);

/* Removes the temporaries that a rewrite killed half-way left beside the
 * file. Start-up only, before the first rewrite or reload. */
void dodarir_cfg_remove_temporaries(void);

/* What the file holds: entries 0 to 4, the facility and the delimiter pair,
 * and the first number of each filter group, which selects nothing. */
typedef struct dodarir_cfg {
    raslog_filter_t filter[DODARIR_DESTS];
    int32_t first[DODARIR_DESTS];
    int32_t facility;
    dodarir_delim_block delims;
} dodarir_cfg;

/* Where a parse found each part, as byte offsets into the file (-1: not
 * reached), for the operator's check of a file before a reload. */
typedef struct dodarir_cfg_trace {
    long group_at[DODARIR_DESTS];  /* the first field of each filter group */
    int group_read[DODARIR_DESTS]; /* numbers each group converted, 0 to 4 */
    long stop_at;                  /* the field that stopped the numeric reads */
    long facility_at;              /* the facility's field */
    int facility_read;             /* 1 when the facility was read */
    long delim_at[2];              /* lines 7 and 8 */
    size_t delim_len[2];           /* their lengths before the cut to 10 characters */
    long rest_at;                  /* the first field after line 8 */
} dodarir_cfg_trace;

/* Parses the settings file from f as the reader does: the filter fields that
 * are not read keep what cfg->filter holds; trace, when not null, gets where
 * each part was found. Any thread; touches no shared state. */
void dodarir_cfg_parse(FILE *f, dodarir_cfg *cfg, dodarir_cfg_trace *trace);

/* Reads the file and publishes the whole set in one step; 0, or -1 when it
 * cannot be opened or read (nothing changes). Main or dispatcher thread. */
int dodarir_get_cfg(void);

#endif
