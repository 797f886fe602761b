/*
 * catalogs.cpp - the daemon's loads of the message catalogs (catalogs.h):
 * each refusal of a catalog file becomes a console line "dodarir: <why>".
 * Main thread at start-up, dispatcher thread on a reload; the platform
 * serialises loads and keeps lookups on other threads consistent.
 */
#include "catalogs.h"

#include "console.h"

#include "raslog_catalog.h"

static void catalog_report(void *ctx, const char *line)
{
    (void)ctx;
    dodarir_console_printf(LOG_WARNING, "dodarir: %s\n", line);
}

void dodarir_load_catalogs(void)
{
    (void)rlmc_catalog_load(catalog_report, nullptr);
}
