/*
 * raslog_test.cpp - the RAS log library's pure operations in-process: the
 * catalog and its id conversions, the filter check, the message line (with
 * malformed records, run under the sanitizer builds to catch any read
 * outside the record), and the records the sender API builds.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "raslog.h"
#include "raslog_client.h"

namespace rc = raslog_client;

namespace
{

// Turns a text id such as "DEMO-6" into its number through the catalog lookup. An unknown text
// records a failure but does not stop the caller, which then goes on with id 0, the value set
// before the lookup.
uint32_t id_of(const char *text)
{
    uint32_t id = 0;
    EXPECT_EQ(raslogm_find_msg_id(text, &id), 0) << text;
    return id;
}

/* A record built by the sender API, with the library's varying bytes fixed. */
raslog_msg_t built(const char *text, const std::vector<rc::Arg> &args, rc::Fields f = {})
{
    raslog_msg_t m;
    // EXPECT and not ASSERT, because the fatal form can only be used in functions returning void.
    // The text in the message tells which record could not be built.
    EXPECT_EQ(rc::build(id_of(text), args, f, &m), 0) << text;
    // One day (86400) plus 3661 seconds, which is 1 h 1 min 1 s. Together with the fixed
    // microseconds, sequence number and switch name, this lets a test compare a whole line with a
    // literal.
    m.tv_sec = 86400 + 3661; /* 1970/01/02-01:01:01 */
    m.tv_usec = 42;
    m.seq = 9;
    snprintf(m.sw_name, sizeof m.sw_name, "sw0");
    return m;
}

// Formats a record into a buffer of len bytes and checks the result against the text written. A
// len of 0 or less does not fit here, since it sizes the string and the formatter is expected to
// succeed.
std::string line_of(const raslog_msg_t &m, int len = 512)
{
    // The 'X' filling makes a missing terminator visible: strlen would run on through the filling
    // to the string's own NUL at index len, and the length would no longer equal the formatter's
    // result.
    std::string buf((size_t)len, 'X');
    int n = raslogm_msg2str_full_int(&m, buf.data(), len, 0, 0);
    EXPECT_GE(n, 0);
    EXPECT_EQ((size_t)n, strlen(buf.c_str()));
    return std::string(buf.c_str());
}

} // namespace

// Looks up a few fixed ids first, then walks the whole catalog by index and collects what the
// entries use. The sets compared at the end make sure that other tests can rely on an entry for
// each severity, argument type and scope.
TEST(Catalog, HoldsTheNoticesAndCoversEveryKindOfTestMessage)
{
    const rlmc_def_t *d = rlmc_get_msg(msg_cat, 0x1050005);
    // Fatal on null, since the next lines read through the pointer.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->arg_count, 3);
    // Argument types are packed two bits each with the first argument lowest: here bits 0-1 and
    // 2-3 hold the integer code and bits 4-5 the string code.
    EXPECT_EQ(d->arg_types, (uint32_t)(RASLOG_ARG_INT | RASLOG_ARG_INT << 2 | RASLOG_ARG_STR << 4));
    EXPECT_NE(rlmc_get_msg(msg_cat, 0x50002), nullptr);
    EXPECT_NE(rlmc_get_msg(msg_cat, 0x50003), nullptr);
    EXPECT_EQ(rlmc_get_msg(msg_cat, 0xdead), nullptr);
    EXPECT_EQ(rlmc_get_msg(nullptr, 0x50003), nullptr); /* bad handle */

    std::set<int> severities, types, scopes;
    std::set<uint32_t> ids;
    std::set<std::string> texts;
    bool several = false;
    for (int i = 0; i < rc::catalog_count(); ++i) {
        const rlmc_def_t *e = rc::catalog_at(i);
        ASSERT_NE(e, nullptr);
        // Compares pointers, not contents: looking up an id must give the very entry the index
        // gives. Two entries with one id would break this for at least one of them.
        EXPECT_EQ(rlmc_get_msg(msg_cat, e->msg_id), e);
        EXPECT_LE(strlen(e->text_id), 9u);
        // insert().second is false when the value was there already, so one pass finds duplicates
        // among the numbers and, on the next line, among the text ids. A duplicate would make the
        // conversion between text and number ambiguous.
        EXPECT_TRUE(ids.insert(e->msg_id).second) << "duplicate id " << e->msg_id;
        EXPECT_TRUE(texts.insert(e->text_id).second) << "duplicate text id " << e->text_id;
        severities.insert(e->severity);
        // Takes the types out again, two bits per argument. Argument 2, for example, is read by
        // shifting right by 4 and masking with 3.
        for (int a = 0; a < e->arg_count; ++a)
            types.insert((int)((e->arg_types >> (2 * a)) & 3u));
        several |= e->arg_count > 1;
        scopes.insert(rc::catalog_scope(e->msg_id));
    }
    // One past the last index gives null, so an index loop that runs over the end gets a null
    // pointer and not a stray entry.
    EXPECT_EQ(rc::catalog_at(rc::catalog_count()), nullptr);
    // Equality of sets works both ways: severities 1 to 4 must each occur at least once and no
    // other value may occur. The types and scopes below are held to the same rule.
    EXPECT_EQ(severities, (std::set<int>{1, 2, 3, 4}));
    EXPECT_EQ(types, (std::set<int>{0, 1, 2, 3}));
    EXPECT_EQ(scopes, (std::set<int>{0, 1}));
    EXPECT_TRUE(several);
}

// The lookup takes a text id in its exact case, or a number in decimal or 0x form. 327683 is 5 *
// 65536 + 3, the same id as 0x50003. Signs, blanks around the number, a bare 0x and numbers the
// catalog does not hold are refused.
TEST(Catalog, FindsIdsByTextAndByNumber)
{
    struct Case {
        const char *text;
        int rc;
        uint32_t id;
    } cases[] = {
        {"LOGD-3", 0, 0x50003},
        {"LOGQ-5", 0, 0x1050005},
        {"0x50003", 0, 0x50003},
        {"0X50003", 0, 0x50003},
        {"327683", 0, 0x50003},
        {"0x1050005", 0, 0x1050005},
        {"DEMO-10", 0, 0x10000a},
        {"", -1, 0},
        {"demo-1", -1, 0},
        {"DEMO-99", -1, 0},
        {"0x50003 ", -1, 0},
        {" 0x50003", -1, 0},
        {"+327683", -1, 0},
        {"-1", -1, 0},
        {"0x", -1, 0},
        {"0xdead", -1, 0},      /* unknown number */
        {"0x100050003", -1, 0}, /* wider than 32 bits */
        {"99999999999999999999999", -1, 0},
    };
    for (const Case &c : cases) {
        // Starts from a value that is in none of the rows, so the check below can tell that a
        // failed lookup left the caller's variable alone and did not store 0.
        uint32_t id = 0xffffffff;
        EXPECT_EQ(raslogm_find_msg_id(c.text, &id), c.rc) << '"' << c.text << '"';
        EXPECT_EQ(id, c.rc == 0 ? c.id : 0xffffffffu) << '"' << c.text << '"';
    }
    uint32_t id;
    EXPECT_EQ(raslogm_find_msg_id(nullptr, &id), -1);
    EXPECT_EQ(raslogm_find_msg_id("LOGD-3", nullptr), -1);
}

TEST(Catalog, IdTextRoundTripsAndUnknownIdsReadAsNumbers)
{
    char buf[RASLOG_ID_STR_LEN];
    for (int i = 0; i < rc::catalog_count(); ++i) {
        uint32_t id = rc::catalog_at(i)->msg_id, back = 0;
        // Fatal on failure, because the following lookup would otherwise read a buffer that may
        // hold no text or the text of the entry before.
        ASSERT_EQ(raslogm_find_msg_id_string(id, buf), 0);
        ASSERT_EQ(raslogm_find_msg_id(buf, &back), 0) << buf;
        EXPECT_EQ(back, id);
    }
    // An unknown id returns -1 but still fills the buffer with its hexadecimal form, so a caller
    // that ignores the result has something to print.
    EXPECT_EQ(raslogm_find_msg_id_string(0xdeadbeef, buf), -1);
    EXPECT_STREQ(buf, "0xdeadbeef");
    EXPECT_EQ(raslogm_find_msg_id_string(0x50003, nullptr), -1);
}

// Checks both the values and the memory layout of the destination records: each number equals its
// index, and the name starts 4 bytes into a 16-byte record. A changed field order or size fails
// here.
TEST(Catalog, DestinationRecordsNameTheFiveDestinations)
{
    raslog_dest_t *t = nullptr;
    // Fatal on failure, as t would still be null when the loop reads through it.
    ASSERT_EQ(dodarir_get_destinations(&t), 0);
    const char *names[] = {"reserved", "console", "syslog", "seeprom", "cflog"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(t[i].dest, i);
        EXPECT_STREQ(t[i].name, names[i]);
        /* the name lies in bytes 4..15 of a 16-byte record */
        EXPECT_EQ((const char *)&t[i] + 4, t[i].name);
    }
    EXPECT_EQ(sizeof(raslog_dest_t), 16u);
    EXPECT_EQ(dodarir_get_destinations(nullptr), -1);
}

// A message has to pass the severity, class and switch tests of an entry together. The three
// records differ in severity, class and scope, so the rows can change one field at a time and show
// which test decided.
TEST(Filter, PassesBySeverityClassAndSwitchInstance)
{
    /* DEMO-2: ERROR, class 3, switch-scoped; sent for instance 0 */
    rc::Fields inst0;
    // Names the instance explicitly, because the rows for the message's own instance and for the
    // other one depend on it being 0.
    inst0.sw_instance = 0;
    raslog_msg_t sw_err = built("DEMO-2", {rc::Arg::num(1)}, inst0);
    /* DEMO-1: CRITICAL, class 2, chassis-scoped */
    raslog_msg_t ch_crit = built("DEMO-1", {});
    /* DEMO-10: INFO, class 31 (the sign bit of type) */
    raslog_msg_t info31 = built("DEMO-10", {rc::Arg::num(1)});

    // An entry holds the severity limit, the class bits and the switch. Lower numbers are more
    // severe, so ERROR (2) passes limit 2 but not limit 1. Class bits of 0 mean no restriction,
    // else bit number class must be set: class 3 needs 1 << 3. Switch -1 takes all messages, 0 or
    // 1 takes that instance and chassis messages, -2 takes chassis messages only.
    struct Case {
        const raslog_msg_t *msg;
        raslog_filter_t entry;
        int pass;
        const char *why;
    } cases[] = {
        {&sw_err, {0, 0, -1}, 0, "an all-zero entry is off"},
        {&sw_err, {0, 0, 0}, 0, "sev 0 passes nothing"},
        {&sw_err, {1, 0, -1}, 0, "ERROR is above sev 1"},
        {&sw_err, {2, 0, -1}, 1, "ERROR at sev 2"},
        {&sw_err, {4, 0, -1}, 1, "sev 4 passes all"},
        {&sw_err, {5, 0, -1}, 0, "sev 5 is no severity"},
        {&sw_err, {-1, 0, -1}, 0, "negative sev"},
        {&sw_err, {4, 1 << 3, -1}, 1, "its class bit"},
        {&sw_err, {4, 1 << 4, -1}, 0, "another class bit"},
        {&sw_err, {4, (1 << 3) | (1 << 9), -1}, 1, "among others"},
        {&sw_err, {4, 0, 0}, 1, "its own instance"},
        {&sw_err, {4, 0, 1}, 0, "the other instance"},
        {&sw_err, {4, 0, 2}, 0, "sw 2 passes nothing"},
        {&sw_err, {4, 0, -2}, 0, "sw -2 (chassis) passes no switch message"},
        {&sw_err, {4, 0, -3}, 0, "sw -3 passes nothing"},
        {&ch_crit, {1, 0, -1}, 1, "CRITICAL at sev 1"},
        {&ch_crit, {4, 0, 0}, 1, "chassis-scoped at sw 0"},
        {&ch_crit, {4, 0, 1}, 1, "chassis-scoped at sw 1"},
        {&ch_crit, {4, 0, -2}, 1, "chassis-scoped at sw -2 (chassis)"},
        {&ch_crit, {4, 0, 2}, 0, "sw 2 passes no chassis message either"},
        {&info31, {4, INT_MIN, -1}, 1, "class 31 is the top bit"},
        {&info31, {3, 0, -1}, 0, "INFO above sev 3"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(raslogm_filter_check(c.msg, &c.entry), c.pass) << c.why;

    /* chassis-scoped is any scope but 1 */
    raslog_msg_t scope7 = sw_err;
    // With scope 1 this message was refused for switch 1 in the table above, as its instance is 0.
    // Changing nothing but the scope to 7 has to let it through, which shows that the test is for
    // scope 1 and not for scope 0.
    scope7.sw_scope = 7;
    scope7.sw_instance = 0;
    raslog_filter_t sw1{4, 0, 1};
    EXPECT_EQ(raslogm_filter_check(&scope7, &sw1), 1);

    raslog_filter_t all{4, 0, -1};
    // A null message or a null entry counts as not passing. The result is 0 and not -1, so a
    // caller may use it directly as a condition.
    EXPECT_EQ(raslogm_filter_check(nullptr, &all), 0);
    EXPECT_EQ(raslogm_filter_check(&sw_err, nullptr), 0);
}

TEST(MessageLine, LayoutWithEveryArgumentType)
{
    // DEMO-6 takes a string, both integer codes and a double, so this one line runs each
    // conversion on a record that came from the sender API.
    raslog_msg_t m = built(
        "DEMO-6", {rc::Arg::str("port7"), rc::Arg::num(-3), rc::Arg::num(16), rc::Arg::dbl(2.5)});
    EXPECT_EQ(line_of(m), "1970/01/02-01:01:01.000042 [DEMO-6], 9, sw0, ERROR, "
                          "Demo mixed: name port7, port -3, code 16, value 2.5");

    // Sixteen is the most arguments the formatter takes from a record. From the tenth on, a
    // template needs the braced form, since %10 reads as argument 1 followed by a 0.
    std::vector<rc::Arg> sixteen;
    for (int i = 1; i <= 16; ++i)
        sixteen.push_back(rc::Arg::num(i));
    EXPECT_EQ(line_of(built("DEMO-8", sixteen)),
              "1970/01/02-01:01:01.000042 [DEMO-8], 9, sw0, INFO, "
              "Demo sixteen: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16");
}

TEST(MessageLine, TemplateReferencesPickArgumentsOrStayAsText)
{
    // Both arguments are present, so a "?" in a result can only come from a reference past the
    // two, such as %3.
    raslog_msg_t m = built("DEMO-7", {rc::Arg::str("a"), rc::Arg::str("b")});
    struct Case {
        const char *tmpl, *text;
    } cases[] = {
        {"%2%1", "ba"},
        {"100%% %1", "100% a"},
        {"%{2} %{1}", "b a"},
        {"%3 %{3} %{17} %{0}", "? ? %{17} %{0}"}, /* past arg_count; out of range kept */
        {"%x %{ %{2", "%x %{ %{2"},
        {"end %", "end %"},
    };
    for (const Case &c : cases) {
        // Changes the template inside the record. The formatter reads it from there and not from
        // the catalog, so the record keeps its DEMO-7 id while each row prints differently.
        snprintf(m.msg_def.tmpl, sizeof m.msg_def.tmpl, "%s", c.tmpl);
        std::string line = line_of(m);
        // Cuts off the head of the line at the last comma and blank. This holds only while the
        // expected text has no ", " of its own, so keep that out of new rows.
        EXPECT_EQ(line.substr(line.rfind(", ") + 2), c.text) << c.tmpl;
    }
}

TEST(MessageLine, ShortBufferTruncatesWithinLength)
{
    raslog_msg_t m = built("DEMO-4", {rc::Arg::str("hello")});
    std::string full = line_of(m);
    // The time stamp is 26 characters long, so a buffer of 27 holds exactly the stamp and its NUL,
    // and 28 also takes the blank after it. A length of 1 leaves room for the NUL only.
    for (int len : {1, 2, 10, 27, 28}) {
        std::unique_ptr<char[]> buf(new char[(size_t)len]); /* exact size: asan sees overruns */
        int n = raslogm_msg2str_full_int(&m, buf.get(), len, 0, 0);
        // The result is the number of characters stored, without the NUL. It is not the length the
        // whole line would have had, as snprintf would return.
        EXPECT_EQ(n, len - 1);
        EXPECT_EQ(std::string(buf.get()), full.substr(0, (size_t)len - 1));
    }
    char b[4];
    // With no room even for a NUL, or no buffer at all, the formatter reports -1 and not a length
    // of 0.
    EXPECT_EQ(raslogm_msg2str_full_int(&m, b, 0, 0, 0), -1);
    EXPECT_EQ(raslogm_msg2str_full_int(&m, nullptr, 4, 0, 0), -1);
}

namespace
{

/* A record put together byte by byte (not by the sender API): DEMO-6's id
 * and text id, ERROR, 1970/01/02-01:01:01.000042, seq 9, switch "sw0", the
 * template given, and the arguments added one by one into consecutive
 * slots. */
struct Rec {
    raslog_msg_t m;
    // The next free 4-byte slot of arg_data. It moves on by the slots an argument fills, so it can
    // be ahead of the argument count.
    int next_slot = 0;

    explicit Rec(const char *tmpl)
    {
        // Zeroing comes first because arg() counts up from arg_count and ORs into arg_types. It
        // also leaves a NUL behind the text fields copied in below.
        memset(&m, 0, sizeof m);
        m.msg_id = 0x100006;
        m.tv_sec = 86400 + 3661;
        m.tv_usec = 42;
        m.seq = 9;
        memcpy(m.sw_name, "sw0", 4);
        memcpy(m.msg_def.text_id, "DEMO-6", 7);
        m.msg_def.severity = RASLOG_ERROR;
        // Copies at most 123 of the 124 bytes, so the last one stays NUL from the memset. Rows
        // that want a template without a NUL overwrite the field through with().
        memcpy(m.msg_def.tmpl, tmpl, strnlen(tmpl, sizeof m.msg_def.tmpl - 1));
    }
    // Adds one argument: its starting slot, its two-bit type and its bytes. Nothing is
    // range-checked here, so a row must stay within 16 arguments and the 64 slots of arg_data and
    // use with() to go beyond what is valid.
    Rec &arg(uint32_t type, const void *bytes, size_t len)
    {
        int i = m.msg_def.arg_count++;
        m.arg_map[i] = (uint8_t)next_slot;
        m.msg_def.arg_types |= type << (2 * i);
        memcpy(m.arg_data + 4 * next_slot, bytes, len);
        // Rounds up to whole slots. "port7" with its NUL is 6 bytes, and (6 + 3) / 4 gives 2
        // slots; the two bytes left over stay zero.
        next_slot += (int)(len + 3) / 4;
        return *this;
    }
    // The NUL is stored as well, so even an empty string takes one slot and the next argument does
    // not start on top of it.
    Rec &str(const char *s) { return arg(RASLOG_ARG_STR, s, strlen(s) + 1); }
    Rec &num(int32_t v, uint32_t type = RASLOG_ARG_INT) { return arg(type, &v, 4); }
    // Adds n integers counting up from first: nums(11, 9) gives 11 to 19, so argument 9 prints as
    // 19. Different values let a row show which argument a reference picked.
    Rec &nums(int32_t first, int n)
    {
        for (int k = 0; k < n; ++k)
            num(first + k);
        return *this;
    }
    Rec &dbl(double d)
    {
        uint64_t bits;
        // Copies the bits out so that the two halves can be placed by shifting, whatever the byte
        // order of the machine. 2.5 has the bits 0x4004000000000000, stored as 0x40040000 and then
        // 0.
        memcpy(&bits, &d, sizeof bits);
        uint32_t w[2] = {(uint32_t)(bits >> 32), (uint32_t)bits}; /* high-order word first */
        return arg(RASLOG_ARG_DOUBLE, w, sizeof w);
    }
    // Lets a row damage the finished record in place. It returns the same object, so the row can
    // go on to take a copy of m at the end of the chain.
    template <typename F> Rec &with(F spoil)
    {
        spoil(m);
        return *this;
    }
};

// The head that a record with Rec's default fields prints. Rows that change the id, switch,
// sequence number, severity or time write out their whole line instead.
const std::string HEAD = "1970/01/02-01:01:01.000042 [DEMO-6], 9, sw0, ERROR, ";

} // namespace

// Lines written out by hand from the documented layout, against the real
// formatter. The rows run in order on one thread, so the date the formatter
// keeps per second meets a new second, the same one again and an earlier one.
TEST(MessageLine, MatchesLinesWrittenOutByHand)
{
    struct Case {
        const char *what;
        raslog_msg_t rec;
        std::string want; /* the whole line in a buffer of 512 */
    };
    // Two rules are easy to miss in these rows. Up to three digits fit in braces, so %{016} is
    // argument 16 while %{0016} stays as text. A doubled percent sign is used up before the next
    // reference is looked for: %%%1 with "a" gives %a, but %%1 gives %1. Microseconds are taken
    // modulo one million, so 4294967295 prints as 967295.
    const Case cases[] = {
        /* every argument type */
        {"each type",
         Rec("s=%1 i=%2 j=%3 d=%4").str("port7").num(-3).num(16, RASLOG_ARG_INT2).dbl(2.5).m,
         HEAD + "s=port7 i=-3 j=16 d=2.5"},
        {"integers at their ends",
         Rec("%1 %2 %3").num(INT32_MIN).num(INT32_MAX).num(0, RASLOG_ARG_INT2).m,
         HEAD + "-2147483648 2147483647 0"},
        {"doubles as %g",
         Rec("%1 %2 %3 %4 %5").dbl(2.5e-7).dbl(100000).dbl(1e6).dbl(123456789).dbl(-0.0).m,
         HEAD + "2.5e-07 100000 1e+06 1.23457e+08 -0"},
        {"empty string, bytes above 0x7f", Rec("[%1] %2").str("").str("caf\xc3\xa9").m,
         HEAD + "[] caf\xc3\xa9"},
        /* %1..%9: one digit; %0 is no reference, %10 is %1 then 0 */
        {"%N", Rec("%1 %9 %0 %10 %a").nums(11, 9).m, HEAD + "11 19 %0 110 %a"},
        /* %{1}..%{16}, one to three digits */
        {"%{N} in range", Rec("%{1} %{9} %{10} %{16} %{016} %{001}").nums(101, 16).m,
         HEAD + "101 109 110 116 116 101"},
        {"%{N} out of range or malformed",
         Rec("%{0} %{17} %{0016} %{} %{x} %{-1} %{1 %{").nums(101, 16).m,
         HEAD + "%{0} %{17} %{0016} %{} %{x} %{-1} %{1 %{"},
        {"arg_count 17 taken as 16",
         Rec("%{16} %{17}").nums(101, 16).with([](raslog_msg_t &m) { m.msg_def.arg_count = 17; }).m,
         HEAD + "116 %{17}"},
        /* %% */
        {"%%", Rec("100%% %%1 %%%1 %%{1} %").str("a").m, HEAD + "100% %1 %a %{1} %"},
        /* arguments the record does not carry */
        {"past arg_count", Rec("%1 %2 %3 %{16}").str("a").str("b").m, HEAD + "a b ? ?"},
        {"arg_count -1",
         Rec("%1").str("a").with([](raslog_msg_t &m) { m.msg_def.arg_count = -1; }).m, HEAD + "?"},
        {"slots past arg_data",
         Rec("%1 %2")
             .str("a")
             .num(5)
             .with([](raslog_msg_t &m) { m.arg_map[0] = 64, m.arg_map[1] = 255; })
             .m,
         HEAD + "? ?"},
        {"double in the last slot",
         Rec("%1").dbl(2.5).with([](raslog_msg_t &m) { m.arg_map[0] = 63; }).m, HEAD + "?"},
        {"double in the last two slots",
         Rec("%1")
             .dbl(2.5)
             .with([](raslog_msg_t &m) {
                 // Moves the double to slots 62 and 63, where its 8 bytes end exactly at the end
                 // of arg_data. The row before starts it at slot 63, where only half would fit,
                 // and expects "?".
                 memcpy(m.arg_data + 4 * 62, m.arg_data, 8);
                 m.arg_map[0] = 62;
             })
             .m,
         HEAD + "2.5"},
        {"string without NUL ends with arg_data",
         Rec("%1")
             .str("x")
             .with([](raslog_msg_t &m) {
                 memset(m.arg_data, 'A', sizeof m.arg_data);
                 // Slot 60 starts at byte 240 of 256, so exactly 16 characters remain before the
                 // end. Reading on for a NUL would run into the next field.
                 m.arg_map[0] = 60;
             })
             .m,
         HEAD + "AAAAAAAAAAAAAAAA"},
        /* control characters, wherever they come from */
        {"control characters", Rec("x%1\ty\x7f").str("a\nb\r\x1b").m, HEAD + "xa?b???y?"},
        {"control characters in the id and switch",
         Rec("hi")
             .with([](raslog_msg_t &m) {
                 // The copy includes the NUL, so the newline is the only odd character. Control
                 // characters become "?" in these fields too, not only in the message text, which
                 // keeps a record on one line.
                 memcpy(m.msg_def.text_id, "DE\nMO", 6);
                 memcpy(m.sw_name, "s\tw", 4);
             })
             .m,
         "1970/01/02-01:01:01.000042 [DE?MO], 9, s?w, ERROR, hi"},
        /* each character field read to its length when it has no NUL */
        {"text id of 16",
         Rec("hi").with([](raslog_msg_t &m) { memset(m.msg_def.text_id, 'T', 16); }).m,
         "1970/01/02-01:01:01.000042 [TTTTTTTTTTTTTTTT], 9, sw0, ERROR, hi"},
        {"switch of 16", Rec("hi").with([](raslog_msg_t &m) { memset(m.sw_name, 'S', 16); }).m,
         "1970/01/02-01:01:01.000042 [DEMO-6], 9, SSSSSSSSSSSSSSSS, ERROR, hi"},
        {"template of 124 ending in %1",
         Rec("")
             .str("end")
             .with([](raslog_msg_t &m) {
                 memset(m.msg_def.tmpl, 'x', 122);
                 // The reference takes the last two bytes of the field and no NUL follows it. It
                 // must still be recognised, without a look at the byte behind.
                 memcpy(m.msg_def.tmpl + 122, "%1", 2);
             })
             .m,
         HEAD + std::string(122, 'x') + "end"},
        {"template of 124 ending in %{1",
         Rec("")
             .str("end")
             .with([](raslog_msg_t &m) {
                 memset(m.msg_def.tmpl, 'x', 121);
                 // Here the field ends inside an open brace. The scan for the closing one has to
                 // stop at byte 124, and the unfinished reference is printed as it stands.
                 memcpy(m.msg_def.tmpl + 121, "%{1", 3);
             })
             .m,
         HEAD + std::string(121, 'x') + "%{1"},
        {"template of 124 %",
         Rec("").with([](raslog_msg_t &m) { memset(m.msg_def.tmpl, '%', 124); }).m,
         HEAD + std::string(62, '%')},
        /* the other fields */
        {"no text id", Rec("hi").with([](raslog_msg_t &m) { m.msg_def.text_id[0] = 0; }).m,
         "1970/01/02-01:01:01.000042 [0x100006], 9, sw0, ERROR, hi"},
        {"no text id, id 0",
         Rec("hi").with([](raslog_msg_t &m) { m.msg_def.text_id[0] = 0, m.msg_id = 0; }).m,
         "1970/01/02-01:01:01.000042 [0x0], 9, sw0, ERROR, hi"},
        {"no text id, top id",
         Rec("hi").with([](raslog_msg_t &m) { m.msg_def.text_id[0] = 0, m.msg_id = 0xfedcba98; }).m,
         "1970/01/02-01:01:01.000042 [0xfedcba98], 9, sw0, ERROR, hi"},
        {"seq 0, CRITICAL",
         Rec("hi").with([](raslog_msg_t &m) { m.seq = 0, m.msg_def.severity = 1; }).m,
         "1970/01/02-01:01:01.000042 [DEMO-6], 0, sw0, CRITICAL, hi"},
        {"top seq, WARNING",
         Rec("hi").with([](raslog_msg_t &m) { m.seq = 4294967295u, m.msg_def.severity = 3; }).m,
         "1970/01/02-01:01:01.000042 [DEMO-6], 4294967295, sw0, WARNING, hi"},
        {"INFO", Rec("hi").with([](raslog_msg_t &m) { m.msg_def.severity = 4; }).m,
         "1970/01/02-01:01:01.000042 [DEMO-6], 9, sw0, INFO, hi"},
        {"severity 0", Rec("hi").with([](raslog_msg_t &m) { m.msg_def.severity = 0; }).m,
         "1970/01/02-01:01:01.000042 [DEMO-6], 9, sw0, SEV0, hi"},
        {"severity 5", Rec("hi").with([](raslog_msg_t &m) { m.msg_def.severity = 5; }).m,
         "1970/01/02-01:01:01.000042 [DEMO-6], 9, sw0, SEV5, hi"},
        {"lowest severity",
         Rec("hi").with([](raslog_msg_t &m) { m.msg_def.severity = INT32_MIN; }).m,
         "1970/01/02-01:01:01.000042 [DEMO-6], 9, sw0, SEV-2147483648, hi"},
        /* dates: new seconds, back to an earlier one, the same one again */
        {"the epoch", Rec("hi").with([](raslog_msg_t &m) { m.tv_sec = 0, m.tv_usec = 0; }).m,
         "1970/01/01-00:00:00.000000 [DEMO-6], 9, sw0, ERROR, hi"},
        {"back, the last microsecond",
         Rec("hi").with([](raslog_msg_t &m) { m.tv_usec = 999999; }).m,
         "1970/01/02-01:01:01.999999 [DEMO-6], 9, sw0, ERROR, hi"},
        {"microseconds modulo a second",
         Rec("hi").with([](raslog_msg_t &m) { m.tv_usec = 4294967295u; }).m,
         "1970/01/02-01:01:01.967295 [DEMO-6], 9, sw0, ERROR, hi"},
        {"a leap day",
         Rec("hi").with([](raslog_msg_t &m) { m.tv_sec = 951868799, m.tv_usec = 1; }).m,
         "2000/02/29-23:59:59.000001 [DEMO-6], 9, sw0, ERROR, hi"},
        {"the next second",
         Rec("hi").with([](raslog_msg_t &m) { m.tv_sec = 951868800, m.tv_usec = 1; }).m,
         "2000/03/01-00:00:00.000001 [DEMO-6], 9, sw0, ERROR, hi"},
        {"past 2038", Rec("hi").with([](raslog_msg_t &m) { m.tv_sec = 2147483648u; }).m,
         "2038/01/19-03:14:08.000042 [DEMO-6], 9, sw0, ERROR, hi"},
        {"the last second", Rec("hi").with([](raslog_msg_t &m) { m.tv_sec = 4294967295u; }).m,
         "2106/02/07-06:28:15.000042 [DEMO-6], 9, sw0, ERROR, hi"},
        {"the same second again",
         Rec("hi").with([](raslog_msg_t &m) { m.tv_sec = 4294967295u, m.tv_usec = 7; }).m,
         "2106/02/07-06:28:15.000007 [DEMO-6], 9, sw0, ERROR, hi"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(line_of(c.rec), c.want) << c.what;
}

// The line in a buffer too short for it, cut in or at the end of each field
// and in the text after the arguments are put in: a buffer one longer than
// each prefix written here holds that prefix, and the result is its length.
TEST(MessageLine, CutToTheBufferInEachField)
{
    raslog_msg_t m = Rec("say %1!").str("hello").m;
    const std::string full = "1970/01/02-01:01:01.000042 [DEMO-6], 9, sw0, ERROR, say hello!";
    const char *const prefixes[] = {
        "",
        "1",
        "1970/01/02-01:01:01",
        "1970/01/02-01:01:01.00004",
        "1970/01/02-01:01:01.000042",
        "1970/01/02-01:01:01.000042 [D",
        "1970/01/02-01:01:01.000042 [DEMO-6",
        "1970/01/02-01:01:01.000042 [DEMO-6]",
        "1970/01/02-01:01:01.000042 [DEMO-6], 9",
        "1970/01/02-01:01:01.000042 [DEMO-6], 9, s",
        "1970/01/02-01:01:01.000042 [DEMO-6], 9, sw0",
        "1970/01/02-01:01:01.000042 [DEMO-6], 9, sw0, E",
        "1970/01/02-01:01:01.000042 [DEMO-6], 9, sw0, ERROR",
        "1970/01/02-01:01:01.000042 [DEMO-6], 9, sw0, ERROR, ",
        "1970/01/02-01:01:01.000042 [DEMO-6], 9, sw0, ERROR, say",
        "1970/01/02-01:01:01.000042 [DEMO-6], 9, sw0, ERROR, say he",
        "1970/01/02-01:01:01.000042 [DEMO-6], 9, sw0, ERROR, say hello",
        "1970/01/02-01:01:01.000042 [DEMO-6], 9, sw0, ERROR, say hello!",
    };
    // Each prefix was chosen to end inside a field or just at its edge, where the formatter passes
    // from one piece to the next. The empty one gives a buffer of 1, which holds the NUL alone.
    for (const char *want : prefixes) {
        int len = (int)strlen(want) + 1;
        std::unique_ptr<char[]> buf(new char[(size_t)len]); /* exact size: asan sees overruns */
        int n = raslogm_msg2str_full_int(&m, buf.get(), len, 0, 0);
        EXPECT_EQ(std::string(buf.get()), want) << "buffer of " << len;
        EXPECT_EQ(n, len - 1) << "buffer of " << len;
    }
    EXPECT_EQ(line_of(m), full);
    // The full line has 62 characters, so a buffer of 62 loses just the final "!" to the NUL. It
    // would take 63 bytes to hold it all.
    EXPECT_EQ(line_of(m, (int)full.size()), full.substr(0, full.size() - 1)) << "one short";
}

/* Malformed records: each case spoils a valid one. The record is a heap
 * object of exactly 528 bytes, so a read past it fails the sanitizer build. */
TEST(MessageLine, MalformedRecordsStayInsideAndOnOneLine)
{
    struct Case {
        const char *what;
        // A plain function pointer, so the lambdas in the table cannot capture anything and work
        // only on the record passed in.
        void (*spoil)(raslog_msg_t *);
        // With nullptr the row has no fixed text to look for. It still has to stay inside the
        // record, return the right length and give no newline.
        const char *expect; /* a part of the line, or nullptr */
    } cases[] = {
        {"severity 0", [](raslog_msg_t *m) { m->msg_def.severity = 0; }, ", SEV0, "},
        {"severity 7", [](raslog_msg_t *m) { m->msg_def.severity = 7; }, ", SEV7, "},
        {"arg_count -1", [](raslog_msg_t *m) { m->msg_def.arg_count = -1; }, "name ?, port ?"},
        {"arg_count 17", [](raslog_msg_t *m) { m->msg_def.arg_count = 17; }, "name port7"},
        {"arg_count huge", [](raslog_msg_t *m) { m->msg_def.arg_count = INT_MAX; }, nullptr},
        {"slot past arg_data", [](raslog_msg_t *m) { m->arg_map[1] = 64; }, "port ?,"},
        {"slot 255", [](raslog_msg_t *m) { m->arg_map[0] = 255; }, "name ?,"},
        {"double in the last slot", [](raslog_msg_t *m) { m->arg_map[3] = 63; }, "value ?"},
        {"double in the slot before", [](raslog_msg_t *m) { m->arg_map[3] = 62; }, "value 0"},
        {"string without NUL",
         [](raslog_msg_t *m) {
             memset(m->arg_data, 'A', sizeof m->arg_data);
             // Only the first argument is looked at in this row; the filling has overwritten the
             // other three as well, and their text is of no interest.
             m->arg_map[0] = 60;
         },
         "name AAAAAAAAAAAAAAAA,"},
        {"control characters", [](raslog_msg_t *m) { memcpy(m->arg_data, "a\nb\r\x1b", 6); },
         "name a?b??,"},
        {"text id without NUL", [](raslog_msg_t *m) { memset(m->msg_def.text_id, 'T', 16); },
         "[TTTTTTTTTTTTTTTT]"},
        {"empty text id", [](raslog_msg_t *m) { m->msg_def.text_id[0] = 0; }, "[0x100006]"},
        {"template without NUL",
         [](raslog_msg_t *m) { memset(m->msg_def.tmpl, '%', sizeof m->msg_def.tmpl); }, nullptr},
        {"template ending in %1",
         [](raslog_msg_t *m) {
             memset(m->msg_def.tmpl, 'x', sizeof m->msg_def.tmpl);
             // Bytes 122 and 123 are the last of the template, so the reference ends where the
             // field ends.
             m->msg_def.tmpl[122] = '%';
             m->msg_def.tmpl[123] = '1';
         },
         "xxport7"},
        {"switch name without NUL", [](raslog_msg_t *m) { memset(m->sw_name, 'S', 16); },
         ", SSSSSSSSSSSSSSSS, "},
        {"every byte 0xff", [](raslog_msg_t *m) { memset((void *)m, 0xff, sizeof *m); }, nullptr},
        {"every byte 0", [](raslog_msg_t *m) { memset((void *)m, 0, sizeof *m); }, nullptr},
    };
    for (const Case &c : cases) {
        std::unique_ptr<raslog_msg_t> m(
            new raslog_msg_t(built("DEMO-6", {rc::Arg::str("port7"), rc::Arg::num(-3),
                                              rc::Arg::num(16), rc::Arg::dbl(2.5)})));
        // A fresh record is built for each row, so the damage of one row does not carry over to
        // the next.
        c.spoil(m.get());
        std::string line = line_of(*m);
        EXPECT_EQ(line.find('\n'), std::string::npos) << c.what;
        if (c.expect != nullptr) {
            EXPECT_NE(line.find(c.expect), std::string::npos) << c.what << ": " << line;
        }
        // The first entry lets any class and switch through. The second has all class bits set and
        // names switch 0, so the class and instance tests also meet the spoiled fields. The
        // results are dropped, since only the memory accesses matter here.
        raslog_filter_t all{4, 0, -1}, typed{4, -1, 0};
        (void)raslogm_filter_check(m.get(), &all);
        (void)raslogm_filter_check(m.get(), &typed);
    }
}

// Reads the record back field by field and compares it with the catalog entry and the given
// fields. It calls the sender API directly, as built() would replace the sequence number checked
// at the end.
TEST(SenderRecord, BuildPacksArgumentsIntoSlots)
{
    raslog_msg_t m;
    rc::Fields f;
    f.sw_instance = 1;
    f.flags = 0x12;
    f.errlog_oid = 0x1000;
    ASSERT_EQ(
        rc::build(0x100006,
                  {rc::Arg::str("port7"), rc::Arg::num(-3), rc::Arg::num(16), rc::Arg::dbl(2.5)}, f,
                  &m),
        0);
    EXPECT_EQ(m.msg_id, 0x100006u);
    // The record carries a full copy of the catalog's definition, so the formatter can work from
    // the record alone.
    EXPECT_EQ(memcmp(&m.msg_def, rlmc_get_msg(msg_cat, 0x100006), sizeof m.msg_def), 0);
    EXPECT_EQ(m.sw_scope, 1); /* the catalog's: DEMO-6 is switch-scoped */
    EXPECT_EQ(m.sw_instance, 1);
    EXPECT_EQ(m.flags, 0x12u);
    EXPECT_EQ(m.errlog_oid, 0x1000u);
    EXPECT_EQ(m.pid, (int32_t)getpid());
    EXPECT_EQ(m.rl_version, (uint32_t)RASLOG_MSG_VERSION);
    /* "port7" and its NUL take slots 0-1; then -3, 16, and 2.5 in two slots */
    const uint8_t map[4] = {0, 2, 3, 4};
    EXPECT_EQ(memcmp(m.arg_map, map, 4), 0);
    EXPECT_STREQ((const char *)m.arg_data, "port7");
    int32_t w[3];
    // Byte 8 is slot 2, the first one after the string. The three words read are -3, 16 and the
    // high half of the double.
    memcpy(w, m.arg_data + 8, sizeof w);
    EXPECT_EQ(w[0], -3);
    EXPECT_EQ(w[1], 16);
    EXPECT_EQ((uint32_t)w[2], 0x40040000u); /* 2.5: high-order word first */

    raslog_msg_t next;
    f.default_scope = false;
    f.sw_scope = 0;
    ASSERT_EQ(rc::build(0x100001, {}, f, &next), 0);
    EXPECT_EQ(next.sw_scope, 0);
    // Two builds in a row get neighbouring sequence numbers, so no other record may be built
    // between them in this test.
    EXPECT_EQ(next.seq, m.seq + 1);
}

TEST(SenderRecord, BuildRejectsWrongArguments)
{
    // The limit is the 256 bytes of arg_data, NUL included: 255 characters just fit and 256 do
    // not. Each 200-character string needs 201 bytes or 51 slots, so one fits but two would need
    // 102 of the 64 slots.
    std::string s255(255, 'x'), s256(256, 'x'), s200(200, 'y');
    struct Case {
        uint32_t id;
        std::vector<rc::Arg> args;
        int rc;
    } cases[] = {
        {0xdead, {}, rc::RLC_EUNKNOWN},
        {0x100002, {}, rc::RLC_EARGCOUNT},
        {0x100001, {rc::Arg::num(1)}, rc::RLC_EARGCOUNT},
        {0x100002, {rc::Arg::str("1")}, rc::RLC_EARGTYPE},
        {0x100005, {rc::Arg::num(1)}, rc::RLC_EARGTYPE}, /* integer for a double */
        {0x100004, {rc::Arg::dbl(1)}, rc::RLC_EARGTYPE},
        {0x100004, {rc::Arg::str(s255)}, 0}, /* 256 bytes with the NUL: fits */
        {0x100004, {rc::Arg::str(s256)}, rc::RLC_ETOOLONG},
        {0x100007, {rc::Arg::str(s200), rc::Arg::str(s200)}, rc::RLC_ETOOLONG},
    };
    for (const Case &c : cases) {
        raslog_msg_t m;
        // Only the result code is compared, as a refused build promises nothing about the record.
        // The id is printed in hexadecimal to match the table.
        EXPECT_EQ(rc::build(c.id, c.args, {}, &m), c.rc) << std::hex << c.id;
    }
    /* either integer code takes the other */
    rc::Arg two = rc::Arg::num(5);
    // The two calls below cover both directions: the second integer code given to DEMO-2, then the
    // first one given to DEMO-3.
    two.type = RASLOG_ARG_INT2;
    raslog_msg_t m;
    EXPECT_EQ(rc::build(0x100002, {two}, {}, &m), 0);
    EXPECT_EQ(rc::build(0x100003, {rc::Arg::num(5)}, {}, &m), 0);
}

TEST(SenderRecord, ArgumentTextParsesByTypeWithinRange)
{
    // Integers are accepted from -2147483648 to 4294967295, and values above INT32_MAX keep their
    // 32 bits, so 4294967295 is stored as -1. The whole text must be used up, which is why "7x"
    // and "1.5" fail. Empty text is an error for numbers but a valid string.
    struct Case {
        int type;
        const char *text;
        int rc;
        int32_t i;
        double d;
    } cases[] = {
        {RASLOG_ARG_INT, "12", 0, 12, 0},
        {RASLOG_ARG_INT, "-5", 0, -5, 0},
        {RASLOG_ARG_INT2, "0x10", 0, 16, 0},
        {RASLOG_ARG_INT, "4294967295", 0, -1, 0},
        {RASLOG_ARG_INT, "-2147483648", 0, INT32_MIN, 0},
        {RASLOG_ARG_INT, "4294967296", rc::RLC_EARGTYPE, 0, 0},
        {RASLOG_ARG_INT, "-2147483649", rc::RLC_EARGTYPE, 0, 0},
        {RASLOG_ARG_INT, "1.5", rc::RLC_EARGTYPE, 0, 0},
        {RASLOG_ARG_INT, "", rc::RLC_EARGTYPE, 0, 0},
        {RASLOG_ARG_INT, "7x", rc::RLC_EARGTYPE, 0, 0},
        {RASLOG_ARG_DOUBLE, "2.5", 0, 0, 2.5},
        {RASLOG_ARG_DOUBLE, "-1e3", 0, 0, -1000},
        {RASLOG_ARG_DOUBLE, "x", rc::RLC_EARGTYPE, 0, 0},
        {RASLOG_ARG_DOUBLE, "", rc::RLC_EARGTYPE, 0, 0},
        {RASLOG_ARG_DOUBLE, "1e999", rc::RLC_EARGTYPE, 0, 0},
        {RASLOG_ARG_STR, "", 0, 0, 0},
    };
    for (const Case &c : cases) {
        rc::Arg a;
        // Fatal, because after an unexpected failure the argument would have no value worth
        // comparing.
        ASSERT_EQ(rc::parse_arg(c.type, c.text, &a), c.rc) << '"' << c.text << '"';
        if (c.rc != 0)
            continue;
        if (c.type == RASLOG_ARG_DOUBLE) {
            // Exact comparison is fine here, since 2.5 and -1000 have exact binary forms. A new
            // row with a value such as 0.1 would have to use the same literal in both columns.
            EXPECT_EQ(a.d, c.d);
        } else if (c.type != RASLOG_ARG_STR) {
            // Both integer codes are compared through the same field. String rows reach neither
            // check, so for them only the result code counts.
            EXPECT_EQ(a.i, c.i);
        }
    }
}
