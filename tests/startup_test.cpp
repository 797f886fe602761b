/*
 * startup_test.cpp - the daemon binary's start-up: console messages and their
 * order under each diagnostic level, the command line, the start-up record,
 * and every failing step with the assertion facility abandoning or carrying
 * on (reached through the platform's fault switch), with its exit status.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "core.h"
#include "dodarir.h"
#include "harness.h"
#include "raslog_client.h"
#include "seeprom.h"
#include "sysmod.h"

using dtest::Daemon;
using dtest::DaemonOptions;
using dtest::TempRoot;

namespace
{

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
        out.push_back(line);
    return out;
}

// The start-up lines of the core, in the order they must appear.
const std::vector<std::string> core_lines = {
    "mqCreate",
    "Starting dodarir ipc",
    "get config",
    "Create raslog management ioss",
    "register raslog management ioss",
    "Dodarir running",
};

// Index of each wanted line among the output lines, in order; -1 if missing.
std::vector<int> positions(const std::vector<std::string> &out, const std::string &prefix)
{
    std::vector<int> pos;
    size_t from = 0;
    for (const auto &want : core_lines) {
        int found = -1;
        for (size_t i = from; i < out.size(); ++i) {
            if (out[i] == prefix + want ||
                (!prefix.empty() && std::regex_match(out[i], std::regex(prefix + want)))) {
                found = (int)i;
                from = i + 1;
                break;
            }
        }
        pos.push_back(found);
    }
    return pos;
}

} // namespace

TEST(Startup, LevelOnePrintsTheStepsInOrder)
{
    TempRoot root;
    Daemon d(root, DaemonOptions{{"-l", "1"}, {}});
    ASSERT_TRUE(d.start_running()) << d.output() << d.errors();
    auto pos = positions(lines_of(d.output()), "");
    for (size_t i = 0; i < pos.size(); ++i)
        EXPECT_GE(pos[i], 0) << "missing or out of order: " << core_lines[i] << "\n" << d.output();
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.stop(), 0);
}

TEST(Startup, LevelTwoPrefixesFunctionAndLine)
{
    TempRoot root;
    Daemon d(root, DaemonOptions{{"-l", "2"}, {}});
    ASSERT_TRUE(d.start_running()) << d.output();
    auto pos = positions(lines_of(d.output()), "fun:main ln:[0-9]+ ");
    for (size_t i = 0; i < pos.size(); ++i)
        EXPECT_GE(pos[i], 0) << "missing prefix or order: " << core_lines[i] << "\n" << d.output();
    EXPECT_EQ(d.stop(), 0);
}

// Levels that print nothing: 0, and text that is not a number.
TEST(Startup, LevelZeroAndNonNumberAreSilent)
{
    for (const char *level : {"0", "abc"}) {
        TempRoot root;
        Daemon d(root, DaemonOptions{{"-l", level}, {}});
        ASSERT_TRUE(d.start());
        ASSERT_TRUE(dtest::wait_until([&] { return root.exists("run/dodarir/DODARIR_IPC.sock"); }))
            << level;
        ASSERT_TRUE(dtest::wait_until([&] { return root.exists("run/dodarir/raslog.sock"); }));
        EXPECT_TRUE(d.running());
        d.stop();
        EXPECT_EQ(d.output(), "") << "-l " << level;
    }
}

// The option parser's complaint about an unknown option or a missing
// argument is all that happens; start-up goes on.
TEST(Startup, IgnoredAndUnknownOptionsLetStartUpGoOn)
{
    struct Case {
        std::vector<std::string> args;
        const char *complaint;
    } cases[] = {
        {{"-S", "x", "-s", "y", "-q", "-l", "1", "extra"}, "invalid option -- 'q'"},
        {{"-l", "1", "-s"}, "option requires an argument -- 's'"},
        {{"-l", "1", "--bogus"}, "unrecognized option '--bogus'"},
        {{"-l", "1", "--help=x"}, "option '--help' doesn't allow an argument"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.complaint);
        TempRoot root;
        Daemon d(root, DaemonOptions{c.args, {}});
        ASSERT_TRUE(d.start_running()) << d.output() << d.errors();
        EXPECT_NE(d.errors().find(std::string(": ") + c.complaint + "\n"), std::string::npos)
            << d.errors();
        EXPECT_EQ(dtest::count(d.errors(), "\n"), 1u) << d.errors();
        EXPECT_EQ(d.stop(), 0);
    }
}

// The 12-byte record: reserved word, low 16 bits of the slot, filler, reserved.
TEST(Startup, HaconfigRecordCarriesTheSlot)
{
    struct Case {
        const char *slot; // DODARIR_CP_SLOT; "" leaves the default
        uint16_t want;
        bool config_exists;
    } cases[] = {
        {"", 1, false},                  // default slot, config/ created
        {"7", 7, true},                  // an existing config/ does not disturb it
        {"70000", 70000 & 0xffff, true}, // above 65535: its low 16 bits
    };
    for (const auto &c : cases) {
        TempRoot root;
        if (!c.config_exists)
            rmdir(root.file("config").c_str());
        Daemon d(root, DaemonOptions{{"-l", "1"}, {{"DODARIR_CP_SLOT", c.slot}}});
        ASSERT_TRUE(d.start_running()) << d.output();
        std::string rec = root.read("config/haconfig");
        ASSERT_EQ(rec.size(), 12u) << c.slot;
        unsigned char want[12] = {0};
        memcpy(want + 4, &c.want, 2);
        EXPECT_EQ(memcmp(rec.data(), want, 12), 0) << c.slot;
        struct stat st;
        ASSERT_EQ(stat(root.file("config").c_str(), &st), 0);
        if (!c.config_exists) {
            EXPECT_EQ(st.st_mode & 0777, 0755u) << "config/ must not be world-writable";
        }
        EXPECT_EQ(d.output().find("write haconfig failed"), std::string::npos);
        d.stop();
    }
}

TEST(Startup, UnwritableConfigIsReportedAndStartUpGoesOn)
{
    TempRoot root;
    rmdir(root.file("config").c_str());
    root.write("config", "not a directory"); // even root cannot create config/haconfig
    Daemon d(root);
    ASSERT_TRUE(d.start_running()) << d.output();
    EXPECT_NE(d.output().find("write haconfig failed: -2\n"), std::string::npos) << d.output();
    EXPECT_EQ(d.stop(), 0);
}

// A lock or socket that cannot be made ends start-up with a line naming its
// path and the reason: a file where the run directory goes stops the lock, a
// directory where a socket goes stops that socket.
TEST(Startup, SocketFailuresNameThePathAndTheReason)
{
    struct Case {
        const char *in_the_way; // made before the start; ends in '/' for a directory
        const char *error;      // "<who>: <step> \"<root>/<path>\": <reason>"
    } cases[] = {
        {"run/dodarir", "dodarir: lock \"%s/run/dodarir/dodarir.pid\": Not a directory"},
        {"run/dodarir/DODARIR_IPC.sock/",
         "ipc: bind \"%s/run/dodarir/DODARIR_IPC.sock\": Address already in use"},
        {"run/dodarir/raslog.sock/",
         "raslog: bind \"%s/run/dodarir/raslog.sock\": Address already in use"},
    };
    for (const Case &c : cases) {
        TempRoot root;
        std::string rel = c.in_the_way;
        if (rel.back() == '/')
            std::filesystem::create_directories(root.file(rel));
        else
            root.write(rel, "");
        Daemon d(root);
        ASSERT_TRUE(d.start());
        EXPECT_EQ(d.wait_exit(), 255) << c.in_the_way;
        char want[512];
        snprintf(want, sizeof want, c.error, root.path().c_str());
        EXPECT_NE(d.errors().find(std::string(want) + "\n"), std::string::npos) << d.errors();
    }
}

// The start-up record is written as a new file renamed into place: a link at
// config/haconfig is replaced, its target left alone; a FIFO there is
// replaced too, never opened (start-up does not block on it). A link at
// run/dodarir or at run/ itself stops start-up at the lock with the reason,
// and nothing is made where it points.
TEST(Startup, LinksAndFifosInTheDaemonsPlacesAreNeitherFollowedNorOpened)
{
    struct Case {
        const char *what;
        bool starts;
    } cases[] = {
        {"config/haconfig a link", true},
        {"config/haconfig a FIFO", true},
        {"run/dodarir a link", false},
        {"run a link", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        root.write("victim", "precious\n");
        std::filesystem::create_directories(root.file("elsewhere"));
        std::string what = c.what;
        if (what == "config/haconfig a link")
            ASSERT_EQ(symlink(root.file("victim").c_str(), root.file("config/haconfig").c_str()),
                      0);
        else if (what == "config/haconfig a FIFO")
            ASSERT_EQ(mkfifo(root.file("config/haconfig").c_str(), 0644), 0);
        else if (what == "run/dodarir a link") {
            std::filesystem::create_directories(root.file("run"));
            ASSERT_EQ(symlink(root.file("elsewhere").c_str(), root.file("run/dodarir").c_str()), 0);
        } else {
            ASSERT_EQ(symlink(root.file("elsewhere").c_str(), root.file("run").c_str()), 0);
        }
        Daemon d(root);
        if (c.starts) {
            ASSERT_TRUE(d.start_running()) << d.output() << d.errors();
            struct stat st;
            ASSERT_EQ(lstat(root.file("config/haconfig").c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_size, 12);
            for (const auto &e : std::filesystem::directory_iterator(root.file("config")))
                EXPECT_EQ(e.path().filename(), "haconfig") << "left in config/";
            EXPECT_EQ(d.output().find("write haconfig failed"), std::string::npos) << d.output();
            EXPECT_EQ(d.stop(), 0);
        } else {
            ASSERT_TRUE(d.start());
            EXPECT_EQ(d.wait_exit(), 255);
            EXPECT_NE(d.errors().find("dodarir: lock \"" + root.file("run/dodarir/dodarir.pid") +
                                      "\": Too many levels of symbolic links\n"),
                      std::string::npos)
                << d.errors();
        }
        EXPECT_EQ(root.read("victim"), "precious\n");
        EXPECT_TRUE(std::filesystem::is_empty(root.file("elsewhere")));
    }
}

// Below the descriptors it needs (32 of its own, 16 management connections)
// the daemon raises its soft limit when the hard one allows, and otherwise
// refuses to start with one line naming the limit, rather than start and shed
// every management connection. At the floor, 15 idle connections held, a
// 16th is answered and a message reaches the flash log.
TEST(Startup, DescriptorLimitLeavesRoomForManagement)
{
    struct Case {
        long soft, hard;
        bool starts;
    } cases[] = {
        {16, 16, false}, // too low, and cannot be raised
        {16, 0, true},   // raised to what it needs (0: the hard limit of the test)
        {48, 48, true},  // just enough
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.soft) + "/" + std::to_string(c.hard));
        TempRoot root;
        root.write("etc/raslog.conf", "0 0 0 0\n1 0 0 0\n2 0 0 0\n3 0 0 0\n4 4 0 -1\n0\n\n\n");
        DaemonOptions opts;
        opts.nofile = c.soft;
        struct rlimit mine;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
        long own_hard = mine.rlim_max == RLIM_INFINITY ? 4096 : (long)mine.rlim_max;
        opts.nofile_hard = c.hard ? c.hard : own_hard;
        Daemon d(root, opts);
        if (!c.starts) {
            ASSERT_TRUE(d.start());
            EXPECT_EQ(d.wait_exit(), 255);
            EXPECT_EQ(d.errors(), "dodarir: the descriptor limit (RLIMIT_NOFILE) is 16, hard 16: "
                                  "the daemon needs 32 of its own and 16 for management "
                                  "connections, 48 in all\n");
            EXPECT_FALSE(root.exists("run/dodarir/dodarir.pid"));
            continue;
        }
        ASSERT_TRUE(d.start_running()) << d.errors();
        std::vector<int> held;
        for (int i = 0; i < 15; ++i) {
            int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            snprintf(addr.sun_path, sizeof addr.sun_path, "%s",
                     root.file("run/dodarir/DODARIR_IPC.sock").c_str());
            ASSERT_EQ(connect(fd, (sockaddr *)&addr, sizeof addr), 0);
            held.push_back(fd);
        }
        auto status = dtest::run(dtest::bin("dodarir-ctl"), {"status"}, root);
        EXPECT_EQ(status.status, 0) << status.err;
        EXPECT_EQ(dtest::run(dtest::bin("dodarir-log"), {"DEMO-4", "room"}, root).status, 0);
        EXPECT_TRUE(dtest::wait_until([&] {
            return dtest::run(dtest::bin("dodarir-log"), {"cflog"}, root)
                       .out.find("Demo information: room") != std::string::npos;
        }));
        EXPECT_EQ(d.errors().find("cannot accept"), std::string::npos) << d.errors();
        for (int fd : held)
            close(fd);
        EXPECT_EQ(d.stop(), 0);
    }
}

// One daemon per root: a second one on the same root is refused by the lock
// before it touches a socket, with one line naming the first one's pid and
// status 3; the first one's sockets are the very files they were, and it
// goes on serving. At its normal end the sockets and the pid file go.
TEST(Startup, SecondDaemonOnTheRootIsRefusedByTheLock)
{
    TempRoot root;
    Daemon first(root);
    ASSERT_TRUE(first.start_running()) << first.errors();
    const char *files[] = {"run/dodarir/DODARIR_IPC.sock", "run/dodarir/raslog.sock",
                           "run/dodarir/dodarir.pid"};
    struct stat before[3];
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(lstat(root.file(files[i]).c_str(), &before[i]), 0) << files[i];
    EXPECT_EQ(root.read("run/dodarir/dodarir.pid"), std::to_string(first.pid()) + "\n");

    Daemon second(root);
    ASSERT_TRUE(second.start());
    EXPECT_EQ(second.wait_exit(), 3);
    EXPECT_EQ(second.errors(), "dodarir: another dodarir (pid " + std::to_string(first.pid()) +
                                   ") runs on this root: \"" +
                                   root.file("run/dodarir/dodarir.pid") + "\" is locked\n");
    EXPECT_EQ(second.output(), "");
    for (int i = 0; i < 3; ++i) {
        struct stat now;
        ASSERT_EQ(lstat(root.file(files[i]).c_str(), &now), 0) << files[i];
        EXPECT_TRUE(now.st_dev == before[i].st_dev && now.st_ino == before[i].st_ino) << files[i];
    }
    auto get = dtest::run(dtest::bin("dodarir-ctl"), {"get-facility"}, root);
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(dtest::run(dtest::bin("dodarir-log"), {"DEMO-1"}, root).status, 0);

    EXPECT_EQ(first.stop(), 0);
    for (const char *f : files)
        EXPECT_FALSE(root.exists(f)) << f << " left at a normal exit";
}

// A daemon that died without its exit (SIGKILL) leaves its pid file and
// sockets behind but holds no lock: the next daemon takes them over.
TEST(Startup, LockOfADeadDaemonIsTakenOver)
{
    TempRoot root;
    {
        Daemon dead(root);
        ASSERT_TRUE(dead.start_running()) << dead.errors();
        kill(dead.pid(), SIGKILL);
        EXPECT_EQ(dead.wait_exit(), 128 + SIGKILL);
    }
    ASSERT_TRUE(root.exists("run/dodarir/dodarir.pid"));
    ASSERT_TRUE(root.exists("run/dodarir/DODARIR_IPC.sock"));
    Daemon next(root);
    ASSERT_TRUE(next.start_running()) << next.errors();
    EXPECT_EQ(root.read("run/dodarir/dodarir.pid"), std::to_string(next.pid()) + "\n");
    auto get = dtest::run(dtest::bin("dodarir-ctl"), {"get-facility"}, root);
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(next.stop(), 0);
    EXPECT_FALSE(root.exists("run/dodarir/dodarir.pid"));
}

// Started without descriptors 0, 1 and 2, the daemon opens each on /dev/null
// before anything else: the SIGHUP pipe and the sockets take none of them, so
// error lines (a bad datagram's) reload nothing and console output goes
// nowhere; management and delivery work as ever.
TEST(Startup, ClosedStandardDescriptorsAreOpenedOnDevNull)
{
    const std::vector<std::vector<int>> cases = {{0, 1, 2}, {1, 2}, {2}};
    for (const auto &closed : cases) {
        TempRoot root;
        root.write("etc/raslog.conf", "0 0 0 0\n1 4 0 -1\n2 0 0 0\n3 0 0 0\n4 4 0 -1\n0\n\n\n");
        DaemonOptions opts;
        opts.closed_fds = closed;
        Daemon d(root, opts);
        ASSERT_TRUE(d.start());
        ASSERT_TRUE(dtest::wait_until(
            [&] { return dtest::run(dtest::bin("dodarir-ctl"), {"status"}, root).status == 0; },
            15000, 50));
        for (int fd : closed) {
            char link[64], target[256] = {};
            snprintf(link, sizeof link, "/proc/%d/fd/%d", (int)d.pid(), fd);
            ASSERT_GT(readlink(link, target, sizeof target - 1), 0) << link;
            EXPECT_STREQ(target, "/dev/null") << "descriptor " << fd;
        }
        std::string bad(10, 'x'); // discarded, with a line on standard error
        ASSERT_TRUE(dtest::intake_send(root, bad.data(), bad.size()));
        EXPECT_EQ(dtest::run(dtest::bin("dodarir-log"), {"DEMO-4", "after"}, root).status, 0);
        EXPECT_TRUE(dtest::wait_until([&] {
            return dtest::run(dtest::bin("dodarir-log"), {"cflog"}, root)
                       .out.find("Demo information: after") != std::string::npos;
        }));
        EXPECT_EQ(d.stop(), 0);
    }
}

// A daemon that ended without its exit handler (SIGKILL) leaves its pid file:
// the next start says so in its notice, with the pid and the newest flash-log
// record it left. An end through the exit handler, or a start-up that failed,
// removes the file, and the next start says nothing.
TEST(Startup, UncleanEndIsToldAtTheNextStart)
{
    TempRoot root;
    root.write("etc/raslog.conf", "0 0 0 0\n1 0 0 0\n2 0 0 0\n3 0 0 0\n4 4 0 -1\n0\n\n\n");
    auto cflog = [&] { return dtest::run(dtest::bin("dodarir-log"), {"cflog"}, root).out; };
    const std::string told = "ended without its exit";
    pid_t killed;
    {
        Daemon d(root);
        ASSERT_TRUE(d.start_running());
        ASSERT_EQ(dtest::run(dtest::bin("dodarir-log"), {"flood", "5"}, root).status, 0);
        ASSERT_TRUE(dtest::wait_until([&] { return dtest::count(cflog(), "\n") == 5; }));
        killed = d.pid();
        kill(killed, SIGKILL);
        EXPECT_EQ(d.wait_exit(), 128 + SIGKILL);
    }
    {
        Daemon d(root);
        ASSERT_TRUE(d.start_running());
        EXPECT_TRUE(dtest::wait_until([&] { return cflog().find(told) != std::string::npos; }));
        std::string log = cflog();
        EXPECT_NE(log.find("Log daemon notice: the previous dodarir (pid " +
                           std::to_string(killed) +
                           ") ended without its exit; the newest flash-log record it left "
                           "is number 5\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(d.stop(), 0);
    }
    {
        Daemon d(root, DaemonOptions{{"-l", "1"}, {{"DODARIR_FAIL", "msgQCreate"}}});
        ASSERT_TRUE(d.start());
        EXPECT_EQ(d.wait_exit(), 255);
    }
    Daemon d(root);
    ASSERT_TRUE(d.start_running());
    ASSERT_EQ(dtest::run(dtest::bin("dodarir-log"), {"DEMO-4", "last"}, root).status, 0);
    EXPECT_TRUE(dtest::wait_until([&] { return cflog().find("last") != std::string::npos; }));
    EXPECT_EQ(dtest::count(cflog(), told), 1u) << cflog();
    EXPECT_EQ(d.stop(), 0);
}

// The tools look the daemon's sockets up; finding none, they create nothing.
TEST(Startup, ToolsWithoutADaemonCreateNoDirectories)
{
    TempRoot root;
    EXPECT_EQ(dtest::run(dtest::bin("dodarir-ctl"), {"get-facility"}, root).status, 3);
    EXPECT_EQ(dtest::run(dtest::bin("dodarir-log"), {"DEMO-1"}, root).status, 1);
    EXPECT_FALSE(root.exists("run"));
    EXPECT_FALSE(root.exists("var"));
}

// Each failing step: the fault that causes it, the condition and flags the
// assertion facility sees, the message when abandoning, the exit status.
struct FailCase {
    const char *fault;
    const char *cond;
    const char *flags;
    const char *message; // "" when the step prints none
    int status;
};

// Test listings name a case by its fault.
void PrintTo(const FailCase &c, std::ostream *os)
{
    *os << c.fault;
}

class StartupFailure : public ::testing::TestWithParam<FailCase>
{
};

TEST_P(StartupFailure, AbandonsWithItsMessageAndStatus)
{
    const FailCase &c = GetParam();
    TempRoot root;
    Daemon d(root, DaemonOptions{{"-l", "1"}, {{"DODARIR_FAIL", c.fault}}});
    ASSERT_TRUE(d.start());
    EXPECT_EQ(d.wait_exit(), c.status) << d.output() << d.errors();
    std::string out = d.output();
    if (*c.message) {
        EXPECT_NE(out.find(std::string(c.message) + "\n"), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("Dodarir running"), std::string::npos) << out;
    std::string err = d.errors();
    // condition, file name, line and flags in one word, the value when one goes
    std::string report = std::string("assert: (") + c.cond + ") failed in dodarir line ";
    EXPECT_NE(err.find(report), std::string::npos) << err;
    EXPECT_TRUE(std::regex_search(
        err, std::regex("failed in dodarir line [1-9][0-9]* flags " + std::string(c.flags))))
        << err;
}

TEST_P(StartupFailure, CarriesOnWhenTheAssertionFacilitySaysSo)
{
    const FailCase &c = GetParam();
    TempRoot root;
    Daemon d(root, DaemonOptions{{"-l", "1"},
                                 {{"DODARIR_FAIL", c.fault}, {"DODARIR_ASSERT", "continue"}}});
    ASSERT_TRUE(d.start_running()) << d.output() << d.errors();
    if (*c.message) {
        EXPECT_EQ(d.output().find(std::string(c.message) + "\n"), std::string::npos) << d.output();
    }
    EXPECT_NE(d.errors().find(c.cond), std::string::npos) << d.errors();
    EXPECT_TRUE(d.running());
    d.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StartupFailure,
    ::testing::Values(
        FailCase{"sysModInit", "((rc == 0) && (SysModHandle != NULL))", "0x41 value -1\n",
                 "sysmod init error: -1", 255},
        FailCase{"msgQCreate", "dodarir_q != NULL", "0x40\n", "mqCreate dodarir_q", 255},
        FailCase{"giot_create", "(rc == 0)", "0x41 value -1\n", "giot_create: -1", 255},
        FailCase{"ipc_ioss_create", "(rc == 0)", "0x41 value -1\n", "ipc_ioss_create: -1", 255},
        FailCase{"giot_register@1", "(rc == 0)", "0x41 value -1\n", "giot_register: -1", 255},
        FailCase{"raslogm_ioss_create", "(rc == 0)", "0x41 value -1\n", "", 255},
        FailCase{"giot_register@2", "(rc == 0)", "0x41 value -1\n", "giot_register: -1", 255},
        FailCase{"wt_exec", "(rc == 0)", "0x41 value -1\n", "wt_exec: -1", 255},
        // from here on the exit handler ends the process with status 0
        FailCase{"portLogOpen", "(rc >= 0)", "0x41 value -1\n", " failed to open portlog device",
                 0},
        FailCase{"updateSyslogdConf", "(rc != -1)", "0x41 value -1\n",
                 " failed to setup /etc/syslog.conf", 0},
        FailCase{"swd_init", "(rc != -1)", "0x41 value -1\n", "swd_init", 0}),
    [](const auto &info) {
        std::string n = info.param.fault;
        for (auto &ch : n)
            if (!isalnum((unsigned char)ch))
                ch = '_';
        return n;
    });

TEST(Startup, QueueFailureWithLevelZeroPrintsNothing)
{
    TempRoot root;
    Daemon d(root, DaemonOptions{{"-l", "0"}, {{"DODARIR_FAIL", "msgQCreate"}}});
    ASSERT_TRUE(d.start());
    EXPECT_EQ(d.wait_exit(), 255);
    EXPECT_EQ(d.output(), "");
}

// An abandoned syslog-daemon set-up closes the port log device again; a
// later failure ends through the exit handler, which closes the IPC library.
TEST(Startup, LateFailuresCleanUp)
{
    TempRoot root;
    {
        Daemon d(root, DaemonOptions{{"-l", "1"}, {{"DODARIR_FAIL", "updateSyslogdConf"}}});
        ASSERT_TRUE(d.start());
        EXPECT_EQ(d.wait_exit(), 0) << d.output();
        EXPECT_NE(root.read("var/log/dodarir/portlog").find("closed"), std::string::npos)
            << root.read("var/log/dodarir/portlog");
    }
    {
        Daemon d(root, DaemonOptions{{"-l", "1"}, {{"DODARIR_FAIL", "swd_init"}}});
        ASSERT_TRUE(d.start());
        EXPECT_EQ(d.wait_exit(), 0) << d.output();
        EXPECT_FALSE(root.exists("run/dodarir/DODARIR_IPC.sock")) << "ipcExit closes the service";
    }
}

// The exit handler runs on whichever thread ends the process (a signal ends
// it on the platform's exit thread) while the main thread may be writing to
// the SEEPROM error log with the system-module handle: the handle is handed
// over without a race. In a forked child, so that the handler's end of the
// process ends only the child; the thread sanitizer's report is the failure.
TEST(Startup, ExitHandlerReleasesTheHandleWithoutARace)
{
    TempRoot root;
    int err[2];
    ASSERT_EQ(0, pipe(err));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(err[1], 2);
        setenv("DODARIR_ROOT", root.path().c_str(), 1);
        if (sysModInit(&SysModHandle) != 0)
            _exit(3);
        std::thread([] {
            for (int i = 0; i < 1000000; i++)
                dodarir_seeprom("a message", 0x7fff0001u); /* no such object */
        }).detach();
        usleep(20000);
        dodarir_exit(0, nullptr);
        _exit(4); /* not reached: the handler ends the process */
    }
    close(err[1]);
    std::string errors = dtest::read_all(err[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << errors;
    EXPECT_EQ(std::string::npos, errors.find("ThreadSanitizer")) << errors;
}

TEST(Startup, TermEndsThroughTheExitHandler)
{
    TempRoot root;
    Daemon d(root);
    ASSERT_TRUE(d.start_running());
    EXPECT_EQ(d.stop(), 0);
    for (const char *f :
         {"run/dodarir/DODARIR_IPC.sock", "run/dodarir/raslog.sock", "run/dodarir/dodarir.pid"})
        EXPECT_FALSE(root.exists(f)) << f;
}

namespace
{

// Processor time (user + system, ms) that a running process has used so far.
long cpu_ms_so_far(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(paren + 1));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) { // state is field 3
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

} // namespace

// An idle daemon ends at once after SIGTERM: with nothing queued the
// wind-down has nothing to wait for. Timed from the moment its intake is
// shut (the sanitizers may hold the signal back a while before that), with
// the processor time it used meanwhile.
TEST(Startup, IdleDaemonEndsAtOnceAfterTerm)
{
    TempRoot root;
    // The thread sanitizer's runtime sleeps a second at the end of a process
    // that has threads (atexit_sleep_ms): that second is not the daemon's.
    const char *tsan = getenv("TSAN_OPTIONS");
    DaemonOptions opts;
    opts.env["TSAN_OPTIONS"] =
        std::string(tsan ? tsan : "") + (tsan ? ":" : "") + "atexit_sleep_ms=0";
    Daemon d(root, opts);
    ASSERT_TRUE(d.start_running());
    int fd = dtest::intake_connect(root);
    ASSERT_GE(fd, 0) << strerror(errno);
    raslog_msg_t probe; // of no severity: refused by the subscription, never queued
    ASSERT_EQ(raslog_client::build(0x100004, {raslog_client::Arg::str("probe")}, {}, &probe), 0);
    probe.msg_def.severity = 0;
    long cpu_before = cpu_ms_so_far(d.pid());
    ASSERT_GE(cpu_before, 0);

    ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
    ASSERT_TRUE(dtest::wait_until(
        [&] {
            if (send(fd, &probe, sizeof probe, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                (errno == EPIPE || errno == ECONNREFUSED))
                return true; // shut, or the daemon already gone
            return !d.running();
        },
        30000, 1))
        << "the intake was not shut after SIGTERM";
    auto shut = std::chrono::steady_clock::now();
    close(fd);
    EXPECT_EQ(d.wait_exit(10000), 0);
    long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - shut)
                  .count();
    EXPECT_LT(ms, 1000) << "an idle daemon took " << ms
                        << " ms to end once its intake was shut: the wind-down waited for "
                           "its deadline with nothing queued";
    long cpu = d.cpu_ms() - cpu_before;
    EXPECT_LT(cpu, 500) << "the daemon used " << cpu
                        << " ms of processor time to end while idle: the wind-down spun";
}

// Carrying on past a failed queue creation: messages and management requests
// that would use the missing queue are refused, and the daemon stays up.
TEST(Startup, CarryingOnWithoutAQueueNeverCrashes)
{
    TempRoot root;
    Daemon d(root, DaemonOptions{{"-l", "1"},
                                 {{"DODARIR_FAIL", "msgQCreate"}, {"DODARIR_ASSERT", "continue"}}});
    ASSERT_TRUE(d.start_running()) << d.output() << d.errors();
    auto sent = dtest::run(dtest::bin("dodarir-log"), {"DEMO-1"}, root);
    EXPECT_EQ(sent.status, 0) << sent.err;
    auto dump = dtest::run(dtest::bin("dodarir-ctl"), {"debug", "dump"}, root);
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_TRUE(d.wait_for_output("Outstanding msg queue=0"));
    EXPECT_TRUE(d.running());
    d.stop();
}
