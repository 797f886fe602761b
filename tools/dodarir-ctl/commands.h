/*
 * commands.h - dodarir-ctl's management commands, one function a command
 * (commands.cpp): each takes its arguments after the command's name, sends
 * its request through the run's client and returns the exit status.
 */
#ifndef DODARIR_TOOLS_COMMANDS_H
#define DODARIR_TOOLS_COMMANDS_H

#include <string>
#include <vector>

#include "client.h"

namespace dodarir_ctl
{

int cmd_get_filter(client &c, const std::vector<std::string> &a);
int cmd_set_filter(client &c, const std::vector<std::string> &a);
int cmd_get_delim(client &c, const std::vector<std::string> &a);
int cmd_set_delim(client &c, const std::vector<std::string> &a);
int cmd_get_facility(client &c, const std::vector<std::string> &a);
int cmd_set_facility(client &c, const std::vector<std::string> &a);
int cmd_reload(client &c, const std::vector<std::string> &a);
int cmd_reload_triggers(client &c, const std::vector<std::string> &a);
int cmd_debug(client &c, const std::vector<std::string> &a);
int cmd_set_switch_name(client &c, const std::vector<std::string> &a);
int cmd_raw(client &c, const std::vector<std::string> &a);

} // namespace dodarir_ctl

#endif
