/*
 * settings.h - the settings file raslog.conf (settings.cpp): the event loop
 * rewrites it after every change notice; start-up and a reload request read
 * it back.
 */
#ifndef DODARIR_SETTINGS_H
#define DODARIR_SETTINGS_H

/* Replaces the file atomically from the settings in memory; 0, or -1 with
 * the previous file left in place. Main thread only. */
int dodarir_update_cfg(void);

/* Removes the temporaries that a rewrite killed half-way left beside the
 * file. Start-up only, before the first rewrite or reload. */
void dodarir_cfg_remove_temporaries(void);

/* Reads the file and publishes the whole set in one step; 0, or -1 when it
 * cannot be opened (nothing changes). Main or dispatcher thread. */
int dodarir_get_cfg(void);

#endif
