/*
 * dodarir-ctl - the operator's management client of the daemon's service
 * "DODARIR_IPC" (under DODARIR_ROOT): one request per run, for every function
 * type, with human-readable output, and a raw mode for any type and payload.
 * Exit status: 0 result 0, 1 refused by the daemon (non-zero status), 2 usage
 * error, 3 daemon not reachable, 4 request failed in transport or its reply
 * was malformed. Every failure also says why on standard error.
 */
#include <cctype>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dodarir_version.h"
#include "dodarir_wire.h"
#include "ipc_client.h"
#include "parse_number.h"
#include "raslog.h"

namespace
{

constexpr int EXIT_OK = 0;
constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_UNREACHABLE = 3;
constexpr int EXIT_TRANSPORT = 4;

constexpr const char *SERVICE = DODARIR_IPC_SERVICE;

const char USAGE[] =
    "usage: dodarir-ctl [--companion N] [--timeout MS] COMMAND [ARGS]\n"
    "       dodarir-ctl -h|--help | -V|--version\n"
    "\n"
    "Talks to the dodarir daemon of DODARIR_ROOT (unset: /) over DODARIR_IPC.\n"
    "\n"
    "commands:\n"
    "  get-filter DEST                 show the filter of a destination (1 to 4)\n"
    "  set-filter DEST SEV TYPE SW     set the filter of a destination (0 to 4)\n"
    "  get-delim                       show the syslog delimiters\n"
    "  set-delim BEGIN END             set the delimiters (at most 10 characters each)\n"
    "  get-facility                    show the syslog facility\n"
    "  set-facility N                  set the syslog facility (0 to 7: LOCAL0 to LOCAL7)\n"
    "  reload                          reload the settings file\n"
    "  debug level N                   set the console diagnostic level\n"
    "  debug dump                      print the daemon's state on its console\n"
    "  debug timing N                  timing prints on (non-zero) or off (0)\n"
    "  debug reload-triggers           reload the trigger file\n"
    "  set-switch-name IDX NAME        IDX -1 (chassis), 0 or 1; NAME at most 15 characters\n"
    "  raw TYPE [HEX...]               any function type with payload bytes in hex\n"
    "                                  (e.g. 01000000 or 01 00 00 00); prints each\n"
    "                                  reply packet in hex and the status\n"
    "\n"
    "DEST is a number or a name: console, syslog, seeprom, cf, or a name the\n"
    "platform gives destinations 0 to 4.\n"
    "\n"
    "exit status: 0 result 0; 1 refused by the daemon; 2 usage error;\n"
    "3 daemon not reachable; 4 transport failure or malformed reply.\n";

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

/* A destination by built-in name, by the platform's name, or by number. */
bool parse_dest(const char *s, int32_t *out)
{
    static const char *const builtin[] = {nullptr, "console", "syslog", "seeprom", "cf"};
    for (int d = 1; d <= 4; d++)
        if (strcmp(s, builtin[d]) == 0) {
            *out = d;
            return true;
        }
    raslog_dest_t *table = nullptr;
    if (dodarir_get_destinations(&table) == 0 && table != nullptr) {
        for (int d = 0; d <= 4; d++) {
            size_t n = strnlen(table[d].name, sizeof table[d].name);
            if (n > 0 && strlen(s) == n && memcmp(s, table[d].name, n) == 0) {
                *out = d;
                return true;
            }
        }
    }
    return parse_i32(s, out);
}

std::string dest_name(int32_t d)
{
    raslog_dest_t *table = nullptr;
    if (d >= 0 && d <= 4 && dodarir_get_destinations(&table) == 0 && table != nullptr) {
        size_t n = strnlen(table[d].name, sizeof table[d].name);
        if (n > 0)
            return std::string(table[d].name, n);
    }
    static const char *const builtin[] = {"", "console", "syslog", "seeprom", "cf"};
    return (d >= 0 && d <= 4) ? builtin[d] : "";
}

/* A field of a fixed-size record up to its NUL or its end. */
std::string field_text(const char *p, size_t len)
{
    return std::string(p, strnlen(p, len));
}

/* One run's client of the service: its options and the last reply. */
struct client {
    uint32_t companion = 0;
    int timeout_ms = 10000;
    ipc_client::Reply reply;

    /* Sends one request; an exit status for everything but result 0, which
     * gives -1 (the caller then prints the reply). */
    int call(uint32_t type, const void *payload, size_t len)
    {
        int rc = ipc_client::call(SERVICE, type, companion, payload, len, &reply, timeout_ms);
        if (rc == ipc_client::IPC_CLIENT_ECONNECT) {
            fprintf(stderr,
                    "dodarir-ctl: cannot reach the daemon's %s service (is dodarir "
                    "running under this DODARIR_ROOT?)\n",
                    SERVICE);
            return EXIT_UNREACHABLE;
        }
        if (rc == ipc_client::IPC_CLIENT_ETIMEDOUT) {
            fprintf(stderr, "dodarir-ctl: no answer from the daemon within %d ms\n", timeout_ms);
            return EXIT_TRANSPORT;
        }
        if (rc != 0) {
            fprintf(stderr, "dodarir-ctl: request failed in transport (%d)\n", rc);
            return EXIT_TRANSPORT;
        }
        return -1;
    }

    int refused()
    {
        fprintf(stderr, "dodarir-ctl: the daemon refused the request: status %d\n",
                (int)reply.status);
        return EXIT_REFUSED;
    }

    /* The single reply packet of exactly size bytes, or nullptr (message given). */
    const uint8_t *packet(size_t size)
    {
        if (reply.packets.size() != 1 || reply.packets[0].size() != size) {
            fprintf(stderr,
                    "dodarir-ctl: malformed reply (%zu packets, expected one of %zu "
                    "bytes)\n",
                    reply.packets.size(), size);
            return nullptr;
        }
        return reply.packets[0].data();
    }

    /* A get-type request: the data of its single reply packet of exactly
     * size bytes, or nullptr with *status the exit status (message given). */
    const uint8_t *get(uint32_t type, const void *payload, size_t len, size_t size, int *status)
    {
        int rc = call(type, payload, len);
        if (rc >= 0) {
            *status = rc;
            return nullptr;
        }
        if (reply.status != 0) {
            *status = refused();
            return nullptr;
        }
        const uint8_t *p = packet(size);
        if (p == nullptr)
            *status = EXIT_TRANSPORT;
        return p;
    }

    /* A set-type request: no reply expected, result is everything. */
    int set(uint32_t type, const void *payload, size_t len)
    {
        int rc = call(type, payload, len);
        if (rc >= 0)
            return rc;
        return reply.status == 0 ? EXIT_OK : refused();
    }
};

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
        return usage_error("not a destination: %s", a[0].c_str());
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
    int32_t req[4];
    if (a.size() != 4)
        return usage_error("%s needs DEST SEV TYPE SW", "set-filter");
    if (!parse_dest(a[0].c_str(), &req[0]))
        return usage_error("not a destination: %s", a[0].c_str());
    for (int i = 1; i < 4; i++)
        if (!parse_i32(a[i].c_str(), &req[i]))
            return usage_error("not a number: %s", a[i].c_str());
    return c.set(MGMT_SET_FILTER, req, sizeof req);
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
        return usage_error("%s needs N", "set-facility");
    if (!parse_i32(a[0].c_str(), &f))
        return usage_error("not a number: %s", a[0].c_str());
    return c.set(MGMT_SET_FACILITY, &f, sizeof f);
}

int cmd_reload(client &c, const std::vector<std::string> &a)
{
    if (!a.empty())
        return usage_error("%s takes no arguments", "reload");
    return c.set(MGMT_RELOAD, nullptr, 0);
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
        req[0] = MGMT_DEBUG_RELOAD_TRIGGERS;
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
        return usage_error("not an index: %s", a[0].c_str());
    if (a[1].size() > RASLOG_SW_NAME_LEN - 1)
        return usage_error("switch name longer than 15 characters: %s", a[1].c_str());
    memcpy(req, &idx, sizeof idx);
    memcpy(req + 4, a[1].data(), a[1].size());
    return c.set(MGMT_SET_SWITCH_NAME, req, sizeof req);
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

struct command {
    const char *name;
    int (*run)(client &, const std::vector<std::string> &);
};

const command COMMANDS[] = {
    {"get-filter", cmd_get_filter},
    {"set-filter", cmd_set_filter},
    {"get-delim", cmd_get_delim},
    {"set-delim", cmd_set_delim},
    {"get-facility", cmd_get_facility},
    {"set-facility", cmd_set_facility},
    {"reload", cmd_reload},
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
    for (const command &c : COMMANDS)
        if (name == c.name)
            return c.run(ctl, args);
    return usage_error("unknown command: %s", name.c_str());
}
