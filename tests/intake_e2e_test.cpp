/*
 * intake_e2e_test.cpp - messages into the running daemon through the real
 * intake socket: the sender tool's messages reach the event loop (console
 * and flash log), a wrong-size datagram is discarded and counted, and a
 * flood against an event loop held up in a trigger command shows the exact
 * drop count in the second overload notice, without a message to bring it,
 * and totals in the status reply that the flash log bears out; once the
 * backlog has drained the memory it took is given back.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "harness.h"

namespace
{

/* Settings file: entry 1 (console) and entry 4 (flash log) as given, the
 * others off, facility 0, no delimiters. */
std::string settings(const std::string &console, const std::string &cf)
{
    return "0 0 0 0\n1 " + console + "\n2 0 0 0\n3 0 0 0\n4 " + cf + "\n0\n\n\n";
}

dtest::RunResult log_tool(const dtest::TempRoot &root, const std::vector<std::string> &args)
{
    return dtest::run(dtest::bin("dodarir-log"), args, root);
}

/* Sends len bytes of junk as one datagram to the daemon's intake socket. */
bool send_junk(const dtest::TempRoot &root, size_t len)
{
    std::string junk(len, 'z');
    return dtest::intake_send(root, junk.data(), len);
}

/* The anonymous memory of pid in KiB, or -1 when it is not the daemon's own
 * (an emulator running it) or cannot be read. */
long anonymous_kib(pid_t pid)
{
    char exe[PATH_MAX];
    std::string proc = "/proc/" + std::to_string(pid);
    ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0)
        return -1;
    exe[n] = '\0';
    std::string name = exe;
    if (name.size() < 8 || name.compare(name.size() - 8, 8, "/dodarir") != 0)
        return -1;
    std::ifstream in(proc + "/smaps_rollup");
    std::string line;
    long kib;
    while (std::getline(in, line))
        if (sscanf(line.c_str(), "Anonymous: %ld kB", &kib) == 1)
            return kib;
    return -1;
}

/* The resident KiB of pid's mapping of the file whose path ends in suffix,
 * or -1 when it has none. */
long mapping_rss_kib(pid_t pid, const std::string &suffix)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    bool in_it = false;
    long kib;
    while (std::getline(in, line)) {
        size_t sp = line.find(' ');
        if (sp != std::string::npos && sp > 0 && line[sp - 1] != ':') /* a mapping's line */
            in_it = line.size() >= suffix.size() &&
                    line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
        else if (in_it && sscanf(line.c_str(), "Rss: %ld kB", &kib) == 1)
            return kib;
    }
    return -1;
}

} // namespace

TEST(IntakeDaemon, ToolMessagesReachTheEventLoop)
{
    dtest::TempRoot root;
    root.write("etc/raslog.conf", settings("4 0 -1", "4 0 -1"));
    dtest::Daemon d(root);
    ASSERT_TRUE(d.start_running());

    ASSERT_EQ(log_tool(root, {"DEMO-4", "hello world"}).status, 0);
    ASSERT_EQ(log_tool(root, {"--instance", "1", "DEMO-6", "eth1", "-3", "7", "0.25"}).status, 0);
    ASSERT_EQ(log_tool(root, {"0x100001"}).status, 0);
    ASSERT_TRUE(d.wait_for_output("CRITICAL, Demo critical event")) << d.output();
    std::string out = d.output();
    EXPECT_NE(out.find("[DEMO-4], "), std::string::npos) << out;
    EXPECT_NE(out.find(", INFO, Demo information: hello world\n"), std::string::npos) << out;
    EXPECT_NE(out.find(", ERROR, Demo mixed: name eth1, port -3, code 7, value 0.25\n"),
              std::string::npos)
        << out;

    /* the same three in the flash log, oldest first; it is written after the
     * console line */
    dtest::RunResult cf;
    ASSERT_TRUE(dtest::wait_until([&] {
        cf = log_tool(root, {"cflog"});
        return cf.status == 0 && cf.out.find("critical") != std::string::npos;
    })) << cf.status
        << cf.err << cf.out;
    size_t a = cf.out.find("hello world"), b = cf.out.find("eth1"), c = cf.out.find("critical");
    ASSERT_NE(a, std::string::npos) << cf.out;
    ASSERT_NE(c, std::string::npos) << cf.out;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
}

TEST(IntakeDaemon, WrongSizeDatagramsAreDiscardedAndCounted)
{
    dtest::TempRoot root;
    root.write("etc/raslog.conf", settings("4 0 -1", "0 0 0"));
    dtest::Daemon d(root);
    ASSERT_TRUE(d.start_running());

    ASSERT_TRUE(send_junk(root, 100));
    ASSERT_TRUE(send_junk(root, 529));
    ASSERT_TRUE(d.wait_for_errors("raslog: discarded a datagram of 529 bytes (2 discarded)"))
        << d.errors();
    EXPECT_NE(d.errors().find("discarded a datagram of 100 bytes (1 discarded)"),
              std::string::npos);
    /* the daemon goes on taking whole records */
    ASSERT_EQ(log_tool(root, {"DEMO-4", "still here"}).status, 0);
    EXPECT_TRUE(d.wait_for_output("Demo information: still here")) << d.output();
    EXPECT_EQ(dtest::count(d.output(), "Demo information"), 1u);
}

/* The event loop is held in a trigger command until the test creates the
 * gate file. The gate message leaves the queue empty; of the flood, records
 * are queued while 1024 or fewer are outstanding (1025 of them) and the rest
 * are dropped. A let-through marker behind the flood shows, once it is
 * delivered, that the intake has seen the whole flood and the queue is empty.
 * No message follows: the two notices come on their own, once the drops have
 * waited a second with the queue under its mark, with the exact count; the
 * next message comes after them. */
TEST(IntakeDaemon, FloodThenSilenceReportsTheExactDropCountOnItsOwn)
{
    const int flood = 3000, queued = 1025;
    dtest::TempRoot root;
    /* console: every class but 31 (the flood's DEMO-10), so the flood stays
     * quiet; the flash log takes everything */
    root.write("etc/raslog.conf", settings("4 2147483647 -1", "4 0 -1"));
    root.write("etc/corvane/rastrigger.conf",
               "DEMO-9 1 [until test -e " + root.file("go") + "; do sleep 0.05; done]\n");
    dtest::DaemonOptions opts;
    opts.env["DODARIR_CFLOG_SLOTS"] = "4096"; /* room for every record of the test */
    dtest::Daemon d(root, opts);
    ASSERT_TRUE(d.start_running());

    ASSERT_EQ(log_tool(root, {"DEMO-9", "hold"}).status, 0);
    ASSERT_TRUE(d.wait_for_output("Demo gate: hold")) << d.output();
    [[maybe_unused]] long held_kib = anonymous_kib(d.pid()); /* before the backlog */

    dtest::RunResult r = log_tool(root, {"flood", std::to_string(flood)});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(log_tool(root, {"LOGD-2", "marker"}).status, 0);

    root.write("go", "");
    ASSERT_TRUE(d.wait_for_output("Log daemon notice: marker", 60000)) << d.output();
    std::string count = "Log queue overload: " + std::to_string(flood - queued) +
                        " messages dropped on queue dodarir_q (reason 0)";
    ASSERT_TRUE(d.wait_for_output(count)) << "no message follows, the notices come anyway\n"
                                          << d.output();

    ASSERT_EQ(log_tool(root, {"DEMO-4", "after"}).status, 0);
    ASSERT_TRUE(d.wait_for_output("Demo information: after")) << d.output();
    std::string out = d.output();
    size_t marker = out.find("Log daemon notice: marker");
    size_t first = out.find("[LOGD-3], 0, ");
    size_t second = out.find(count);
    size_t after = out.find("Demo information: after");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_LT(marker, first);
    EXPECT_LT(first, second);
    EXPECT_LT(second, after);
    EXPECT_EQ(dtest::count(out, "Log queue overload"), 1u);

    /* the totals since start against what was sent and what the flash log
     * holds: hold, flood, marker and after received; the two notices the
     * daemon's own; the flash log took every record that was not dropped */
    const unsigned long long received = flood + 3, dropped = flood - queued, own = 2;
    const unsigned long long to_cf = received - dropped + own;
    std::string text;
    ASSERT_TRUE(dtest::wait_until([&] {
        text = dtest::run(dtest::bin("dodarir-ctl"), {"status"}, root).out;
        return text.find("  delivered 4 cflog: " + std::to_string(to_cf) + "\n") !=
               std::string::npos;
    })) << text;
    std::string cf = log_tool(root, {"cflog"}).out;
    EXPECT_EQ(dtest::count(cf, "\n"), to_cf);
    std::string json = dtest::run(dtest::bin("dodarir-ctl"), {"status", "--json"}, root).out;
    struct Total {
        const char *text, *json;
        unsigned long long want;
    } totals[] = {
        {"received", "\"received\":", received},
        {"own records", "\"own\":", own},
        {"dropped by the queue", "\"dropped\":", dropped},
        {"refused by the subscription", "\"refused\":", 0},
        {"delivered 1 console", "{\"destination\":1,\"name\":\"console\",\"records\":", 5},
        {"delivered 2 syslog", "{\"destination\":2,\"name\":\"syslog\",\"records\":", 0},
        {"delivered 4 cflog", "{\"destination\":4,\"name\":\"cflog\",\"records\":", to_cf},
        {"console lines lost", "\"console_lost\":", 0},
        {"syslog records missed", "\"syslog_missed\":", 0},
        {"trigger commands run", "\"triggers_run\":", 1},
        {"trigger commands killed", "\"triggers_killed\":", 0},
    };
    size_t in_json = json.find("\"totals\":{");
    ASSERT_NE(in_json, std::string::npos) << json;
    for (const Total &t : totals) {
        SCOPED_TRACE(t.text);
        EXPECT_NE(text.find("  " + std::string(t.text) + ": " + std::to_string(t.want) + "\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(json.find(t.json + std::to_string(t.want), in_json), std::string::npos) << json;
    }

#ifndef DODARIR_TEST_SANITIZED /* their allocators keep freed memory on purpose */
    /* the backlog's copies and queue slots are given back within a second or
     * so of the queue running empty; what stays is the spare copies */
    if (held_kib >= 0) {
        long now = -1;
        EXPECT_TRUE(dtest::wait_until([&] {
            now = anonymous_kib(d.pid());
            return now >= 0 && now <= held_kib + 64;
        })) << now
            << " KiB against " << held_kib << " KiB while held";
    }
#endif
}

/* A load that wraps the default flash-log ring (1024 records) keeps no more
 * of its mapping resident than the ring; once appends pause, it is given
 * back within half a second or so. */
TEST(IntakeDaemon, FlashLogPagesAreGivenBackOnceAppendsPause)
{
    const char *emu = getenv("DODARIR_TEST_EMULATOR");
    if (emu != nullptr && *emu != '\0')
        GTEST_SKIP() << "under a user-mode emulator the mapping and its advice are the emulator's";
    dtest::TempRoot root;
    root.write("etc/raslog.conf", settings("0 0 0", "4 0 -1"));
    dtest::Daemon d(root);
    ASSERT_TRUE(d.start_running());
    const std::string file = "/var/log/dodarir/cflog";
    ASSERT_EQ(log_tool(root, {"DEMO-4", "first"}).status, 0);
    long kib = -1;
    ASSERT_TRUE(dtest::wait_until([&] { return (kib = mapping_rss_kib(d.pid(), file)) > 0; }))
        << "no mapping of the flash log";
    dtest::RunResult r = log_tool(root, {"flood", "3000"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(log_tool(root, {"DEMO-4", "last"}).status, 0);
    ASSERT_TRUE(dtest::wait_until(
        [&] {
            return log_tool(root, {"cflog"}).out.find("Demo information: last") !=
                   std::string::npos;
        },
        60000, 50));
    EXPECT_LE(mapping_rss_kib(d.pid(), file), (32 + 1024 * 544) / 1024 + 4);
    EXPECT_TRUE(
        dtest::wait_until([&] { return (kib = mapping_rss_kib(d.pid(), file)) <= 8; }, 10000, 20))
        << kib << " KiB of the flash log's mapping still resident";
}
