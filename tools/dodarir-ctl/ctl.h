/*
 * ctl.h - what every part of dodarir-ctl shares: its exit statuses, the
 * usage error, and the reading of a command's numbers and flags, all defined
 * in dodarir_ctl.cpp.
 */
#ifndef DODARIR_TOOLS_CTL_H
#define DODARIR_TOOLS_CTL_H

#include <cstdint>
#include <string>
#include <vector>

namespace dodarir_ctl
{

constexpr int EXIT_OK = 0;
constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_UNREACHABLE = 3;
constexpr int EXIT_TRANSPORT = 4;
constexpr int EXIT_CHECK = 5;

/* Says what is wrong with the command line (fmt with one %s) and where the
 * usage is; EXIT_USAGE. */
int usage_error(const char *fmt, const char *arg);

/* A whole string as a signed 32-bit number (decimal, 0x hex, 0 octal). */
bool parse_i32(const char *s, int32_t *out);

/* The command's arguments less the flags it knows (--force, --json); a
 * flag it does not know is an error. */
struct cmd_args {
    std::vector<std::string> pos;
    bool force = false, json = false;
};

/* Splits a, the arguments of command cmd, into *out; false after saying
 * which flag cmd does not take. */
bool split_args(const std::vector<std::string> &a, bool takes_force, bool takes_json, cmd_args *out,
                const char *cmd);

} // namespace dodarir_ctl

#endif
