/*
 * status.cpp - dodarir-ctl's status: function type 16 asked for and its
 * reply checked and unpacked, then printed one item a line or as one JSON
 * object. Runs on the tool's one thread.
 */
#include "status.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client.h"
#include "ctl.h"
#include "dodarir_wire.h"
#include "words.h"

namespace dodarir_ctl
{

namespace
{

/* s as a JSON string: valid UTF-8 passes, control characters are escaped, and
 * a byte that is not part of valid UTF-8 is given as the code point of the
 * same number (as Latin-1 would read it). */
std::string json_str(const std::string &s)
{
    std::string out = "\"";
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = (unsigned char)s[i];
        // Room for the longest escape written here: a backslash, u and four hex digits are 6
        // characters, plus the NUL.
        char esc[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else if (c < 0x80) {
            out += (char)c;
        } else {
            // A byte below 0xc2 gives 0: 0x80 to 0xbf only continue a sequence, and 0xc0 and 0xc1
            // could start only overlong forms.
            size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
            // The length is tested before the following bytes are read, so a sequence cut off by
            // the end of s counts as invalid and nothing past the end is looked at.
            bool valid = len > 0 && i + len <= s.size();
            for (size_t k = 1; valid && k < len; k++)
                valid = ((unsigned char)s[i + k] & 0xc0) == 0x80;
            // Three bytes can still be wrong: 0xe0 with a second byte under 0xa0 is an overlong
            // form, and 0xed with one from 0xa0 up is a UTF-16 surrogate.
            if (valid && len == 3) {
                unsigned char c1 = (unsigned char)s[i + 1];
                valid = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
            }
            // Likewise for four bytes: 0xf0 then less than 0x90 is overlong, and 0xf4 then 0x90 or
            // more lies above U+10FFFF.
            if (valid && len == 4) {
                unsigned char c1 = (unsigned char)s[i + 1];
                valid = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
            }
            if (valid) {
                out.append(s, i, len);
                i += len;
                continue;
            }
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        }
        i++;
    }
    return out + "\"";
}

/* The status reply as text, one item a line (docs/dodarir-ctl.md). */
void print_status_text(const status_reply &st)
{
    const dodarir_status &h = st.head;
    uint32_t s = h.uptime_s;
    printf("pid: %d\n", (int)h.pid);
    // The day part appears from 86400 s on, and hours are then taken modulo 24: 90061 s prints as
    // 1d 1:01:01, while 3661 s prints as 1:01:01.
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
    // fetch_status has matched the number of records to trigger_entries, so these lines agree with
    // the count above, and it has ended id_text and command with a NUL, which %s needs.
    for (size_t i = 0; i < st.triggers.size(); i++) {
        const dodarir_status_trigger &t = st.triggers[i];
        printf("  entry %zu: %s %s [%s]\n", i, t.id_text, count_words(t.count).c_str(), t.command);
    }
    if (!st.have_totals) {
        printf("totals: not reported by this daemon\n");
        return;
    }
    const dodarir_status_totals &n = st.totals;
    printf("totals since start:\n");
    printf("  received: %llu\n", (unsigned long long)n.received);
    printf("  own records: %llu\n", (unsigned long long)n.own);
    printf("  dropped by the queue: %llu\n", (unsigned long long)n.dropped);
    printf("  refused by the subscription: %llu\n", (unsigned long long)n.refused);
    // Starts at 1, so destination 0 has a filter line in print_settings but no delivered line
    // here.
    for (int d = 1; d < DODARIR_DESTS; d++)
        printf("  delivered %d %s: %llu\n", d, dest_name(d).c_str(),
               (unsigned long long)n.delivered[d]);
    printf("  console lines lost: %llu\n", (unsigned long long)n.console_lost);
    printf("  syslog records missed: %llu\n", (unsigned long long)n.syslog_missed);
    printf("  trigger commands run: %llu\n", (unsigned long long)n.triggers_run);
    printf("  trigger commands killed: %llu\n", (unsigned long long)n.triggers_killed);
    // A shorter totals record leaves this field zero, so the flag is what tells a real 0 from a
    // number that was not sent.
    if (st.have_seeprom_failed)
        printf("  seeprom records lost to failed writes: %llu\n",
               (unsigned long long)n.seeprom_failed);
    else
        printf("  seeprom records lost to failed writes: not reported by this daemon\n");
}

/* The totals as a JSON object, or null from a daemon that sends none. */
std::string totals_json(const status_reply &st)
{
    if (!st.have_totals)
        return "null";
    const dodarir_status_totals &n = st.totals;
    auto num = [](uint64_t v) { return std::to_string((unsigned long long)v); };
    std::string o = "{\"received\":" + num(n.received) + ",\"own\":" + num(n.own) +
                    ",\"dropped\":" + num(n.dropped) + ",\"refused\":" + num(n.refused) +
                    ",\"delivered\":[";
    // The array begins with destination 1, so a reader should go by the "destination" member and
    // not by the position: element 0 is destination 1.
    for (int d = 1; d < DODARIR_DESTS; d++)
        o += std::string(d > 1 ? "," : "") + "{\"destination\":" + std::to_string(d) +
             ",\"name\":" + json_str(dest_name(d)) + ",\"records\":" + num(n.delivered[d]) + "}";
    o += "],\"console_lost\":" + num(n.console_lost) +
         ",\"syslog_missed\":" + num(n.syslog_missed) + ",\"triggers_run\":" + num(n.triggers_run) +
         ",\"triggers_killed\":" + num(n.triggers_killed) +
         ",\"seeprom_failed\":" + (st.have_seeprom_failed ? num(n.seeprom_failed) : "null") + "}";
    return o;
}

/* The status reply as one JSON object on one line; the same items, the
 * words beside the numbers. */
void print_status_json(const status_reply &st)
{
    const dodarir_status &h = st.head;
    std::string o = "{\"pid\":" + std::to_string(h.pid) +
                    ",\"uptime_s\":" + std::to_string(h.uptime_s) + ",\"filters\":[";
    for (int d = 0; d < DODARIR_DESTS; d++) {
        // Each filter row holds severity, type mask and switch in this order. A severity or switch
        // without a word is given as "none" beside its raw number, so severity 7 gives "sev":7 and
        // "severity":"none", whereas 0 gives "off".
        int32_t sev = h.filter[d][0], type = h.filter[d][1], sw = h.filter[d][2];
        o += std::string(d ? "," : "") + "{\"destination\":" + std::to_string(d) +
             ",\"name\":" + json_str(dest_name(d)) + ",\"sev\":" + std::to_string(sev) +
             ",\"severity\":" + json_str(*sev_word(sev) ? sev_word(sev) : "none") +
             ",\"type\":" + std::to_string(type) + ",\"classes\":" + json_str(classes_word(type)) +
             ",\"sw\":" + std::to_string(sw) +
             ",\"switch\":" + json_str(*sw_word(sw) ? sw_word(sw) : "none") + "}";
    }
    // The delimiters are fixed-size arrays that may be full with no NUL, so field_text bounds the
    // read by the array's size.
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
    // totals_json returns either an object or the bare word null, so it goes in without quotes.
    o += "],\"totals\":" + totals_json(st) + "}";
    printf("%s\n", o.c_str());
}

} // namespace

int fetch_status(client &c, status_reply *st)
{
    // A result of 0 or more ends the fetch and is returned as it is; only after a negative one is
    // c.reply examined.
    int rc = c.call(MGMT_STATUS, nullptr, 0);
    if (rc >= 0)
        return rc;
    if (c.reply.status != 0)
        return c.refused();
    const auto &p = c.reply.packets;
    // The head must have exactly this size, unlike the totals, which may be shorter or longer. The
    // test for no packets comes first because p[0] does not exist then.
    if (p.empty() || p[0].size() != sizeof st->head) {
        fprintf(stderr, "dodarir-ctl: malformed status reply (no %zu-byte record)\n",
                sizeof st->head);
        return EXIT_TRANSPORT;
    }
    memcpy(&st->head, p[0].data(), sizeof st->head);
    // Clears what an earlier fetch may have left in *st. From here on a failure leaves *st partly
    // overwritten, so callers may use it only after EXIT_OK.
    st->triggers.clear();
    st->have_totals = false;
    st->have_seeprom_failed = false;
    for (size_t i = 1; i < p.size(); i++) {
        // Packets carry no tag here and are told apart by size alone: 1 to
        // MGMT_STATUS_TRIGGERS_PER_PACKET whole trigger records, or else the end of the triggers.
        // A totals record whose size was such a multiple would be read as triggers, so keep that
        // in mind when changing either struct.
        size_t n = p[i].size() / sizeof(dodarir_status_trigger);
        if (n == 0 || n > MGMT_STATUS_TRIGGERS_PER_PACKET ||
            p[i].size() != n * sizeof(dodarir_status_trigger)) {
            /* the totals close the reply; a longer record from a newer
             * daemon starts with the same fields */
            if (p[i].size() >= MGMT_STATUS_TOTALS_MIN_SIZE) {
                // Zeroed first because a shorter record fills only the front of the struct; the
                // min below keeps a longer one from writing past its end.
                memset(&st->totals, 0, sizeof st->totals);
                memcpy(&st->totals, p[i].data(), std::min(p[i].size(), sizeof st->totals));
                st->have_totals = true;
                st->have_seeprom_failed = p[i].size() >= sizeof st->totals;
            }
            // Nothing after this packet is read. If it was a damaged trigger packet, the count
            // check after the loop reports the missing entries.
            break;
        }
        for (size_t k = 0; k < n; k++) {
            dodarir_status_trigger t;
            memcpy(&t, p[i].data() + k * sizeof t, sizeof t);
            // Both texts are ended by force, at the cost of the last byte of a full field, since
            // the printers treat them as C strings.
            t.id_text[sizeof t.id_text - 1] = '\0';
            t.command[sizeof t.command - 1] = '\0';
            st->triggers.push_back(t);
        }
    }
    // The head's count must equal the records unpacked: 5 announced and 3 received is a malformed
    // reply. A negative count is refused before the cast would turn it into a huge number.
    if (st->head.trigger_entries < 0 || st->triggers.size() != (size_t)st->head.trigger_entries) {
        fprintf(stderr,
                "dodarir-ctl: malformed status reply (%zu trigger records for %d entries)\n",
                st->triggers.size(), (int)st->head.trigger_entries);
        return EXIT_TRANSPORT;
    }
    return EXIT_OK;
}

void print_settings(const dodarir_status &h)
{
    for (int d = 0; d < DODARIR_DESTS; d++)
        printf("filter %d %s: %s\n", d, dest_name(d).c_str(),
               filter_words(h.filter[d][0], h.filter[d][1], h.filter[d][2]).c_str());
    printf("delimiters: begin [%s] end [%s]\n",
           field_text(h.delims.delim_begin, sizeof h.delims.delim_begin).c_str(),
           field_text(h.delims.delim_end, sizeof h.delims.delim_end).c_str());
    printf("facility: %s\n", facility_word(h.facility).c_str());
}

int cmd_status(client &c, const std::vector<std::string> &a)
{
    cmd_args args;
    if (!split_args(a, false, true, &args, "status"))
        return EXIT_USAGE;
    // Refused before the daemon is asked anything.
    if (!args.pos.empty())
        return usage_error("%s takes no arguments but --json", "status");
    status_reply st;
    int rc = fetch_status(c, &st);
    // Printing waits for a complete, checked reply, so a failed fetch puts no partial status or
    // JSON on standard output.
    if (rc != EXIT_OK)
        return rc;
    if (args.json)
        print_status_json(st);
    else
        print_status_text(st);
    return EXIT_OK;
}

} // namespace dodarir_ctl
