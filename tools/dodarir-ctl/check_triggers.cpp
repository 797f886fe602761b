/*
 * check_triggers.cpp - dodarir-ctl's check of a trigger file: each read of
 * the daemon's own dodarir_support_parse judged, the entries it would load
 * said with every line it skips or reads otherwise than written, and the
 * lines that load but perhaps not as meant. Runs on the tool's one thread.
 */
#include "check.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dodarir.h"
#include "triggers.h"
#include "words.h"

namespace dodarir_ctl
{

namespace
{

/* What the checker makes of one read of the trigger file. */
void check_trigger_line(void *ctx, const dodarir_trigger_line *r, int32_t index)
{
    check_result &c = *static_cast<check_result *>(ctx);
    int n = r->lineno;
    const std::string id = r->id ? r->id : "";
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
        return;
    }
    const trigger_entry &e = r->entry;
    c.entries = index + 1;
    c.say(n, "entry " + std::to_string(index) + ": " + id + " " + count_words(e.count) + " [" +
                 e.command + "]");
    const char *field = r->count_field ? r->count_field : "";
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(field, &end, 10);
    if (end == field || *end != '\0')
        c.error(n, "count \"" + std::string(field) + "\" is not a number: read as " +
                       std::to_string(e.count));
    else if (errno == ERANGE || v != e.count)
        c.warning(n, "count " + std::string(field) + " is beyond 32 bits: read as " +
                         std::to_string(e.count));
    else if (e.count == 0)
        c.warning(n, "count 0: the entry never runs");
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

} // namespace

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
    readable_to_end(f, path, &c);
    return c;
}

} // namespace dodarir_ctl
