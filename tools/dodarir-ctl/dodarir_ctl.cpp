/*
 * dodarir-ctl - the operator's management client of the daemon's service
 * "DODARIR_IPC" (under DODARIR_ROOT): one request per run for every function
 * type, the daemon's state on the caller's terminal (text or JSON), and the
 * check of the settings and trigger files with the daemon's own parsers,
 * which reload and reload-triggers run before they ask for a reload.
 *
 * This file is its command line: the usage and each command's help, the
 * options, and the dispatch to the command, one function a command in
 * status.cpp, commands.cpp and check.cpp. The tool runs on one thread.
 *
 * Exit status: 0 result 0, 1 refused by the daemon (non-zero status), 2 usage
 * error or a value refused here, 3 daemon not reachable, 4 request failed in
 * transport or its reply was malformed, 5 a checked file has errors or cannot
 * be read (nothing sent). Every failure also says why on standard error.
 */
#include "ctl.h"

#include <cstdio>
#include <string>
#include <vector>

#include "check.h"
#include "client.h"
#include "commands.h"
#include "dodarir_version.h"
#include "parse_number.h"
#include "status.h"

namespace dodarir_ctl
{

int usage_error(const char *fmt, const char *arg)
{
    fprintf(stderr, "dodarir-ctl: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\n(dodarir-ctl --help for usage)\n");
    return EXIT_USAGE;
}

/* A whole string as a signed 32-bit number (decimal, 0x hex, 0 octal). */
bool parse_i32(const char *s, int32_t *out)
{
    long long v;
    if (!parse_number(s, INT32_MIN, UINT32_MAX, &v))
        return false;
    *out = (int32_t)(uint32_t)v; /* 0xffffffff reads as -1 */
    return true;
}

bool split_args(const std::vector<std::string> &a, bool takes_force, bool takes_json, cmd_args *out,
                const char *cmd)
{
    for (const std::string &s : a) {
        if (takes_force && s == "--force")
            out->force = true;
        else if (takes_json && s == "--json")
            out->json = true;
        else if (s.size() > 2 && s[0] == '-' && s[1] == '-') {
            fprintf(stderr, "dodarir-ctl: %s does not take %s\n(dodarir-ctl %s --help)\n", cmd,
                    s.c_str(), cmd);
            return false;
        } else
            out->pos.push_back(s);
    }
    return true;
}

} // namespace dodarir_ctl

using namespace dodarir_ctl;

namespace
{

const char USAGE[] =
    "usage: dodarir-ctl [--companion N] [--timeout MS] COMMAND [ARGS]\n"
    "       dodarir-ctl COMMAND --help\n"
    "       dodarir-ctl -h|--help | -V|--version\n"
    "\n"
    "Talks to the dodarir daemon of DODARIR_ROOT (unset: /) over DODARIR_IPC.\n"
    "\n"
    "commands:\n"
    "  status [--json]                 the daemon's pid, uptime, settings, queue and triggers\n"
    "  get-filter DEST                 show the filter of a destination (1 to 4)\n"
    "  set-filter [--force] DEST SEV TYPE SW\n"
    "                                  set the filter of a destination (0 to 4)\n"
    "  get-delim                       show the syslog delimiters\n"
    "  set-delim BEGIN END             set the delimiters (at most 10 characters each)\n"
    "  get-facility                    show the syslog facility\n"
    "  set-facility N                  set the syslog facility (0 to 7: LOCAL0 to LOCAL7)\n"
    "  check-settings [FILE]           check a settings file as the daemon would load it\n"
    "  check-triggers [FILE]           check a trigger file as the daemon would load it\n"
    "  reload [--force]                check, then reload the settings file\n"
    "  reload-triggers [--force]       check, then reload the trigger file\n"
    "  debug level N                   set the console diagnostic level\n"
    "  debug dump                      print the daemon's state on its console\n"
    "  debug timing N                  timing prints on (non-zero) or off (0)\n"
    "  debug reload-triggers [--force] as reload-triggers\n"
    "  set-switch-name IDX NAME        IDX -1 (chassis), 0 or 1; NAME at most 15 characters\n"
    "  raw TYPE [HEX...]               any function type with payload bytes in hex\n"
    "                                  (e.g. 01000000 or 01 00 00 00); prints each\n"
    "                                  reply packet in hex and the status\n"
    "\n"
    "DEST is a number or a name: console, syslog, seeprom, cf, or a name the\n"
    "platform gives destinations 0 to 4. 'dodarir-ctl set-filter --help' explains\n"
    "SEV, TYPE and SW.\n"
    "\n"
    "exit status: 0 result 0; 1 refused by the daemon; 2 usage error or a value\n"
    "refused here; 3 daemon not reachable; 4 transport failure or malformed reply;\n"
    "5 a checked file has errors or cannot be read (nothing sent).\n";

/* What `COMMAND --help` prints. */
struct help_text {
    const char *command;
    const char *text;
};

const help_text HELPS[] = {
    {"status", "usage: dodarir-ctl status [--json]\n"
               "Prints the daemon's pid and uptime, the filters of destinations 0 to 4 in\n"
               "words, the delimiters, the syslog facility, the records waiting in its queue,\n"
               "the messages dropped and not yet reported by an overload notice, the console\n"
               "level, the timing flag, the loaded trigger entries with their counts, and the\n"
               "totals since start-up: records received, the daemon's own records, dropped by\n"
               "the queue, refused by the subscription's filter, delivered to each\n"
               "destination, console lines lost, syslog records missed, trigger commands run\n"
               "and killed at their time limit.\n"
               "--json prints the same as one JSON object.\n"},
    {"get-filter", "usage: dodarir-ctl get-filter DEST\n"
                   "Prints the filter of destination DEST: 1 console, 2 syslog, 3 seeprom,\n"
                   "4 cf (cflog). Destination 0 can be set but not read back.\n"},
    {"set-filter",
     "usage: dodarir-ctl set-filter [--force] DEST SEV TYPE SW\n"
     "Sets which messages destination DEST takes.\n"
     "  DEST  console (1), syslog (2), seeprom (3), cf or cflog (4), reserved (0)\n"
     "  SEV   the least severe severity passed: critical (1), error (2), warning (3),\n"
     "        info (4); off (0) passes nothing\n"
     "  TYPE  message classes: all (0); a class list such as class:5 or 1,5,8-10\n"
     "        (classes 0 to 31); or a number, the class mask (bit 1<<class)\n"
     "  SW    chassis (-2: chassis messages only), 0 or 1 (chassis messages and\n"
     "        that switch instance's), all (-1)\n"
     "A SEV or SW outside these passes nothing and is refused unless --force.\n"
     "Example: dodarir-ctl set-filter cf info all all\n"},
    {"get-delim", "usage: dodarir-ctl get-delim\n"
                  "Prints the delimiters put before and after every console and syslog line.\n"},
    {"set-delim", "usage: dodarir-ctl set-delim BEGIN END\n"
                  "Sets the delimiters put before and after every console and syslog line,\n"
                  "at most 10 characters each; \"\" for an empty one.\n"},
    {"get-facility", "usage: dodarir-ctl get-facility\nPrints the syslog facility.\n"},
    {"set-facility", "usage: dodarir-ctl set-facility N\n"
                     "Sets the syslog facility: 0 to 7 or local0 to local7 (LOCAL0 to LOCAL7).\n"},
    {"check-settings",
     "usage: dodarir-ctl check-settings [FILE]\n"
     "Parses FILE (default: the daemon's raslog.conf) with the daemon's own reader\n"
     "and prints, line by line, what the daemon would load and every warning and\n"
     "error. Exit status 0 without errors, 5 with errors or when FILE cannot be read.\n"},
    {"check-triggers",
     "usage: dodarir-ctl check-triggers [FILE]\n"
     "Parses FILE (default: the daemon's rastrigger.conf) with the daemon's own\n"
     "loader and prints each entry it would load and every warning and error. Exit\n"
     "status 0 without errors, 5 with errors or when FILE cannot be read.\n"},
    {"reload", "usage: dodarir-ctl reload [--force]\n"
               "Checks the daemon's raslog.conf as check-settings does; with errors nothing\n"
               "is sent (status 5) unless --force. Then makes the daemon read the file and\n"
               "prints the settings it now holds.\n"},
    {"reload-triggers",
     "usage: dodarir-ctl reload-triggers [--force]\n"
     "Checks the daemon's rastrigger.conf as check-triggers does; with errors\n"
     "nothing is sent (status 5) unless --force. Then makes the daemon read the file\n"
     "and prints how many entries it loaded.\n"},
    {"debug", "usage: dodarir-ctl debug level N | dump | timing N | reload-triggers [--force]\n"
              "  level N          the daemon's console diagnostic level (as its -l)\n"
              "  dump             the daemon prints its state on its own console\n"
              "  timing N         per-destination timing lines on (non-zero) or off (0)\n"
              "  reload-triggers  as dodarir-ctl reload-triggers\n"},
    {"set-switch-name", "usage: dodarir-ctl set-switch-name IDX NAME\n"
                        "Sets a switch name shown in message lines: IDX chassis (-1), 0 or 1;\n"
                        "NAME at most 15 characters.\n"},
    {"raw", "usage: dodarir-ctl raw TYPE [HEX...]\n"
            "Sends function type TYPE with the payload given as hex bytes (blanks and ':'\n"
            "may separate them; words in the host's byte order) and prints each reply\n"
            "packet in hex and the status.\n"},
};

struct command {
    const char *name;
    int (*run)(client &, const std::vector<std::string> &);
};

const command COMMANDS[] = {
    {"status", cmd_status},
    {"get-filter", cmd_get_filter},
    {"set-filter", cmd_set_filter},
    {"get-delim", cmd_get_delim},
    {"set-delim", cmd_set_delim},
    {"get-facility", cmd_get_facility},
    {"set-facility", cmd_set_facility},
    {"check-settings", cmd_check_settings},
    {"check-triggers", cmd_check_triggers},
    {"reload", cmd_reload},
    {"reload-triggers", cmd_reload_triggers},
    {"debug", cmd_debug},
    {"set-switch-name", cmd_set_switch_name},
    {"raw", cmd_raw},
};

} // namespace

int main(int argc, char **argv)
{
    client ctl;
    int i = 1;
    for (; i < argc; i++) {
        std::string opt = argv[i];
        if (opt == "--help" || opt == "-h") {
            fputs(USAGE, stdout);
            return EXIT_OK;
        }
        if (opt == "--version" || opt == "-V") {
            printf("dodarir-ctl %s\n", dodarir_version);
            return EXIT_OK;
        }
        if (opt == "--companion" || opt == "--timeout") {
            int32_t v;
            if (i + 1 >= argc || !parse_i32(argv[i + 1], &v))
                return usage_error("%s needs a number", opt.c_str());
            if (opt == "--companion")
                ctl.companion = (uint32_t)v;
            else
                ctl.timeout_ms = v;
            i++;
            continue;
        }
        if (opt == "--") {
            i++;
            break;
        }
        if (opt.size() > 1 && opt[0] == '-' && opt[1] == '-')
            return usage_error("unknown option: %s", opt.c_str());
        break;
    }
    if (i >= argc)
        return usage_error("%s", "no command given");
    std::string name = argv[i];
    std::vector<std::string> args(argv + i + 1, argv + argc);
    for (const command &c : COMMANDS) {
        if (name != c.name)
            continue;
        for (const std::string &a : args)
            if (a == "--help" || a == "-h") {
                for (const help_text &h : HELPS)
                    if (name == h.command)
                        fputs(h.text, stdout);
                return EXIT_OK;
            }
        return c.run(ctl, args);
    }
    return usage_error("unknown command: %s", name.c_str());
}
