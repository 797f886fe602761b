/*
 * triggers_test.cpp - the trigger file loader and the trigger step, driven
 * in-process against a real trigger file in a temporary root, with real shell
 * commands that record the arguments they receive; and the trigger step in the
 * running daemon, fed by the sender tool.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "diag.h"
#include "dodarir.h"
#include "harness.h"
#include "plat.h"
#include "trigger_expand.h"
#include "triggers.h"
#include "watchdog.h"

namespace
{

#define A_ID "0x50002"
#define B_ID "0x50003"
const uint32_t A = 0x50002, B = 0x50003, C = 0x1050005;

const dtest::TempRoot &root()
{
    return dtest::process_root();
}
/* before any platform call */
[[maybe_unused]] const dtest::TempRoot &root_at_start = root();

const char *kTriggerFile = "etc/corvane/rastrigger.conf";

struct Entry {
    uint32_t id;
    int32_t count;
    std::string cmd;
    bool operator==(const Entry &o) const = default;
};
std::ostream &operator<<(std::ostream &os, const Entry &e)
{
    return os << "{" << std::hex << e.id << std::dec << "," << e.count << ",\"" << e.cmd << "\"}";
}

std::vector<Entry> table()
{
    dodarir_lock g(trigger_lock);
    std::vector<Entry> v;
    for (int i = 0; i < support_entries; i++)
        v.push_back({trigger_table[i].msg_id, trigger_table[i].count, trigger_table[i].command});
    return v;
}

/* Loads the trigger file at log level 1 and returns what it printed. */
std::string load(int level = 1, int *rc = nullptr)
{
    dodarir_set_log_con(level);
    testing::internal::CaptureStdout();
    int r = dodarir_support_init();
    std::string out = testing::internal::GetCapturedStdout();
    if (rc)
        *rc = r;
    return out;
}

std::string load_file(const std::string &content, int level = 1)
{
    root().write(kTriggerFile, content);
    return load(level);
}

std::string raw(const std::string &line)
{
    return "raw trigger entry:" + line + "\n";
}

/* A record with typed arguments laid out as the library lays them out. */
struct Msg {
    raslog_msg_t m{};
    int slot = 0;
    explicit Msg(uint32_t id) { m.msg_id = id; }
    void arg(unsigned type, int slots)
    {
        int i = m.msg_def.arg_count++;
        m.arg_map[i] = (uint8_t)slot;
        m.msg_def.arg_types |= type << (2 * i);
        slot += slots;
    }
    Msg &s(const std::string &v)
    {
        memcpy(m.arg_data + 4 * slot, v.c_str(), v.size() + 1);
        arg(RASLOG_ARG_STR, (int)(v.size() + 4) / 4);
        return *this;
    }
    Msg &i(int32_t v, unsigned type = RASLOG_ARG_INT)
    {
        memcpy(m.arg_data + 4 * slot, &v, 4);
        arg(type, 1);
        return *this;
    }
    Msg &d(double v)
    {
        uint64_t bits;
        memcpy(&bits, &v, 8);
        uint32_t hi = (uint32_t)(bits >> 32), lo = (uint32_t)bits; /* high-order word first */
        memcpy(m.arg_data + 4 * slot, &hi, 4);
        memcpy(m.arg_data + 4 * slot + 4, &lo, 4);
        arg(RASLOG_ARG_DOUBLE, 2);
        return *this;
    }
};

/* Runs the trigger step for msg at log level 1; returns what it printed. */
std::string run(const raslog_msg_t &msg)
{
    dodarir_set_log_con(1);
    testing::internal::CaptureStdout();
    dodarir_support(&msg);
    return testing::internal::GetCapturedStdout();
}

/* ---- loading ------------------------------------------------------------- */

TEST(TriggerLoad, EachLineFormGivesItsEntryOrDiagnostic)
{
    struct Case {
        const char *what, *line;
        std::vector<Entry> entries;
        std::string diag; /* printed after the raw line */
    } cases[] = {
        {"blank", "\n", {}, ""},
        {"separators only", " \t \n", {}, ""},
        {"comment", "# " A_ID " 1 [x]\n", {}, ""},
        {"indented comment", "  \t#x\n", {}, ""},
        {"id only", A_ID "\n", {}, ""},
        {"id and count", A_ID " 1\n", {}, ""},
        {"id, count and a blank", A_ID " 1 \n", {}, ""},
        {"well formed",
         A_ID " 3 [echo hi]\n",
         {{A, 3, "echo hi"}},
         "trigger entry = " A_ID " 3 echo hi \n"},
        {"tabs and several separators",
         "\t" A_ID "\t \t-1\t[echo hi]\n",
         {{A, -1, "echo hi"}},
         "trigger entry = " A_ID " -1 echo hi \n"},
        {"decimal id", "327683 2 [x]\n", {{B, 2, "x"}}, "trigger entry = 327683 2 x \n"},
        {"text id", "LOGD-3 2 [x]\n", {{B, 2, "x"}}, "trigger entry = LOGD-3 2 x \n"},
        {"9-character id", "0x1050005 1 [x]\n", {{C, 1, "x"}}, "trigger entry = 0x1050005 1 x \n"},
        {"10-character id", "0x01050005 1 [x]\n", {}, "line=1 msg id=0x01050005 too long\n"},
        {"two blanks before the bracket",
         A_ID " 1  [x]\n",
         {{A, 1, "[x"}},
         "trigger entry = " A_ID " 1 [x \n"},
        {"no closing bracket",
         A_ID " 1 [echo hi\n",
         {{A, 1, "echo hi"}},
         "trigger entry = " A_ID " 1 echo hi \n"},
        {"# inside the brackets",
         A_ID " 1 [echo a#b]\n",
         {{A, 1, "echo a"}},
         "trigger entry = " A_ID " 1 echo a \n"},
        {"text after the bracket",
         A_ID " 1 [x] more # c\n",
         {{A, 1, "x"}},
         "trigger entry = " A_ID " 1 x \n"},
        {"any character is the bracket",
         A_ID " 1 (x)\n",
         {{A, 1, "x)"}},
         "trigger entry = " A_ID " 1 x) \n"},
        {"leading ] skipped", A_ID " 1 []]x]\n", {{A, 1, "x"}}, "trigger entry = " A_ID " 1 x \n"},
        {"empty brackets", A_ID " 1 []\n", {}, ""},
        {"# after the count", A_ID " 1 #[x]\n", {}, ""},
        {"count not a number", A_ID " abc [x]\n", {{A, 0, "x"}}, "trigger entry = " A_ID " 0 x \n"},
        {"count with a tail",
         A_ID " 12ab [x]\n",
         {{A, 12, "x"}},
         "trigger entry = " A_ID " 12 x \n"},
        {"negative count", A_ID " -5 [x]\n", {{A, -5, "x"}}, "trigger entry = " A_ID " -5 x \n"},
        {"count beyond 32 bits",
         A_ID " 99999999999 [x]\n",
         {{A, INT32_MAX, "x"}},
         "trigger entry = " A_ID " 2147483647 x \n"},
        {"unknown id", "NOPE-1 1 [x]\n", {}, "line=1 Invalid msg id=NOPE-1\n"},
        {"no newline at the end", A_ID " 1 [x]", {{A, 1, "x"}}, "trigger entry = " A_ID " 1 x \n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = load_file(c.line);
        EXPECT_EQ(table(), c.entries);
        EXPECT_EQ(out, raw(c.line) + c.diag);
    }
}

// Line numbers count reads; bad lines are skipped and the load goes on;
// duplicate ids stay separate entries in file order.
TEST(TriggerLoad, FileWithBadLinesAndDuplicates)
{
    std::string file = A_ID " 1 [first]\n"
                            "NOPE-2 1 [bad]\n"
                            "\n" A_ID " -1 [second]\n"
                            "0x01050005 1 [long]\n" B_ID " 2 [third]\n";
    std::string out = load_file(file);
    EXPECT_EQ(table(), (std::vector<Entry>{{A, 1, "first"}, {A, -1, "second"}, {B, 2, "third"}}));
    EXPECT_EQ(out, raw(A_ID " 1 [first]\n") + "trigger entry = " A_ID " 1 first \n" +
                       raw("NOPE-2 1 [bad]\n") + "line=2 Invalid msg id=NOPE-2\n" + raw("\n") +
                       raw(A_ID " -1 [second]\n") + "trigger entry = " A_ID " -1 second \n" +
                       raw("0x01050005 1 [long]\n") + "line=5 msg id=0x01050005 too long\n" +
                       raw(B_ID " 2 [third]\n") + "trigger entry = " B_ID " 2 third \n");
}

TEST(TriggerLoad, LevelZeroIsSilentLevelTwoPrefixesEveryLine)
{
    root().write(kTriggerFile, "NOPE-3 1 [x]\n");
    EXPECT_EQ(load(0), "");
    std::string out = load(2);
    EXPECT_EQ(out.rfind("fun:dodarir_support_init ln:", 0), 0u) << out;
    EXPECT_NE(out.find(" raw trigger entry:NOPE-3 1 [x]\n\nfun:dodarir_support_init ln:"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" line=1 Invalid msg id=NOPE-3\n"), std::string::npos) << out;
}

// A line longer than 254 characters is read in pieces of 255; each piece is a
// line of its own with its own number.
TEST(TriggerLoad, LongLineReadInPieces)
{
    std::string piece1 = A_ID " 1 [" + std::string(255 - 11, 'a');
    ASSERT_EQ(piece1.size(), 255u);
    std::string piece2 = B_ID " 2 [tail] #" + std::string(300 - 255 - 18, 'z') + "\n";
    ASSERT_EQ(piece1.size() + piece2.size(), 301u); /* 300 characters and the newline */
    std::string out = load_file(piece1 + piece2 + "NOPE-4 1 [x]\n");
    EXPECT_EQ(table(), (std::vector<Entry>{{A, 1, std::string(244, 'a')}, {B, 2, "tail"}}));
    EXPECT_EQ(out.find(raw(piece1)), 0u) << out;
    EXPECT_NE(out.find(raw(piece2)), std::string::npos) << out;
    EXPECT_NE(out.find("line=3 Invalid msg id=NOPE-4\n"), std::string::npos) << out;
}

// 160 entries fit; the next line that reaches the capacity check ends the
// load, whether it would have been accepted or not; lines skipped before that
// check (a comment after the count, an id alone) do not end it.
TEST(TriggerLoad, LoadEndsAtTheCapacityOf160)
{
    std::string full;
    for (int i = 0; i < DODARIR_MAX_TRIGGERS; i++)
        full += A_ID " " + std::to_string(i + 1) + " [cmd" + std::to_string(i) + "]\n";
    const std::string stop = "encounter more than 160 trigger entries\n";
    struct Case {
        const char *what, *extra;
        bool stops;
    } cases[] = {
        {"exactly 160", "", false},
        {"a 161st entry", B_ID " 1 [over]\n" A_ID " 1 [unread]\n", true},
        {"an unknown id reaches the check", "NOPE-5 1 [x]\n" A_ID " 1 [unread]\n", true},
        {"a bare count reaches the check", A_ID " 1\n", true},
        {"skipped before the check", A_ID " 1 #c\n" A_ID "\n\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = load_file(full + c.extra);
        auto t = table();
        ASSERT_EQ(t.size(), 160u);
        EXPECT_EQ(t[159], (Entry{A, 160, "cmd159"}));
        EXPECT_EQ(out.find(stop) != std::string::npos, c.stops) << out;
        if (c.stops) {
            EXPECT_EQ(out.substr(out.size() - stop.size()), stop); /* nothing read after it */
            EXPECT_EQ(out.find("unread"), std::string::npos);
        }
    }
}

TEST(TriggerLoad, MissingFileKeepsTableEmptiedFileEmptiesIt)
{
    load_file(A_ID " 1 [keep]\n");
    ASSERT_EQ(table().size(), 1u);
    unlink(root().file(kTriggerFile).c_str());
    int rc = 0;
    std::string out = load(1, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out,
              "failed to open raslog trigger config file " + root().file(kTriggerFile) + " ..\n");
    EXPECT_EQ(table(), (std::vector<Entry>{{A, 1, "keep"}}));

    load_file("");
    EXPECT_TRUE(table().empty());
}

/* ---- running ------------------------------------------------------------- */

// The recorder: each run appends "RUN" and then each argument, NUL-terminated.
class TriggerRun : public testing::Test
{
  protected:
    void SetUp() override
    {
        root().write("rec.sh", "#!/bin/sh\nout=\"$1\"; shift\nprintf 'RUN\\0' >> \"$out\"\n"
                               "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$out\"; done\n");
        chmod(root().file("rec.sh").c_str(), 0755);
        unlink(root().file("rec.out").c_str());
        unlink(root().file("X").c_str());
        swd_timeout = 5;
    }
    /* A trigger command line head that records into rec.out. */
    static std::string rec() { return root().file("rec.sh") + " " + root().file("rec.out"); }
    void triggers(const std::string &content) { load_file(content, 0); }
    /* The runs recorded so far, each the list of its arguments. */
    static std::vector<std::vector<std::string>> runs()
    {
        std::string s = root().read("rec.out");
        std::vector<std::vector<std::string>> v;
        size_t pos = 0;
        while (pos < s.size()) {
            size_t nul = s.find('\0', pos);
            std::string item = s.substr(pos, nul - pos);
            if (item == "RUN")
                v.emplace_back();
            else
                v.back().push_back(item);
            pos = nul + 1;
        }
        return v;
    }
    using Runs = std::vector<std::vector<std::string>>;
};

TEST_F(TriggerRun, CountsLimitedUnlimitedAndInactive)
{
    triggers(A_ID " 1 [" + rec() + " once]\n" A_ID " -1 [" + rec() + " always]\n" A_ID " none [" +
             rec() + " never]\n");
    Msg m(A);
    for (int n = 0; n < 3; n++)
        run(m.m);
    EXPECT_EQ(runs(), (Runs{{"once"}, {"always"}, {"always"}, {"always"}}));
    auto t = table();
    EXPECT_EQ(t[0].count, 0);
    EXPECT_EQ(t[1].count, -1);
    EXPECT_EQ(t[2].count, 0);
    EXPECT_EQ(swd_timeout.load(), 10000); /* refreshed; the watchdog reports -1 here */

    // a reload sets the counts again
    triggers(A_ID " 1 [" + rec() + " once]\n");
    run(m.m);
    EXPECT_EQ(runs().size(), 5u);
}

TEST_F(TriggerRun, ArgumentsFormattedByType)
{
    std::string tmpl = rec() + " plain %1 %2 %3 %4 %5 %12 x%3y";
    triggers(A_ID " -1 [" + tmpl + "]\n");
    Msg m(A);
    m.s("hello world").i(-42).i(7, RASLOG_ARG_INT2).d(3.5).d(-0.25);
    std::string out = run(m.m);
    EXPECT_EQ(runs(), (Runs{{"plain", "hello world", "-42", "7", "3.500000", "-0.250000",
                             "hello world2", "x7y"}}));
    std::string line = rec() + " plain 'hello world' -42 7 3.500000 -0.250000 'hello world'2 x7y";
    EXPECT_EQ(out, "cmd=" + tmpl + " count=-1\ntrigger cmd:" + line + "\n");
}

TEST_F(TriggerRun, TwoEntriesRunInFileOrderAndOthersNever)
{
    triggers(A_ID " -1 [" + rec() + " first]\n" B_ID " -1 [" + rec() + " other]\n" A_ID " -1 [" +
             rec() + " second]\n");
    run(Msg(A).m);
    EXPECT_EQ(runs(), (Runs{{"first"}, {"second"}}));
    unlink(root().file("rec.out").c_str());
    EXPECT_EQ(run(Msg(C).m), ""); /* no match: nothing runs, nothing printed */
    EXPECT_EQ(runs(), Runs{});
}

// An invalid reference prints its number, keeps the count used, runs nothing
// and ends the call: the later entry for the same message does not run.
TEST_F(TriggerRun, InvalidReferenceEndsTheCall)
{
    struct Case {
        const char *tmpl;
        int k;
        int nargs;
    } cases[] = {
        {"%4", 4, 3},  {"%0", 0, 3},    {"%x", 0, 3},
        {"%%1", 0, 3}, {"end %", 0, 3}, {"%1", 1, 0}, /* a message without arguments */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tmpl);
        triggers(A_ID " 2 [" + rec() + " " + c.tmpl + "]\n" A_ID " -1 [" + rec() + " later]\n");
        swd_timeout = 5;
        Msg m(A);
        for (int n = 0; n < c.nargs; n++)
            m.i(n);
        std::string out = run(m.m);
        EXPECT_EQ(out, "cmd=" + rec() + " " + c.tmpl +
                           " count=1\nInvalid argument number=" + std::to_string(c.k) + "\n");
        EXPECT_EQ(table()[0].count, 1);
        EXPECT_EQ(runs(), Runs{});
        EXPECT_EQ(swd_timeout.load(), 5); /* no command, no refresh */
    }
}

// Message text reaches the command with its characters intact, and the
// shell does nothing else with it, wherever the template puts the reference:
// bare (one word of its own), inside "..." and inside '...' with text around.
TEST_F(TriggerRun, HostileStringsArriveExactlyInEveryQuoting)
{
    const std::string x = root().file("X");
    std::vector<std::string> hostile = {
        "; touch " + x,
        "$(touch " + x + ")",
        "`touch " + x + "`",
        "| touch " + x,
        "> " + x,
        "&& touch " + x,
        "it's",
        "'",
        "\"",
        "''; touch " + x + " '",
        "'\\''",
        "\"; touch " + x + " \"",
        "\"$(touch " + x + ")\"",
        "\\",
        "\\\"; touch " + x + " #",
        "line1\nline2; touch " + x,
        "*",
        "a  b\tc",
        "$HOME ${PATH} $1 $@",
        "-n",
        "",
        std::string(100, 'q') + "'$(touch " + x + ")'\"`touch " + x + "`\"",
    };
    struct Place {
        const char *what, *tmpl, *before, *after; /* the argument arrives as before+h+after */
    } places[] = {
        {"bare", " %1 end", "", ""},
        {"double quotes", " \"<%1>\" end", "<", ">"},
        {"single quotes", " '<%1>' end", "<", ">"},
    };
    for (const auto &p : places) {
        triggers(A_ID " -1 [" + rec() + p.tmpl + "]\n");
        for (const auto &h : hostile) {
            SCOPED_TRACE(std::string(p.what) + ": " + h);
            unlink(root().file("rec.out").c_str());
            Msg m(A);
            m.s(h);
            std::string out = run(m.m);
            EXPECT_EQ(runs(), (Runs{{p.before + h + p.after, "end"}})) << out;
            EXPECT_FALSE(root().exists("X"));
        }
    }
}

// Where the walk of the template puts a string reference decides its quoting;
// where no quoting keeps it one text, or the template leaves a quote open, the
// line is not built. Integers go in unchanged everywhere.
TEST(TriggerExpand, QuotingFollowsTheTemplate)
{
    struct Case {
        const char *tmpl;
        int rc;
        const char *line;
    } cases[] = {
        {"a %1 b", 0, "a 'x'\\''$y' b"},
        {"a \"<%1>\" b", 0, "a \"<x'\\$y>\" b"},
        {"a '<%1>' b", 0, "a '<x'\\''$y>' b"},
        {"a $'<%1>' b", DODARIR_EXPAND_UNSAFE_ARG, ""}, /* not the same quote in every shell */
        {"\"$ab%1\"", 0, "\"$ab\"\"x'\\$y\""},          /* "" ends the name before the value */
        {"\"$(cmd %1)\"", 0, "\"$(cmd 'x'\\''$y')\""},
        {"\"$(cmd \"%1\") %1\"", 0, "\"$(cmd \"x'\\$y\") x'\\$y\""},
        {"$(cmd (a) %1) \"%1\"", 0, "$(cmd (a) 'x'\\''$y') \"x'\\$y\""},
        {"a \\\"%1", 0, "a \\\"'x'\\''$y'"}, /* an escaped quote opens nothing */
        {"'\\%1'", 0, "'\\x'\\''$y'"},       /* a backslash is plain in '...' */
        {"\"it's\" %1 \\'", 0, "\"it's\" 'x'\\''$y' \\'"},
        {"a \\%1", DODARIR_EXPAND_UNSAFE_ARG, ""}, /* the \ would escape the quoting */
        {"\"\\%1\"", DODARIR_EXPAND_UNSAFE_ARG, ""},
        {"a $%1", DODARIR_EXPAND_UNSAFE_ARG, ""}, /* $'...' or an expansion */
        {"\"$%1\"", DODARIR_EXPAND_UNSAFE_ARG, ""},
        {"`cmd %1`", DODARIR_EXPAND_UNSAFE_ARG, ""},
        {"\"`cmd %1`\"", DODARIR_EXPAND_UNSAFE_ARG, ""},
        {"${v:-%1}", DODARIR_EXPAND_UNSAFE_ARG, ""},
        {"$((%1))", DODARIR_EXPAND_UNSAFE_ARG, ""},
        {"((n=%1))", DODARIR_EXPAND_UNSAFE_ARG, ""},
        {"$(case a in a) cmd %1;; esac)", DODARIR_EXPAND_UNSAFE_ARG, ""},
        {"a #%1", DODARIR_EXPAND_UNSAFE_ARG, ""},
        {"a \"%1", DODARIR_EXPAND_UNCLOSED, ""},
        {"a %1 'b", DODARIR_EXPAND_UNCLOSED, ""},
        {"a \"$(b\"", DODARIR_EXPAND_UNCLOSED, ""},
        {"a `b", DODARIR_EXPAND_UNCLOSED, ""},
        {"echo \"plain", DODARIR_EXPAND_UNCLOSED, ""}, /* with no reference too */
        {"a \\%2 $%2 `%2` $((%2)) #%2", 0, "a \\-7 $-7 `-7` $((-7)) #-7"},
    };
    Msg m(A);
    m.s("x'$y").i(-7);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tmpl);
        char out[DODARIR_TRIGGER_CMD_LEN];
        int k = -1;
        EXPECT_EQ(dodarir_support_expand(c.tmpl, &m.m, out, &k), c.rc);
        if (c.rc == 0) {
            EXPECT_STREQ(out, c.line);
        }
        if (c.rc == DODARIR_EXPAND_UNSAFE_ARG) {
            EXPECT_EQ(k, 1);
        }
    }
}

// A refused reference or an open quote runs nothing for that entry, says why,
// uses its count, and the next entry still runs.
TEST_F(TriggerRun, UnquotableOrUnclosedCommandDoesNotRun)
{
    triggers(A_ID " 2 [" + rec() + " `echo %1`]\n" A_ID " 2 [" + rec() + " \"%1]\n" A_ID " -1 [" +
             rec() + " next]\n");
    Msg m(A);
    m.s("x");
    std::string out = run(m.m);
    EXPECT_NE(out.find("trigger cmd not run: string argument %1 stands where it cannot be "
                       "quoted\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("trigger cmd not run: the command leaves a quote or substitution open\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(runs(), (Runs{{"next"}}));
    EXPECT_EQ(table()[0].count, 1);
    EXPECT_EQ(table()[1].count, 1);
}

// A command that cannot start (no process to be had: posix_spawn failing
// through the fault switch) is reported with the reason; its count is used
// as for a run, the walk goes on to the next entry, and the next message
// starts commands again.
TEST_F(TriggerRun, CommandThatCannotStartIsReportedAndTheNextRuns)
{
    triggers(A_ID " 2 [" + rec() + " first]\n" A_ID " -1 [" + rec() + " second]\n");
    setenv("DODARIR_FAIL", "sysproc_spawn_shell@1", 1);
    plat::fault_reset();
    std::string out = run(Msg(A).m);
    unsetenv("DODARIR_FAIL");
    plat::fault_reset();
    EXPECT_NE(out.find("trigger cmd:" + rec() + " first\ntrigger cmd not started: errno=11\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(runs(), (Runs{{"second"}}));
    EXPECT_EQ(table()[0].count, 1);
    run(Msg(A).m);
    EXPECT_EQ(runs(), (Runs{{"second"}, {"first"}, {"second"}}));
    EXPECT_EQ(table()[0].count, 0);
}

// The limit applies to the quoted line: 255 characters run, 256 never run
// cut; the count is used and the next entry still runs.
TEST_F(TriggerRun, OverLongLineDoesNotRun)
{
    std::string head = rec() + " ";
    triggers(A_ID " 3 [" + head + "%1]\n" A_ID " -1 [" + rec() + " next]\n");
    size_t room = 255 - head.size() - 2; /* the two quotes */
    Msg fits(A), over(A), quotes(A);
    fits.s(std::string(room, 'f'));
    over.s(std::string(room + 1, 'o'));
    quotes.s(std::string(room - 3, 'q') + "'"); /* one quote becomes four characters */

    EXPECT_EQ(run(fits.m).find("cmd line exceed"), std::string::npos);
    for (auto *m : {&over, &quotes}) {
        std::string out = run(m->m);
        EXPECT_NE(out.find("cmd line exceed limit length\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("trigger cmd:" + head + "'"), std::string::npos) << out;
    }
    EXPECT_EQ(runs(), (Runs{{std::string(room, 'f')}, {"next"}, {"next"}, {"next"}}));
    EXPECT_EQ(table()[0].count, 0);
}

// A reference whose value would lie outside arg_data is an invalid argument;
// arg_count is read as 0 to 16.
TEST(TriggerExpand, ArgumentsStayInsideTheRecord)
{
    enum Fill { NO_NUL, STR_AT_END, INT_AT_END };
    struct Case {
        const char *what;
        Fill fill;
        unsigned type;
        uint8_t slot;
        int32_t count;
        const char *tmpl;
        int rc;
        const char *line;
    } cases[] = {
        {"string in the last slot", STR_AT_END, RASLOG_ARG_STR, 63, 1, "%1", 0, "'abc'"},
        {"string past the end", STR_AT_END, RASLOG_ARG_STR, 64, 1, "%1", DODARIR_EXPAND_BAD_ARG,
         ""},
        {"string without its NUL", NO_NUL, RASLOG_ARG_STR, 0, 1, "%1", DODARIR_EXPAND_BAD_ARG, ""},
        {"string running to the end", NO_NUL, RASLOG_ARG_STR, 63, 1, "%1", DODARIR_EXPAND_BAD_ARG,
         ""},
        {"integer in the last slot", INT_AT_END, RASLOG_ARG_INT, 63, 1, "%1", 0, "77"},
        {"integer past the end", INT_AT_END, RASLOG_ARG_INT2, 64, 1, "%1", DODARIR_EXPAND_BAD_ARG,
         ""},
        {"integer far past the end", INT_AT_END, RASLOG_ARG_INT, 255, 1, "%1",
         DODARIR_EXPAND_BAD_ARG, ""},
        {"double in the last slot", INT_AT_END, RASLOG_ARG_DOUBLE, 63, 1, "%1",
         DODARIR_EXPAND_BAD_ARG, ""},
        {"double in the last two slots", INT_AT_END, RASLOG_ARG_DOUBLE, 62, 1, "%1", 0, "0.000000"},
        {"count above 16 read as 16", INT_AT_END, RASLOG_ARG_INT, 0, 40, "%9", 0, "0"},
        {"negative count read as 0", INT_AT_END, RASLOG_ARG_INT, 0, -3, "%1",
         DODARIR_EXPAND_BAD_ARG, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        raslog_msg_t m{};
        if (c.fill == INT_AT_END) {
            int32_t v = 77;
            memcpy(m.arg_data + 252, &v, 4);
        } else {
            memset(m.arg_data, 'x', sizeof(m.arg_data));
            if (c.fill == STR_AT_END)
                memcpy(m.arg_data + 252, "abc", 4);
        }
        m.msg_def.arg_count = c.count;
        m.msg_def.arg_types = c.type * 0x55555555u; /* every argument of this type */
        memset(m.arg_map, c.slot, sizeof(m.arg_map));
        char out[DODARIR_TRIGGER_CMD_LEN];
        int k = -1;
        EXPECT_EQ(dodarir_support_expand(c.tmpl, &m, out, &k), c.rc);
        if (c.rc == 0)
            EXPECT_STREQ(out, c.line);
        else
            EXPECT_EQ(k, c.tmpl[1] - '0');
    }
}

// Through the trigger step, an out-of-record reference prints its message
// and ends the call like any invalid reference.
TEST_F(TriggerRun, OutOfRecordArgumentEndsTheCall)
{
    triggers(A_ID " -1 [" + rec() + " %1]\n" A_ID " -1 [" + rec() + " later]\n");
    Msg m(A);
    m.i(1);
    m.m.arg_map[0] = 200;
    EXPECT_EQ(run(m.m), "cmd=" + rec() + " %1 count=-1\nInvalid argument number=1\n");
    EXPECT_EQ(runs(), Runs{});
}

/* ---- the running daemon --------------------------------------------------- */

/* The descriptors above 2 in an "ls -l /proc/self/fd" listing, with their
 * targets, leaving out the one ls opened to read the directory. */
std::map<int, std::string> extra_fds(const std::string &listing)
{
    std::map<int, std::string> fds;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            continue;
        size_t sp = line.rfind(' ', arrow - 1);
        int fd = atoi(line.substr(sp + 1, arrow - sp - 1).c_str());
        std::string target = line.substr(arrow + 4);
        bool own_dir = target.rfind("/proc/", 0) == 0 && target.size() > 3 &&
                       target.compare(target.size() - 3, 3, "/fd") == 0;
        if (fd > 2 && !own_dir)
            fds[fd] = target;
    }
    return fds;
}

/* The recorder's file for these runs and arguments. */
std::string nul_join(const std::vector<std::string> &items)
{
    std::string s;
    for (const auto &i : items)
        s += i + '\0';
    return s;
}

/* Descriptors of this test process that any child inherits (not
 * close-on-exec): they reach the daemon from outside it. */
std::vector<int> inherited_fds()
{
    std::vector<int> fds;
    for (const auto &ent : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
        std::ifstream info(ent.path());
        std::string key;
        unsigned long flags = 0;
        while (info >> key) {
            if (key == "flags:") {
                info >> std::oct >> flags;
                break;
            }
        }
        if (!(flags & 02000000)) /* O_CLOEXEC */
            fds.push_back(atoi(ent.path().filename().c_str()));
    }
    return fds;
}

// Messages sent with the sender tool reach the trigger step through dispatch:
// arguments arrive whole, a reload through the management tool takes effect,
// and a command holds none of the daemon's descriptors nor its watchdog
// variables, with the daemon under a systemd-style watchdog, the flash log
// written and a management connection served before the command runs.
TEST(TriggerDaemon, CommandsRunForSentMessages)
{
    dtest::TempRoot r;
    r.write("etc/raslog.conf", "0 0 0 0\n1 4 0 -1\n2 0 0 0\n3 0 0 0\n4 4 0 -1\n0\n\n\n");
    /* the commands write aside and rename: a file that exists is whole */
    r.write("rec.sh", "#!/bin/sh\nout=\"$1\"; shift\nprintf 'RUN\\0' > \"$out.part\"\n"
                      "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$out.part\"; done\n"
                      "mv \"$out.part\" \"$out\"\n");
    chmod(r.file("rec.sh").c_str(), 0755);
    std::string rec = r.file("rec.sh") + " " + r.file("rec.out");
    /* the listing is one simple command, so it shows the command's own
     * descriptors and no shell's saved copies; it runs before env's entry */
    r.write(kTriggerFile, "DEMO-6 -1 [" + rec +
                              " %1 %2 %3 %4]\n"
                              "DEMO-7 1 [ls -l /proc/self/fd > " +
                              r.file("fds") +
                              "]\n"
                              "DEMO-7 1 [env > " +
                              r.file("env.part") + "; mv " + r.file("env.part") + " " +
                              r.file("env") + "]\n");

    /* a notify socket, so the daemon's watchdog holds one of its own */
    int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(notify, 0);
    struct sockaddr_un sa {
    };
    sa.sun_family = AF_UNIX;
    std::string notify_path = r.file("notify.sock");
    ASSERT_LT(notify_path.size(), sizeof(sa.sun_path));
    memcpy(sa.sun_path, notify_path.c_str(), notify_path.size() + 1);
    ASSERT_EQ(bind(notify, (struct sockaddr *)&sa, sizeof(sa)), 0);

    dtest::DaemonOptions opts;
    opts.env = {{"NOTIFY_SOCKET", notify_path}, {"WATCHDOG_USEC", "60000000"}};
    dtest::Daemon d(r, opts);
    ASSERT_TRUE(d.start_running()) << d.output() << d.errors();
    EXPECT_NE(d.output().find("trigger entry = DEMO-7 1 ls -l /proc/self/fd"), std::string::npos);

    const std::string x = r.file("X");
    auto sent =
        dtest::run(dtest::bin("dodarir-log"), {"DEMO-6", "it's; touch " + x, "7", "-3", "2.5"}, r);
    ASSERT_EQ(sent.status, 0) << sent.err;
    ASSERT_TRUE(dtest::wait_until([&] { return r.exists("rec.out"); })) << d.output();
    std::string got = r.read("rec.out");
    EXPECT_EQ(got, nul_join({"RUN", "it's; touch " + x, "7", "-3", "2.500000"}));
    EXPECT_FALSE(r.exists("X"));

    auto ctl = dtest::run(dtest::bin("dodarir-ctl"), {"get-facility"}, r);
    EXPECT_EQ(ctl.status, 0) << ctl.err;
    sent = dtest::run(dtest::bin("dodarir-log"), {"DEMO-7", "a", "b"}, r);
    ASSERT_EQ(sent.status, 0) << sent.err;
    ASSERT_TRUE(dtest::wait_until([&] { return r.exists("env"); })) << d.output();
    std::map<int, std::string> leaked = extra_fds(r.read("fds"));
    for (int fd : inherited_fds())
        leaked.erase(fd); /* came to the daemon from outside, not opened by it */
    EXPECT_TRUE(leaked.empty()) << r.read("fds");
    for (const auto &[fd, target] : leaked)
        ADD_FAILURE() << "descriptor " << fd << " -> " << target << " reached the command";
    std::string env = r.read("env");
    EXPECT_NE(env.find("DODARIR_ROOT=" + r.path() + "\n"), std::string::npos) << env;
    for (const char *var : {"NOTIFY_SOCKET=", "WATCHDOG_USEC=", "WATCHDOG_PID="})
        EXPECT_EQ(env.find(var), std::string::npos) << var;

    /* a reload on the dispatcher thread replaces the table */
    r.write(kTriggerFile, "DEMO-6 -1 [" + rec + " reloaded]\n");
    auto reload = dtest::run(dtest::bin("dodarir-ctl"), {"debug", "reload-triggers"}, r);
    EXPECT_EQ(reload.status, 0) << reload.err;
    unlink(r.file("rec.out").c_str());
    sent = dtest::run(dtest::bin("dodarir-log"), {"DEMO-6", "s", "1", "2", "0"}, r);
    ASSERT_EQ(sent.status, 0) << sent.err;
    ASSERT_TRUE(dtest::wait_until([&] { return r.exists("rec.out"); })) << d.output();
    EXPECT_EQ(r.read("rec.out"), nul_join({"RUN", "reloaded"}));
    close(notify);
}

/* A process that no longer runs: gone, or a zombie waiting to be reaped. */
bool ended(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return true;
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() &&
           (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X');
}

/* The process group of pid (field 5 of its stat), -1 when unknown. */
pid_t group_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos)
        return -1;
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string state;
    pid_t ppid = -1, pgrp = -1;
    rest >> state >> ppid >> pgrp;
    return pgrp;
}

/* A command that leaves a background child in its group (its pid in the file
 * named child) and then waits for ever. */
std::string held_command(const dtest::TempRoot &r)
{
    return "sleep 300 & echo $! > " + r.file("child") + "; sleep 301";
}

/* The pid in r's file child once the command has written it whole. */
pid_t child_of(const dtest::TempRoot &r)
{
    pid_t child = -1;
    dtest::wait_until([&] {
        std::string text = r.read("child");
        if (text.empty() || text.back() != '\n')
            return false;
        child = (pid_t)atoi(text.c_str());
        return true;
    });
    return child;
}

// A command past its time limit is killed with its whole process group (the
// shell and the child it left), one line says so, the watchdog was refreshed
// while the daemon waited for it, and delivery goes on with the next message.
TEST(TriggerDaemon, CommandPastItsLimitIsKilledWithItsGroup)
{
    dtest::TempRoot r;
    r.write(kTriggerFile,
            "DEMO-6 -1 [" + held_command(r) + "]\nDEMO-7 -1 [touch " + r.file("after") + "]\n");
    int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(notify, 0);
    struct sockaddr_un sa {
    };
    sa.sun_family = AF_UNIX;
    std::string notify_path = r.file("notify.sock");
    ASSERT_LT(notify_path.size(), sizeof(sa.sun_path));
    memcpy(sa.sun_path, notify_path.c_str(), notify_path.size() + 1);
    ASSERT_EQ(bind(notify, (struct sockaddr *)&sa, sizeof(sa)), 0);
    auto refreshes = [notify] {
        int n = 0;
        char buf[64];
        while (recv(notify, buf, sizeof buf, 0) > 0)
            n++;
        return n;
    };

    dtest::DaemonOptions opts;
    opts.env = {{"DODARIR_TRIGGER_TIMEOUT_MS", "3000"},
                {"NOTIFY_SOCKET", notify_path},
                {"WATCHDOG_USEC", "400000"}}; /* a refresh due every 200 ms */
    dtest::Daemon d(r, opts);
    ASSERT_TRUE(d.start_running()) << d.output() << d.errors();

    ASSERT_EQ(dtest::run(dtest::bin("dodarir-log"), {"DEMO-6", "x", "1", "2", "0"}, r).status, 0);
    pid_t child = child_of(r);
    ASSERT_GT(child, 0) << d.output();
    pid_t group = group_of(child);
    EXPECT_NE(group, group_of(d.pid())) << "the command runs in a group of its own";
    (void)refreshes(); /* those before the command */

    ASSERT_TRUE(d.wait_for_output(
        "trigger cmd killed after its time limit of 3000 ms: " + held_command(r) + "\n", 60000))
        << d.output();
    EXPECT_GE(refreshes(), 4) << "the watchdog starved while the command ran";
    EXPECT_TRUE(dtest::wait_until([&] { return ended(child) && ended(group); }));

    ASSERT_EQ(dtest::run(dtest::bin("dodarir-log"), {"DEMO-7", "a", "b"}, r).status, 0);
    EXPECT_TRUE(dtest::wait_until([&] { return r.exists("after"); })) << d.output();
    /* two commands started, the first of them killed */
    std::string st = dtest::run(dtest::bin("dodarir-ctl"), {"status"}, r).out;
    EXPECT_NE(st.find("  trigger commands run: 2\n  trigger commands killed: 1\n"),
              std::string::npos)
        << st;
    close(notify);
}

// SIGINT reaches the daemon while a command runs (it is not ignored for the
// command's sake), and the daemon's exit takes the command's group with it.
TEST(TriggerDaemon, SigintEndsTheDaemonAndItsRunningCommand)
{
    dtest::TempRoot r;
    r.write(kTriggerFile, "DEMO-6 -1 [" + held_command(r) + "]\n");
    dtest::Daemon d(r);
    ASSERT_TRUE(d.start_running()) << d.output() << d.errors();
    ASSERT_EQ(dtest::run(dtest::bin("dodarir-log"), {"DEMO-6", "x", "1", "2", "0"}, r).status, 0);
    pid_t child = child_of(r);
    ASSERT_GT(child, 0) << d.output();
    pid_t group = group_of(child);

    ASSERT_EQ(kill(d.pid(), SIGINT), 0);
    EXPECT_NE(d.wait_exit(30000), -1) << "SIGINT did not end the daemon";
    EXPECT_TRUE(dtest::wait_until([&] { return ended(child) && ended(group); }));
}

// A process that a command leaves in its group after its shell has ended
// (`cmd &`) runs on while the daemon does, and ends with the daemon: its exit
// kills that group too. One left by a command that has ended meanwhile is
// reaped by the daemon, not left a zombie.
TEST(TriggerDaemon, ProcessesACommandLeftEndWithTheDaemon)
{
    dtest::TempRoot r;
    r.write(kTriggerFile, "DEMO-6 -1 [sleep 1000 & echo $! > " + r.file("child") +
                              "]\nDEMO-7 -1 [sleep 0.1 & echo $! > " + r.file("short") + "]\n");
    dtest::Daemon d(r);
    ASSERT_TRUE(d.start_running()) << d.output() << d.errors();
    if (d.output().find("trigger cmds: cannot adopt") != std::string::npos)
        GTEST_SKIP() << "the system lets the daemon adopt nothing (no child subreaper here, as "
                        "under user-mode emulation): "
                     << d.output().substr(d.output().find("trigger cmds: cannot adopt"));
    ASSERT_EQ(dtest::run(dtest::bin("dodarir-log"), {"DEMO-7", "a", "b"}, r).status, 0);
    ASSERT_EQ(dtest::run(dtest::bin("dodarir-log"), {"DEMO-6", "x", "1", "2", "0"}, r).status, 0);
    pid_t child = child_of(r);
    ASSERT_GT(child, 0) << d.output();
    pid_t group = group_of(child);
    EXPECT_NE(group, group_of(d.pid())) << "the command runs in a group of its own";
    std::string text = r.read("short");
    pid_t short_child = (pid_t)atoi(text.c_str());
    ASSERT_GT(short_child, 0) << text;
    /* gone, not a zombie of the daemon's */
    EXPECT_TRUE(dtest::wait_until([&] { return kill(short_child, 0) != 0; }));
    /* the shell has ended; what it left still runs */
    EXPECT_TRUE(dtest::wait_until([&] { return ended(group); }));
    EXPECT_FALSE(ended(child));

    ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
    EXPECT_NE(d.wait_exit(30000), -1) << "SIGTERM did not end the daemon";
    bool gone = dtest::wait_until([&] { return ended(child); });
    if (!gone)
        (void)kill(child, SIGKILL); /* never left running by a failed test */
    EXPECT_TRUE(gone) << "a process the command left outlived the daemon";
}

} // namespace
