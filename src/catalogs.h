/*
 * catalogs.h - the message catalogs as the daemon loads them (catalogs.cpp):
 * at start-up on the main thread, and again on the dispatcher thread at
 * SIGHUP and at the trigger reload. The platform keeps the table
 * (raslog_catalog.h); lookups elsewhere go through its calls.
 */
#ifndef DODARIR_CATALOGS_H
#define DODARIR_CATALOGS_H

/* Loads every catalog of the catalog directory anew, printing on the
 * console, whatever log_con holds, one line for each file it refuses and
 * why. Start-up, main thread, before the notice definitions are copied;
 * SIGHUP and the trigger reload, dispatcher thread, before the trigger file
 * is read, so its lines resolve against the new catalogs. */
void dodarir_load_catalogs(void);

#endif
