/*
 * status.h - the daemon's state as dodarir-ctl asks for it and prints it
 * (status.cpp): the status command, and the fetch and the settings' lines
 * that reload and reload-triggers use after they reload.
 */
#ifndef DODARIR_TOOLS_STATUS_H
#define DODARIR_TOOLS_STATUS_H

#include <string>
#include <vector>

#include "client.h"
#include "dodarir_wire.h"

namespace dodarir_ctl
{

/* The status reply, unpacked. */
struct status_reply {
    dodarir_status head;
    std::vector<dodarir_status_trigger> triggers;
    bool have_totals = false;         /* a daemon older than the totals sends none */
    bool have_seeprom_failed = false; /* false from a daemon before that total */
    dodarir_status_totals totals{};
};

/* Asks for the daemon's state; EXIT_OK with *st filled, or an exit status
 * (message given). */
int fetch_status(client &c, status_reply *st);

/* The persisted settings of a status reply, one line each, as status and
 * reload print them. */
void print_settings(const dodarir_status &h);

/* status [--json]: function type 16, printed as text or JSON. */
int cmd_status(client &c, const std::vector<std::string> &a);

} // namespace dodarir_ctl

#endif
