/*
 * raslog_catalog.h - the message catalogs as the RAS log library loads them
 * at run time: every catalog file of one directory, looked up by id or text
 * id, walked by module. Defined in platform/raslog_catalog.cpp; called by the
 * daemon (start-up, SIGHUP, trigger reload), the tools and the library's
 * raslog_send_id. C (C99 and C++), safe from any thread.
 *
 * The table in force is immutable and replaced whole by a load, so a lookup
 * that runs beside a load finds the old table or the new one, never a mix;
 * every pointer handed out stays valid for the life of the process.
 */
#ifndef DODARIR_RASLOG_CATALOG_H
#define DODARIR_RASLOG_CATALOG_H

#include <stddef.h>
#include <stdint.h>

#include "raslog_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The catalog directory, under DODARIR_ROOT, unless the environment variable
 * DODARIR_CATALOG_DIR names another directory (a path of its own, not under
 * the root). Only files named *.catalog are read, in the byte order of their
 * names; names that start with '.' are skipped. */
#define RLMC_CATALOG_DIR "/usr/share/dodarir/catalog"
#define RLMC_CATALOG_DIR_ENV "DODARIR_CATALOG_DIR"
#define RLMC_CATALOG_SUFFIX ".catalog"

/* One message of a loaded catalog. */
typedef struct rlmc_msg {
    rlmc_def_t def;                         /* the block a record carries in msg_def */
    int32_t scope;                          /* the sender's default sw_scope: 1 switch, 0 chassis */
    uint32_t module_number;                 /* def.msg_id >> 16 */
    const char *module;                     /* the module's name, "LOGD" */
    const char *arg_names[RASLOG_MAX_ARGS]; /* def.arg_count of them */
    const char *text;                       /* the template as the file writes it: {name} */
    const char *description;                /* for the operator; paragraphs split by "\n\n" */
    const char *action;
} rlmc_msg_t;

/* One loaded catalog file. */
typedef struct rlmc_module {
    const char *name;
    uint32_t number;
    const char *description; /* "" when the file gives none */
    const char *path;        /* the file it was loaded from */
    int32_t count;           /* its messages */
} rlmc_module_t;

/* Receives one line of a load's report: a problem with a file, or a file
 * refused and why ("<path>:<line>:<column>: error: ..."). */
typedef void (*rlmc_report_fn)(void *ctx, const char *line);

/* Loads every catalog of the directory anew and puts the new table in force.
 * A file that does not parse, or whose module number, module name or a text
 * id clashes with a file loaded before it, is refused (the first one loaded
 * stays) and named to report with the reason; report NULL: nothing is said.
 * The number of files loaded, or -1 when the directory cannot be read: the
 * table in force then stays (at the first load, an empty one). Loads are
 * serialised; lookups go on meanwhile. The first lookup of a process loads
 * by itself when nothing called this before. */
int rlmc_catalog_load(rlmc_report_fn report, void *ctx);

/* The directory that a load reads now, NUL-terminated in buf: 0, or -1 when
 * it does not fit in len bytes. */
int rlmc_catalog_dir(char *buf, size_t len);

/* The message of id, or of text id ("LOGD-3"), in the table in force; NULL
 * when no loaded catalog holds it. */
const rlmc_msg_t *rlmc_find(uint32_t id);
const rlmc_msg_t *rlmc_find_text(const char *text_id);

/* Calls fn for each module of the table in force in load order, or for each
 * message (modules in load order, each one's messages by number). A non-zero
 * result of fn ends the walk and is returned; else 0. The walk sees one
 * table whatever loads meanwhile. */
int rlmc_foreach_module(int (*fn)(void *ctx, const rlmc_module_t *m), void *ctx);
int rlmc_foreach_msg(int (*fn)(void *ctx, const rlmc_msg_t *m), void *ctx);

#ifdef __cplusplus
}
#endif

#endif
