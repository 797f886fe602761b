/*
 * operator_tools_test.cpp - the operator's instruments against the real
 * daemon binary: dodarir-ctl status (text, and JSON read back by a JSON
 * parser), the file checks and the reloads they guard, set-filter's names and
 * refusals, errors that name the system's reason when another user runs the
 * tools, tools that create nothing in an empty root, and dodarir-log sending
 * one message a line of standard input. One root serves the daemons of this
 * binary, since the platform reads DODARIR_ROOT once per process.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dodarir_wire.h"
#include "harness.h"
#include "ipc_client.h"

namespace
{

// The reference leads to a root shared by the whole test process, so files left by one test are
// still there when the next begins. SetUp removes the ones that would change a later result.
const dtest::TempRoot &root()
{
    return dtest::process_root();
}

// Both paths are relative to the root. TempRoot's write() and exists() are given them as they
// stand, while unlink, chmod and comparisons with printed paths need file() to turn them into full
// ones.
const char CONF[] = "etc/raslog.conf";
const char TRIGGERS[] = "etc/corvane/rastrigger.conf";
const char PYTHON[] = "/usr/bin/python3";

// Runs the tool to its end against the shared root, with input as its standard input. The result
// carries the exit status, standard output and standard error apart, so a test can demand that a
// refusal leaves standard output empty.
dtest::RunResult ctl(const std::vector<std::string> &args, const std::string &input = "")
{
    return dtest::run(dtest::bin("dodarir-ctl"), args, root(), {}, input);
}

dtest::RunResult sender(const std::vector<std::string> &args, const std::string &input = "")
{
    return dtest::run(dtest::bin("dodarir-log"), args, root(), {}, input);
}

// Joins the exit status and both streams for a failed expectation's message, so the tool's own
// complaint shows next to the value that did not match.
std::string all(const dtest::RunResult &r)
{
    return "status " + std::to_string(r.status) + "\nout:\n" + r.out + "err:\n" + r.err;
}

/* Runs dodarir-log with args, standard input from the file at in_path and
 * its output discarded; the child's exit status and its peak resident memory
 * in KiB (-1 when it could not run). */
std::pair<int, long> sender_peak_kib(const std::vector<std::string> &args,
                                     const std::string &in_path)
{
    // The strings are built in the parent and outlive the pointers taken from them below. Neither
    // vector may grow once data() has been collected, or cargv and cenv would point at moved or
    // freed text.
    std::vector<std::string> argv = dtest::command_line(dtest::bin("dodarir-log"), args);
    std::vector<std::string> env = dtest::make_env(root(), {});
    std::vector<char *> cargv, cenv;
    for (auto &a : argv)
        cargv.push_back(a.data());
    for (auto &e : env)
        cenv.push_back(e.data());
    // execve finds the end of both arrays by a null pointer, so these must be the last elements
    // added.
    cargv.push_back(nullptr);
    cenv.push_back(nullptr);
    // Whatever allocates memory is done before this point. The child goes straight to open, dup2,
    // execve and _exit, so it neither depends on locks another thread held at the fork nor flushes
    // the parent's buffered output.
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(in_path.c_str(), O_RDONLY);
        int null = open("/dev/null", O_WRONLY);
        // A failed redirection ends the child with 127, as a failed execve does below. That is an
        // ordinary exit, so the caller receives 127 as the status and its comparison with the
        // expected status fails.
        if (in < 0 || null < 0 || dup2(in, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0)
            _exit(127);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    int st = 0;
    struct rusage ru = {};
    // The test for pid < 0 must come first: wait4 with -1 would wait for any child of this
    // process. wait4 also gives the usage of this one child, where RUSAGE_CHILDREN would give the
    // largest of the children already waited for and so mix the short run with the long one. A
    // child killed by a signal gives the -1 pair as well.
    if (pid < 0 || wait4(pid, &st, 0, &ru) != pid || !WIFEXITED(st))
        return {-1, -1};
    return {WEXITSTATUS(st), ru.ru_maxrss};
}

// A test writes the files it needs, calls start(), and then drives the daemon through ctl() and
// sender(). googletest builds a new fixture object for each test, so the daemon held in d goes
// away with the test that started it.
class OperatorTools : public ::testing::Test
{
  protected:
    // Runs while d is still empty, so no daemon of this test has these files open. A file that
    // does not exist makes unlink fail, which is ignored. Without the removal of the flash log,
    // the exact record counts in the sender test would include records from earlier tests.
    void SetUp() override
    {
        root();
        for (const char *f : {CONF, TRIGGERS, "var/log/dodarir/cflog"})
            unlink(root().file(f).c_str());
    }

    // Call it after the settings and trigger files are written when a test relies on them from the
    // start, since the daemon takes its first values from them. The daemon's output and errors are
    // added to the message if it does not come up.
    void start()
    {
        d = std::make_unique<dtest::Daemon>(root());
        ASSERT_TRUE(d->start_running()) << d->output() << d->errors();
    }

    /* The daemon's status text, the lines that change by the second
     * (uptime, queue) checked for their form and then given as <uptime> and
     * <queue>. */
    std::string status_text()
    {
        dtest::RunResult r = ctl({"status"});
        EXPECT_EQ(r.status, 0) << all(r);
        std::string out = r.out;
        // The pattern needs a newline on both sides, so uptime has to be a whole line and not the
        // first one. An example that fits is "uptime: 0:00:07 (7 s)".
        EXPECT_TRUE(std::regex_search(out, std::regex("\nuptime: [0-9]+:[0-9]{2}:[0-9]{2} "
                                                      "\\([0-9]+ s\\)\n")))
            << out;
        // Uptime is replaced whatever follows it, since its form was checked above. The queue line
        // is replaced only when it has the expected form; otherwise it stays as printed and a
        // comparison with <queue> fails.
        out = std::regex_replace(out, std::regex("\nuptime: [^\n]*\n"), "\nuptime: <uptime>\n");
        return std::regex_replace(out, std::regex("\nqueue: [0-9]+ outstanding\n"),
                                  "\nqueue: <queue>\n");
    }

    // Empty until start() fills it. The sender test resets it early to see what the tool does once
    // the daemon is gone.
    std::unique_ptr<dtest::Daemon> d;
};

/* ---- status ----------------------------------------------------------------- */

/* Every value set through the tool comes back in words, and the same values
 * in the JSON object, read back by python's json module. A trigger run counts
 * down the count the status shows. Delimiters carry a quote, a backslash and
 * a two-byte UTF-8 character, a command a tab, for the JSON's escaping. */
TEST_F(OperatorTools, StatusShowsTheValuesJustSetInTextAndJson)
{
    // The three counts cover the three wordings of the status: a plain number, -1 for unlimited
    // and 0 for no more runs. The \t is a real tab inside the command, which the JSON must escape
    // and the text shows unchanged.
    root().write(TRIGGERS, "DEMO-4 3 [true %1]\n"
                           "DEMO-9 -1 [printf '%s\t' \"x\"]\n"
                           "DEMO-2 0 [true]\n");
    start();
    // The settings mix the accepted spellings: capitals, a class: prefix, a list with a range, and
    // a mask in hex. The list "1,5,8-10" sets bits 1, 5, 8, 9 and 10, so 2 + 32 + 256 + 512 + 1024
    // = 1826, or 0x722. The mask 0x10 is bit 4, which the status shows as class 4.
    const std::vector<std::vector<std::string>> sets = {
        {"set-filter", "console", "critical", "class:2", "chassis"},
        {"set-filter", "syslog", "WARNING", "1,5,8-10", "0"},
        {"set-filter", "cf", "info", "all", "all"},
        {"set-filter", "seeprom", "error", "0x10", "1"},
        {"set-delim", "\"<\\", ">\xc3\xa9"},
        {"set-facility", "local3"},
        {"debug", "timing", "1"},
        {"debug", "level", "2"}, /* apart from timing's 1, so the two cannot pass for each other */
    };
    for (const auto &args : sets) {
        dtest::RunResult r = ctl(args);
        ASSERT_EQ(r.status, 0) << args[0] << " " << args[1] << "\n" << all(r);
    }
    // Sent after the filters are in place, because the totals below depend on them. The cflog
    // filter takes info from all classes and switches and counts the message; the narrower ones on
    // the console, syslog and seeprom leave their totals at 0.
    ASSERT_EQ(sender({"DEMO-4", "once"}).status, 0);

    // The whole text is compared, so an added, missing or reordered line fails too. DEMO-4 started
    // at 3 and is expected at 2, with one trigger command in the totals.
    const std::string want =
        "pid: " + std::to_string(d->pid()) +
        "\nuptime: <uptime>\n"
        "filter 0 reserved: severity off (0), classes all (0), switch 0 (0)\n"
        "filter 1 console: severity critical (1), classes 2 (0x4), switch chassis (-2)\n"
        "filter 2 syslog: severity warning (3), classes 1,5,8-10 (0x722), switch 0 (0)\n"
        "filter 3 seeprom: severity error (2), classes 4 (0x10), switch 1 (1)\n"
        "filter 4 cflog: severity info (4), classes all (0), switch all (-1)\n"
        "delimiters: begin [\"<\\] end [>\xc3\xa9]\n"
        "facility: LOCAL3 (3)\n"
        "queue: <queue>\n"
        "dropped: 0 (not yet reported by an overload notice)\n"
        "console level: 2\n"
        "timing: on\n"
        "triggers: 3 entries\n"
        "  entry 0: DEMO-4 count 2 [true %1]\n"
        "  entry 1: DEMO-9 count -1 (unlimited) [printf '%s\t' \"x\"]\n"
        "  entry 2: DEMO-2 count 0 (no more runs) [true]\n"
        "totals since start:\n"
        "  received: 1\n"
        "  own records: 0\n"
        "  dropped by the queue: 0\n"
        "  refused by the subscription: 0\n"
        "  delivered 1 console: 0\n"
        "  delivered 2 syslog: 0\n"
        "  delivered 3 seeprom: 0\n"
        "  delivered 4 cflog: 1\n"
        "  console lines lost: 0\n"
        "  syslog records missed: 0\n"
        "  trigger commands run: 1\n"
        "  trigger commands killed: 0\n"
        "  seeprom records lost to failed writes: 0\n";
    // Delivery and the trigger run go on after the sender has returned, so the status is asked for
    // again until it matches. got is assigned inside the condition so that a timeout prints the
    // last text seen.
    std::string got;
    /* the message's trigger has run once its count shows 2 */
    EXPECT_TRUE(dtest::wait_until([&] { return (got = status_text()) == want; })) << got;

    dtest::RunResult json = ctl({"status", "--json"});
    ASSERT_EQ(json.status, 0) << all(json);
    // A single newline in the output also shows that no string value was written with a raw line
    // break in it.
    EXPECT_EQ(dtest::count(json.out, "\n"), 1u) << "one object, one line: " << json.out;
    // A key missing from the object raises an exception in Python, and the exit status is then not
    // 0. Uptime and queue length change from run to run, so they are printed as comparisons that
    // give True; repr makes backslashes and tabs visible.
    const char *script =
        "import json, sys\n"
        "d = json.load(sys.stdin)\n"
        "print(d['pid'], d['uptime_s'] >= 0, d['facility'], d['queue_outstanding'] >= 0,\n"
        "      d['dropped'], d['log_con'], d['timing'], d['trigger_entries'])\n"
        "for f in d['filters']:\n"
        "    print(f['destination'], f['name'], f['sev'], f['severity'], f['type'],\n"
        "          f['classes'], f['sw'], f['switch'])\n"
        "print(repr(d['delimiters']['begin']), repr(d['delimiters']['end']))\n"
        "for t in d['triggers']:\n"
        "    print(t['entry'], t['id'], t['msg_id'], t['count'], repr(t['command']))\n"
        "n = d['totals']\n"
        "print(n['received'], n['own'], n['dropped'], n['refused'], n['console_lost'],\n"
        "      n['syslog_missed'], n['triggers_run'], n['triggers_killed'], n['seeprom_failed'],\n"
        "      [(x['destination'], x['name'], x['records']) for x in n['delivered']])\n";
    dtest::RunResult py = dtest::run(PYTHON, {"-c", script}, root(), {}, json.out);
    ASSERT_EQ(py.status, 0) << all(py) << json.out;
    // The first line reads pid, uptime check, facility 3, queue check, dropped 0, console level 2,
    // timing 1, 3 entries. A msg_id is 1048576 (0x100000) plus the number in the name, so DEMO-4
    // is 1048580. repr doubles the backslash of the delimiter and escapes the single quotes of the
    // command, which holds both kinds of quote.
    EXPECT_EQ(py.out, std::to_string(d->pid()) + " True 3 True 0 2 1 3\n"
                                                 "0 reserved 0 off 0 all 0 0\n"
                                                 "1 console 1 critical 4 2 -2 chassis\n"
                                                 "2 syslog 3 warning 1826 1,5,8-10 0 0\n"
                                                 "3 seeprom 2 error 16 4 1 1\n"
                                                 "4 cflog 4 info 0 all -1 all\n"
                                                 "'\"<\\\\' '>\xc3\xa9'\n"
                                                 "0 DEMO-4 1048580 2 'true %1'\n"
                                                 "1 DEMO-9 1048585 -1 'printf \\'%s\\t\\' \"x\"'\n"
                                                 "2 DEMO-2 1048578 0 'true'\n"
                                                 "1 0 0 0 0 0 1 0 0 [(1, 'console', 0), (2, "
                                                 "'syslog', 0), (3, 'seeprom', 0), (4, 'cflog', "
                                                 "1)]\n");
}

/* A full table travels in packets of at most ten entries, none longer than
 * the service's request limit, in table order; the tool shows all of them. */
TEST_F(OperatorTools, StatusOfAFullTableSpansPacketsWithinTheLimit)
{
    // 160 entries fill the table. The longest line, for cmd159, has 220 characters and stays under
    // the 255 that are read as one line. Counts run from 1 to 160 and the command names differ, so
    // a lost or swapped entry shows up.
    std::string file;
    for (int i = 0; i < 160; i++)
        file += "DEMO-4 " + std::to_string(i + 1) + " [cmd" + std::to_string(i) + " " +
                std::string(200, 'x') + "]\n";
    root().write(TRIGGERS, file);
    start();
    ipc_client::Reply r;
    // The return value tells whether the call itself worked and r.status what the daemon answered,
    // so the two are checked separately. The packets are read here directly because the tool's
    // text does not show how the entries were split.
    ASSERT_EQ(ipc_client::call(DODARIR_IPC_SERVICE, MGMT_STATUS, 5, nullptr, 0, &r), 0);
    EXPECT_EQ(r.status, 0);
    /* the record, 16 packets of ten entries, the totals */
    ASSERT_EQ(r.packets.size(), 18u);
    EXPECT_EQ(r.packets[0].size(), sizeof(dodarir_status));
    EXPECT_EQ(r.packets[17].size(), sizeof(dodarir_status_totals));
    std::vector<dodarir_status_trigger> got;
    // Starts after the status record and stops before the totals, which leaves packets 1 to 16
    // with the entries.
    for (size_t p = 1; p + 1 < r.packets.size(); p++) {
        // The packet as received has no header, so the header length is added before it is
        // compared with the limit.
        EXPECT_LE(r.packets[p].size() + IPC_HDR_LEN, (size_t)DODARIR_IPC_MAX_REQUEST);
        // This has to stop the test: the loop below copies whole records, and a partial one at the
        // end would make memcpy read past the packet.
        ASSERT_EQ(r.packets[p].size() % sizeof(dodarir_status_trigger), 0u);
        for (size_t off = 0; off < r.packets[p].size(); off += sizeof(dodarir_status_trigger)) {
            // The bytes are copied into a local record, since nothing guarantees that an offset in
            // the packet's buffer is aligned for the struct.
            dodarir_status_trigger t;
            memcpy(&t, r.packets[p].data() + off, sizeof t);
            got.push_back(t);
        }
    }
    // The loop below indexes got up to 159, so a short result must end the test here.
    ASSERT_EQ(got.size(), 160u);
    for (int i = 0; i < 160; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].count, i + 1);
        EXPECT_STREQ(got[i].id_text, "DEMO-4");
        EXPECT_EQ(std::string(got[i].command),
                  "cmd" + std::to_string(i) + " " + std::string(200, 'x'));
    }
    dtest::RunResult text = ctl({"status"});
    EXPECT_EQ(text.status, 0) << all(text);
    EXPECT_NE(text.out.find("triggers: 160 entries\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  entry 159: DEMO-4 count 160 [cmd159 "), std::string::npos);
}

/* ---- checks before a reload --------------------------------------------------- */

/* Each file, checked by the daemon's own parser: what the tool prints (every
 * line given must be in its output, the summary among them) and its status. */
TEST_F(OperatorTools, CheckSettingsAndTriggersTable)
{
    const std::string good_cfg = "0 0 0 -1\n1 4 0 -1\n2 3 0 -1\n3 1 0 -1\n4 4 0 -1\n5\n<\n>\n";
    const std::string long_line = "DEMO-4 1 [" + std::string(290, 'a') + "]\n";
    std::string full;
    for (int i = 0; i < 161; i++)
        full += "DEMO-4 1 [c" + std::to_string(i) + "]\n";
    // settings selects both the command and the file to write. The expected status is 5 as soon as
    // the summary counts an error and 0 when there are just warnings. In the case with "x", the
    // rest of that line is dropped and the delimiters are taken from the lines that follow, so a
    // filter line turns up as the begin delimiter.
    struct Case {
        const char *what;
        bool settings;
        std::string content;
        int status;
        std::vector<std::string> lines;
    } cases[] = {
        {"settings as the daemon writes them",
         true,
         good_cfg,
         0,
         {"line 2: filter 1 console: severity info (4), classes all (0), switch all (-1)\n",
          "line 4: filter 3 seeprom: severity critical (1), classes all (0), switch all (-1)\n",
          "line 6: facility: LOCAL5 (5)\n", "line 7: begin delimiter: [<]\n",
          "line 8: end delimiter: [>]\n", ": 0 errors, 0 warnings\n"}},
        {"a field that is not a number",
         true,
         "0 0 0 -1\n1 x 0 -1\n2 3 0 -1\n3 1 0 -1\n4 4 0 -1\n5\n<\n>\n",
         5,
         {"line 2: error: \"x\" is not a number: no number after it is read, the facility "
          "included\n",
          "line 2: error: filter 4 cflog: not read: severity, classes, switch keep the values "
          "in effect\n",
          "line 3: begin delimiter: [2 3 0 -1]\n"}},
        {"a severity and a switch that pass nothing",
         true,
         "0 0 0 -1\n1 9 0 -1\n2 3 0 7\n3 1 0 -1\n4 4 0 -1\n5\n\n\n",
         5,
         {"line 2: error: severity 9 passes nothing (allowed: critical, error, warning, info, "
          "off or 0 to 4)\n",
          "line 3: error: switch 7 passes nothing (allowed: chassis, 0, 1, all or -2 to 1)\n",
          ": 2 errors, 0 warnings\n"}},
        {"a facility beyond LOCAL7",
         true,
         "0 0 0 -1\n1 4 0 -1\n2 3 0 -1\n3 1 0 -1\n4 4 0 -1\n12\n\n\n",
         5,
         {"line 6: error: facility 12 is outside 0 to 7 (LOCAL0 to LOCAL7): syslog uses LOCAL7\n"}},
        {"first column, long delimiter, text after the facility and after line 8",
         true,
         "0 0 0 -1\n7 4 0 -1\n2 3 0 -1\n3 1 0 -1\n4 4 0 -1\n5 six\n0123456789ABC\n>\nmore\n",
         0,
         {"line 2: warning: the line starts with 7, not 1: it fills filter 1 all the same",
          "line 6: warning: text after the facility is ignored: six\n",
          "line 7: warning: the begin delimiter has 13 characters: cut to its first 10\n",
          "line 7: begin delimiter: [0123456789]\n",
          "line 9: warning: text after the end delimiter is ignored\n",
          ": 0 errors, 4 warnings\n"}},
        {"no delimiter lines",
         true,
         "0 0 0 -1\n1 4 0 -1\n2 3 0 -1\n3 1 0 -1\n4 4 0 -1\n5\n",
         0,
         {"line 7: warning: the file ends before the begin delimiter: it is empty\n",
          ": 0 errors, 2 warnings\n"}},
        {"an empty settings file",
         true,
         "",
         5,
         {"line 1: error: the file ends before filter 0 is complete\n"}},
        {"triggers as an operator writes them",
         false,
         "# support\n\nDEMO-4 3 [echo %1]\nLOGD-3\t-1\t[logger x] # note\n",
         0,
         {"line 3: entry 0: DEMO-4 count 3 [echo %1]\n",
          "line 4: entry 1: LOGD-3 count -1 (unlimited) [logger x]\n",
          ": 2 entries, 0 errors, 0 warnings\n"}},
        {"an unknown id and one too long",
         false,
         "NOPE-1 1 [x]\nDEMO-4000000 1 [x]\n",
         5,
         {"line 1: error: unknown message id \"NOPE-1\": skipped\n",
          "line 2: error: message id \"DEMO-4000000\" is longer than 9 characters: skipped\n",
          ": 0 entries, 2 errors, 0 warnings\n"}},
        {"counts: 0, not a number, beyond 32 bits",
         false,
         "DEMO-4 0 [x]\nDEMO-4 abc [x]\nDEMO-4 99999999999 [x]\n",
         5,
         {"line 1: warning: count 0: the entry never runs\n",
          "line 2: error: count \"abc\" is not a number: read as 0\n",
          "line 3: warning: count 99999999999 is beyond 32 bits: read as 2147483647\n",
          ": 3 entries, 1 error, 2 warnings\n"}},
        {"what stands for the opening bracket",
         false,
         "DEMO-4 1  [x]\nDEMO-4 1 (x)\n",
         5,
         {"line 1: entry 0: DEMO-4 count 1 [[x]\n",
          "line 1: error: more than one blank before '[': the second is dropped as the opening "
          "bracket and the command starts with '['\n",
          "line 2: error: \"(\" is dropped as the opening bracket: the command is [x)]\n"}},
        {"how a command ends",
         false,
         "DEMO-4 1 [echo a\nDEMO-4 1 [echo a#b]\nDEMO-4 1 [x] y\n",
         0,
         {"line 1: warning: no closing ']': the command runs to the line end\n",
          "line 2: entry 1: DEMO-4 count 1 [echo a]\n",
          "line 2: warning: the '#' ends the command: no ']' before it\n",
          "line 3: warning: text after ']' is ignored: y\n",
          ": 3 entries, 0 errors, 3 warnings\n"}},
        {"lines without a command",
         false,
         "DEMO-4\nDEMO-4 1 #[x]\nDEMO-4 1 []\n",
         5,
         {"line 1: error: skipped: no count\n",
          "line 2: error: skipped: a comment follows the count\n",
          "line 3: error: skipped: no command between the brackets\n"}},
        {"a line over the read limit",
         false,
         long_line,
         5,
         {"line 1: error: longer than 255 characters: the rest is read as line 2\n",
          "line 2: error: message id \"" + std::string(45, 'a') +
              "]\" is longer than 9 characters: skipped\n",
          ": 1 entry, 2 errors, 0 warnings\n"}},
        {"one entry more than the table holds",
         false,
         full,
         5,
         {"line 160: entry 159: DEMO-4 count 1 [c159]\n",
          "line 161: error: the table is full (160 entries): this line and the rest of the file "
          "are not read\n",
          ": 160 entries, 1 error, 0 warnings\n"}},
    };
    // No daemon is started in this test, so these results come from the tool reading the file by
    // itself.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const char *file = c.settings ? CONF : TRIGGERS;
        root().write(file, c.content);
        // The first pass lets the tool find the file under the root and the second names it. Both
        // must give the same status and lines and print the same full path.
        for (bool named : {false, true}) {
            std::vector<std::string> args{c.settings ? "check-settings" : "check-triggers"};
            if (named)
                args.push_back(root().file(file)); /* the same file, by name */
            dtest::RunResult r = ctl(args);
            EXPECT_EQ(r.status, c.status) << all(r);
            for (const std::string &line : c.lines)
                EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << all(r);
            // The summary line starts with the file's path. The newline in front makes sure that
            // the path begins a line and is not part of an earlier message.
            std::string shown = "\n";
            shown += root().file(file) + ": ";
            EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
        }
    }
    for (const char *cmd : {"check-settings", "check-triggers"}) {
        dtest::RunResult missing = ctl({cmd, root().file("etc/nothing-here")});
        EXPECT_EQ(missing.status, 5);
        EXPECT_NE(missing.err.find("nothing-here\": No such file or directory"), std::string::npos)
            << all(missing);
        // On Linux a directory can be opened for reading and fails only when it is read. This case
        // covers an error that comes later than the missing file above, with the same exit status.
        dtest::RunResult dir = ctl({cmd, root().file("etc")});
        EXPECT_EQ(dir.status, 5);
        EXPECT_NE(dir.err.find("etc\": Is a directory"), std::string::npos) << all(dir);
    }
}

/* A reload of a file with errors sends nothing and the daemon keeps what it
 * holds; --force reloads it, and the tool reports what the daemon loaded,
 * which is what the check said it would load. */
TEST_F(OperatorTools, ReloadsCheckFirstAndReportWhatWasLoaded)
{
    root().write(TRIGGERS, "DEMO-4 1 [first]\n");
    root().write(CONF, "0 0 0 -1\n1 4 0 -1\n2 0 0 0\n3 0 0 0\n4 4 0 -1\n0\n\n\n");
    start();
    // Taken before the file changes. Nothing is sent to the log until the comparison below, so the
    // totals must be equal too, not just the triggers.
    const std::string before = status_text();

    root().write(TRIGGERS, "DEMO-4 2 [a]\nNOPE-9 1 [b]\nDEMO-9 -1  [c]\n");
    dtest::RunResult r = ctl({"reload-triggers"});
    EXPECT_EQ(r.status, 5) << all(r);
    EXPECT_NE(r.err.find("line 2: error: unknown message id \"NOPE-9\": skipped\n"),
              std::string::npos)
        << all(r);
    EXPECT_NE(r.err.find("has errors: not reloaded (--force reloads it anyway)\n"),
              std::string::npos);
    // On a refusal the findings go to standard error, and standard output stays empty for a script
    // that reads it.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(status_text(), before) << "nothing was sent";

    r = ctl({"reload-triggers", "--force"});
    EXPECT_EQ(r.status, 0) << all(r);
    EXPECT_EQ(r.out,
              "reloaded \"" + root().file(TRIGGERS) + "\": the daemon loaded 2 trigger entries\n");
    std::string now = status_text();
    EXPECT_NE(now.find("triggers: 2 entries\n  entry 0: DEMO-4 count 2 [a]\n"
                       "  entry 1: DEMO-9 count -1 (unlimited) [[c]\n"),
              std::string::npos)
        << now;

    root().write(TRIGGERS, "DEMO-2 5 [ok]\n");
    // The same reload is reachable under debug. The file has no errors this time, so it needs no
    // --force, prints nothing on standard error and reports "entry" in the singular.
    r = ctl({"debug", "reload-triggers"});
    EXPECT_EQ(r.status, 0) << all(r);
    EXPECT_EQ(r.out,
              "reloaded \"" + root().file(TRIGGERS) + "\": the daemon loaded 1 trigger entry\n");
    EXPECT_EQ(r.err, "");

    /* settings: "x" stops every later number, so filters 2 to 4 keep theirs */
    root().write(CONF, "0 0 0 -1\n1 2 0 -2\n2 x 0 0\n3 0 0 0\n4 0 0 0\n5\n<\n>\n");
    r = ctl({"reload"});
    EXPECT_EQ(r.status, 5) << all(r);
    EXPECT_NE(r.err.find("line 3: error: \"x\" is not a number"), std::string::npos) << all(r);
    EXPECT_NE(status_text().find("filter 1 console: severity info (4)"), std::string::npos);

    // Run before the forced reload so that its prediction for filter 1 can be compared with what
    // the daemon then reports.
    dtest::RunResult check = ctl({"check-settings"});
    r = ctl({"reload", "--force"});
    EXPECT_EQ(r.status, 0) << all(r);
    // rfind with position 0 can match at the start alone, so this checks that the output begins
    // with the text.
    EXPECT_EQ(r.out.rfind("reloaded \"" + root().file(CONF) + "\"; the daemon now holds:\n", 0), 0u)
        << r.out;
    const std::string console =
        "filter 1 console: severity error (2), classes all (0), switch chassis (-2)\n";
    EXPECT_NE(check.out.find("line 2: " + console), std::string::npos) << check.out;
    EXPECT_NE(r.out.find(console), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("filter 4 cflog: severity info (4), classes all (0), switch all (-1)\n"),
              std::string::npos)
        << "kept: " << r.out;
    EXPECT_NE(r.out.find("delimiters: begin [3 0 0 0] end [4 0 0 0]\nfacility: LOCAL0 (0)\n"),
              std::string::npos)
        << r.out;

    unlink(root().file(CONF).c_str());
    // Without --force the tool's own check meets the missing file and the exit status is 5. The
    // forced runs below get as far as the daemon, and its refusal gives 1.
    r = ctl({"reload"});
    EXPECT_EQ(r.status, 5) << all(r);
    EXPECT_NE(r.err.find("raslog.conf\": No such file or directory\n"), std::string::npos);

    /* forced, the daemon cannot load it either, and the tool says so */
    struct Case {
        // what is the word by which the daemon's refusal names the file: "settings" or "trigger".
        const char *cmd, *what;
    } failed[] = {{"reload", "settings"}, {"reload-triggers", "trigger"}};
    unlink(root().file(TRIGGERS).c_str());
    for (const Case &c : failed) {
        r = ctl({c.cmd, "--force"});
        EXPECT_EQ(r.status, 1) << all(r);
        EXPECT_NE(r.err.find(std::string("the daemon refused the request: status -1 (the daemon "
                                         "could not read its ") +
                             c.what + " file and keeps the "),
                  std::string::npos)
            << all(r);
        EXPECT_EQ(r.out, "");
    }
}

/* ---- set-filter -------------------------------------------------------------- */

TEST_F(OperatorTools, SetFilterTakesNamesAndRefusesWhatPassesNothing)
{
    start();
    // The cases run in order against one daemon, and the order matters. The refused severity 9 and
    // switch 7 expect the values left by the "off" case before them. Exit status 2 goes with
    // arguments such as "local8" or a bad class list, 1 with numbers out of range such as
    // destination 5 or facility 8.
    struct Case {
        std::vector<std::string> args;
        int status;
        // The type is a signed 32-bit mask: class:31 sets the top bit and reads back as
        // -2147483648, and "0,2-3" gives 1 + 4 + 8 = 13. A plain number is the mask itself, so "6"
        // stays 6, which is classes 1 and 2, not class 6.
        const char *filter; /* get-filter cf afterwards, or nullptr */
        const char *err;    /* in standard error */
    } cases[] = {
        {{"set-filter", "cf", "info", "all", "all"}, 0, "sev=4 type=0 sw=-1", ""},
        {{"set-filter", "cflog", "Critical", "class:31", "chassis"},
         0,
         "sev=1 type=-2147483648 sw=-2",
         ""},
        {{"set-filter", "4", "error", "0,2-3", "1"}, 0, "sev=2 type=13 sw=1", ""},
        {{"set-filter", "cf", "warning", "6", "0"}, 0, "sev=3 type=6 sw=0", ""},
        {{"set-filter", "cf", "off", "all", "all"},
         0,
         "sev=0 type=0 sw=-1",
         "severity off: cf passes no message"},
        {{"set-filter", "cf", "9", "0", "-1"},
         2,
         "sev=0 type=0 sw=-1",
         "severity 9 passes nothing: allowed are critical, error, warning, info, off or 0 to 4\n"},
        {{"set-filter", "cf", "info", "all", "7"},
         2,
         "sev=0 type=0 sw=-1",
         "switch 7 passes nothing: allowed are chassis, 0, 1, all or -2 to 1\n"},
        {{"set-filter", "cf", "-1", "all", "all", "--force"}, 0, "sev=-1 type=0 sw=-1", ""},
        {{"set-filter", "cf", "info", "class:32", "all"}, 2, nullptr, "classes are 0 to 31"},
        {{"set-filter", "cf", "info", "1,,2", "all"}, 2, nullptr, "classes are 0 to 31"},
        {{"set-filter", "cf", "loud", "all", "all"}, 2, nullptr, "not a severity: loud"},
        {{"set-filter", "cf", "info", "all", "both"}, 2, nullptr, "not a switch: both (chassis"},
        {{"set-filter", "nowhere", "info", "all", "all"}, 2, nullptr, "or 0 to 4)"},
        {{"set-filter", "cf", "info", "all"}, 2, nullptr, "needs DEST SEV TYPE SW"},
        {{"set-filter", "5", "info", "all", "all"}, 1, nullptr, "(destinations are 0 to 4)\n"},
        {{"set-facility", "8"}, 1, nullptr, "(facilities are 0 to 7: LOCAL0 to LOCAL7)\n"},
        {{"set-facility", "local8"}, 2, nullptr, "(0 to 7 or local0 to local7)"},
    };
    for (const Case &c : cases) {
        std::string cmd;
        for (const auto &a : c.args)
            cmd += a + " ";
        SCOPED_TRACE(cmd);
        dtest::RunResult r = ctl(c.args);
        EXPECT_EQ(r.status, c.status) << all(r);
        // An empty err is found at position 0 of any string, so cases that give "" ask nothing of
        // standard error.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << all(r);
        // Read back through a second command, so the result shows what the daemon holds and not
        // what set-filter claims to have sent. After a refusal it shows that the old filter is
        // still there.
        if (c.filter) {
            dtest::RunResult g = ctl({"get-filter", "cf"});
            EXPECT_EQ(g.out, std::string("destination 4 (cflog): ") + c.filter + "\n");
        }
    }
    dtest::RunResult help = ctl({"set-filter", "--help"});
    EXPECT_EQ(help.status, 0);
    // The two blanks in front of the field names tie the match to the indented field list and not
    // to the usage line.
    for (const char *field : {"  SEV ", "  TYPE ", "  SW ", "critical (1)", "class:5", "chassis"})
        EXPECT_NE(help.out.find(field), std::string::npos) << field << "\n" << help.out;
    for (const char *cmd : {"status", "reload", "check-triggers", "debug", "raw"}) {
        dtest::RunResult h = ctl({cmd, "--help"});
        EXPECT_EQ(h.status, 0) << cmd;
        EXPECT_EQ(h.out.rfind(std::string("usage: dodarir-ctl ") + cmd, 0), 0u) << h.out;
    }
}

/* ---- what another user meets --------------------------------------------------- */

/* A user who is neither root nor the daemon's (dtest::OtherUser) gets the
 * system's reason for every socket and file the tools cannot use: permission
 * denied, not a missing daemon. The tools run from a copy that user may
 * execute. */
TEST_F(OperatorTools, AnotherUserIsToldPermissionDenied)
{
    // The harness may be unable to provide a second user on this machine. The test is then skipped
    // with the reason in why, and nothing has been started or changed yet.
    dtest::OtherUser other;
    std::string why;
    if (!dtest::other_user(&other, &why))
        GTEST_SKIP() << why;
    namespace fs = std::filesystem;
    // Filters 1 to 3 are off and cflog takes info, so the message below goes to the flash log and
    // to no other destination.
    root().write(CONF, "0 0 0 -1\n1 0 0 -1\n2 0 0 0\n3 0 0 0\n4 4 0 -1\n0\n\n\n");
    start();
    ASSERT_EQ(sender({"DEMO-9", "to the flash log"}).status, 0);
    // The record is written after the sender returns. The last case needs the file to exist, or it
    // would meet a missing file where permission denied is expected.
    ASSERT_TRUE(dtest::wait_until([] { return root().exists("var/log/dodarir/cflog"); }));
    // Without search permission on the root directory, the other user would be stopped there for
    // every path and could not run the copied tools either. With 0755 each refusal comes from the
    // socket or file itself, and 0600 on the settings file makes that one unreadable.
    ASSERT_EQ(chmod(root().path().c_str(), 0755), 0); /* the files' own modes decide */
    chmod(root().file(CONF).c_str(), 0600);
    std::string bindir = root().file("bin");
    fs::create_directories(bindir);
    for (const char *tool : {"dodarir-ctl", "dodarir-log"})
        fs::copy_file(dtest::bin(tool), bindir + "/" + tool, fs::copy_options::overwrite_existing);
    // check-settings and reload fail on reading the file, hence 5, before a socket matters. The
    // other dodarir-ctl cases fail on the socket with 3. "DEMO-1 -" receives one empty line as its
    // input, which is one message without arguments, so it does try to reach the daemon.
    struct Case {
        const char *tool;
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {"dodarir-ctl", {"status"}, 3, "DODARIR_IPC.sock\": Permission denied\n"},
        {"dodarir-ctl", {"set-facility", "2"}, 3, "DODARIR_IPC.sock\": Permission denied\n"},
        {"dodarir-ctl", {"check-settings"}, 5, "raslog.conf\": Permission denied\n"},
        {"dodarir-ctl", {"reload"}, 5, "raslog.conf\": Permission denied\n"},
        {"dodarir-log", {"DEMO-1"}, 1, "raslog.sock\": Permission denied\n"},
        {"dodarir-log", {"DEMO-1", "-"}, 1, "line 1: cannot reach the daemon at"},
        {"dodarir-log", {"cflog"}, 6, "cflog\": Permission denied\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args[0]);
        dtest::RunResult r =
            dtest::run_as(dtest::OTHER_USER, bindir + "/" + c.tool, c.args, root(), {}, "\n");
        EXPECT_EQ(r.status, c.status) << all(r);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << all(r);
        // The hint that the daemon may not be running would mislead here, since it is running and
        // the refusal is one of permission.
        EXPECT_EQ(r.err.find("is dodarir running"), std::string::npos) << all(r);
    }
    // The root outlives this test, so the copied tools are removed and the directory is closed to
    // other users again.
    fs::remove_all(bindir);
    chmod(root().path().c_str(), 0700);
}

/* Pointed at a root with nothing in it (not even the catalogs), no tool
 * creates anything there: only the daemon makes its directories. */
TEST(OperatorToolsEmptyRoot, ToolsCreateNothing)
{
    namespace fs = std::filesystem;
    // A root of its own, apart from the shared one, and a plain TEST without the fixture, so no
    // daemon is started for it.
    dtest::TempRoot empty;
    // fs::remove deletes a directory only when it is empty, so etc/corvane has to go before etc.
    // usr has contents and needs remove_all.
    for (const char *dir : {"etc/corvane", "etc", "config"})
        fs::remove(empty.file(dir));
    fs::remove_all(empty.file("usr"));
    // Must hold before the runs, since the check after each run counts whatever is found in the
    // root as created by the tool.
    ASSERT_TRUE(fs::is_empty(empty.path()));
    const std::vector<std::pair<const char *, std::vector<std::string>>> runs = {
        {"dodarir-ctl", {"status"}},
        {"dodarir-ctl", {"status", "--json"}},
        {"dodarir-ctl", {"get-filter", "cf"}},
        {"dodarir-ctl", {"set-filter", "cf", "info", "all", "all"}},
        {"dodarir-ctl", {"set-delim", "<", ">"}},
        {"dodarir-ctl", {"set-facility", "1"}},
        {"dodarir-ctl", {"set-switch-name", "0", "sw"}},
        {"dodarir-ctl", {"check-settings"}},
        {"dodarir-ctl", {"check-triggers"}},
        {"dodarir-ctl", {"reload", "--force"}},
        {"dodarir-ctl", {"reload-triggers", "--force"}},
        {"dodarir-ctl", {"debug", "dump"}},
        {"dodarir-ctl", {"raw", "9"}},
        {"dodarir-log", {"DEMO-1"}},
        {"dodarir-log", {"DEMO-4", "-"}},
        {"dodarir-log", {"flood", "2"}},
        {"dodarir-log", {"cflog"}},
        {"dodarir-log", {"seeprom"}},
        {"dodarir-log", {"seeprom", "0x10000"}},
        {"dodarir-log", {"list"}},
    };
    for (const auto &[tool, args] : runs) {
        SCOPED_TRACE(std::string(tool) + " " + args[0]);
        dtest::RunResult r = dtest::run(dtest::bin(tool), args, empty, {}, "a line\n");
        // 127 means that the tool could not be executed, and such a run would leave the root empty
        // without proving anything. Values from 128 up are a signal number plus 128.
        EXPECT_NE(r.status, 127) << all(r);
        /* with no catalog there either, every tool ends by itself */
        EXPECT_LT(r.status, 128) << "killed by signal " << r.status - 128 << "\n" << all(r);
        /* the harness's own files for the run are gone again: nothing else is there */
        std::string left;
        // The walk goes into subdirectories and lists the full paths, so a failure names what was
        // created. The root is not cleared between runs: something left by one tool is reported
        // for the runs after it too.
        for (const auto &e : fs::recursive_directory_iterator(empty.path()))
            left += e.path().string() + "\n";
        EXPECT_EQ(left, "") << all(r);
    }
}

/* ---- dodarir-log ID - ------------------------------------------------------------ */

/* One message a line, its arguments tab-separated: a line that makes no
 * message is reported by its number and the others are sent. */
TEST_F(OperatorTools, SenderSendsOneMessagePerLineOfStandardInput)
{
    // Only cflog is switched on, so the flash log is the one place where the messages have to be
    // looked for.
    root().write(CONF, "0 0 0 -1\n1 0 0 -1\n2 0 0 0\n3 0 0 0\n4 4 0 -1\n0\n\n\n");
    start();
    dtest::RunResult r = sender({"DEMO-6", "-"}, "first\t-7\t0x20\t2.5\n"
                                                 "short\t1\n"
                                                 "bad\tx\t1\t1.0\n"
                                                 "\t1\t2\t3\n"
                                                 "last\t0\t0\t-0.5");
    EXPECT_EQ(r.status, 4) << all(r); /* the first failure's: the argument count */
    EXPECT_EQ(r.err, "dodarir-log: line 2: DEMO-6 takes 4 arguments, 2 given\n"
                     "dodarir-log: line 3: argument 2 of DEMO-6 must be an integer: \"x\"\n"
                     "dodarir-log: 2 of 5 lines not sent\n");
    // DEMO-1 takes no arguments, so an empty line is a complete message and not a line to skip.
    // Two newlines make the two records counted further down.
    r = sender({"DEMO-1", "-"}, "\n\n");
    EXPECT_EQ(r.status, 0) << all(r);
    EXPECT_EQ(r.err, "");

    std::string flash;
    // Five records are due: three of DEMO-6 and two of DEMO-1. The flash log is written after the
    // sender has returned, so it is read again until they are there.
    EXPECT_TRUE(dtest::wait_until([&] {
        flash = sender({"cflog"}).out;
        return dtest::count(flash, "\n") >= 5;
    })) << flash;
    // The numbers 1, 2 and 3 run on without a gap, so the two rejected input lines used none up.
    // 0x20 arrives as 32, and the empty first argument leaves nothing between "name" and the
    // comma.
    for (const char *text : {"[DEMO-6], 1, ", "name first, port -7, code 32, value 2.5\n",
                             "[DEMO-6], 2, ", "name , port 1, code 2, value 3\n", "[DEMO-6], 3, ",
                             "name last, port 0, code 0, value -0.5\n"})
        EXPECT_EQ(dtest::count(flash, text), 1u) << text << "\n" << flash;
    EXPECT_EQ(dtest::count(flash, "[DEMO-6]"), 3u) << flash;
    EXPECT_EQ(dtest::count(flash, "[DEMO-1]"), 2u) << flash;

    /* a line longer than any message is skipped, its bytes never all held */
    r = sender({"DEMO-4", "-"}, std::string(5000, 'x') + "\nafter\n");
    EXPECT_EQ(r.status, 5) << all(r);
    EXPECT_EQ(r.err, "dodarir-log: line 1: longer than 4096 bytes, not read\n"
                     "dodarir-log: 1 of 2 lines not sent\n");
    // 64 MiB, far above the 4096 bytes a line may have and large enough to stand out against the
    // tool's normal memory use.
    const size_t big = 64u << 20;
    {
        FILE *f = fopen(root().file("big-line").c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Written as 64 chunks of 1 MiB, so the test process does not hold the long line either.
        std::string chunk(1u << 20, 'y');
        for (size_t n = 0; n < big; n += chunk.size())
            fwrite(chunk.data(), 1, chunk.size(), f);
        fputs("\nbig after\n", f);
        fclose(f);
    }
    /* against the same run with a short line: under an emulator or a
     * sanitizer the tool's own peak is large before it reads a byte */
    root().write("short-line", "short\n");
    // The same message and options with a short line give the base. Subtracting it leaves just the
    // memory that the long line adds.
    auto [base_status, base_kib] = sender_peak_kib({"DEMO-4", "-"}, root().file("short-line"));
    EXPECT_EQ(base_status, 0);
    auto [status, peak_kib] = sender_peak_kib({"DEMO-4", "-"}, root().file("big-line"));
    // Removed before the expectations, so the large file is not left in the shared root when one
    // of them fails.
    unlink(root().file("big-line").c_str());
    EXPECT_EQ(status, 5);
    // The limit is half the line, 67108864 / 1024 / 2 = 32768 KiB. Holding the line whole would
    // add about 65536 KiB, while reading past it in small pieces adds next to nothing.
    EXPECT_LT(peak_kib - base_kib, (long)(big / 1024 / 2))
        << "a 64 MiB line held in memory (" << peak_kib << " KiB at the peak, " << base_kib
        << " KiB for a short line)";
    EXPECT_TRUE(dtest::wait_until([&] {
        flash = sender({"cflog"}).out;
        return flash.find("Demo information: big after\n") != std::string::npos;
    })) << flash;
    // "big after" does not match here, because "after" has to follow the colon and blank directly.
    // By now the later message has arrived, so the earlier one must be in the log, and once only.
    EXPECT_EQ(dtest::count(flash, "Demo information: after\n"), 1u) << flash;

    d.reset(); /* no daemon: the first line that would go out ends the run */
    r = sender({"DEMO-4", "-"}, "one\ntwo\n");
    EXPECT_EQ(r.status, 1) << all(r);
    EXPECT_NE(r.err.find("dodarir-log: line 1: cannot reach the daemon at"), std::string::npos)
        << all(r);
    EXPECT_NE(r.err.find("dodarir-log: line 1 and the lines after it not sent\n"),
              std::string::npos)
        << all(r);
}

} // namespace
