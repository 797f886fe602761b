/*
 * event_loop_test.cpp - the event loop: what each kind of queue record makes
 * it do (in-process, with records no real sender would build), and its
 * watchdog keeping in the real binary: the receive time-out follows the
 * refresh period, and registration waits for more than 60 whole seconds of
 * the wall clock, which a preloaded shim moves instead of waiting.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "core.h"
#include "diag.h"
#include "dodarir.h"
#include "harness.h"
#include "intake.h"
#include "msgq.h"
#include "plat.h"
#include "queue.h"
#include "raslog.h"

namespace
{

// One root for the whole process (the platform reads DODARIR_ROOT once), and
// standard output teed: everything printed (the loop's lines and the test
// framework's) still reaches the real output and is also kept for checking.
struct LoopWorld {
    const dtest::TempRoot &root = dtest::process_root();
    std::mutex lock;
    std::string seen; // under lock
    LoopWorld()
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            abort();
        fflush(stdout);
        int real_out = dup(1);
        dup2(p[1], 1);
        close(p[1]);
        setvbuf(stdout, nullptr, _IOLBF, 0);
        std::thread([this, in = p[0], real_out] {
            char buf[4096];
            ssize_t n;
            while ((n = read(in, buf, sizeof buf)) > 0) {
                {
                    std::lock_guard<std::mutex> hold(lock);
                    seen.append(buf, (size_t)n);
                }
                (void)!write(real_out, buf, (size_t)n);
            }
        }).detach();
    }
    std::string output()
    {
        std::lock_guard<std::mutex> hold(lock);
        return seen;
    }
};

LoopWorld &world()
{
    static LoopWorld *w = new LoopWorld();
    return *w;
}

/* A new queue and a loop on it; queue_first sends records before the loop
 * runs, so that the loop finds them all waiting. */
void start_loop(const std::function<void()> &queue_first = {})
{
    world();
    dodarir_q = msgQCreate(DODARIR_Q_DEPTH, (int)sizeof(qmsg), 0, "dodarir_q");
    ASSERT_NE(dodarir_q, nullptr);
    dodarir_set_log_con(1);
    if (queue_first)
        queue_first();
    std::thread([] { dodarir_main_loop(); }).detach();
}

void send_kind(uint8_t kind, raslog_msg_t *msg = nullptr)
{
    qmsg m{};
    m.kind = kind;
    m.msg = msg;
    ASSERT_EQ(mqWrite(dodarir_q, &m), 0);
}

/* A heap copy of a message the console takes (its filter opened here), and
 * the text that shows it was delivered. */
raslog_msg_t *console_message(std::string *shown)
{
    {
        dodarir_lock hold(settings_lock);
        filter_table[DODARIR_DEST_CONSOLE] = raslog_filter_t{RASLOG_INFO, 0, -1};
    }
    const rlmc_def_t *def = rlmc_get_msg(msg_cat, DODARIR_MSG_DROPPED_BEGIN);
    if (def == nullptr)
        return nullptr;
    auto *msg = static_cast<raslog_msg_t *>(calloc(1, sizeof(raslog_msg_t)));
    msg->msg_id = DODARIR_MSG_DROPPED_BEGIN;
    msg->sw_instance = -1;
    memcpy(&msg->msg_def, def, sizeof *def);
    *shown = def->text_id;
    return msg;
}

} // namespace

// Kinds 1, 2 and 3 that follow one another in the queue make one full
// rewrite of the settings file, which holds the latest settings; any other
// record ends the run, in queue order. A kind-0 record without a message, and
// kinds 4 and above, are consumed with no effect.
TEST(EventLoop, FollowingSettingsNoticesMakeOneRewrite)
{
    // A failed receive delivers nothing and the loop goes on.
    setenv("DODARIR_FAIL", "msgQReceive@1", 1);
    plat::fault_reset();
    {
        dodarir_lock hold(settings_lock);
        delims = dodarir_delim_block{"<", ">"};
        filter_table[DODARIR_DEST_SYSLOG] = raslog_filter_t{RASLOG_ERROR, 0, -1};
    }
    syslog_facility = 5;
    std::string shown;
    raslog_msg_t *last = console_message(&shown);
    ASSERT_NE(last, nullptr);
    start_loop([last] {
        for (uint8_t kind : {QMSG_DELIMITERS, QMSG_FILTER, QMSG_FACILITY})
            send_kind(kind);
        send_kind(QMSG_LOG, nullptr);
        send_kind(4);
        send_kind(255);
        send_kind(QMSG_FILTER);
        send_kind(QMSG_FACILITY);
        send_kind(QMSG_LOG, last); /* the sentinel: all before it are handled */
    });
    ASSERT_TRUE(dtest::wait_until([&] {
        return world().output().find(shown) != std::string::npos;
    })) << world().output();
    std::string out = world().output();
    EXPECT_EQ(dtest::count(out, "set dodarir syslog facility: 5"), 2u) << out;
    EXPECT_EQ(dtest::count(out, "set dodarir filter: "), 10u);
    EXPECT_LT(out.rfind("set dodarir delimiter: begin:< end:>"), out.find(shown));
    EXPECT_EQ(dtest::process_root().read("etc/raslog.conf"),
              "0 0 0 0\n1 4 0 -1\n2 2 0 -1\n3 0 0 0\n4 0 0 0\n5\n<\n>\n");
    EXPECT_EQ(MSGQ_OUTSTANDING(dodarir_q), 0);
}

// A kind-0 record hands its heap copy to dispatch, which frees it after.
TEST(EventLoop, LogRecordIsDispatchedAndFreed)
{
    start_loop();
    std::string text_id;
    raslog_msg_t *msg = console_message(&text_id);
    ASSERT_NE(msg, nullptr);
    send_kind(QMSG_LOG, msg);
    ASSERT_TRUE(dtest::wait_until([&] {
        return world().output().find(text_id) != std::string::npos;
    })) << world().output();
}

namespace
{

// A test-owned notify socket standing for the service manager's. Each pass of
// the event loop checks the clock (and may register, which the watchdog
// reports as "STATUS=watchdog registered"), refreshes
// ("WATCHDOG=1"), waits for a record and refreshes again.
struct NotifySocket {
    int fd = -1;
    std::string path;
    explicit NotifySocket(const std::string &p) : path(p)
    {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        unlink(path.c_str());
        bind(fd, (sockaddr *)&a, sizeof a);
    }
    ~NotifySocket() { close(fd); }
    // What has come so far, datagrams joined by '\n'.
    std::string take()
    {
        std::string all;
        char buf[256];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            all += std::string(buf, (size_t)n) + "\n";
        return all;
    }
    // What comes until n more refreshes have come (at most timeout_ms).
    std::string refreshes(size_t n, int timeout_ms = 10000)
    {
        std::string seen;
        dtest::wait_until(
            [&] {
                seen += take();
                return dtest::count(seen, "WATCHDOG=1") >= n;
            },
            timeout_ms);
        return seen;
    }
    bool wait_for(const std::string &needle, int timeout_ms)
    {
        std::string seen;
        return dtest::wait_until(
            [&] {
                seen += take();
                return seen.find(needle) != std::string::npos;
            },
            timeout_ms);
    }
};

// Sets the daemon's clock to seconds and returns what came from just before
// the change until the loop has checked it. The socket is emptied before the
// file is replaced, and what came while it was being replaced is kept (a pass
// may check the new clock and register then) but its refreshes are not
// counted: every refresh counted was sent after the change, and of three in a
// row at least one follows a pass's check of the clock.
std::string set_clock(const dtest::TempRoot &root, NotifySocket &notify, const std::string &seconds)
{
    notify.take();
    root.replace("clock", seconds);
    std::string seen = notify.take();
    seen += notify.refreshes(3);
    EXPECT_GE(dtest::count(seen, "WATCHDOG=1"), 3u) << "the loop stopped refreshing";
    return seen;
}

// The names of the process's threads, from /proc/<pid>/task/*/comm.
std::multiset<std::string> thread_names(pid_t pid)
{
    std::multiset<std::string> names;
    std::error_code ec;
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    for (const auto &t : std::filesystem::directory_iterator(task, ec)) {
        std::ifstream in(t.path() / "comm");
        std::string name;
        if (std::getline(in, name))
            names.insert(name);
    }
    return names;
}

// The daemon's environment with its wall clock moved by the seconds written
// in root's file "clock" (0 to begin with), plus extra.
std::map<std::string, std::string> moved_clock_env(const dtest::TempRoot &root,
                                                   std::map<std::string, std::string> extra)
{
    root.replace("clock", "0");
    extra["DODARIR_FAKECLOCK"] = root.file("clock");
    extra["LD_PRELOAD"] = dtest::bin("shims/fakeclock.so");
    extra["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    return extra;
}

// A service manager's watchdog at notify, refreshed within 200 ms.
std::map<std::string, std::string> notify_env(const NotifySocket &notify)
{
    return {{"NOTIFY_SOCKET", notify.path}, {"WATCHDOG_USEC", "400000"}};
}

// What the watchdog tells systemd when the daemon registers.
const char REGISTERED[] = "STATUS=watchdog registered";

} // namespace

// Under a service manager's watchdog the loop refreshes at half its period
// and registers (its status line says so) only once the wall clock has moved
// on by more than 60 seconds from the loop's start; a clock set back restarts
// the wait.
TEST(EventLoop, WatchdogRegistrationWaitsForAMinuteOfWallClock)
{
    dtest::TempRoot root;
    NotifySocket notify(root.file("notify.sock"));
    auto env = moved_clock_env(root, notify_env(notify));
    dtest::Daemon d(root, dtest::DaemonOptions{{"-l", "1"}, env});
    ASSERT_TRUE(d.start_running()) << d.output() << d.errors();

    // The first refresh follows the loop's reference time. Fed while idle
    // (a receive that waited the default 10 s would not give three within the
    // bound), not yet registered.
    ASSERT_TRUE(notify.wait_for("WATCHDOG=1", 10000));
    std::string idle = notify.refreshes(3, 5000);
    EXPECT_GE(dtest::count(idle, "WATCHDOG=1"), 3u) << "the idle loop wakes within the period";
    EXPECT_EQ(idle.find(REGISTERED), std::string::npos);

    // Set back by 30 s: the wait starts again from there, so 35 s after the
    // original start is already 65 s after the new reference.
    EXPECT_EQ(set_clock(root, notify, "-30").find(REGISTERED), std::string::npos);
    EXPECT_NE(set_clock(root, notify, "35").find(REGISTERED), std::string::npos)
        << "registration after the clock was set back";
    d.stop();
}

TEST(EventLoop, WatchdogRegistersAtOnceWhenTheClockJumpsForward)
{
    dtest::TempRoot root;
    NotifySocket notify(root.file("notify.sock"));
    auto env = moved_clock_env(root, notify_env(notify));
    dtest::Daemon d(root, dtest::DaemonOptions{{"-l", "1"}, env});
    ASSERT_TRUE(d.start_running());
    ASSERT_TRUE(notify.wait_for("WATCHDOG=1", 10000)); /* the loop has its reference */
    EXPECT_EQ(notify.refreshes(3).find(REGISTERED), std::string::npos);
    EXPECT_NE(set_clock(root, notify, "61").find(REGISTERED), std::string::npos);
    d.stop();
}

// A refused registration restarts the one-minute wait from the moment of the
// attempt: nothing is registered at the next passes, only a minute later.
TEST(EventLoop, FailedRegistrationWaitsAnotherMinute)
{
    dtest::TempRoot root;
    NotifySocket notify(root.file("notify.sock"));
    auto watchdog = notify_env(notify);
    watchdog["DODARIR_FAIL"] = "swd_register@1";
    auto env = moved_clock_env(root, watchdog);
    dtest::Daemon d(root, dtest::DaemonOptions{{"-l", "1"}, env});
    ASSERT_TRUE(d.start_running());
    ASSERT_TRUE(notify.wait_for("WATCHDOG=1", 10000)); /* the loop has its reference */
    std::string after_refusal = set_clock(root, notify, "61") + notify.refreshes(4);
    EXPECT_EQ(after_refusal.find(REGISTERED), std::string::npos) << "retried before another minute";
    EXPECT_NE(set_clock(root, notify, "122").find(REGISTERED), std::string::npos);
    d.stop();
}

// With the built-in watchdog registered (the clock moved on after the loop
// began), the idle loop wakes within each period and never misses a refresh.
// The loop starts the timer thread just after it takes its reference time;
// registering starts the watchdog's thread.
TEST(EventLoop, IdleLoopKeepsTheBuiltInWatchdogFed)
{
    dtest::TempRoot root;
    auto env = moved_clock_env(root, {{"DODARIR_SWD_PERIOD_MS", "1000"}});
    dtest::Daemon d(root, dtest::DaemonOptions{{"-l", "1"}, env});
    ASSERT_TRUE(d.start_running());
    ASSERT_TRUE(
        dtest::wait_until([&] { return thread_names(d.pid()).count("dodarir-timer") == 1; }));
    root.replace("clock", "61");
    ASSERT_TRUE(dtest::wait_until([&] { return thread_names(d.pid()).count("dodarir-swd") == 1; }))
        << "not registered";
    /* a receive that waited the default 10 s would miss within this */
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.errors().find("missed"), std::string::npos) << d.errors();
    d.stop();
}

// Each daemon thread carries its own name (docs/threads.md), the main thread
// the process's, so pidof and ps still find the daemon by it. The watchdog
// thread starts at registration, once the loop has run for a minute: the
// clock moves only after the timer thread exists, which the loop starts just
// after it took its reference time.
TEST(EventLoop, EveryThreadCarriesItsName)
{
    dtest::TempRoot root;
    auto env = moved_clock_env(root, {{"DODARIR_SWD_PERIOD_MS", "1000"}});
    dtest::Daemon d(root, dtest::DaemonOptions{{"-l", "1"}, env});
    ASSERT_TRUE(d.start_running()) << d.errors();
    ASSERT_TRUE(
        dtest::wait_until([&] { return thread_names(d.pid()).count("dodarir-timer") == 1; }));
    root.replace("clock", "61");
    ASSERT_TRUE(dtest::wait_until([&] { return thread_names(d.pid()).count("dodarir-swd") == 1; }))
        << "the watchdog registered";
    std::multiset<std::string> names = thread_names(d.pid());
    /* the program the harness started: the emulator itself, when it puts one
     * in front (a cross build without binfmt_misc) */
    std::string program = dtest::command_line(dtest::bin("dodarir")).at(0);
    EXPECT_GE(names.count(program.substr(program.rfind('/') + 1, 15)), 1u) << "the main thread";
    for (const char *own : {"dodarir-disp", "dodarir-timer", "dodarir-exit", "dodarir-swd"})
        EXPECT_EQ(names.count(own), 1u) << own;
    d.stop();
}
