/*
 * check.cpp - what dodarir-ctl's two file checks share: the daemon's paths,
 * the file opened and read to its end, the report of a check, the
 * check-settings and check-triggers commands, and the check that reload and
 * reload-triggers make before they send. Runs on the tool's one thread.
 */
#include "check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client.h"
#include "ctl.h"
#include "dodarir_root.h"
#include "settings.h"
#include "triggers.h"

namespace dodarir_ctl
{

namespace
{

/* Prints a check's lines and summary on out; the exit status of the check. */
int report_check(const check_result &c, const std::string &path, const char *what, FILE *out,
                 bool all)
{
    if (!c.readable)
        return EXIT_CHECK;
    for (const std::string &l : c.lines)
        if (all || l.find(": error: ") != std::string::npos ||
            l.find(": warning: ") != std::string::npos)
            fprintf(out, "%s\n", l.c_str());
    if (all || c.errors > 0 || c.warnings > 0)
        fprintf(out, "%s: %s%d error%s, %d warning%s\n", path.c_str(), what, c.errors,
                c.errors == 1 ? "" : "s", c.warnings, c.warnings == 1 ? "" : "s");
    return c.errors > 0 ? EXIT_CHECK : EXIT_OK;
}

/* check-settings / check-triggers [FILE]: every line of the check and its
 * summary on standard output; 0 without errors, EXIT_CHECK otherwise. */
int cmd_check(const std::vector<std::string> &a, bool settings)
{
    const char *cmd = settings ? "check-settings" : "check-triggers";
    cmd_args args;
    if (!split_args(a, false, false, &args, cmd))
        return EXIT_USAGE;
    if (args.pos.size() > 1)
        return usage_error("%s takes at most one FILE", cmd);
    std::string path = !args.pos.empty()
                           ? args.pos[0]
                           : daemon_path(settings ? DODARIR_CONF_PATH : DODARIR_TRIGGER_PATH);
    check_result c = settings ? check_settings(path) : check_triggers(path);
    std::string what;
    if (!settings)
        what = std::to_string(c.entries) + (c.entries == 1 ? " entry, " : " entries, ");
    return report_check(c, path, what.c_str(), stdout, true);
}

} // namespace

/* The daemon's file abs under DODARIR_ROOT, as the daemon resolves it. */
std::string daemon_path(const char *abs)
{
    char buf[4096];
    if (dodarir_root_path(abs, buf, sizeof buf) != 0)
        return abs;
    return buf;
}

/* Opens path for a check; nullptr after a message naming the reason. */
FILE *open_checked(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr)
        fprintf(stderr, "dodarir-ctl: cannot read \"%s\": %s\n", path.c_str(), strerror(errno));
    return f;
}

/* Closes f; false, with c marked unreadable after a message naming the
 * reason, when a read of it failed (a directory, an I/O error). */
bool readable_to_end(FILE *f, const std::string &path, check_result *c)
{
    bool failed = ferror(f) != 0;
    int err = errno;
    fclose(f);
    if (!failed)
        return true;
    fprintf(stderr, "dodarir-ctl: cannot read \"%s\": %s\n", path.c_str(), strerror(err));
    c->readable = false;
    return false;
}

/* Checks the file a reload would read; EXIT_OK to go on (warnings printed on
 * standard error), or EXIT_CHECK after saying why nothing is sent. */
int check_before_reload(const check_result &c, const std::string &path, const char *what,
                        bool force)
{
    report_check(c, path, what, stderr, false);
    if (c.readable && c.errors == 0)
        return EXIT_OK;
    if (force) {
        fprintf(stderr, "dodarir-ctl: --force: reloading all the same\n");
        return EXIT_OK;
    }
    fprintf(stderr, "dodarir-ctl: \"%s\" %s: not reloaded (--force reloads it anyway)\n",
            path.c_str(), c.readable ? "has errors" : "cannot be read");
    return EXIT_CHECK;
}

int cmd_check_settings(client &, const std::vector<std::string> &a)
{
    return cmd_check(a, true);
}

int cmd_check_triggers(client &, const std::vector<std::string> &a)
{
    return cmd_check(a, false);
}

} // namespace dodarir_ctl
