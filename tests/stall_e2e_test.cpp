/*
 * stall_e2e_test.cpp - the daemon binary under the faults that used to stall
 * its log path or lose messages without a word: a console nobody reads, a
 * console whose writes fail, a syslog call that hangs, records the
 * subscription's filter refuses, a daemon stopped with loss not yet
 * reported, SIGTERM during a flood. For every flood the oracle is exact: messages sent =
 * records in the flash log + drops the overload notices report.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "raslog_client.h"

namespace
{

/* Settings file: console and flash log as given, syslog and SEEPROM off. */
std::string settings(const std::string &console, const std::string &cf)
{
    return "0 0 0 0\n1 " + console + "\n2 0 0 0\n3 0 0 0\n4 " + cf + "\n0\n\n\n";
}

dtest::RunResult tool(const dtest::TempRoot &root, const std::string &name,
                      const std::vector<std::string> &args)
{
    return dtest::run(dtest::bin(name), args, root);
}

/* Sum of the numbers that follow needle in text. */
long sum_after(const std::string &text, const std::string &needle)
{
    long sum = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        sum += strtol(text.c_str() + p + needle.size(), nullptr, 10);
    return sum;
}

/* What the flash log holds: its records, the flood's among them, and the
 * drops its overload notices report. */
struct Cflog {
    long records = 0, flood = 0, dropped = 0;
};
Cflog cflog(const dtest::TempRoot &root)
{
    dtest::RunResult r = tool(root, "dodarir-log", {"cflog"});
    Cflog c;
    c.records = (long)dtest::count(r.out, "\n");
    c.flood = (long)dtest::count(r.out, "Demo load message ");
    c.dropped = sum_after(r.out, "Log queue overload: ");
    return c;
}

/* A datagram socket connected to the daemon's intake socket in root, its
 * sends bounded by a generous time-out; -1 on failure. */
int intake_socket(const dtest::TempRoot &root)
{
    int fd = dtest::intake_connect(root);
    struct timeval limit = {10, 0};
    if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Sends DEMO-4 with its severity replaced, as one datagram to the daemon
 * of root (a record only a broken sender would build). */
bool send_with_severity(const dtest::TempRoot &root, int32_t severity)
{
    raslog_msg_t m;
    if (raslog_client::build(0x100004, {raslog_client::Arg::str("bad")}, {}, &m) != 0)
        return false;
    m.msg_def.severity = severity;
    return dtest::intake_send(root, &m, sizeof m);
}

/* The read end of the daemon's standard output (or error), a pipe or a
 * terminal, read by a thread of its own while not paused: all it can, or, when
 * slow, 16 bytes a pass (about 800 bytes a second, a slow serial line). */
class ConsolePipe
{
  public:
    explicit ConsolePipe(bool terminal = false)
    {
        if (terminal ? !open_terminal() : pipe2(fds_, O_CLOEXEC) != 0)
            fds_[0] = fds_[1] = -1;
        thread_ = std::thread([this] { run(); });
    }
    ~ConsolePipe()
    {
        stop_ = true;
        thread_.join();
        close(fds_[0]);
        if (fds_[1] >= 0)
            close(fds_[1]);
    }
    int write_end() const { return fds_[1]; }
    /* After the daemon has started: only the daemon holds the write end. */
    void close_write_end()
    {
        close(fds_[1]);
        fds_[1] = -1;
    }
    void pause() { paused_ = true; }
    void resume() { paused_ = false; }
    void slow(bool on) { slow_ = on; }
    std::string text()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return text_;
    }
    bool wait_for(const std::string &needle, int timeout_ms = 15000)
    {
        return dtest::wait_until([&] { return text().find(needle) != std::string::npos; },
                                 timeout_ms);
    }

  private:
    /* A terminal without line discipline (no echo, no added carriage
     * returns): what the daemon writes arrives as written. */
    bool open_terminal()
    {
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0)
            return false;
        int slave = -1;
        if (grantpt(master) == 0 && unlockpt(master) == 0 && ptsname(master) != nullptr)
            slave = open(ptsname(master), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        struct termios t;
        if (slave < 0 || tcgetattr(slave, &t) != 0) {
            close(master);
            if (slave >= 0)
                close(slave);
            return false;
        }
        cfmakeraw(&t);
        (void)tcsetattr(slave, TCSANOW, &t);
        fds_[0] = master;
        fds_[1] = slave;
        return true;
    }
    void run()
    {
        char buf[4096];
        while (!stop_) {
            if (paused_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            pollfd p{fds_[0], POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            ssize_t n = read(fds_[0], buf, slow_ ? 16 : sizeof buf);
            if (slow_)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (n <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            std::lock_guard<std::mutex> hold(lock_);
            text_.append(buf, (size_t)n);
        }
    }
    int fds_[2] = {-1, -1};
    std::atomic<bool> paused_{false}, slow_{false}, stop_{false};
    std::mutex lock_;
    std::string text_;
    std::thread thread_;
};

/* A FIFO as the daemon's standard output, its read end held by the test:
 * closed, the daemon's writes fail for good (EPIPE); opened again, it takes
 * output again. Read without blocking, as the text is asked for. */
class ConsoleFifo
{
  public:
    explicit ConsoleFifo(const dtest::TempRoot &root) : path_(root.file("console.fifo"))
    {
        if (mkfifo(path_.c_str(), 0600) == 0) {
            open_reader();
            write_ = open(path_.c_str(), O_WRONLY | O_CLOEXEC); /* a reader is there: no wait */
        }
    }
    ~ConsoleFifo()
    {
        close_reader();
        close_write_end();
    }
    int write_end() const { return write_; }
    /* After the daemon has started: only the daemon holds the write end. */
    void close_write_end()
    {
        if (write_ >= 0)
            close(write_);
        write_ = -1;
    }
    void open_reader() { read_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }
    void close_reader()
    {
        take();
        if (read_ >= 0)
            close(read_);
        read_ = -1;
    }
    std::string text()
    {
        take();
        return text_;
    }
    bool wait_for(const std::string &needle, int timeout_ms = 15000)
    {
        return dtest::wait_until([&] { return text().find(needle) != std::string::npos; },
                                 timeout_ms);
    }

  private:
    void take()
    {
        char buf[4096];
        ssize_t n;
        while (read_ >= 0 && (n = read(read_, buf, sizeof buf)) > 0)
            text_.append(buf, (size_t)n);
    }
    std::string path_;
    int read_ = -1, write_ = -1;
    std::string text_;
};

} // namespace

/* Standard output is a pipe that nobody reads: delivery, intake and the
 * management service go on, the lines that did not fit are counted and the
 * count printed once the console reads again, and SIGTERM still ends the
 * daemon. Every record went to the console too, so console lines seen + the
 * lost count = records in the flash log + the one diagnostic of the
 * management request, exactly. */
TEST(Stall, ConsoleNobodyReads)
{
    const int flood = 3000;
    dtest::TempRoot root;
    root.write("etc/raslog.conf", settings("4 0 -1", "4 0 -1"));
    ConsolePipe console;
    dtest::DaemonOptions opts;
    opts.stdout_fd = console.write_end();
    opts.env["DODARIR_CFLOG_SLOTS"] = "16384";
    dtest::Daemon d(root, opts);
    ASSERT_TRUE(d.start());
    console.close_write_end();
    ASSERT_TRUE(console.wait_for("Dodarir running\n")) << console.text() << d.errors();
    console.pause();
    size_t start_len = console.text().size();

    /* in batches the queue holds, so that however slow the build, more
     * than the pipe and the writer's buffer hold reaches the console */
    Cflog cf;
    for (int sent = 1000; sent <= flood; sent += 1000) {
        ASSERT_EQ(tool(root, "dodarir-log", {"flood", "1000"}).status, 0);
        ASSERT_TRUE(dtest::wait_until(
            [&] {
                cf = cflog(root);
                return cf.flood + cf.dropped >= sent;
            },
            60000, 50))
            << cf.flood << " delivered + " << cf.dropped << " reported of " << sent;
    }
    EXPECT_EQ(cf.flood + cf.dropped, flood);
    dtest::RunResult ctl = tool(root, "dodarir-ctl", {"get-filter", "console"});
    EXPECT_EQ(ctl.status, 0) << ctl.err;

    /* reading again: the count comes at the event loop's next pass */
    console.resume();
    ASSERT_TRUE(console.wait_for("console output lost "));
    ASSERT_EQ(tool(root, "dodarir-log", {"DEMO-4", "after"}).status, 0);
    ASSERT_TRUE(console.wait_for("Demo information: after\n"));
    std::string out = console.text().substr(start_len);
    long lost = sum_after(out, "console output lost ");
    long lines = (long)dtest::count(out, "\n") - (long)dtest::count(out, "console output lost ");
    EXPECT_EQ(lines + lost, cflog(root).records + 1) << out.substr(0, 2000);
    EXPECT_LT(out.find("console output lost "), out.find("Demo information: after"));
    /* the status totals count the same lines lost */
    std::string st = tool(root, "dodarir-ctl", {"status"}).out;
    EXPECT_NE(st.find("  console lines lost: " + std::to_string(lost) + "\n"), std::string::npos)
        << st;

    /* stuck again, and full: the end of the process does not wait on it */
    console.pause();
    ASSERT_EQ(tool(root, "dodarir-log", {"flood", "2000"}).status, 0);
    EXPECT_EQ(d.stop(), 0);
}

/* The console's writes fail for good (EPIPE, through the fault switch) from
 * the second write on, or for that write only. The line a failed write
 * loses is counted, and the count follows the first line the console takes
 * again; a console that never takes one again loses every later line. The
 * daemon delivers and ends all the same: the flash log has every message.
 * At level 0 the console writes only the console destination's lines. */
TEST(Stall, FailedConsoleWritesAreCountedAndHoldNothingUp)
{
    struct Case {
        const char *fault;
        const char *seen; /* the console's output */
    } cases[] = {
        {"syscon_write@2", "Demo information: one\nDemo information: three\n"
                           "console output lost 1 lines\n"},
        {"syscon_write@2+", "Demo information: one\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        dtest::TempRoot root;
        root.write("etc/raslog.conf", settings("4 0 -1", "4 0 -1"));
        dtest::Daemon d(root, dtest::DaemonOptions{{"-l", "0"}, {{"DODARIR_FAIL", c.fault}}});
        ASSERT_TRUE(d.start());
        ASSERT_TRUE(dtest::wait_until([&] {
            int fd = dtest::intake_connect(root);
            if (fd >= 0)
                close(fd);
            return fd >= 0;
        })) << d.errors();
        /* one at a time: each message's console line is written before its
         * flash-log record */
        int sent = 0;
        for (const char *text : {"one", "two", "three"}) {
            ASSERT_EQ(tool(root, "dodarir-log", {"DEMO-4", text}).status, 0);
            ++sent;
            ASSERT_TRUE(dtest::wait_until([&] { return cflog(root).records == sent; }))
                << "the flash log waits on a failed console: " << d.errors();
        }
        /* each line without its time stamp and the fields before the text */
        std::istringstream lines(d.output());
        std::string seen;
        for (std::string line; std::getline(lines, line);) {
            size_t text = line.find(", INFO, ");
            seen += (text == std::string::npos ? line : line.substr(text + 8)) + "\n";
        }
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(d.stop(), 0);
    }
}

/* Standard error a pipe nobody reads, then a terminal read at 800 bytes a
 * second, while a flood of bad datagrams (one error line each) and a flood
 * of valid messages arrive: the intake takes every datagram, a valid
 * sender's message and a status request are answered at once, and the
 * oracle holds exactly. Once the reader keeps up, error lines seen + the
 * lost count = bad datagrams sent. */
TEST(Stall, ErrorLinesNobodyReads)
{
    const int bad = 6000, flood = 2000;
    for (bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "a slow terminal" : "a pipe nobody reads");
        dtest::TempRoot root;
        root.write("etc/raslog.conf", settings("0 0 0", "4 0 -1"));
        ConsolePipe errors(terminal);
        ASSERT_GE(errors.write_end(), 0);
        if (terminal)
            errors.slow(true);
        else
            errors.pause();
        dtest::DaemonOptions opts;
        opts.stderr_fd = errors.write_end();
        opts.env["DODARIR_CFLOG_SLOTS"] = "16384";
        dtest::Daemon d(root, opts);
        ASSERT_TRUE(d.start_running()) << d.output();
        errors.close_write_end();

        std::atomic<int> bad_sent{0};
        std::thread sender([&] {
            int fd = intake_socket(root);
            char junk[10] = {};
            for (int k = 0; fd >= 0 && k < bad; ++k) {
                if (send(fd, junk, sizeof junk, MSG_NOSIGNAL) != (ssize_t)sizeof junk)
                    break;
                ++bad_sent;
            }
            if (fd >= 0)
                close(fd);
        });
        EXPECT_EQ(tool(root, "dodarir-log", {"flood", std::to_string(flood)}).status, 0);
        sender.join();
        ASSERT_EQ(bad_sent.load(), bad) << "the intake stopped taking datagrams";

        auto t0 = std::chrono::steady_clock::now();
        dtest::RunResult one = tool(root, "dodarir-log", {"DEMO-4", "valid"});
        auto t1 = std::chrono::steady_clock::now();
        dtest::RunResult status = tool(root, "dodarir-ctl", {"status"});
        auto t2 = std::chrono::steady_clock::now();
        EXPECT_EQ(one.status, 0) << one.err;
        EXPECT_EQ(status.status, 0) << status.err;
        using ms = std::chrono::milliseconds;
        std::cout << "valid send " << std::chrono::duration_cast<ms>(t1 - t0).count()
                  << " ms, status " << std::chrono::duration_cast<ms>(t2 - t1).count() << " ms\n";

        Cflog cf;
        EXPECT_TRUE(dtest::wait_until(
            [&] {
                cf = cflog(root);
                return cf.flood + cf.dropped >= flood;
            },
            60000, 50));
        EXPECT_NE(tool(root, "dodarir-log", {"cflog"}).out.find("Demo information: valid"),
                  std::string::npos);
        EXPECT_EQ(cf.flood + cf.dropped, flood)
            << cf.flood << " delivered + " << cf.dropped << " reported";

        /* reading at full speed: the count, then a line after it */
        errors.slow(false);
        errors.resume();
        ASSERT_TRUE(errors.wait_for("standard error lost ", 30000)) << errors.text().size();
        char marker[11] = {};
        ASSERT_TRUE(dtest::intake_send(root, marker, sizeof marker));
        ASSERT_TRUE(errors.wait_for("discarded a datagram of 11 bytes", 30000));
        std::string text = errors.text();
        long seen = (long)dtest::count(text, "raslog: discarded a datagram of ");
        long lost = sum_after(text, "standard error lost ");
        EXPECT_EQ(seen + lost, bad + 1) << seen << " seen + " << lost << " lost";
        EXPECT_EQ(d.stop(), 0);
    }
}

/* Every syslog call hangs as a send to a receiver that does not read, until a
 * second signal interrupts it, and the receiver's probe never answers (both
 * through the fault switch, so nothing reaches a real syslog and no private
 * /dev/log is needed). The guard ends the first call after one period and
 * signals again, with its one line; syslog is skipped from then on,
 * the console and the flash log get every message, and SIGTERM ends the
 * daemon. */
TEST(Stall, HungSyslogCallIsEndedByItsGuard)
{
    const int N = 5;
    dtest::TempRoot root;
    root.write("etc/raslog.conf", "0 0 0 0\n1 4 0 -1\n2 4 0 -1\n3 0 0 0\n4 4 0 -1\n0\n\n\n");
    dtest::DaemonOptions opts;
    opts.env["DODARIR_FAIL"] = "slog_write,slog_ready";
    opts.env["DODARIR_SWD_PERIOD_MS"] = "300"; /* guard period: half of it */
    dtest::Daemon d(root, opts);
    ASSERT_TRUE(d.start_running()) << d.errors();
    for (int i = 0; i < N; ++i)
        ASSERT_EQ(tool(root, "dodarir-log", {"DEMO-4", "hang " + std::to_string(i)}).status, 0);
    ASSERT_TRUE(dtest::wait_until([&] { return cflog(root).records == N; }))
        << "the flash log waits on syslog: " << cflog(root).records << " of " << N;
    EXPECT_EQ(dtest::count(d.output(), "Demo information: hang "), (size_t)N);
    EXPECT_EQ(dtest::count(d.output(), "syslog is not functional\n"), 1u) << d.output();
    EXPECT_TRUE(d.running()) << "SIGPIPE must not end the daemon: " << d.errors();
    EXPECT_EQ(d.stop(), 0);
}

/* A console that fails for good (its reader gone: EPIPE) loses every line
 * written meanwhile; once a reader is back, the first line it takes is
 * followed by the count of those lines: as many as the flash log holds
 * records sent while nobody read. */
TEST(Stall, ConsoleGoneAndBackCountsTheLinesItMissed)
{
    const int gone = 7;
    dtest::TempRoot root;
    root.write("etc/raslog.conf", settings("4 0 -1", "4 0 -1"));
    ConsoleFifo console(root);
    ASSERT_GE(console.write_end(), 0) << strerror(errno);
    dtest::DaemonOptions opts;
    opts.stdout_fd = console.write_end();
    dtest::Daemon d(root, opts);
    ASSERT_TRUE(d.start());
    console.close_write_end();
    ASSERT_TRUE(console.wait_for("Dodarir running\n")) << console.text() << d.errors();

    console.close_reader();
    for (int k = 0; k < gone; ++k)
        ASSERT_EQ(tool(root, "dodarir-log", {"DEMO-4", "gone " + std::to_string(k)}).status, 0);
    /* the console line is written before the flash-log append */
    dtest::RunResult cf;
    ASSERT_TRUE(dtest::wait_until([&] {
        cf = tool(root, "dodarir-log", {"cflog"});
        return dtest::count(cf.out, "Demo information: gone ") == (size_t)gone;
    })) << cf.out;

    console.open_reader();
    ASSERT_EQ(tool(root, "dodarir-log", {"DEMO-4", "back"}).status, 0);
    ASSERT_TRUE(console.wait_for("Demo information: back\n")) << console.text();
    EXPECT_TRUE(console.wait_for("console output lost ", 5000))
        << "no count of the " << gone << " lines the closed console never took:\n"
        << console.text();
    std::string out = console.text();
    EXPECT_EQ(sum_after(out, "console output lost "), gone) << out;
    EXPECT_EQ(out.find("Demo information: gone "), std::string::npos) << out;
    EXPECT_EQ(d.stop(), 0);
}

/* A terminal whose reader stops while a flood goes to the console, and then
 * reads again as fast as it can: what the writer holds (up to 64 KiB, then
 * the count of what did not fit) reaches it within moments, however idle
 * the daemon is, not one partial write per pass of the event loop. */
TEST(Stall, TerminalReadAgainGetsTheBacklogAtOnce)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        GTEST_SKIP() << "no pseudo-terminal here: " << strerror(errno);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0) << strerror(errno);
    struct termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    cfmakeraw(&t); /* the bytes as written, no line-end translation */
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);

    dtest::TempRoot root;
    root.write("etc/raslog.conf", settings("4 0 -1", "4 0 -1"));
    dtest::DaemonOptions opts;
    opts.stdout_fd = slave;
    opts.env["DODARIR_CFLOG_SLOTS"] = "8192";
    dtest::Daemon d(root, opts);
    ASSERT_TRUE(d.start());
    close(slave);
    std::string got;
    auto read_for = [&](const std::string &needle, int timeout_ms) {
        return dtest::wait_until(
            [&] {
                char buf[65536];
                for (;;) {
                    pollfd p{master, POLLIN, 0};
                    if (poll(&p, 1, 0) != 1)
                        break;
                    ssize_t n = read(master, buf, sizeof buf);
                    if (n <= 0)
                        break;
                    got.append(buf, (size_t)n);
                }
                return got.find(needle) != std::string::npos;
            },
            timeout_ms, 1);
    };
    ASSERT_TRUE(read_for("Dodarir running\n", 15000)) << got << d.errors();

    /* nobody reads while 3000 lines, far more than the terminal and the
     * writer hold, are delivered */
    ASSERT_EQ(tool(root, "dodarir-log", {"flood", "3000"}).status, 0);
    Cflog cf;
    ASSERT_TRUE(dtest::wait_until(
        [&] {
            cf = cflog(root);
            return cf.flood + cf.dropped >= 3000;
        },
        60000, 50));

    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(read_for("console output lost ", 30000)) << got.size() << " bytes read";
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
    RecordProperty("backlog_ms", std::to_string(took));
    /* at a partial write a pass (a second while idle) it takes many seconds */
    EXPECT_LT(took, 2000) << "the backlog took " << took << " ms";
    EXPECT_EQ(d.stop(), 0);
    close(master);
}

/* Records of a severity outside 1 to 4 pass no subscription filter: they are
 * counted, and once they have waited a second the daemon's own report gives
 * the number, with no other message to bring it. */
TEST(Stall, RefusedRecordsAreReported)
{
    dtest::TempRoot root;
    root.write("etc/raslog.conf", settings("4 0 -1", "4 0 -1"));
    dtest::Daemon d(root);
    ASSERT_TRUE(d.start_running());
    for (int32_t severity : {0, 5, -1, 9, 0})
        ASSERT_TRUE(send_with_severity(root, severity));
    ASSERT_TRUE(d.wait_for_output("Log messages refused for a severity outside 1 to 4: 5\n"))
        << d.output();
    EXPECT_EQ(d.output().find("Demo information: bad"), std::string::npos);
    /* the console line is written before the flash-log append */
    dtest::RunResult cf;
    EXPECT_TRUE(dtest::wait_until([&] {
        cf = tool(root, "dodarir-log", {"cflog"});
        return cf.out.find("[LOGD-4], 0, ") != std::string::npos;
    })) << cf.out;
    EXPECT_EQ(dtest::count(d.output(), "refused"), 1u) << "each refusal reported once";
    std::string st;
    EXPECT_TRUE(dtest::wait_until([&] {
        st = tool(root, "dodarir-ctl", {"status"}).out;
        return st.find("  refused by the subscription: 5\n") != std::string::npos;
    })) << st;
    EXPECT_EQ(d.stop(), 0);
}

/* The event loop is held in a trigger command; a flood fills the queue and
 * the rest is dropped; a few records are refused. The daemon is stopped
 * before any of it is reported: its end kills the command and writes every
 * loss to the flash log, so flood = delivered + reported, exactly. */
TEST(Stall, StoppedWithLossOutstandingReportsItToTheFlashLog)
{
    const int flood = 3000;
    dtest::TempRoot root;
    /* console: every class but the flood's, so the flood stays quiet */
    root.write("etc/raslog.conf", settings("4 2147483647 -1", "4 0 -1"));
    root.write("etc/corvane/rastrigger.conf",
               "DEMO-9 1 [until test -e " + root.file("go") + "; do sleep 0.05; done]\n");
    dtest::DaemonOptions opts;
    opts.env["DODARIR_CFLOG_SLOTS"] = "16384";
    dtest::Daemon d(root, opts);
    ASSERT_TRUE(d.start_running());
    ASSERT_EQ(tool(root, "dodarir-log", {"DEMO-9", "hold"}).status, 0);
    ASSERT_TRUE(d.wait_for_output("Demo gate: hold")) << d.output();

    ASSERT_EQ(tool(root, "dodarir-log", {"flood", std::to_string(flood)}).status, 0);
    for (int32_t severity : {0, 5, 7})
        ASSERT_TRUE(send_with_severity(root, severity));
    EXPECT_EQ(d.stop(), 0);
    root.write("go", "");

    Cflog cf = cflog(root);
    EXPECT_EQ(cf.flood + cf.dropped, flood)
        << cf.flood << " delivered + " << cf.dropped << " reported";
    dtest::RunResult log = tool(root, "dodarir-log", {"cflog"});
    EXPECT_EQ(dtest::count(log.out, "Log queue overload: "), 1u) << log.out.substr(0, 4000);
    EXPECT_NE(log.out.find("Log messages refused for a severity outside 1 to 4: 3\n"),
              std::string::npos);
}

/* The status's number after "key": in its JSON form; -1 when missing. */
long status_number(const dtest::TempRoot &root, const std::string &key)
{
    std::string out = tool(root, "dodarir-ctl", {"status", "--json"}).out;
    size_t p = out.find("\"" + key + "\":");
    return p == std::string::npos ? -1 : strtol(out.c_str() + p + key.size() + 3, nullptr, 10);
}

/* The drops are already in a pair of overload notices on the queue, behind
 * the record the event loop is held in, when the daemon is stopped: the exit
 * counts the second notice as the drops it carries and the first as none, so
 * flood = delivered + reported, exactly. */
TEST(Stall, StoppedWithTheNoticesQueuedReportsTheDropsTheyCarry)
{
    const int before = 100, flood = 2000;
    dtest::TempRoot root;
    root.write("etc/raslog.conf", settings("4 2147483647 -1", "4 0 -1"));
    root.write("etc/corvane/rastrigger.conf",
               "DEMO-9 -1 [until test -e " + root.file("go-") + "%1; do sleep 0.05; done]\n");
    dtest::DaemonOptions opts;
    opts.env["DODARIR_CFLOG_SLOTS"] = "16384";
    dtest::Daemon d(root, opts);
    ASSERT_TRUE(d.start_running());
    ASSERT_EQ(tool(root, "dodarir-log", {"DEMO-9", "a"}).status, 0);
    ASSERT_TRUE(d.wait_for_output("Demo gate: a")) << d.output();

    /* held in a: the queue takes `before`, the gate b and what fits of the
     * flood; the rest is dropped */
    ASSERT_EQ(tool(root, "dodarir-log", {"flood", std::to_string(before)}).status, 0);
    ASSERT_EQ(tool(root, "dodarir-log", {"DEMO-9", "b"}).status, 0);
    ASSERT_EQ(tool(root, "dodarir-log", {"flood", std::to_string(flood)}).status, 0);
    long queued = 0, dropped = 0;
    ASSERT_TRUE(dtest::wait_until([&] {
        queued = status_number(root, "queue_outstanding");
        dropped = status_number(root, "dropped");
        return queued + dropped == before + 1 + flood;
    })) << queued
        << " queued + " << dropped << " dropped";
    ASSERT_GT(dropped, 0);

    /* held in b: the queue is under its mark, and the next message brings
     * the notices, which stay queued behind b */
    root.write("go-a", "");
    ASSERT_TRUE(d.wait_for_output("Demo gate: b")) << d.output();
    queued = status_number(root, "queue_outstanding");
    ASSERT_EQ(tool(root, "dodarir-log", {"flood", "1"}).status, 0);
    ASSERT_TRUE(dtest::wait_until([&] {
        return status_number(root, "dropped") == 0 &&
               status_number(root, "queue_outstanding") == queued + 3;
    })) << "the notices and the message were not queued: "
        << tool(root, "dodarir-ctl", {"status"}).out;

    EXPECT_EQ(d.stop(), 0);
    Cflog cf = cflog(root);
    EXPECT_EQ(cf.flood + cf.dropped, before + flood + 1)
        << cf.flood << " delivered + " << cf.dropped << " reported; " << dropped
        << " were dropped into the queued notice";
    dtest::RunResult log = tool(root, "dodarir-log", {"cflog"});
    EXPECT_EQ(dtest::count(log.out, "Log queue overload: "), 1u) << log.out.substr(0, 4000);
}

/* SIGTERM in the middle of a flood from four senders: the daemon stops taking
 * messages (a sender's next send fails), delivers what is queued and what its
 * socket held, and reports the rest, so every message a send succeeded for
 * is in the flash log or counted by its notices, exactly. */
TEST(Stall, TermDuringAFloodDeliversOrReportsEveryMessage)
{
    const int senders = 4, each = 12000; /* the flash log holds them all */
    dtest::TempRoot root;
    root.write("etc/raslog.conf", settings("0 0 0", "4 0 -1"));
    dtest::DaemonOptions opts;
    opts.env["DODARIR_CFLOG_SLOTS"] = "65536";
    dtest::Daemon d(root, opts);
    ASSERT_TRUE(d.start_running());

    std::atomic<long> sent{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t)
        threads.emplace_back([&, t] {
            int fd = intake_socket(root);
            for (int k = 0; fd >= 0 && k < each; ++k) {
                raslog_msg_t m;
                raslog_client::build(0x10000a, {raslog_client::Arg::num(t * each + k)}, {}, &m);
                if (send(fd, &m, sizeof m, MSG_NOSIGNAL) != (ssize_t)sizeof m)
                    break; /* refused from the moment the daemon stops taking messages */
                ++sent;
            }
            if (fd >= 0)
                close(fd);
        });
    ASSERT_TRUE(dtest::wait_until([&] { return sent.load() >= 5000; }, 30000));
    EXPECT_EQ(d.stop(), 0);
    for (auto &th : threads)
        th.join();

    Cflog cf = cflog(root);
    EXPECT_EQ(cf.flood + cf.dropped, sent.load())
        << cf.flood << " delivered + " << cf.dropped << " reported of " << sent.load();
    EXPECT_LT(sent.load(), (long)senders * each) << "the senders outran the flood's end";
}

/* SIGTERM while the event loop is held in a trigger command with 200 records
 * queued behind it: the intake and the management service take nothing
 * more, the command ends within the wind-down, and the loop delivers all 200
 * before the daemon ends, so none is reported lost. */
TEST(Stall, TermDeliversWhatIsQueued)
{
    dtest::TempRoot root;
    root.write("etc/raslog.conf", settings("4 0 -1", "4 0 -1"));
    root.write("etc/corvane/rastrigger.conf",
               "DEMO-9 1 [until test -e " + root.file("go") + "; do sleep 0.05; done]\n");
    dtest::Daemon d(root);
    ASSERT_TRUE(d.start_running());
    ASSERT_EQ(tool(root, "dodarir-log", {"DEMO-9", "hold"}).status, 0);
    ASSERT_TRUE(d.wait_for_output("Demo gate: hold")) << d.output();
    ASSERT_EQ(tool(root, "dodarir-log", {"flood", "200"}).status, 0);
    ASSERT_TRUE(dtest::wait_until([&] {
        tool(root, "dodarir-ctl", {"debug", "dump"});
        return d.output().find("Outstanding msg queue=200\n") != std::string::npos;
    })) << d.output();

    kill(d.pid(), SIGTERM);
    /* winding down: the intake refuses senders; now the command may end */
    int fd = intake_socket(root);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(dtest::wait_until([&] {
        raslog_msg_t m;
        raslog_client::build(0x100004, {raslog_client::Arg::str("probe")}, {}, &m);
        return send(fd, &m, sizeof m, MSG_NOSIGNAL) < 0 && errno == EPIPE;
    }));
    close(fd);
    /* and the management service takes no new request */
    dtest::RunResult ctl = tool(root, "dodarir-ctl", {"--timeout", "300", "get-filter", "console"});
    EXPECT_NE(ctl.status, 0) << ctl.out;
    root.write("go", "");
    EXPECT_EQ(d.wait_exit(30000), 0);

    Cflog cf = cflog(root);
    EXPECT_EQ(cf.flood, 200) << "delivered in the wind-down";
    EXPECT_EQ(cf.dropped, 0);
}
