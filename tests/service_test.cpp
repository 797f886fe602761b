/*
 * service_test.cpp - the daemon binary run as operators and service managers
 * run daemons: the signals they send (SIGHUP reloads both files, SIGUSR1 and
 * SIGUSR2 do nothing, none of them ends it), the systemd unit's own command
 * line under a notify socket of the test's (READY=1, the watchdog cadence,
 * STOPPING=1), and help and version without a start.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

using dtest::Daemon;
using dtest::DaemonOptions;
using dtest::TempRoot;

namespace
{

const char SETTINGS_CONSOLE_OFF[] = "0 0 0 0\n1 0 0 0\n2 0 0 0\n3 0 0 0\n4 4 0 -1\n5\n\n\n";
const char SETTINGS_CONSOLE_ON[] = "0 0 0 0\n1 4 0 -1\n2 0 0 0\n3 0 0 0\n4 4 0 -1\n5\n\n\n";

dtest::RunResult tool(const TempRoot &root, const std::string &name,
                      const std::vector<std::string> &args)
{
    dtest::RunResult r = dtest::run(dtest::bin(name), args, root);
    EXPECT_EQ(r.status, 0) << name << " failed:\n" << r.out << r.err;
    return r;
}

/* Sends DEMO-4 with text and waits until the flash log holds it, so that
 * everything the daemon does with the message is done. */
bool send_and_wait(const TempRoot &root, const std::string &text)
{
    tool(root, "dodarir-log", {"DEMO-4", text});
    return dtest::wait_until([&] {
        return dtest::run(dtest::bin("dodarir-log"), {"cflog"}, root).out.find(text) !=
               std::string::npos;
    });
}

/* The systemd unit as shipped, and the value of one of its settings ("" when
 * it has none). */
std::string unit_text()
{
    std::ifstream in(std::string(DODARIR_SOURCE_DIR) + "/dist/dodarir.service.in");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
std::string unit_setting(const std::string &unit, const std::string &key)
{
    std::istringstream in(unit);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return "";
}

/* A notify socket of the test's, standing for systemd's: each datagram with
 * the steady-clock time it was taken. */
struct Notice {
    std::string text;
    std::chrono::steady_clock::time_point at;
};
class NotifySocket
{
  public:
    explicit NotifySocket(const std::string &path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (fd_ >= 0 && bind(fd_, (sockaddr *)&a, sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~NotifySocket()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    /* The next datagram within timeout_ms; false when none came. */
    bool next(Notice *n, int timeout_ms)
    {
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[256];
        ssize_t got = recv(fd_, buf, sizeof buf, 0);
        if (got < 0)
            return false;
        n->text.assign(buf, (size_t)got);
        n->at = std::chrono::steady_clock::now();
        return true;
    }

  private:
    std::string path_;
    int fd_ = -1;
};

long long ms_between(std::chrono::steady_clock::time_point a,
                     std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

/* The signals a process ignores, from the SigIgn line of /proc/<pid>/status. */
unsigned long long ignored_mask(const std::string &status_line)
{
    return strtoull(status_line.substr(status_line.find(':') + 1).c_str(), nullptr, 16);
}

} // namespace

// SIGHUP re-reads the settings file and the trigger file on the daemon's own
// reload path: a filter turned on in the file and a trigger added to its file
// act on the next message, the reload's diagnostics are printed, and the
// daemon lives on through SIGHUP, SIGUSR1 and SIGUSR2. The trigger command,
// started after all of them, ignores none of them.
TEST(Service, SighupReloadsBothFilesAndNoSignalOfTheOperatorsEndsTheDaemon)
{
    TempRoot root;
    root.write("etc/raslog.conf", SETTINGS_CONSOLE_OFF);
    Daemon d(root);
    ASSERT_TRUE(d.start_running()) << d.output() << d.errors();
    ASSERT_TRUE(send_and_wait(root, "before the reload"));
    EXPECT_EQ(d.output().find("Demo information: before the reload"), std::string::npos);

    root.write("etc/raslog.conf", SETTINGS_CONSOLE_ON);
    root.write("etc/corvane/rastrigger.conf",
               "DEMO-4 -1 [grep ^SigIgn /proc/self/status > " + root.file("dispositions") + "]\n");
    for (int signo : {SIGUSR1, SIGUSR2, SIGHUP}) {
        ASSERT_EQ(kill(d.pid(), signo), 0);
        ASSERT_TRUE(d.running()) << "signal " << signo;
    }
    ASSERT_TRUE(
        d.wait_for_output("SIGHUP: reloading the catalogs, the settings and trigger files\n"))
        << d.output();
    ASSERT_TRUE(d.wait_for_output("dodarir filter: 1 4 0 -1")) << d.output();
    ASSERT_TRUE(d.wait_for_output("trigger entry = DEMO-4")) << d.output();

    ASSERT_TRUE(send_and_wait(root, "after the reload"));
    EXPECT_TRUE(d.wait_for_output("Demo information: after the reload")) << d.output();
    ASSERT_TRUE(dtest::wait_until([&] {
        std::string s = root.read("dispositions");
        return !s.empty() && s.back() == '\n';
    })) << "the trigger command did not run";
    unsigned long long ignored = ignored_mask(root.read("dispositions"));
    for (int signo : {SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE})
        EXPECT_EQ(ignored & (1ull << (signo - 1)), 0u) << "the command ignores signal " << signo;

    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(kill(d.pid(), SIGHUP), 0);
    ASSERT_TRUE(send_and_wait(root, "still here"));
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(d.errors().find("Sanitizer"), std::string::npos) << d.errors();
}

// The daemon under the unit's own command line and a notify socket of the
// test's, as systemd starts it: READY=1 within 2 s of the start, once start-up
// is complete (not after the 60-second watchdog registration); then
// WATCHDOG=1 at least once per period, as the unit's WatchdogSec demands (here
// a period of 2 s, so that the cadence shows in seconds); STOPPING=1 at the
// end, which has status 0.
TEST(Service, UnderTheUnitsCommandLineReadyComesAtOnceAndRefreshesKeepTheCadence)
{
    std::string unit = unit_text();
    EXPECT_EQ(unit_setting(unit, "Type"), "notify");
    EXPECT_EQ(unit_setting(unit, "Restart"), "always");
    EXPECT_GT(atoi(unit_setting(unit, "WatchdogSec").c_str()), 0);
    std::istringstream words(unit_setting(unit, "ExecStart"));
    std::string program, word;
    words >> program;
    ASSERT_EQ(program, "@DODARIR_SBINDIR@/dodarir");
    std::vector<std::string> args;
    while (words >> word)
        args.push_back(word);

    TempRoot root;
    NotifySocket notify(root.file("notify.sock"));
    ASSERT_TRUE(notify.ok());
    const int period_ms = 2000;
    Daemon d(root, DaemonOptions{args,
                                 {{"NOTIFY_SOCKET", root.file("notify.sock")},
                                  {"WATCHDOG_USEC", std::to_string(period_ms * 1000)}}});
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(d.start());
    Notice n;
    ASSERT_TRUE(notify.next(&n, 10000)) << "no notification at all\n" << d.output() << d.errors();
    EXPECT_EQ(n.text, "READY=1") << "the first notification";
    EXPECT_LE(ms_between(start, n.at), 2000) << "READY=1 came late";
    EXPECT_NE(d.output().find("Dodarir running\n"), std::string::npos)
        << "READY=1 before start-up ended";

    auto last = n.at;
    int refreshes = 0;
    long long longest = 0;
    while (ms_between(n.at, last) < 3 * period_ms) {
        Notice r;
        ASSERT_TRUE(notify.next(&r, 3 * period_ms)) << "the refreshes stopped";
        ASSERT_EQ(r.text, "WATCHDOG=1");
        longest = std::max(longest, ms_between(last, r.at));
        last = r.at;
        ++refreshes;
    }
    EXPECT_LE(longest, period_ms) << "a refresh came later than the watchdog allows";
    EXPECT_GE(refreshes, 3);

    EXPECT_EQ(d.stop(), 0);
    while (notify.next(&n, 2000) && n.text == "WATCHDOG=1")
        ;
    EXPECT_EQ(n.text, "STOPPING=1");
}
