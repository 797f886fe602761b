/*
 * service_test.cpp - the daemon binary run as operators and service managers
 * run daemons: the signals they send (SIGHUP reloads both files, SIGUSR1 and
 * SIGUSR2 do nothing, none of them ends it).
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
    ASSERT_TRUE(d.wait_for_output("SIGHUP: reloading the settings and trigger files\n"))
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
