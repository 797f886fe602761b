/*
 * raslog_client.h - the C++ side of the RAS log library for the sender tool,
 * the tests and the benchmarks: the catalog walked by index, records built
 * and sent through libraslog (<dodarir/raslog.h>) with typed arguments held
 * in C++ values, and the flash log read back and followed. Not used by the
 * daemon. Nothing here throws; results are 0 or a negative code.
 */
#ifndef DODARIR_PLATFORM_RASLOG_CLIENT_H
#define DODARIR_PLATFORM_RASLOG_CLIENT_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <dodarir/raslog.h>

#include "raslog_msg.h"

namespace raslog_client
{

/* Failures of building a record: the library's own codes. */
constexpr int RLC_EUNKNOWN = RASLOG_EUNKNOWN;   /* the catalog does not know the id */
constexpr int RLC_EARGCOUNT = RASLOG_EARGCOUNT; /* wrong number of arguments */
constexpr int RLC_EARGTYPE = RASLOG_EARGTYPE;   /* an argument of the wrong type or unparsable */
constexpr int RLC_ETOOLONG = RASLOG_ETOOLONG;   /* the arguments do not fit the record */
/* Failures of reading the flash log. */
constexpr int RLC_EIO = -6;     /* the file could not be read; errno says why */
constexpr int RLC_ENOTLOG = -8; /* the file holds nothing of a flash log */

/* ---- the severities ------------------------------------------------------- */

/* The name of severity sev as the message line spells it: "CRITICAL",
 * "ERROR", "WARNING" and "INFO" for RASLOG_CRITICAL to RASLOG_INFO; nullptr
 * for any other value. The one table of the names: the formatter, the sender
 * tool and the management tool all take them from here. */
const char *severity_name(int32_t sev);

/* ---- the catalog ---------------------------------------------------------- */

/* Number of messages in the catalog; definitions by index 0..count-1 (nullptr
 * past the end). */
int catalog_count();
const rlmc_def_t *catalog_at(int index);

/* The catalog's default sw_scope of id: 1 switch-scoped, 0 chassis-scoped,
 * -1 when the id is unknown. */
int catalog_scope(uint32_t id);

/* ---- building a record ------------------------------------------------------ */

/* One argument value; type is RASLOG_ARG_*. */
struct Arg {
    int type = RASLOG_ARG_INT;
    int32_t i = 0;
    double d = 0;
    std::string s;
    static Arg str(const std::string &v);
    static Arg num(int32_t v);
    static Arg dbl(double v);
};

/* Parses text as an argument of the given type: an integer in C syntax that
 * fits 32 bits (signed, or unsigned up to 0xffffffff), a double, or any text
 * for a string. 0, or RLC_EARGTYPE. */
int parse_arg(int type, const char *text, Arg *out);

/* Record fields a sender may set; with default_scope the catalog's scope of
 * the message is used and sw_scope is ignored. */
struct Fields {
    bool default_scope = true; /* take sw_scope from the catalog */
    int32_t sw_scope = 0;
    int32_t sw_instance = -1; /* -1 none, 0 or 1 */
    uint32_t flags = 0;
    uint32_t errlog_oid = 0;
};

/* Builds *out for id from the catalog with raslog_build: each argument
 * must have the type the catalog gives it, except that either integer code
 * accepts the other. 0 or RLC_EUNKNOWN / RLC_EARGCOUNT / RLC_EARGTYPE /
 * RLC_ETOOLONG. */
int build(uint32_t id, const std::vector<Arg> &args, const Fields &fields, raslog_msg_t *out);

/* The message's text as its line shows it (docs/message-line.md): the
 * template with its arguments put in, control characters as '?', at most
 * 511 characters. */
std::string message_text(const raslog_msg_t &msg);

/* ---- sending ------------------------------------------------------------------ */

/* Hands records to the daemon through libraslog, each waiting at most
 * wait_ms for room: a tool or a test that must see every message through or
 * fail gives a long wait, as the default does. */
class Sender
{
  public:
    explicit Sender(int wait_ms = 10000) : wait_ms_(wait_ms) {}

    /* 0, or the library's failure (RASLOG_ENODAEMON, RASLOG_EACCES,
     * RASLOG_ETIMEDOUT, RASLOG_EIO), errno saying why. */
    int send(const raslog_msg_t &msg) const { return raslog_send_record(&msg, wait_ms_); }

  private:
    int wait_ms_;
};

/* build + Sender{}.send: logs one message. 0 or a failure of either. */
int log(uint32_t id, const std::vector<Arg> &args, const Fields &fields = {});

/* ---- the flash log -------------------------------------------------------------- */

/* What a read of the flash log had to leave out. */
struct cflog_report {
    bool header_damaged = false; /* the slots were found without the header */
    uint32_t damaged_slots = 0;  /* slots that are neither valid nor never written */
};

/* Reads every record of <root>/var/log/dodarir/cflog whose slot checks, oldest
 * first, into *out (empty when there is no log); what was skipped goes to
 * *report when given. 0; -1 with errno set when the file exists but cannot
 * be read; -2 when it holds nothing of a flash log (neither its header nor a
 * valid slot); CFLOG_OTHER_ORDER, reading nothing, when it is a flash log
 * written by a processor of the other byte order. */
constexpr int CFLOG_OTHER_ORDER = -3;
int cflog_read(std::vector<raslog_msg_t> *out, cflog_report *report = nullptr);

/* One record of the flash log with its slot's sequence number (1, 2, ... in
 * append order). */
struct cflog_entry {
    uint64_t seq = 0;
    raslog_msg_t rec;
};

/* Follows the flash log while the daemon appends to it. The first poll
 * returns every record the file holds, each later one the records appended
 * since, oldest first. A slot is taken only when its own check holds, and one
 * that fails it is read again (the appender may be writing it), so no poll
 * returns a torn record. Between appends a poll reads the header and two
 * slots. A file removed or replaced at the path is read from its start once
 * it is there; one rebuilt in place keeps its numbering, so only records
 * newer than those returned come. */
class cflog_follower
{
  public:
    using header_bytes = std::array<unsigned char, 32>;

    cflog_follower() = default;
    ~cflog_follower();
    cflog_follower(const cflog_follower &) = delete;
    cflog_follower &operator=(const cflog_follower &) = delete;

    /* Appends the new records to *out; what a read of the whole file had to
     * leave out goes to *report when given. 0 (also while there is no file),
     * RLC_EIO with errno saying why, RLC_ENOTLOG, or CFLOG_OTHER_ORDER (a
     * flash log of the other byte order, nothing read). */
    int poll(std::vector<cflog_entry> *out, cflog_report *report = nullptr);

    /* Records that the ring overwrote, or a cut of the file lost, before a
     * poll could return them. */
    uint64_t missed() const { return missed_; }

  private:
    int read_whole(std::vector<cflog_entry> *out, cflog_report *report);

    int fd_ = -1;
    uint64_t dev_ = 0, ino_ = 0; /* the file open, to tell it from another at the path */
    header_bytes header_{};      /* its header at the last read of the whole file */
    uint32_t slots_ = 0;         /* the header's slots; 0: no valid header */
    int64_t size_ = 0;           /* its length then */
    uint64_t shown_ = 0;         /* the newest sequence returned */
    uint64_t anchor_seq_ = 0;    /* the newest record the file held at the last poll */
    uint32_t anchor_at_ = 0;     /* and its slot */
    uint64_t missed_ = 0;
};

/* Path of the flash log under the root. */
std::string cflog_path();

/* The byte order of this processor and of the other ones, as messages name
 * them: "little-endian", "big-endian". */
const char *host_order_name();
const char *other_order_name();

/* Closes the appender's open log so that the next append opens and scans the
 * file anew (for tests that change the file underneath). */
void cflog_close();

} // namespace raslog_client

#endif
