/*
 * commands.cpp - dodarir-ctl's management commands: the filters, the
 * delimiters, the facility, the reloads of both files, the debug
 * sub-commands, the switch names and any function type sent raw. Each checks
 * its own arguments, sends one request and prints its own reply; runs on the
 * tool's one thread.
 */
#include "commands.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "client.h"
#include "ctl.h"
#include "dodarir_wire.h"
#include "settings.h"
#include "status.h"
#include "triggers.h"
#include "words.h"

namespace dodarir_ctl
{

namespace
{

/* reload-triggers [--force] (also debug reload-triggers): the trigger file
 * checked, reloaded (debug sub-command 3), and the daemon's entry count
 * printed from its status. */
int reload_triggers(client &c, const std::vector<std::string> &a, const char *cmd)
{
    cmd_args args;
    if (!split_args(a, true, false, &args, cmd))
        return EXIT_USAGE;
    if (!args.pos.empty())
        return usage_error("%s takes no arguments but --force", cmd);
    std::string path = daemon_path(DODARIR_TRIGGER_PATH);
    check_result check = check_triggers(path);
    int rc = check_before_reload(check, path, "", args.force);
    if (rc != EXIT_OK)
        return rc;
    int32_t req[2] = {MGMT_DEBUG_RELOAD_TRIGGERS, 0};
    rc = c.set(MGMT_DEBUG, req, sizeof req,
               "the daemon could not read its trigger file and keeps the triggers it had");
    if (rc != EXIT_OK)
        return rc;
    status_reply st;
    if (fetch_status(c, &st) != EXIT_OK) {
        fprintf(stderr, "dodarir-ctl: reloaded, but the daemon's entries could not be read\n");
        return EXIT_OK;
    }
    int n = st.head.trigger_entries;
    printf("reloaded \"%s\": the daemon loaded %d trigger %s", path.c_str(), n,
           n == 1 ? "entry" : "entries");
    if (check.readable && check.entries != n)
        printf(" (the check found %d)", (int)check.entries);
    printf("\n");
    return EXIT_OK;
}

/* Hex bytes, in one or several arguments, blanks and ':' allowed between. */
bool parse_hex(const std::vector<std::string> &args, size_t from, std::vector<uint8_t> *out)
{
    std::string digits;
    for (size_t i = from; i < args.size(); i++)
        for (char ch : args[i]) {
            if (ch == ' ' || ch == ':')
                continue;
            if (!isxdigit((unsigned char)ch))
                return false;
            digits += ch;
        }
    if (digits.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < digits.size(); i += 2)
        out->push_back((uint8_t)strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
    return true;
}

} // namespace

/* One function a command: it checks its own arguments, sends its request
 * and prints its own reply. What they share (transport, refusal, the reply's
 * shape) is client's; the lines alike between the get commands are each
 * command's own argument check and reply, and stay written out. */
int cmd_get_filter(client &c, const std::vector<std::string> &a)
{
    int32_t req[4] = {0, 0, 0, 0};
    if (a.size() != 1)
        return usage_error("%s needs DEST", "get-filter");
    if (!parse_dest(a[0].c_str(), &req[0]))
        return usage_error("not a destination: %s (console, syslog, seeprom, cf or 1 to 4)",
                           a[0].c_str());
    int status;
    const uint8_t *p = c.get(MGMT_GET_FILTER, req, sizeof req, sizeof req, &status);
    if (p == nullptr)
        return status;
    int32_t w[4];
    memcpy(w, p, sizeof w);
    if (w[0] != req[0] || w[0] == 0) {
        /* The daemon answers destination 0 for anything it does not report. */
        printf("destination %d: not readable (reply destination %d)\n", (int)req[0], (int)w[0]);
        return EXIT_OK;
    }
    std::string name = dest_name(w[0]);
    printf("destination %d%s%s%s: sev=%d type=%d sw=%d\n", (int)w[0], name.empty() ? "" : " (",
           name.c_str(), name.empty() ? "" : ")", (int)w[1], (int)w[2], (int)w[3]);
    return EXIT_OK;
}

int cmd_set_filter(client &c, const std::vector<std::string> &a)
{
    cmd_args args;
    if (!split_args(a, true, false, &args, "set-filter"))
        return EXIT_USAGE;
    const std::vector<std::string> &p = args.pos;
    int32_t req[4];
    if (p.size() != 4)
        return usage_error("%s needs DEST SEV TYPE SW (dodarir-ctl set-filter --help)",
                           "set-filter");
    if (!parse_dest(p[0].c_str(), &req[0]))
        return usage_error("not a destination: %s (console, syslog, seeprom, cf or 0 to 4)",
                           p[0].c_str());
    std::string why;
    if (!parse_sev(p[1], &req[1]))
        return usage_error("not a severity: %s (critical, error, warning, info, off or 0 to 4)",
                           p[1].c_str());
    if (!parse_type(p[2], &req[2], &why))
        return usage_error("%s", why.c_str());
    if (!parse_sw(p[3], &req[3]))
        return usage_error("not a switch: %s (chassis, 0, 1, all or -2 to 1)", p[3].c_str());

    std::string dest = p[0];
    bool refuse = false;
    if (!*sev_word(req[1])) {
        fprintf(stderr, "dodarir-ctl: severity %d passes nothing: allowed are %s\n", (int)req[1],
                SEV_RANGE);
        refuse = true;
    }
    if (!*sw_word(req[3])) {
        fprintf(stderr, "dodarir-ctl: switch %d passes nothing: allowed are %s\n", (int)req[3],
                SW_RANGE);
        refuse = true;
    }
    if (refuse && !args.force) {
        fprintf(stderr, "dodarir-ctl: nothing sent; --force sends it anyway\n");
        return EXIT_USAGE;
    }
    if (req[1] == 0)
        fprintf(stderr, "dodarir-ctl: severity off: %s passes no message\n", dest.c_str());
    return c.set(MGMT_SET_FILTER, req, sizeof req, "destinations are 0 to 4");
}

int cmd_get_delim(client &c, const std::vector<std::string> &a)
{
    if (!a.empty())
        return usage_error("%s takes no arguments", "get-delim");
    int status;
    const uint8_t *p = c.get(MGMT_GET_DELIM, nullptr, 0, MGMT_DELIM_PAYLOAD, &status);
    if (p == nullptr)
        return status;
    dodarir_delim_block b;
    memcpy(&b, p, sizeof b);
    printf("begin: [%s]\nend: [%s]\n", field_text(b.delim_begin, sizeof b.delim_begin).c_str(),
           field_text(b.delim_end, sizeof b.delim_end).c_str());
    return EXIT_OK;
}

int cmd_set_delim(client &c, const std::vector<std::string> &a)
{
    if (a.size() != 2)
        return usage_error("%s needs BEGIN END (use \"\" for an empty one)", "set-delim");
    dodarir_delim_block block = {};
    char *field[2] = {block.delim_begin, block.delim_end};
    for (int i = 0; i < 2; i++) {
        if (a[i].size() > DODARIR_DELIM_LEN - 1)
            return usage_error("delimiter longer than 10 characters: %s", a[i].c_str());
        memcpy(field[i], a[i].data(), a[i].size());
    }
    return c.set(MGMT_SET_DELIM, &block, sizeof block);
}

int cmd_get_facility(client &c, const std::vector<std::string> &a)
{
    if (!a.empty())
        return usage_error("%s takes no arguments", "get-facility");
    int status;
    const uint8_t *p = c.get(MGMT_GET_FACILITY, nullptr, 0, MGMT_FACILITY_PAYLOAD, &status);
    if (p == nullptr)
        return status;
    int32_t f;
    memcpy(&f, p, sizeof f);
    if (f >= 0 && f <= 7)
        printf("facility: %d (LOCAL%d)\n", (int)f, (int)f);
    else
        printf("facility: %d (used as LOCAL7)\n", (int)f);
    return EXIT_OK;
}

int cmd_set_facility(client &c, const std::vector<std::string> &a)
{
    int32_t f;
    if (a.size() != 1)
        return usage_error("%s needs N (0 to 7)", "set-facility");
    const std::string &s = a[0];
    if (s.size() == 6 && strncasecmp(s.c_str(), "local", 5) == 0 && s[5] >= '0' && s[5] <= '7')
        f = s[5] - '0';
    else if (!parse_i32(s.c_str(), &f))
        return usage_error("not a facility: %s (0 to 7 or local0 to local7)", s.c_str());
    return c.set(MGMT_SET_FACILITY, &f, sizeof f, "facilities are 0 to 7: LOCAL0 to LOCAL7");
}

/* reload [--force]: the settings file checked, reloaded (type 5), and what
 * the daemon then holds printed from its status. */
int cmd_reload(client &c, const std::vector<std::string> &a)
{
    cmd_args args;
    if (!split_args(a, true, false, &args, "reload"))
        return EXIT_USAGE;
    if (!args.pos.empty())
        return usage_error("%s takes no arguments but --force", "reload");
    std::string path = daemon_path(DODARIR_CONF_PATH);
    int rc = check_before_reload(check_settings(path), path, "", args.force);
    if (rc != EXIT_OK)
        return rc;
    rc = c.set(MGMT_RELOAD, nullptr, 0,
               "the daemon could not read its settings file and keeps the settings it had");
    if (rc != EXIT_OK)
        return rc;
    status_reply st;
    if (fetch_status(c, &st) != EXIT_OK) {
        fprintf(stderr, "dodarir-ctl: reloaded, but the daemon's settings could not be read\n");
        return EXIT_OK;
    }
    printf("reloaded \"%s\"; the daemon now holds:\n", path.c_str());
    print_settings(st.head);
    return EXIT_OK;
}

int cmd_reload_triggers(client &c, const std::vector<std::string> &a)
{
    return reload_triggers(c, a, "reload-triggers");
}

int cmd_debug(client &c, const std::vector<std::string> &a)
{
    int32_t req[2] = {0, 0};
    if (a.empty())
        return usage_error("%s needs level N, dump, timing N or reload-triggers", "debug");
    const std::string &sub = a[0];
    size_t want = 1;
    if (sub == "level" || sub == "timing") {
        req[0] = sub == "level" ? MGMT_DEBUG_LOG_CON : MGMT_DEBUG_TIMING;
        want = 2;
        if (a.size() != 2 || !parse_i32(a[1].c_str(), &req[1]))
            return usage_error("debug %s needs a number", sub.c_str());
    } else if (sub == "dump") {
        req[0] = MGMT_DEBUG_DUMP;
    } else if (sub == "reload-triggers") {
        return reload_triggers(c, std::vector<std::string>(a.begin() + 1, a.end()),
                               "debug reload-triggers");
    } else {
        return usage_error("unknown debug sub-command: %s", sub.c_str());
    }
    if (a.size() != want)
        return usage_error("too many arguments for debug %s", sub.c_str());
    return c.set(MGMT_DEBUG, req, sizeof req);
}

int cmd_set_switch_name(client &c, const std::vector<std::string> &a)
{
    uint8_t req[MGMT_SWITCH_NAME_PAYLOAD] = {0};
    int32_t idx;
    if (a.size() != 2)
        return usage_error("%s needs IDX NAME", "set-switch-name");
    if (a[0] == "chassis")
        idx = -1;
    else if (!parse_i32(a[0].c_str(), &idx))
        return usage_error("not an index: %s (chassis or -1, 0, 1)", a[0].c_str());
    if (a[1].size() > RASLOG_SW_NAME_LEN - 1)
        return usage_error("switch name longer than 15 characters: %s", a[1].c_str());
    memcpy(req, &idx, sizeof idx);
    memcpy(req + 4, a[1].data(), a[1].size());
    return c.set(MGMT_SET_SWITCH_NAME, req, sizeof req);
}

int cmd_raw(client &c, const std::vector<std::string> &a)
{
    int32_t type;
    std::vector<uint8_t> payload;
    if (a.empty())
        return usage_error("%s needs TYPE [HEX...]", "raw");
    if (!parse_i32(a[0].c_str(), &type))
        return usage_error("not a function type: %s", a[0].c_str());
    if (!parse_hex(a, 1, &payload))
        return usage_error("payload is not whole hex bytes: %s", a.size() > 1 ? a[1].c_str() : "");
    int rc = c.call((uint32_t)type, payload.data(), payload.size());
    if (rc >= 0)
        return rc;
    for (size_t i = 0; i < c.reply.packets.size(); i++) {
        const std::vector<uint8_t> &p = c.reply.packets[i];
        printf("reply %zu (%zu bytes):", i, p.size());
        for (uint8_t b : p)
            printf(" %02x", b);
        printf("\n");
    }
    printf("status: %d\n", (int)c.reply.status);
    return c.reply.status == 0 ? EXIT_OK : c.refused();
}

} // namespace dodarir_ctl
