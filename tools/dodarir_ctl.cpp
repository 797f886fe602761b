/*
 * dodarir-ctl - the operator's management client of the daemon's service
 * "DODARIR_IPC" (under DODARIR_ROOT): one request per run for every function
 * type, the daemon's state on the caller's terminal (text or JSON), and the
 * check of the settings and trigger files with the daemon's own parsers,
 * which reload and reload-triggers run before they ask for a reload.
 *
 * Exit status: 0 result 0, 1 refused by the daemon (non-zero status), 2 usage
 * error or a value refused here, 3 daemon not reachable, 4 request failed in
 * transport or its reply was malformed, 5 a checked file has errors or cannot
 * be read (nothing sent). Every failure also says why on standard error.
 */
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dodarir.h"
#include "dodarir_root.h"
#include "dodarir_version.h"
#include "dodarir_wire.h"
#include "ipc_client.h"
#include "parse_number.h"
#include "plat.h"
#include "raslog.h"
#include "settings.h"
#include "triggers.h"

namespace
{

// Scripts read these values, and the helpers below pass them along as return codes. A client call
// returns -1 for "go on", and its callers test rc >= 0 to stop, so each status has to stay zero or
// positive and distinct from the others.
constexpr int EXIT_OK = 0;
constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_UNREACHABLE = 3;
constexpr int EXIT_TRANSPORT = 4;
constexpr int EXIT_CHECK = 5;

// Used both for the connection itself and for the socket path named in error messages, so the two
// cannot drift apart.
constexpr const char *SERVICE = DODARIR_IPC_SERVICE;

// Printed with fputs, not printf, so a percent sign in this text would come out as written. The
// numbers quoted here (10 and 15 characters, 0 to 7, the exit statuses) repeat limits enforced in
// code and have to be changed along with them.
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
    // Has to equal a name in COMMANDS exactly: main looks the text up by comparing the two
    // strings, and a command without a match would print nothing and still exit 0.
    const char *command;
    const char *text;
};

// Kept apart from COMMANDS, so a new command needs an entry in both tables. The order of entries
// does not matter for the lookup.
const help_text HELPS[] = {
    {"status", "usage: dodarir-ctl status [--json]\n"
               "Prints the daemon's pid and uptime, the filters of destinations 0 to 4 in\n"
               "words, the delimiters, the syslog facility, the records waiting in its queue,\n"
               "the messages dropped and not yet reported by an overload notice, the console\n"
               "level, the timing flag and the loaded trigger entries with their counts.\n"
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

// fmt is used as a printf format with one string argument, so it has to be a literal holding
// exactly one %s. Text typed by the user goes in arg, where a percent sign in it is harmless.
// Returns EXIT_USAGE so that a command can write "return usage_error(...)".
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
    // The range covers signed and unsigned 32-bit spellings together, so a mask such as 0x80000000
    // can be typed as it reads and is stored as INT32_MIN. On failure *out is left untouched,
    // which lets parse_type try another reading afterwards.
    if (!parse_number(s, INT32_MIN, UINT32_MAX, &v))
        return false;
    *out = (int32_t)(uint32_t)v; /* 0xffffffff reads as -1 */
    return true;
}

// Compares without regard to case, so "ALL" and "Info" are taken as filter words. Destination
// names do not go through here and have to match exactly.
bool same_word(const std::string &a, const char *b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

/* ---- destinations and filter values in words ------------------------------ */

/* A destination by built-in name, by the platform's name, or by number. */
bool parse_dest(const char *s, int32_t *out)
{
    // Slot 0 is null because destination 0 has no built-in name; the loop therefore starts at 1.
    // Destination 0 is reached by number or by a name from the platform's table.
    static const char *const builtin[] = {nullptr, "console", "syslog", "seeprom", "cf"};
    for (int d = 1; d <= 4; d++)
        if (strcmp(s, builtin[d]) == 0) {
            *out = d;
            return true;
        }
    // The platform's names are a second choice: a built-in word wins even if the platform uses the
    // same word for another destination. If the table cannot be had, numbers still work.
    raslog_dest_t *table = nullptr;
    if (dodarir_get_destinations(&table) == 0 && table != nullptr) {
        for (int d = 0; d <= 4; d++) {
            // The name may fill its array without a closing NUL, so its length is bounded first
            // and the comparison is by length and bytes instead of strcmp. An empty name matches
            // nothing, not even an empty argument.
            size_t n = strnlen(table[d].name, sizeof table[d].name);
            if (n > 0 && strlen(s) == n && memcmp(s, table[d].name, n) == 0) {
                *out = d;
                return true;
            }
        }
    }
    // No range check is made here: "9" parses and is sent. cmd_set_filter leaves the verdict to
    // the daemon's status, and cmd_get_filter compares the destination in the reply with the one
    // it asked for.
    return parse_i32(s, out);
}

// Turns a destination into the name shown to the user. The order is the reverse of parse_dest: the
// platform's name comes first and the built-in word is the fallback. A number outside 0 to 4, or
// destination 0 without a platform name, gives an empty string, which callers have to expect.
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

// The index is the severity number, so the order is part of the meaning. parse_sev and sev_word
// both count on exactly the entries 0 to 4.
const char *const SEV_WORDS[] = {"off", "critical", "error", "warning", "info"};
// These two texts tell the user what sev_word and sw_word accept. They are shared by set-filter
// and the settings check, and have to follow any change in those two functions.
const char SEV_RANGE[] = "critical, error, warning, info, off or 0 to 4";
const char SW_RANGE[] = "chassis, 0, 1, all or -2 to 1";

/* The severity word of sev; "" when sev passes nothing for being out of range. */
const char *sev_word(int32_t sev)
{
    // Callers test the first character of the result, so the empty string is the sign for "passes
    // nothing". Severity 0 is in range and gives "off", although it lets no message through
    // either.
    return sev >= 0 && sev <= 4 ? SEV_WORDS[sev] : "";
}

// Tries the words first, then a number. A number outside 0 to 4 still succeeds here; callers ask
// sev_word whether it has a meaning, which is what lets --force send it.
bool parse_sev(const std::string &s, int32_t *out)
{
    for (int32_t v = 0; v <= 4; v++)
        if (same_word(s, SEV_WORDS[v])) {
            *out = v;
            return true;
        }
    return parse_i32(s.c_str(), out);
}

/* The classes a type mask passes: "all", or a list with ranges ("1,5,8-10"). */
std::string classes_word(int32_t type)
{
    // A mask of 0 stands for all classes, not for none, so it has to be caught before the bit
    // loop, which would otherwise return an empty string.
    if (type == 0)
        return "all";
    // The shifts below work on an unsigned copy because a mask with class 31 set is negative as an
    // int32_t.
    uint32_t mask = (uint32_t)type;
    std::string out;
    for (int c = 0; c < 32; c++) {
        if (!((mask >> c) & 1u))
            continue;
        int last = c;
        // Extends the run to its last set bit. The test last < 31 comes first so that the shift
        // never reaches 32, which would be undefined.
        while (last < 31 && ((mask >> (last + 1)) & 1u))
            last++;
        if (!out.empty())
            out += ",";
        out += std::to_string(c);
        // A run of two is written as a list and a longer one as a range: mask 0x60 gives "5,6",
        // mask 0x700 gives "8-10". Both forms can be read back by parse_class_list.
        if (last > c)
            out += (last == c + 1 ? "," : "-") + std::to_string(last);
        // Continues behind the run; the loop's own increment then steps over a bit already known
        // to be clear or past the end.
        c = last;
    }
    return out;
}

/* A class list ("5", "1,5,8-10") into a mask; false with *why on a bad item. */
bool parse_class_list(const std::string &list, int32_t *out, std::string *why)
{
    // Collects the bits of every item and is copied to *out after the whole list has passed, so a
    // bad item leaves *out as it was. For "1,5,8-10" it grows from 0x2 over 0x22 to 0x722.
    uint32_t mask = 0;
    for (const std::string &item : plat::split(list + ",", ',')) {
        long lo, hi;
        char *end = nullptr;
        // strtol reports overflow through errno alone and never clears it, so it is zeroed for
        // each item. Both conversions of a range are covered by the one test below.
        errno = 0;
        lo = strtol(item.c_str(), &end, 10);
        // A single class is treated as a range of one, so "5" runs through the same checks and the
        // same loop as "5-5".
        hi = lo;
        if (end != item.c_str() && *end == '-') {
            const char *h = end + 1;
            hi = strtol(h, &end, 10);
            // A dash with no number after it, as in "5-", sets hi to -1, so the lo > hi test below
            // rejects the item.
            if (end == h)
                hi = -1;
        }
        // The first character has to be a digit because strtol alone would take leading blanks and
        // signs. *end catches trailing text, and the bounds keep the shift below within 32 bits; a
        // reversed range such as 10-8 is refused, not swapped.
        if (item.empty() || !isdigit((unsigned char)item[0]) || *end != '\0' || errno != 0 ||
            lo < 0 || hi > 31 || lo > hi) {
            *why = "bad class \"" + item + "\": classes are 0 to 31, as a list such as 1,5,8-10";
            return false;
        }
        for (long c = lo; c <= hi; c++)
            mask |= 1u << c;
    }
    *out = (int32_t)mask;
    return true;
}

/* TYPE: all, class:LIST, a list with ',' or a range, or the mask as a number. */
bool parse_type(const std::string &s, int32_t *out, std::string *why)
{
    // "all" becomes 0, the value classes_word turns back into "all".
    if (same_word(s, "all")) {
        *out = 0;
        return true;
    }
    // The prefix settles how a bare number is read: "class:5" is class 5 and gives the mask 0x20.
    // Unlike "all", it has to be in lower case.
    if (s.compare(0, 6, "class:") == 0)
        return parse_class_list(s.substr(6), out, why);
    // Comes before the list reading, so a plain number is a mask: "5" means bits 0 and 2, that is
    // classes 0 and 2. "1,5" or "8-10" is not one number and falls through to the list.
    if (parse_i32(s.c_str(), out))
        return true;
    // Text that starts with a digit is taken as a list that went wrong or right, so the user gets
    // the message about the bad item instead of the general one below.
    if (!s.empty() && isdigit((unsigned char)s[0]))
        return parse_class_list(s, out, why);
    *why = "not a class list or mask: " + s + " (all, class:5, 1,5,8-10 or a number)";
    return false;
}

// As with sev_word, an empty result means that the value matches no messages, and callers test its
// first character. The cases here are the full set of switch values that set-filter sends without
// --force.
const char *sw_word(int32_t sw)
{
    switch (sw) {
    case RASLOG_SW_ALL:
        return "all";
    case RASLOG_SW_CHASSIS:
        return "chassis";
    case 0:
        return "0";
    case 1:
        return "1";
    default:
        return "";
    }
}

// Words first, then any 32-bit number. The range is left to sw_word, so that set-filter can name
// the bad value and still send it under --force.
bool parse_sw(const std::string &s, int32_t *out)
{
    if (same_word(s, "all")) {
        *out = RASLOG_SW_ALL;
        return true;
    }
    if (same_word(s, "chassis")) {
        *out = RASLOG_SW_CHASSIS;
        return true;
    }
    return parse_i32(s.c_str(), out);
}

/* One filter entry in words:
 * "severity info (4), classes all (0), switch all (-1)". */
std::string filter_words(int32_t sev, int32_t type, int32_t sw)
{
    // Large enough for any mask: classes_word prints at most 32 numbers of two digits, each with
    // one separator, which stays below 100 characters.
    char buf[256];
    const char *sv = sev_word(sev);
    const char *swv = sw_word(sw);
    std::string s = *sv ? std::string("severity ") + sv + " (" + std::to_string(sev) + ")"
                        : "severity " + std::to_string(sev) + " (passes nothing)";
    // The mask follows its words in hex, except for 0, which is printed plain. Severity info, mask
    // 0x22 and switch 0 give "severity info (4), classes 1,5 (0x22), switch 0 (0)".
    snprintf(buf, sizeof buf, ", classes %s (%s%x), ", classes_word(type).c_str(),
             type == 0 ? "" : "0x", (unsigned)type);
    s += buf;
    s += *swv ? std::string("switch ") + swv + " (" + std::to_string(sw) + ")"
              : "switch " + std::to_string(sw) + " (passes nothing)";
    return s;
}

// Used for the text status and the settings check. A value outside 0 to 7 is shown as the number
// itself with what syslog makes of it, so that the odd value is not hidden.
std::string facility_word(int32_t f)
{
    char buf[64];
    if (f >= 0 && f <= 7)
        snprintf(buf, sizeof buf, "LOCAL%d (%d)", (int)f, (int)f);
    else
        snprintf(buf, sizeof buf, "%d (used as LOCAL7)", (int)f);
    return buf;
}

/* A field of a fixed-size record up to its NUL or its end. */
std::string field_text(const char *p, size_t len)
{
    // strnlen keeps the read inside the field when the text fills it to the last byte and no NUL
    // follows.
    return std::string(p, strnlen(p, len));
}

/* ---- JSON ------------------------------------------------------------------- */

/* s as a JSON string: valid UTF-8 passes, control characters are escaped, and
 * a byte that is not part of valid UTF-8 is given as the code point of the
 * same number (as Latin-1 would read it). */
std::string json_str(const std::string &s)
{
    std::string out = "\"";
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = (unsigned char)s[i];
        // Holds the longest escape written here, a backslash, the letter u and four hex digits,
        // plus the NUL.
        char esc[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            // Newline and tab have short escapes; the other control characters take the numeric
            // form below. No raw line break gets into the output, which keeps the status object on
            // one line.
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else if (c < 0x80) {
            out += (char)c;
        } else {
            size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
            // Requires the whole sequence to lie inside the string, so the loop and the
            // second-byte checks below never read past its end. A sequence cut off at the end
            // counts as invalid.
            bool valid = len > 0 && i + len <= s.size();
            for (size_t k = 1; valid && k < len; k++)
                valid = ((unsigned char)s[i + k] & 0xc0) == 0x80;
            // The right continuation bits are not enough for three bytes: after 0xe0 a second byte
            // below 0xa0 is an overlong form, and after 0xed one from 0xa0 up encodes a surrogate.
            // UTF-8 forbids both.
            if (valid && len == 3) {
                unsigned char c1 = (unsigned char)s[i + 1];
                valid = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
            }
            // For four bytes, 0xf0 with a second byte below 0x90 is overlong, and 0xf4 with one
            // from 0x90 up lies beyond U+10FFFF.
            if (valid && len == 4) {
                unsigned char c1 = (unsigned char)s[i + 1];
                valid = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
            }
            if (valid) {
                out.append(s, i, len);
                i += len;
                // Skips the single-byte step at the end of the loop, since i has already moved
                // over the whole sequence.
                continue;
            }
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        }
        i++;
    }
    return out + "\"";
}

/* ---- the request ------------------------------------------------------------ */

std::string socket_path()
{
    // Needed for the "cannot reach" message; the connection itself is made by ipc_client from the
    // service name.
    return plat::run_dir() + "/" + SERVICE + IPC_SOCKET_SUFFIX;
}

/* What a status the service itself gives means. */
const char *status_reason(int32_t status)
{
    switch (status) {
    case IPC_ST_NOCB:
        return "the daemon offers no such function type";
    case IPC_ST_TOOBIG:
        return "the request is too long";
    case IPC_ST_REFUSED:
        return "only root and the daemon's own user may use its management service";
    case IPC_ST_SHORT:
        return "the request is shorter than its header";
    default:
        // For any other status, nullptr tells refused() to print the bare number or the caller's
        // hint. Function types have their own status values, so no meaning is made up for them
        // here.
        return nullptr;
    }
}

/* One run's client of the service: its options and the last reply. */
struct client {
    // Sent with every request of the run; set by --companion.
    uint32_t companion = 0;
    // Ten seconds unless --timeout gives another value. It applies to each request, so a command
    // that sends two can wait longer than this in total.
    int timeout_ms = 10000;
    // Filled by call() and read by the other methods. A second request uses the same object, so
    // anything needed from the first has to be copied out before.
    ipc_client::Reply reply;

    /* Sends one request; an exit status for everything but result 0, which
     * gives -1 (the caller then prints the reply). */
    int call(uint32_t type, const void *payload, size_t len)
    {
        // Cleared first, so that a non-zero errno afterwards stems from this call and not from
        // earlier work; the messages below fall back to fixed words when it is still 0.
        errno = 0;
        int rc = ipc_client::call(SERVICE, type, companion, payload, len, &reply, timeout_ms);
        // Saved at once, because the fprintf calls below may change errno.
        int err = errno;
        if (rc == ipc_client::IPC_CLIENT_ECONNECT) {
            // These three errors are typical of a socket that is missing or has no listener, so
            // the message adds a hint about the root directory. Others, such as a permission
            // error, are printed without it.
            bool absent = err == ENOENT || err == ECONNREFUSED || err == ENOTDIR;
            fprintf(stderr, "dodarir-ctl: cannot reach the daemon at \"%s\": %s%s\n",
                    socket_path().c_str(), err != 0 ? strerror(err) : "cannot connect",
                    absent ? " (is dodarir running under this DODARIR_ROOT?)" : "");
            return EXIT_UNREACHABLE;
        }
        if (rc == ipc_client::IPC_CLIENT_ETIMEDOUT) {
            fprintf(stderr, "dodarir-ctl: no answer from the daemon within %d ms\n", timeout_ms);
            return EXIT_TRANSPORT;
        }
        if (rc != 0) {
            fprintf(stderr, "dodarir-ctl: request failed in transport: %s\n",
                    err != 0 ? strerror(err) : "connection lost");
            return EXIT_TRANSPORT;
        }
        // Means that an answer arrived, whatever its result: reply.status may still be non-zero.
        // Each caller has to test it before using the packets, as get(), set() and fetch_status()
        // do.
        return -1;
    }

    /* The daemon's refusal; hint says what it accepts, for the callback's -1. */
    int refused(const char *hint = nullptr)
    {
        // A meaning known to status_reason goes first. The hint is used just for -1, because a
        // caller's text about allowed values would mislead beside any other status.
        const char *why = status_reason(reply.status);
        if (why == nullptr && reply.status == -1)
            why = hint;
        fprintf(stderr, "dodarir-ctl: the daemon refused the request: status %d%s%s%s\n",
                (int)reply.status, why ? " (" : "", why ? why : "", why ? ")" : "");
        return EXIT_REFUSED;
    }

    /* The single reply packet of exactly size bytes, or nullptr (message given). */
    const uint8_t *packet(size_t size)
    {
        // Checks the number and the exact size before handing out a pointer, so the callers can
        // memcpy a fixed record without testing the length again.
        if (reply.packets.size() != 1 || reply.packets[0].size() != size) {
            fprintf(stderr,
                    "dodarir-ctl: malformed reply (%zu packets, expected one of %zu "
                    "bytes)\n",
                    reply.packets.size(), size);
            return nullptr;
        }
        // Points into reply, so it is good until the next request; callers copy the data into a
        // local variable right away, which also settles alignment.
        return reply.packets[0].data();
    }

    /* A get-type request: the data of its single reply packet of exactly
     * size bytes, or nullptr with *status the exit status (message given). */
    const uint8_t *get(uint32_t type, const void *payload, size_t len, size_t size, int *status)
    {
        // The order of the three checks matters: transport first, since without an answer
        // reply.status means nothing; then the status, since a refusal need not carry a packet;
        // then the packet's shape.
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
        // *status is written just when nullptr is returned. Callers declare it without a value and
        // must not read it after a success.
        if (p == nullptr)
            *status = EXIT_TRANSPORT;
        return p;
    }

    /* A set-type request: no reply expected, result is everything. */
    int set(uint32_t type, const void *payload, size_t len, const char *hint = nullptr)
    {
        int rc = call(type, payload, len);
        if (rc >= 0)
            return rc;
        // Packets that come with the answer are ignored. The hint is passed on for a refusal with
        // status -1.
        return reply.status == 0 ? EXIT_OK : refused(hint);
    }
};

/* The status reply, unpacked. */
struct status_reply {
    // Copied byte for byte from the first reply packet, so its layout is that of the wire record.
    dodarir_status head;
    // After EXIT_OK from fetch_status it holds exactly head.trigger_entries elements, in the order
    // the daemon sent them.
    std::vector<dodarir_status_trigger> triggers;
};

/* Asks for the daemon's state; EXIT_OK with *st filled, or an exit status
 * (message given). */
int fetch_status(client &c, status_reply *st)
{
    int rc = c.call(MGMT_STATUS, nullptr, 0);
    if (rc >= 0)
        return rc;
    if (c.reply.status != 0)
        return c.refused();
    const auto &p = c.reply.packets;
    // The first packet has to be the fixed record in its exact size; a daemon built with a
    // different layout is refused here instead of being misread.
    if (p.empty() || p[0].size() != sizeof st->head) {
        fprintf(stderr, "dodarir-ctl: malformed status reply (no %zu-byte record)\n",
                sizeof st->head);
        return EXIT_TRANSPORT;
    }
    memcpy(&st->head, p[0].data(), sizeof st->head);
    st->triggers.clear();
    for (size_t i = 1; i < p.size(); i++) {
        // Each further packet is an array of whole records. The division rounds down, so the
        // comparison with n * sizeof below catches a packet with a partial record at its end.
        size_t n = p[i].size() / sizeof(dodarir_status_trigger);
        if (n == 0 || n > MGMT_STATUS_TRIGGERS_PER_PACKET ||
            p[i].size() != n * sizeof(dodarir_status_trigger))
            break;
        for (size_t k = 0; k < n; k++) {
            dodarir_status_trigger t;
            // Copied rather than cast, because the bytes in the packet need not be aligned for the
            // record.
            memcpy(&t, p[i].data() + k * sizeof t, sizeof t);
            // The texts come from the wire and are later used as C strings by printf and json_str,
            // so a NUL is forced into the last byte of each.
            t.id_text[sizeof t.id_text - 1] = '\0';
            t.command[sizeof t.command - 1] = '\0';
            st->triggers.push_back(t);
        }
    }
    // The negative test has to precede the cast, which would turn -1 into a huge size_t. A
    // mismatch fails the whole reply, so no partial list is ever printed as if it were complete.
    if (st->head.trigger_entries < 0 || st->triggers.size() != (size_t)st->head.trigger_entries) {
        fprintf(stderr,
                "dodarir-ctl: malformed status reply (%zu trigger records for %d entries)\n",
                st->triggers.size(), (int)st->head.trigger_entries);
        return EXIT_TRANSPORT;
    }
    return EXIT_OK;
}

/* A trigger entry's count in words: runs left, none, or unlimited. */
std::string count_words(int32_t count)
{
    // Any negative count is shown as unlimited, with the number kept so that -1 and -5 can be told
    // apart.
    if (count < 0)
        return "count " + std::to_string(count) + " (unlimited)";
    if (count == 0)
        return "count 0 (no more runs)";
    return "count " + std::to_string(count);
}

/* The persisted settings of a status reply, one line each, as status and
 * reload print them. */
void print_settings(const dodarir_status &h)
{
    // Destination 0 is included: the status record carries its filter although get-filter cannot
    // read it back.
    for (int d = 0; d < 5; d++)
        printf("filter %d %s: %s\n", d, dest_name(d).c_str(),
               filter_words(h.filter[d][0], h.filter[d][1], h.filter[d][2]).c_str());
    // The brackets make blanks and empty delimiters visible.
    printf("delimiters: begin [%s] end [%s]\n",
           field_text(h.delims.delim_begin, sizeof h.delims.delim_begin).c_str(),
           field_text(h.delims.delim_end, sizeof h.delims.delim_end).c_str());
    printf("facility: %s\n", facility_word(h.facility).c_str());
}

/* The status reply as text, one item a line (docs/dodarir-ctl.md). */
void print_status_text(const status_reply &st)
{
    const dodarir_status &h = st.head;
    uint32_t s = h.uptime_s;
    printf("pid: %d\n", (int)h.pid);
    // From one day on, the days are split off and the hours wrap at 24: 90061 s prints as "1d
    // 1:01:01 (90061 s)". Below a day the hours need no wrap. The raw seconds are printed in both
    // cases for scripts.
    if (s >= 86400)
        printf("uptime: %ud %u:%02u:%02u (%u s)\n", s / 86400, s / 3600 % 24, s / 60 % 60, s % 60,
               s);
    else
        printf("uptime: %u:%02u:%02u (%u s)\n", s / 3600, s / 60 % 60, s % 60, s);
    print_settings(h);
    printf("queue: %d outstanding\n", (int)h.outstanding);
    printf("dropped: %u (not yet reported by an overload notice)\n", (unsigned)h.dropped);
    printf("console level: %d\n", (int)h.log_con);
    printf("timing: %s\n", h.timing != 0 ? "on" : "off");
    printf("triggers: %d %s\n", (int)h.trigger_entries,
           h.trigger_entries == 1 ? "entry" : "entries");
    // The entry number counts from 0, like the one check-triggers prints, so the two lists can be
    // compared.
    for (size_t i = 0; i < st.triggers.size(); i++) {
        const dodarir_status_trigger &t = st.triggers[i];
        printf("  entry %zu: %s %s [%s]\n", i, t.id_text, count_words(t.count).c_str(), t.command);
    }
}

/* The status reply as one JSON object on one line; the same items, the
 * words beside the numbers. */
void print_status_json(const status_reply &st)
{
    const dodarir_status &h = st.head;
    // Built as one string and printed at the end. Every text that comes from the daemon or the
    // platform goes through json_str; numbers are appended as they are.
    std::string o = "{\"pid\":" + std::to_string(h.pid) +
                    ",\"uptime_s\":" + std::to_string(h.uptime_s) + ",\"filters\":[";
    for (int d = 0; d < 5; d++) {
        int32_t sev = h.filter[d][0], type = h.filter[d][1], sw = h.filter[d][2];
        // The separator goes in front of every element but the first, which avoids a trailing
        // comma that JSON does not allow.
        o += std::string(d ? "," : "") + "{\"destination\":" + std::to_string(d) +
             ",\"name\":" + json_str(dest_name(d)) + ",\"sev\":" + std::to_string(sev) +
             ",\"severity\":" + json_str(*sev_word(sev) ? sev_word(sev) : "none") +
             ",\"type\":" + std::to_string(type) + ",\"classes\":" + json_str(classes_word(type)) +
             ",\"sw\":" + std::to_string(sw) +
             ",\"switch\":" + json_str(*sw_word(sw) ? sw_word(sw) : "none") + "}";
    }
    o += "],\"delimiters\":{\"begin\":" +
         json_str(field_text(h.delims.delim_begin, sizeof h.delims.delim_begin)) +
         ",\"end\":" + json_str(field_text(h.delims.delim_end, sizeof h.delims.delim_end)) + "}";
    o += ",\"facility\":" + std::to_string(h.facility);
    o += ",\"queue_outstanding\":" + std::to_string(h.outstanding);
    o += ",\"dropped\":" + std::to_string(h.dropped);
    o += ",\"log_con\":" + std::to_string(h.log_con);
    o += ",\"timing\":" + std::to_string(h.timing);
    o += ",\"trigger_entries\":" + std::to_string(h.trigger_entries) + ",\"triggers\":[";
    for (size_t i = 0; i < st.triggers.size(); i++) {
        const dodarir_status_trigger &t = st.triggers[i];
        o += std::string(i ? "," : "") + "{\"entry\":" + std::to_string(i) +
             ",\"id\":" + json_str(t.id_text) + ",\"msg_id\":" + std::to_string(t.msg_id) +
             ",\"count\":" + std::to_string(t.count) + ",\"command\":" + json_str(t.command) + "}";
    }
    o += "]}";
    printf("%s\n", o.c_str());
}

/* ---- checking the files ------------------------------------------------------ */

/* What a check found; errors make reload refuse. */
struct check_result {
    // False until the file has been opened, and set back to false if a read fails. The counts and
    // lines mean something just when it is true.
    bool readable = false;
    int errors = 0, warnings = 0;
    // The number of trigger entries accepted; a settings check leaves it at 0.
    int32_t entries = 0;
    std::vector<std::string> lines; /* what to print, in file order */

    void say(int line, const std::string &text)
    {
        // The fixed form "line N: " followed by "error: " or "warning: " is what report_check
        // searches for when it prints problems alone. A change of the wording here has to be made
        // there too.
        lines.push_back("line " + std::to_string(line) + ": " + text);
    }
    void error(int line, const std::string &text)
    {
        // Every error raises the exit status to EXIT_CHECK and holds back a reload without
        // --force; warnings do neither.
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
std::string daemon_path(const char *abs)
{
    char buf[4096];
    // If the path under the root cannot be built, the plain path is used, and a failure then shows
    // up when the file is opened.
    if (dodarir_root_path(abs, buf, sizeof buf) != 0)
        return abs;
    return buf;
}

/* Opens path for a check; nullptr after a message naming the reason. */
FILE *open_checked(const std::string &path)
{
    // The "e" asks for close-on-exec, so that the descriptor is not passed on to another program.
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr)
        fprintf(stderr, "dodarir-ctl: cannot read \"%s\": %s\n", path.c_str(), strerror(errno));
    return f;
}

/* Closes f; false, with c marked unreadable after a message naming the
 * reason, when a read of it failed (a directory, an I/O error). */
bool readable_to_end(FILE *f, const std::string &path, check_result *c)
{
    // The stream's error flag and errno are taken before fclose, which ends the first and may
    // change the second. An fopen on a directory can succeed and fail at the first read, which is
    // why this check exists beside open_checked.
    bool failed = ferror(f) != 0;
    int err = errno;
    fclose(f);
    if (!failed)
        return true;
    fprintf(stderr, "dodarir-ctl: cannot read \"%s\": %s\n", path.c_str(), strerror(err));
    c->readable = false;
    return false;
}

/* The whole of f, from its start. */
std::string read_text(FILE *f)
{
    std::string text;
    // The parser has already consumed the stream. rewind also clears its end-of-file and error
    // marks, so the later ferror speaks of this second read, which covers the whole file.
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    return text;
}

/* Line number (from 1) of byte offset at in text. */
int line_of(const std::string &text, long at)
{
    if (at < 0)
        at = 0;
    size_t end = std::min((size_t)at, text.size());
    int line = 1;
    for (size_t i = 0; i < end; i++)
        line += text[i] == '\n';
    return line;
}

/* The field (run of non-blanks) at offset at. */
std::string field_at(const std::string &text, long at)
{
    // A negative offset is read as 0. An offset equal to the size gives an empty field, but one
    // beyond it would make substr throw, so callers must pass a position inside the text.
    size_t i = (size_t)std::max(0L, at), j = i;
    while (j < text.size() && !isspace((unsigned char)text[j]))
        j++;
    return text.substr(i, j - i);
}

/* Parses the settings file at path with the daemon's dodarir_cfg_parse and
 * says, line by line, what the daemon would load, then every field it would
 * not read or would read otherwise than written. */
check_result check_settings(const std::string &path)
{
    check_result c;
    FILE *f = open_checked(path);
    if (f == nullptr)
        return c;
    c.readable = true;
    dodarir_cfg cfg;
    // Gives every field a defined value before parsing, so one that the parser leaves alone reads
    // as zero below and not as stray memory.
    memset(&cfg, 0, sizeof cfg);
    dodarir_cfg_trace t;
    dodarir_cfg_parse(f, &cfg, &t);
    // The trace holds byte offsets into the file. With the whole text at hand, line_of turns them
    // into line numbers and field_at into the words to quote.
    std::string text = read_text(f);
    if (!readable_to_end(f, path, &c))
        return c;

    // The index is the position of a number within a filter line. Position 0 is the leading filter
    // number, which is not a setting and so has no name.
    static const char *const FIELD[] = {"", "severity", "classes", "switch"};
    // Set once the cause of an incomplete read has been reported. Later filters and the facility
    // then say just that they were not read, without repeating the cause.
    bool stopped = false;
    for (int k = 0; k < 5; k++) {
        int line = line_of(text, t.group_at[k]);
        int got = t.group_read[k];
        const raslog_filter_t &e = cfg.filter[k];
        std::string head = "filter " + std::to_string(k) + " " + dest_name(k) + ": ";
        // Four numbers make a complete filter: the leading number, severity, classes and switch.
        // The values are printed even if one of them passes nothing, and the error follows on the
        // same line number.
        if (got == 4) {
            c.say(line, head + filter_words(e.sev, e.type, e.sw));
            if (!*sev_word(e.sev))
                c.error(line, "severity " + std::to_string(e.sev) +
                                  " passes nothing (allowed: " + SEV_RANGE + ")");
            if (!*sw_word(e.sw))
                c.error(line, "switch " + std::to_string(e.sw) +
                                  " passes nothing (allowed: " + SW_RANGE + ")");
            // The position decides which filter is set, so a wrong leading number is a warning and
            // not an error: the values are loaded, but perhaps not where the line suggests.
            if (cfg.first[k] != k)
                c.warning(line, "the line starts with " + std::to_string(cfg.first[k]) + ", not " +
                                    std::to_string(k) + ": it fills filter " + std::to_string(k) +
                                    " all the same (lines count by position)");
            continue;
        }
        std::string kept;
        // Lists the settings that were not reached. With got 2 the leading number and the severity
        // were read, so it names "classes, switch". The max() skips position 0 when nothing was
        // read at all.
        for (int fi = std::max(got, 1); fi < 4; fi++)
            kept += std::string(kept.empty() ? "" : ", ") + FIELD[fi];
        // A stop on or after this filter's line means that a word was found where a number
        // belongs. Otherwise the numbers ran out with the file. Either cause is stated once.
        if (!stopped && t.stop_at >= 0 && line_of(text, t.stop_at) >= line) {
            stopped = true;
            c.error(line_of(text, t.stop_at), "\"" + field_at(text, t.stop_at) +
                                                  "\" is not a number: no number after it is "
                                                  "read, the facility included");
        } else if (!stopped) {
            stopped = true;
            c.error(line, "the file ends before filter " + std::to_string(k) + " is complete");
        }
        c.error(line, head + "not read: " + kept + " keep the values in effect");
    }

    int fline = line_of(text, t.facility_at);
    if (!t.facility_read) {
        // If all five filters were complete, the trouble lies with the facility itself and is
        // explained here. Otherwise the cause has been given above and a short note will do.
        if (!stopped)
            c.error(fline, t.stop_at >= 0 ? "the facility \"" + field_at(text, t.stop_at) +
                                                "\" is not a number: read as 0 (LOCAL0)"
                                          : "the file ends before the facility: read as 0 "
                                            "(LOCAL0)");
        else
            c.error(fline, "facility not read: 0 (LOCAL0)");
    } else {
        c.say(fline, "facility: " + facility_word(cfg.facility));
        if (cfg.facility < 0 || cfg.facility > 7)
            c.error(fline, "facility " + std::to_string(cfg.facility) +
                               " is outside 0 to 7 (LOCAL0 to LOCAL7): syslog uses LOCAL7");
        // Looks at what follows the facility on its own line. The text is shown with its leading
        // blank, which is why the message has none after the colon.
        size_t at = (size_t)t.facility_at + field_at(text, t.facility_at).size();
        size_t eol = text.find('\n', at);
        std::string rest = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        // A carriage return counts as blank here, so a file with CR LF line ends causes no warning
        // about the facility. The delimiters are different, see below.
        if (rest.find_first_not_of(" \t\r\v\f") != std::string::npos)
            c.warning(fline, "text after the facility is ignored:" + rest);
    }

    static const char *const WHICH[] = {"begin", "end"};
    const char *value[] = {cfg.delims.delim_begin, cfg.delims.delim_end};
    for (int i = 0; i < 2; i++) {
        if (t.delim_at[i] < 0 || (size_t)t.delim_at[i] >= text.size()) {
            int next =
                line_of(text, (long)text.size()) + (text.empty() || text.back() == '\n' ? 0 : 1);
            c.warning(next, "the file ends before the " + std::string(WHICH[i]) +
                                " delimiter: it is empty");
            continue;
        }
        int line = line_of(text, t.delim_at[i]);
        c.say(line, std::string(WHICH[i]) + " delimiter: [" + value[i] + "]");
        // delim_len is the length found in the file, while value holds what is kept, so the cut
        // can be reported with the original length. One byte of the buffer is for the NUL.
        if (t.delim_len[i] > DODARIR_DELIM_LEN - 1)
            c.warning(line, "the " + std::string(WHICH[i]) + " delimiter has " +
                                std::to_string(t.delim_len[i]) +
                                " characters: cut to its first 10");
        else if (strchr(value[i], '\r') != nullptr)
            c.warning(line, "the " + std::string(WHICH[i]) +
                                " delimiter holds a carriage return, which is part of it");
    }
    if (t.rest_at >= 0)
        c.warning(line_of(text, t.rest_at), "text after the end delimiter is ignored");
    return c;
}

/* What the checker makes of one read of the trigger file. */
void check_trigger_line(void *ctx, const dodarir_trigger_line *r, int32_t index)
{
    // ctx is the check_result that check_triggers passes to the parser. This function changes
    // nothing but that object, so a check has no effect on any trigger table.
    check_result &c = *static_cast<check_result *>(ctx);
    int n = r->lineno;
    // The id may be null for some kinds of read, and building a std::string from null is
    // undefined.
    const std::string id = r->id ? r->id : "";
    // Reported before the switch, because a read that was cut can be of any kind and may also be
    // skipped for a second reason, which then gets its own message.
    if (r->cut)
        c.error(n, "longer than 255 characters: the rest is read as line " + std::to_string(n + 1));
    switch (r->kind) {
    case DODARIR_TRIGGER_ID_TOO_LONG:
        c.error(n, "message id \"" + id + "\" is longer than 9 characters: skipped");
        return;
    case DODARIR_TRIGGER_NO_COMMAND:
        c.error(n, std::string("skipped: ") + r->why);
        return;
    case DODARIR_TRIGGER_BAD_ID:
        c.error(n, "unknown message id \"" + id + "\": skipped");
        return;
    case DODARIR_TRIGGER_FULL:
        c.error(n, "the table is full (" + std::to_string(DODARIR_MAX_TRIGGERS) +
                       " entries): this line and the rest of the file are not read");
        return;
    case DODARIR_TRIGGER_ENTRY:
        break;
    default:
        // Any other kind of read adds no message of its own.
        return;
    }
    // The entry is looked at for DODARIR_TRIGGER_ENTRY alone; the other kinds have all returned
    // above.
    const trigger_entry &e = r->entry;
    // index counts from 0, so the number of entries so far is one more. After the last entry this
    // is the total that reload-triggers compares with the daemon's.
    c.entries = index + 1;
    c.say(n, "entry " + std::to_string(index) + ": " + id + " " + count_words(e.count) + " [" +
                 e.command + "]");
    const char *field = r->count_field ? r->count_field : "";
    char *end = nullptr;
    errno = 0;
    // Reads the count a second time, in 64 bits, to see whether the parser's value is what was
    // written. The parser's own result stays the one that is shown and loaded.
    long long v = strtoll(field, &end, 10);
    // An empty field or trailing text, such as "5x", is an error. It has to be tested first, since
    // the comparisons below assume that the whole field was a number.
    if (end == field || *end != '\0')
        c.error(n, "count \"" + std::string(field) + "\" is not a number: read as " +
                       std::to_string(e.count));
    else if (errno == ERANGE || v != e.count)
        c.warning(n, "count " + std::string(field) + " is beyond 32 bits: read as " +
                         std::to_string(e.count));
    else if (e.count == 0)
        c.warning(n, "count 0: the entry never runs");
    // The character at the place of the opening bracket is dropped whatever it is. A blank there
    // gets its own message, because quoting an invisible character would not help.
    if (r->bracket == ' ' || r->bracket == '\t')
        c.error(n, "more than one blank before '[': the second is dropped as the opening "
                   "bracket and the command starts with '['");
    else if (r->bracket != '[')
        c.error(n, std::string("\"") + r->bracket +
                       "\" is dropped as the opening bracket: the command is [" + e.command + "]");
    if (!r->closed && !r->cut) /* a cut read has said so already */
        c.warning(n, r->ended_by == '#' ? "the '#' ends the command: no ']' before it"
                                        : "no closing ']': the command runs to the line end");
    else if (r->rest != nullptr && strspn(r->rest, " \t") != strlen(r->rest))
        c.warning(n, std::string("text after ']' is ignored:") + r->rest);
}

/* Parses the trigger file at path with the daemon's dodarir_support_parse;
 * each read is judged by check_trigger_line. */
check_result check_triggers(const std::string &path)
{
    check_result c;
    FILE *f = open_checked(path);
    if (f == nullptr)
        return c;
    c.readable = true;
    dodarir_support_parse(f, check_trigger_line, &c);
    // The result is not needed here: a failed read has set c.readable to false, and report_check
    // then prints none of the lines gathered so far.
    readable_to_end(f, path, &c);
    return c;
}

/* Prints a check's lines and summary on out; the exit status of the check. */
int report_check(const check_result &c, const std::string &path, const char *what, FILE *out,
                 bool all)
{
    // Nothing is printed, because open_checked or readable_to_end has already given the reason on
    // standard error.
    if (!c.readable)
        return EXIT_CHECK;
    // With all false, the lines that merely show what would be loaded are left out, so a reload of
    // a clean file prints nothing from here.
    for (const std::string &l : c.lines)
        if (all || l.find(": error: ") != std::string::npos ||
            l.find(": warning: ") != std::string::npos)
            fprintf(out, "%s\n", l.c_str());
    if (all || c.errors > 0 || c.warnings > 0)
        fprintf(out, "%s: %s%d error%s, %d warning%s\n", path.c_str(), what, c.errors,
                c.errors == 1 ? "" : "s", c.warnings, c.warnings == 1 ? "" : "s");
    return c.errors > 0 ? EXIT_CHECK : EXIT_OK;
}

/* ---- command arguments ---------------------------------------------------------- */

/* The command's arguments less the flags it knows (--force, --json); a
 * flag it does not know is an error. */
struct cmd_args {
    // The arguments that are not flags, in the order given.
    std::vector<std::string> pos;
    bool force = false, json = false;
};

// Flags may stand anywhere among the arguments. A flag the command does not take ends the parse
// with a message, so a mistyped --force is never sent on as a value.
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

/* ---- commands ------------------------------------------------------------------- */

/* status [--json]: function type 16, printed as text or JSON. */
int cmd_status(client &c, const std::vector<std::string> &a)
{
    cmd_args args;
    if (!split_args(a, false, true, &args, "status"))
        return EXIT_USAGE;
    if (!args.pos.empty())
        return usage_error("%s takes no arguments but --json", "status");
    status_reply st;
    int rc = fetch_status(c, &st);
    if (rc != EXIT_OK)
        return rc;
    if (args.json)
        print_status_json(st);
    else
        print_status_text(st);
    return EXIT_OK;
}

/* One function a command: it checks its own arguments, sends its request
 * and prints its own reply. What they share (transport, refusal, the reply's
 * shape) is client's; the lines alike between the get commands are each
 * command's own argument check and reply, and stay written out. */
int cmd_get_filter(client &c, const std::vector<std::string> &a)
{
    // Request and reply share one layout: destination, severity, type mask, switch. A request
    // fills the first word alone.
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
    // Comparing with the request keeps the filter of another destination from being shown as the
    // one asked for. The answer itself was in order, so the exit status is 0.
    if (w[0] != req[0] || w[0] == 0) {
        /* The daemon answers destination 0 for anything it does not report. */
        printf("destination %d: not readable (reply destination %d)\n", (int)req[0], (int)w[0]);
        return EXIT_OK;
    }
    std::string name = dest_name(w[0]);
    // Gives the bare numbers, in contrast to status, which puts them in words. The parentheses are
    // dropped when the destination has no name.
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
    // In wire order: destination, severity, type mask, switch. Each parser below fills its word or
    // the command ends, so no word is sent unset.
    int32_t req[4];
    if (p.size() != 4)
        return usage_error("%s needs DEST SEV TYPE SW (dodarir-ctl set-filter --help)",
                           "set-filter");
    if (!parse_dest(p[0].c_str(), &req[0]))
        return usage_error("not a destination: %s (console, syslog, seeprom, cf or 0 to 4)",
                           p[0].c_str());
    // Filled by parse_type when it fails. It can quote what the user typed, so it is passed as an
    // argument and not as the format.
    std::string why;
    if (!parse_sev(p[1], &req[1]))
        return usage_error("not a severity: %s (critical, error, warning, info, off or 0 to 4)",
                           p[1].c_str());
    if (!parse_type(p[2], &req[2], &why))
        return usage_error("%s", why.c_str());
    if (!parse_sw(p[3], &req[3]))
        return usage_error("not a switch: %s (chassis, 0, 1, all or -2 to 1)", p[3].c_str());

    std::string dest = p[0];
    // Both values are checked before deciding, so the user sees both complaints in one run. With
    // --force they are still printed, as a warning.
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
    // The values are well formed but match no message, which would silence the destination; hence
    // a deliberate second step. A destination out of range is not tested here and is left to the
    // daemon.
    if (refuse && !args.force) {
        fprintf(stderr, "dodarir-ctl: nothing sent; --force sends it anyway\n");
        return EXIT_USAGE;
    }
    // Severity 0 is allowed without --force, but its effect is easy to miss, so it is pointed out
    // on standard error while the request goes ahead.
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
    // The copy takes the size of the block from a packet checked against MGMT_DELIM_PAYLOAD, so
    // the block must not be larger than that constant.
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
    // All zero, so a shorter delimiter is followed by NULs and no stray stack bytes go out with
    // the request.
    dodarir_delim_block block = {};
    char *field[2] = {block.delim_begin, block.delim_end};
    for (int i = 0; i < 2; i++) {
        // Leaves room for at least one NUL in each field. The length is in bytes, so a character
        // outside ASCII counts more than once in UTF-8. A longer value is refused, whereas the
        // settings file has it cut.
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
    // The number stands first here, unlike facility_word, which starts with the name.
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
    // Takes "local0" to "local7" in any case. The exact length rules out "local10", which then
    // fails as a number and gets the usage message.
    if (s.size() == 6 && strncasecmp(s.c_str(), "local", 5) == 0 && s[5] >= '0' && s[5] <= '7')
        f = s[5] - '0';
    else if (!parse_i32(s.c_str(), &f))
        return usage_error("not a facility: %s (0 to 7 or local0 to local7)", s.c_str());
    // A number outside 0 to 7 is not refused here: it is sent, and the hint explains the daemon's
    // answer if the status is -1.
    return c.set(MGMT_SET_FACILITY, &f, sizeof f, "facilities are 0 to 7: LOCAL0 to LOCAL7");
}

/* Checks the file a reload would read; EXIT_OK to go on (warnings printed on
 * standard error), or EXIT_CHECK after saying why nothing is sent. */
int check_before_reload(const check_result &c, const std::string &path, const char *what,
                        bool force)
{
    // Goes to standard error, problems only, so that standard output holds nothing but the result
    // of the reload. The decision below uses the result's fields and not this return value.
    report_check(c, path, what, stderr, false);
    if (c.readable && c.errors == 0)
        return EXIT_OK;
    // Covers an unreadable file as well as one with errors: the request is then sent all the same
    // and the daemon decides what to make of it.
    if (force) {
        fprintf(stderr, "dodarir-ctl: --force: reloading all the same\n");
        return EXIT_OK;
    }
    fprintf(stderr, "dodarir-ctl: \"%s\" %s: not reloaded (--force reloads it anyway)\n",
            path.c_str(), c.readable ? "has errors" : "cannot be read");
    return EXIT_CHECK;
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
    // The check runs in this process on the file found through this process's DODARIR_ROOT.
    // Nothing has been sent to the daemon at this point.
    int rc = check_before_reload(check_settings(path), path, "", args.force);
    if (rc != EXIT_OK)
        return rc;
    rc = c.set(MGMT_RELOAD, nullptr, 0);
    if (rc != EXIT_OK)
        return rc;
    status_reply st;
    // The reload has taken place by now, so failing to read the settings back changes the message
    // but not the exit status.
    if (fetch_status(c, &st) != EXIT_OK) {
        fprintf(stderr, "dodarir-ctl: reloaded, but the daemon's settings could not be read\n");
        return EXIT_OK;
    }
    printf("reloaded \"%s\"; the daemon now holds:\n", path.c_str());
    print_settings(st.head);
    return EXIT_OK;
}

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
    // The result is kept in a variable, unlike in cmd_reload, because its entry count is needed
    // again after the reload.
    int rc = check_before_reload(check, path, "", args.force);
    if (rc != EXIT_OK)
        return rc;
    // A debug request is two words, the sub-command and its argument; this sub-command has none,
    // so 0 is sent.
    int32_t req[2] = {MGMT_DEBUG_RELOAD_TRIGGERS, 0};
    rc = c.set(MGMT_DEBUG, req, sizeof req);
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
    // A difference can arise when the file was changed between check and reload. Without a
    // readable check there is no count to compare, as after --force on a missing file.
    if (check.readable && check.entries != n)
        printf(" (the check found %d)", (int)check.entries);
    printf("\n");
    return EXIT_OK;
}

int cmd_reload_triggers(client &c, const std::vector<std::string> &a)
{
    return reload_triggers(c, a, "reload-triggers");
}

/* check-settings / check-triggers [FILE]: every line of the check and its
 * summary on standard output; 0 without errors, EXIT_CHECK otherwise. */
int cmd_check(const std::vector<std::string> &a, bool settings)
{
    // Takes no client, so the check commands work without a running daemon.
    const char *cmd = settings ? "check-settings" : "check-triggers";
    cmd_args args;
    if (!split_args(a, false, false, &args, cmd))
        return EXIT_USAGE;
    if (args.pos.size() > 1)
        return usage_error("%s takes at most one FILE", cmd);
    // A FILE given by the user is used as it stands; the root directory is applied to the default
    // path alone.
    std::string path = !args.pos.empty()
                           ? args.pos[0]
                           : daemon_path(settings ? DODARIR_CONF_PATH : DODARIR_TRIGGER_PATH);
    check_result c = settings ? check_settings(path) : check_triggers(path);
    std::string what;
    if (!settings)
        what = std::to_string(c.entries) + (c.entries == 1 ? " entry, " : " entries, ");
    return report_check(c, path, what.c_str(), stdout, true);
}

int cmd_check_settings(client &, const std::vector<std::string> &a)
{
    return cmd_check(a, true);
}

int cmd_check_triggers(client &, const std::vector<std::string> &a)
{
    return cmd_check(a, false);
}

int cmd_debug(client &c, const std::vector<std::string> &a)
{
    int32_t req[2] = {0, 0};
    if (a.empty())
        return usage_error("%s needs level N, dump, timing N or reload-triggers", "debug");
    const std::string &sub = a[0];
    // The number of words the sub-command needs, itself included. It is compared after the
    // branches, so "dump" with anything behind it is refused.
    size_t want = 1;
    if (sub == "level" || sub == "timing") {
        req[0] = sub == "level" ? MGMT_DEBUG_LOG_CON : MGMT_DEBUG_TIMING;
        want = 2;
        if (a.size() != 2 || !parse_i32(a[1].c_str(), &req[1]))
            return usage_error("debug %s needs a number", sub.c_str());
    } else if (sub == "dump") {
        req[0] = MGMT_DEBUG_DUMP;
    } else if (sub == "reload-triggers") {
        // Hands on the words after the sub-command, so --force works here too. The longer name
        // makes error messages show what the user typed.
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
    // The index in the first four bytes, then the name. Starting from zeros pads the name with
    // NULs up to the end of the payload.
    uint8_t req[MGMT_SWITCH_NAME_PAYLOAD] = {0};
    int32_t idx;
    if (a.size() != 2)
        return usage_error("%s needs IDX NAME", "set-switch-name");
    // The word has to be in lower case here, whereas set-filter's SW takes it in any case. -1 is
    // the chassis in this request, not -2 as in a filter.
    if (a[0] == "chassis")
        idx = -1;
    else if (!parse_i32(a[0].c_str(), &idx))
        return usage_error("not an index: %s (chassis or -1, 0, 1)", a[0].c_str());
    // Keeps one byte for the NUL. The payload has to hold four bytes plus RASLOG_SW_NAME_LEN for
    // the copies below to stay inside it.
    if (a[1].size() > RASLOG_SW_NAME_LEN - 1)
        return usage_error("switch name longer than 15 characters: %s", a[1].c_str());
    memcpy(req, &idx, sizeof idx);
    memcpy(req + 4, a[1].data(), a[1].size());
    return c.set(MGMT_SET_SWITCH_NAME, req, sizeof req);
}

/* Hex bytes, in one or several arguments, blanks and ':' allowed between. */
bool parse_hex(const std::vector<std::string> &args, size_t from, std::vector<uint8_t> *out)
{
    // All digits are joined first and paired afterwards, so the borders between arguments have no
    // meaning: "01 00" and "0100" give the same two bytes, and "1 0" gives the single byte 0x10.
    std::string digits;
    for (size_t i = from; i < args.size(); i++)
        for (char ch : args[i]) {
            if (ch == ' ' || ch == ':')
                continue;
            if (!isxdigit((unsigned char)ch))
                return false;
            digits += ch;
        }
    // An odd number of digits leaves half a byte. The check precedes the first push_back, so a
    // failure leaves *out untouched.
    if (digits.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < digits.size(); i += 2)
        out->push_back((uint8_t)strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
    return true;
}

int cmd_raw(client &c, const std::vector<std::string> &a)
{
    // Parsed as a signed word and sent as unsigned, so -1 asks for type 0xffffffff. Nothing is
    // filtered here, since the purpose is to reach any type.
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
    // Packets and status are printed before the status is judged, so a refused request still shows
    // everything that came back.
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
    // Gets the words after the command name and returns the exit status of the process. Commands
    // that need no daemon take the client and ignore it.
    int (*run)(client &, const std::vector<std::string> &);
};

// Names are compared exactly and in full, so abbreviations are not accepted. Each name needs its
// text in HELPS.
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
    // Handles the options in front of the command and stops at the first word that is not one.
    // What stands behind the command belongs to it, so "status --timeout 5" is judged by the
    // command and not here.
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
            // The test for a missing value comes first, so argv is not read past its last
            // argument.
            if (i + 1 >= argc || !parse_i32(argv[i + 1], &v))
                return usage_error("%s needs a number", opt.c_str());
            if (opt == "--companion")
                ctl.companion = (uint32_t)v;
            else
                ctl.timeout_ms = v;
            // Steps over the option's value; the loop's own increment then moves to the next word.
            i++;
            continue;
        }
        if (opt == "--") {
            i++;
            break;
        }
        // A single dash is no option here unless matched above, so "-x" is looked up as a command
        // and reported as unknown.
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
        // Help wins over running the command, wherever it stands among the arguments: "set-delim
        // -h x" prints the help and sends nothing.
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
