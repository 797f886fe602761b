/*
 * check.h - dodarir-ctl's checks of the daemon's two files with the daemon's
 * own parsers: what a check found, the settings' check (check_settings.cpp),
 * the triggers' check (check_triggers.cpp), and what both share, the
 * check-settings and check-triggers commands and the check before a reload
 * (check.cpp).
 */
#ifndef DODARIR_TOOLS_CHECK_H
#define DODARIR_TOOLS_CHECK_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "client.h"

namespace dodarir_ctl
{

/* What a check found; errors make reload refuse. */
struct check_result {
    bool readable = false;
    int errors = 0, warnings = 0;
    int32_t entries = 0;
    std::vector<std::string> lines; /* what to print, in file order */

    void say(int line, const std::string &text)
    {
        lines.push_back("line " + std::to_string(line) + ": " + text);
    }
    void error(int line, const std::string &text)
    {
        errors++;
        say(line, "error: " + text);
    }
    void warning(int line, const std::string &text)
    {
        warnings++;
        say(line, "warning: " + text);
    }
};

/* The daemon's file abs under DODARIR_ROOT, as the daemon resolves it. */
std::string daemon_path(const char *abs);

/* Opens path for a check; nullptr after a message naming the reason. */
FILE *open_checked(const std::string &path);

/* Closes f; false, with c marked unreadable after a message naming the
 * reason, when a read of it failed (a directory, an I/O error). */
bool readable_to_end(FILE *f, const std::string &path, check_result *c);

/* Parses the settings file at path with the daemon's dodarir_cfg_parse and
 * says, line by line, what the daemon would load, then every field it would
 * not read or would read otherwise than written. */
check_result check_settings(const std::string &path);

/* Parses the trigger file at path with the daemon's dodarir_support_parse;
 * each read is judged by check_trigger_line. */
check_result check_triggers(const std::string &path);

/* Checks the file a reload would read; EXIT_OK to go on (warnings printed on
 * standard error), or EXIT_CHECK after saying why nothing is sent. */
int check_before_reload(const check_result &c, const std::string &path, const char *what,
                        bool force);

/* check-settings [FILE] and check-triggers [FILE]. */
int cmd_check_settings(client &, const std::vector<std::string> &a);
int cmd_check_triggers(client &, const std::vector<std::string> &a);

} // namespace dodarir_ctl

#endif
