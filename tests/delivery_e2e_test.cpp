/*
 * delivery_e2e_test.cpp - the daemon binary delivering end to end, with real
 * peers: the test's own receiver at /dev/log (a private mount namespace),
 * rsyslogd started by the test with its own configuration, and a receiver
 * that stops reading until syslog() blocks, and standard output read as the
 * journal reads it. Messages come from the sender
 * tool; settings are written through the management tool.
 * One root for the binary (the test reads the stores through the platform,
 * which reads DODARIR_ROOT once); each test starts its own daemon in it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dodarir.h"
#include "harness.h"
#include "log_receiver.h"
#include "raslog_client.h"
#include "seeprom_store.h"

namespace
{

dtest::TempRoot *root;
std::string no_devlog; /* why there is no private /dev/log, or "" */

struct Env : ::testing::Environment {
    void SetUp() override
    {
        dtest::private_dev(&no_devlog);
        root = new dtest::TempRoot();
        setenv("DODARIR_ROOT", root->path().c_str(), 1);
    }
    void TearDown() override { delete root; }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new Env);

#define NEED_DEVLOG()                                                                              \
    do {                                                                                           \
        if (!no_devlog.empty())                                                                    \
            GTEST_SKIP() << "the machine allows no private /dev/log: " << no_devlog;               \
    } while (0)

/* Runs a tool against the shared root; the result, with its output on failure. */
dtest::RunResult tool(const std::string &name, const std::vector<std::string> &args)
{
    dtest::RunResult r = dtest::run(dtest::bin(name), args, *root);
    EXPECT_EQ(r.status, 0) << name << " failed:\n" << r.out << r.err;
    return r;
}

/* Fresh stores for a test: no settings, no flash log, no SEEPROM rings. */
void clean_root()
{
    unlink(root->file("etc/raslog.conf").c_str());
    unlink(root->file("var/log/dodarir/cflog").c_str());
    std::string rings = root->file("var/lib/dodarir/seeprom");
    dtest::run("/bin/rm", {"-rf", rings}, *root);
}

/* What the management tool must set: filters of console, syslog, SEEPROM and
 * flash log by severity (0 = off), the facility, the delimiters. */
void configure(int con, int sys, int seep, int cf, int facility, const char *begin, const char *end)
{
    const char *names[] = {nullptr, "console", "syslog", "seeprom", "cf"};
    int sevs[] = {0, con, sys, seep, cf};
    for (int d = 1; d <= 4; ++d)
        tool("dodarir-ctl", {"set-filter", names[d], std::to_string(sevs[d]), "0", "-1"});
    tool("dodarir-ctl", {"set-facility", std::to_string(facility)});
    tool("dodarir-ctl", {"set-delim", begin, end});
}

/* The text of each DEMO message of the test, by severity 1..4. */
struct Demo {
    const char *id;
    std::vector<std::string> args;
    const char *text; /* as the message line carries it */
};
const Demo demos[] = {
    {"DEMO-1", {}, "Demo critical event"},
    {"DEMO-2", {"7"}, "Demo error on port 7"},
    {"DEMO-3", {"0x2a"}, "Demo warning, code"},
    {"DEMO-4", {"hello 100%"}, "Demo information: hello 100%"},
};

void send(const Demo &d, const std::vector<std::string> &fields = {})
{
    std::vector<std::string> args(fields);
    args.push_back(d.id);
    args.insert(args.end(), d.args.begin(), d.args.end());
    tool("dodarir-log", args);
}

/* A sanitizer build's daemon reports its findings on standard error. */
void expect_clean(const dtest::Daemon &d)
{
    EXPECT_EQ(d.errors().find("Sanitizer"), std::string::npos) << d.errors();
}

std::vector<std::string> lines_with(const std::string &text, const std::string &needle)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos)
            out.push_back(line);
    return out;
}

std::string seeprom_of(uint32_t oid)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    seeprom_store::show(oid, f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

/* The daemon's standard output as the journal gets it: a pipe, and the
 * JOURNAL_STREAM value that names it. */
struct StdoutPipe {
    int fd[2] = {-1, -1};
    std::string text;
    StdoutPipe()
    {
        if (pipe2(fd, O_CLOEXEC) != 0)
            fd[0] = fd[1] = -1;
    }
    ~StdoutPipe()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    std::string stream() const
    {
        struct stat st;
        fstat(fd[1], &st);
        return std::to_string((unsigned long long)st.st_dev) + ":" +
               std::to_string((unsigned long long)st.st_ino);
    }
    /* After the daemon has started: only the daemon writes. */
    void close_write_end()
    {
        close(fd[1]);
        fd[1] = -1;
    }
    /* Reads until needle has come, at most timeout_ms. */
    bool wait_for(const std::string &needle, int timeout_ms = 15000)
    {
        long long until = dtest::steady_ns() + timeout_ms * 1000000LL;
        while (text.find(needle) == std::string::npos) {
            long long left = (until - dtest::steady_ns()) / 1000000;
            struct pollfd p = {fd[0], POLLIN, 0};
            if (left <= 0 || poll(&p, 1, (int)left) != 1)
                return false;
            char buf[4096];
            ssize_t n = read(fd[0], buf, sizeof buf);
            if (n <= 0)
                return false;
            text.append(buf, (size_t)n);
        }
        return true;
    }
};

/* The daemon's totals as dodarir-ctl status shows them: "  name: N". */
unsigned long long total_of(const std::string &status, const std::string &name)
{
    size_t at = status.find("  " + name + ": ");
    return at == std::string::npos ? ~0ULL : std::stoull(status.substr(at + name.size() + 4));
}

size_t cflog_count()
{
    std::vector<raslog_msg_t> v;
    raslog_client::cflog_read(&v);
    return v.size();
}

} // namespace

/* One message of each severity, with console all, syslog 1..3, SEEPROM 1..2
 * and flash log 1 only: each destination gets exactly its share. */
TEST(Delivery, EachSeverityReachesTheConfiguredDestinations)
{
    NEED_DEVLOG();
    clean_root();
    dtest::LogReceiver receiver;
    ASSERT_TRUE(receiver.ok());
    receiver.start();
    dtest::Daemon daemon(*root);
    ASSERT_TRUE(daemon.start_running()) << daemon.output() << daemon.errors();
    configure(4, 3, 2, 1, 3, "<%", "%>");
    ASSERT_TRUE(dtest::wait_until([&] {
        return root->read("etc/raslog.conf").find("<%") != std::string::npos;
    })) << "settings not persisted: "
        << root->read("etc/raslog.conf");

    for (const Demo &d : demos)
        send(d, {"--oid", "0x10000"});

    ASSERT_TRUE(dtest::wait_until([&] { return lines_with(daemon.output(), "Demo ").size() >= 4; }))
        << daemon.output();
    ASSERT_TRUE(receiver.wait_count(3));
    ASSERT_TRUE(dtest::wait_until([&] { return cflog_count() >= 1; }));
    usleep(200000); /* nothing more may come */

    /* console: every severity, between the delimiters, in order */
    auto con = lines_with(daemon.output(), "Demo ");
    ASSERT_EQ(con.size(), 4u) << daemon.output();
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(con[i].rfind("<%", 0), 0u) << con[i];
        EXPECT_EQ(con[i].substr(con[i].size() - 2), "%>") << con[i];
        EXPECT_NE(con[i].find(demos[i].text), std::string::npos) << con[i];
    }

    /* syslog: severities 1..3 at LOCAL3, the line exactly as on the console */
    auto recs = receiver.records();
    ASSERT_EQ(recs.size(), 3u);
    const int levels[] = {0, 3, 4};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(recs[i].pri, (19 << 3) | levels[i]) << recs[i].raw;
        EXPECT_EQ(recs[i].text, con[i]);
    }

    /* SEEPROM: severities 1 and 2 in the chassis ring; flash log: severity 1 */
    std::string seep = seeprom_of(0x10000);
    auto seep_lines = lines_with(seep, "Demo ");
    ASSERT_EQ(seep_lines.size(), 2u) << seep;
    EXPECT_NE(seep_lines[0].find(demos[0].text), std::string::npos);
    EXPECT_NE(seep_lines[1].find(demos[1].text), std::string::npos);
    std::vector<raslog_msg_t> cf;
    ASSERT_EQ(raslog_client::cflog_read(&cf), 0);
    ASSERT_EQ(cf.size(), 1u);
    EXPECT_EQ(cf[0].msg_id, 0x100001u);
    expect_clean(daemon);
}

/* A SEEPROM ring that cannot be written loses the record, and the totals
 * count it; once the ring can be written again records are delivered and the
 * count stays. A directory in the ring file's place stops the write for root
 * as well. */
TEST(Delivery, FailedSeepromWritesAreCountedLost)
{
    clean_root();
    const std::string ring = root->file("var/lib/dodarir/seeprom/00010000");
    ASSERT_EQ(dtest::run("/bin/mkdir", {"-p", ring}, *root).status, 0);
    dtest::Daemon daemon(*root);
    ASSERT_TRUE(daemon.start_running()) << daemon.output() << daemon.errors();
    tool("dodarir-ctl", {"set-filter", "seeprom", "1", "0", "-1"});
    auto totals = [] {
        std::string j = tool("dodarir-ctl", {"status", "--json"}).out;
        auto at = [&](const char *key) {
            size_t p = j.find(key);
            if (p == std::string::npos)
                return std::string("?");
            p += strlen(key);
            return j.substr(p, j.find_first_of(",}", p) - p);
        };
        return at("\"name\":\"seeprom\",\"records\":") + " " + at("\"seeprom_failed\":");
    };
    send(demos[0], {"--oid", "0x10000"});
    std::string got;
    EXPECT_TRUE(dtest::wait_until([&] { return (got = totals()) == "0 1"; })) << got;
    EXPECT_NE(daemon.errors().find("hil: cannot open " + ring), std::string::npos)
        << daemon.errors();

    ASSERT_EQ(rmdir(ring.c_str()), 0);
    send(demos[0], {"--oid", "0x10000"});
    EXPECT_TRUE(dtest::wait_until([&] { return (got = totals()) == "1 1"; })) << got;
    EXPECT_EQ(lines_with(seeprom_of(0x10000), "Demo ").size(), 1u);
    expect_clean(daemon);
}

/* rsyslogd as the receiver: its own /dev/log in our namespace, one file per
 * facility; the daemon's records land in the configured facility's file with
 * the right severity and text. */
TEST(Delivery, RsyslogdFilesTheRecordsByFacilityAndSeverity)
{
    NEED_DEVLOG();
    if (access("/usr/sbin/rsyslogd", X_OK) != 0)
        GTEST_SKIP() << "rsyslogd is not installed";
    clean_root();
    std::string dir = root->file("rsyslog");
    mkdir(dir.c_str(), 0755);
    std::string conf =
        "global(workDirectory=\"" + dir +
        "\")\n"
        "module(load=\"imuxsock\" SysSock.Use=\"on\" SysSock.Name=\"/dev/log\"\n"
        "       SysSock.RateLimit.Interval=\"0\" SysSock.Unlink=\"on\")\n"
        "template(name=\"plain\" type=\"string\" string=\"%syslogseverity% %msg%\\n\")\n";
    for (int f = 0; f < 8; ++f)
        conf += "local" + std::to_string(f) + ".* action(type=\"omfile\" file=\"" + dir + "/local" +
                std::to_string(f) + ".log\" template=\"plain\")\n";
    root->write("rsyslog/rsyslog.conf", conf);
    unlink("/dev/log");

    std::string conf_path = dir + "/rsyslog.conf", pid_path = dir + "/rsyslogd.pid";
    pid_t rs = dtest::spawn([&] {
        execl("/usr/sbin/rsyslogd", "rsyslogd", "-n", "-f", conf_path.c_str(), "-i",
              pid_path.c_str(), (char *)nullptr);
    });
    ASSERT_GE(rs, 0);
    struct Stop {
        pid_t pid;
        ~Stop()
        {
            kill(pid, SIGTERM);
            int st;
            waitpid(pid, &st, 0);
        }
    } stop{rs};
    struct stat st;
    ASSERT_TRUE(dtest::wait_until([&] {
        return stat("/dev/log", &st) == 0 && S_ISSOCK(st.st_mode);
    })) << "rsyslogd did not create its socket";

    dtest::Daemon daemon(*root);
    ASSERT_TRUE(daemon.start_running()) << daemon.output() << daemon.errors();
    configure(0, 4, 0, 0, 5, "", "");
    ASSERT_TRUE(dtest::wait_until(
        [&] { return root->read("etc/raslog.conf").find("\n5\n") != std::string::npos; }));
    for (const Demo &d : demos)
        send(d);

    ASSERT_TRUE(dtest::wait_until([&] {
        return lines_with(root->read("rsyslog/local5.log"), "Demo ").size() >= 4;
    })) << root->read("rsyslog/local5.log");
    auto lines = lines_with(root->read("rsyslog/local5.log"), "Demo ");
    const int levels[] = {0, 3, 4, 6};
    ASSERT_EQ(lines.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i].rfind(std::to_string(levels[i]) + " ", 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find(demos[i].text), std::string::npos) << lines[i];
    }
    for (int f = 0; f < 8; ++f) {
        if (f == 5)
            continue;
        std::string other = root->read("rsyslog/local" + std::to_string(f) + ".log");
        EXPECT_EQ(lines_with(other, "Demo ").size(), 0u) << "facility " << f;
    }
    expect_clean(daemon);
}

/* The receiver stops reading: syslog() blocks once its queue is full (10
 * datagrams here) and the guard fires after one short watchdog period, with
 * its line and its signal. That record is abandoned and syslog skipped from
 * then on, so the console and the flash log get every message while the
 * receiver still does not read. Once it reads again, one line says how many
 * records syslog missed: received + missed = sent, exactly. */
TEST(Delivery, HungSyslogStallsOnlySyslog)
{
    NEED_DEVLOG();
    clean_root();
    dtest::LogReceiver receiver;
    ASSERT_TRUE(receiver.ok());
    receiver.start();
    dtest::DaemonOptions opts;
    opts.env["DODARIR_SWD_PERIOD_MS"] = "300";
    dtest::Daemon daemon(*root, opts);
    ASSERT_TRUE(daemon.start_running()) << daemon.output() << daemon.errors();
    configure(4, 4, 0, 4, 0, "", "");
    ASSERT_TRUE(dtest::wait_until(
        [&] { return root->read("etc/raslog.conf").find("4 4 0 -1") != std::string::npos; }));

    receiver.pause();
    const int N = 25;
    for (int i = 0; i < N; ++i)
        tool("dodarir-log", {"DEMO-4", "hang " + std::to_string(i)});
    ASSERT_TRUE(dtest::wait_until([&] { return cflog_count() >= (size_t)N; }, 20000))
        << "the flash log waits on syslog: " << cflog_count() << " of " << N;
    EXPECT_EQ(lines_with(daemon.output(), "Demo information: hang ").size(), (size_t)N);
    EXPECT_EQ(receiver.count(), 0u) << "the receiver has not read yet";

    /* one guard line: the first hung call; the later records skip syslog */
    auto guard = lines_with(daemon.output(), "is not functional");
    ASSERT_EQ(guard.size(), 1u) << daemon.output();
    long secs = -1, usecs = -1;
    ASSERT_EQ(sscanf(guard[0].c_str(), "Elapsed time=%ld secs %ld usecs, syslog is not functional",
                     &secs, &usecs),
              2)
        << guard[0];
    /* armed for swd_timeout: the refresh period the watchdog reports, half
     * of its 300 ms */
    EXPECT_GE(secs * 1000000 + usecs, 150000) << guard[0];
    EXPECT_TRUE(daemon.running()) << "SIGPIPE must not end the daemon: " << daemon.errors();

    receiver.resume();
    const std::string missed = "syslog missed ";
    ASSERT_TRUE(dtest::wait_until([&] {
        for (const auto &r : receiver.records())
            if (r.text.rfind(missed, 0) == 0)
                return true;
        return false;
    })) << "no report once the receiver reads again";
    tool("dodarir-log", {"DEMO-4", "after"});
    ASSERT_TRUE(dtest::wait_until([&] {
        auto recs = receiver.records();
        return !recs.empty() && recs.back().text.find("after") != std::string::npos;
    }));

    auto recs = receiver.records();
    int got = 0;
    long reported = -1;
    for (size_t i = 0; i < recs.size(); ++i) {
        if (recs[i].text.rfind(missed, 0) == 0) {
            EXPECT_EQ(reported, -1) << "one report";
            reported = strtol(recs[i].text.c_str() + missed.size(), nullptr, 10);
            EXPECT_EQ(recs[i].text.substr(recs[i].text.find(" records")),
                      " records while it was not functional");
            EXPECT_EQ(recs[i].pri, (16 << 3) | 4) << "LOCAL0, LOG_WARNING";
        } else if (recs[i].text.find("hang " + std::to_string(got)) != std::string::npos) {
            EXPECT_EQ(reported, -1) << "the report follows what got through";
            ++got;
        }
    }
    EXPECT_GT(reported, 0);
    EXPECT_EQ(got + reported, N) << got << " received, " << reported << " reported missed";
    std::string st = tool("dodarir-ctl", {"status"}).out;
    EXPECT_EQ(total_of(st, "syslog records missed"), (unsigned long long)reported) << st;
    EXPECT_EQ(total_of(st, "delivered 2 syslog"), (unsigned long long)got + 1) << st;
    EXPECT_EQ(lines_with(daemon.output(), "is not functional").size(), 1u) << daemon.output();
    EXPECT_TRUE(daemon.running());
    expect_clean(daemon);
}

/* SIGTERM while a syslog call hangs: the receiver reads nothing, its queue
 * is full, and the guard of the call under way has a whole watchdog period
 * (10 s) to run. The wind-down cuts the call when its 2 s are up, so the
 * daemon ends within its bound, the record held in syslog still reaches the
 * flash log, and what was queued behind it is counted there: sent = records
 * in the flash log + the counts of its notices, exactly. */
TEST(Delivery, TermWhileSyslogHangsEndsInTimeAndKeepsTheHeldRecord)
{
    NEED_DEVLOG();
    clean_root();
    long qlen = 10;
    if (FILE *f = fopen("/proc/sys/net/unix/max_dgram_qlen", "r")) {
        if (fscanf(f, "%ld", &qlen) != 1)
            qlen = 10;
        fclose(f);
    }
    dtest::LogReceiver receiver;
    ASSERT_TRUE(receiver.ok());
    receiver.start();
    dtest::DaemonOptions opts;
    opts.env["DODARIR_SWD_PERIOD_MS"] = "20000";
    /* the thread sanitizer's runtime sleeps a second at exit by default */
    opts.env["TSAN_OPTIONS"] = "atexit_sleep_ms=0";
    dtest::Daemon daemon(*root, opts);
    ASSERT_TRUE(daemon.start_running()) << daemon.output() << daemon.errors();
    configure(4, 4, 0, 4, 0, "", "");
    ASSERT_TRUE(dtest::wait_until(
        [&] { return root->read("etc/raslog.conf").find("4 4 0 -1") != std::string::npos; }));

    /* the receiver's queue takes about qlen records; a later call hangs:
     * the record the console has shown and the flash log not yet, with
     * the rest still queued */
    receiver.pause();
    const long n = qlen + 8;
    for (long i = 0; i < n; ++i)
        tool("dodarir-log", {"DEMO-4", "hang " + std::to_string(i)});
    long held = -1;
    ASSERT_TRUE(dtest::wait_until(
        [&] {
            long k = (long)cflog_count();
            tool("dodarir-ctl", {"debug", "dump"});
            std::string out = daemon.output();
            held = k;
            return k < n &&
                   out.find("Demo information: hang " + std::to_string(k) + "\n") !=
                       std::string::npos &&
                   out.find("Outstanding msg queue=" + std::to_string(n - k - 1) + "\n") !=
                       std::string::npos;
        },
        20000, 50))
        << cflog_count() << "\n"
        << daemon.output();
    ASSERT_EQ((long)cflog_count(), held) << "the record in syslog has stayed there";
    const std::string held_line = "Demo information: hang " + std::to_string(held) + "\n";
    EXPECT_EQ(lines_with(daemon.output(), "is not functional").size(), 0u) << daemon.output();

    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    /* the wind-down has begun once the intake refuses senders */
    int fd = dtest::intake_connect(*root);
    ASSERT_GE(fd, 0);
    long probes = 0; /* taken before the intake shut: counted with the rest */
    ASSERT_TRUE(dtest::wait_until([&] {
        raslog_msg_t m;
        raslog_client::build(0x100004, {raslog_client::Arg::str("probe")}, {}, &m);
        errno = 0;
        if (::send(fd, &m, sizeof m, MSG_NOSIGNAL) == (ssize_t)sizeof m)
            ++probes;
        return errno == EPIPE;
    }));
    close(fd);
    long long began = dtest::steady_ns();
    EXPECT_EQ(daemon.wait_exit(30000), 0);
    long long took_ms = (dtest::steady_ns() - began) / 1000000;
    RecordProperty("exit_ms", std::to_string(took_ms));
    /* 2 s for the queue and 0.5 s for the record under way; the cut comes
     * at 2 s, so a second more is slack for a loaded machine */
    EXPECT_LT(took_ms, 3000) << "ended " << took_ms << " ms into the wind-down\n"
                             << daemon.errors();

    std::string cf = dtest::run(dtest::bin("dodarir-log"), {"cflog"}, *root).out;
    long delivered = (long)lines_with(cf, "Demo information: hang ").size() +
                     (long)lines_with(cf, "Demo information: probe").size(),
         counted = 0;
    for (const auto &line : lines_with(cf, "Log queue overload: "))
        counted += strtol(line.c_str() + line.find("overload: ") + 10, nullptr, 10);
    for (const auto &line : lines_with(cf, "Flash log missed "))
        counted += strtol(line.c_str() + line.find("missed ") + 7, nullptr, 10);
    EXPECT_NE(cf.find(held_line), std::string::npos) << "the held record: " << cf;
    EXPECT_EQ(delivered + counted, n + probes)
        << delivered << " delivered, " << counted << " counted\n"
        << cf;
    expect_clean(daemon);
}

/* The sender's wall clock moved past 2038 and past 2106: the console line,
 * the flash log and the SEEPROM text carry the date the record holds. Its
 * 32 unsigned bits of seconds hold until 2106-02-07 06:28:16 UTC and then
 * wrap, so a stamp of 2106-03-01 shows as 1970-01-22. */
TEST(Delivery, StampsAfter2038AndAfter2106)
{
    clean_root();
    dtest::Daemon daemon(*root);
    ASSERT_TRUE(daemon.start_running()) << daemon.output() << daemon.errors();
    configure(4, 0, 4, 4, 0, "", "");
    ASSERT_TRUE(dtest::wait_until(
        [&] { return root->read("etc/raslog.conf").find("4 4 0 -1") != std::string::npos; }));

    struct Case {
        long long at; /* the sender's time, seconds since 1970 */
        const char *shows;
    } cases[] = {
        {2208988800LL, "2040/01/01-00:"}, /* 2040-01-01 00:00:00 */
        {4296844800LL, "1970/01/22-17:"}, /* 2106-03-01 00:00:00 = 2^32 s + 21 d 17:31:44 */
    };
    for (const Case &c : cases) {
        std::string tag = std::string("stamped ") + c.shows;
        root->write("clock", std::to_string(c.at - (long long)time(nullptr)));
        dtest::RunResult r =
            dtest::run(dtest::bin("dodarir-log"), {"--oid", "0x10000", "DEMO-4", tag}, *root,
                       {{"DODARIR_FAKECLOCK", root->file("clock")},
                        {"LD_PRELOAD", dtest::bin("shims/fakeclock.so")},
                        {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_TRUE(dtest::wait_until([&] { return !lines_with(daemon.output(), tag).empty(); }))
            << daemon.output();
        std::string con = lines_with(daemon.output(), tag).at(0);
        EXPECT_EQ(con.rfind(c.shows, 0), 0u) << "console: " << con;
        ASSERT_TRUE(dtest::wait_until(
            [&] { return !lines_with(tool("dodarir-log", {"cflog"}).out, tag).empty(); }));
        std::string cf = lines_with(tool("dodarir-log", {"cflog"}).out, tag).at(0);
        EXPECT_EQ(cf.rfind(c.shows, 0), 0u) << "flash log: " << cf;
        auto seep = lines_with(seeprom_of(0x10000), tag);
        ASSERT_EQ(seep.size(), 1u) << seeprom_of(0x10000);
        EXPECT_NE(seep[0].find(c.shows), std::string::npos) << "SEEPROM: " << seep[0];
    }
    expect_clean(daemon);
}

/* With JOURNAL_STREAM naming its standard output, each console line starts
 * with its level as the journal reads it: a message's by its severity, a
 * diagnostic's debug. Naming anything else, the lines are as on a serial
 * console. */
TEST(Delivery, ConsoleLinesCarryTheirLevelOnlyOnTheJournal)
{
    for (bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "the journal" : "another stream");
        clean_root();
        StdoutPipe out;
        struct stat other;
        ASSERT_EQ(stat(root->path().c_str(), &other), 0);
        std::string stream = journal ? out.stream()
                                     : std::to_string((unsigned long long)other.st_dev) + ":" +
                                           std::to_string((unsigned long long)other.st_ino);
        dtest::DaemonOptions opts;
        opts.stdout_fd = out.fd[1];
        opts.env["JOURNAL_STREAM"] = stream;
        dtest::Daemon daemon(*root, opts);
        ASSERT_TRUE(daemon.start()) << daemon.errors();
        out.close_write_end();
        ASSERT_TRUE(out.wait_for("Dodarir running\n")) << out.text << daemon.errors();
        configure(4, 0, 0, 0, 3, "[", "]");
        for (const Demo &d : demos)
            send(d);
        ASSERT_TRUE(out.wait_for(std::string(demos[3].text) + "]\n")) << out.text;

        const char *levels[] = {"<0>", "<3>", "<4>", "<6>"}; /* LOG_EMERG ERR WARNING INFO */
        for (int i = 0; i < 4; ++i) {
            auto con = lines_with(out.text, demos[i].text);
            ASSERT_EQ(con.size(), 1u) << out.text;
            EXPECT_EQ(con[0].rfind(journal ? std::string(levels[i]) + "[" : "[", 0), 0u) << con[0];
        }
        auto diag = lines_with(out.text, "IPC Function type=0 called");
        ASSERT_FALSE(diag.empty()) << out.text;
        EXPECT_EQ(diag[0].rfind(journal ? "<7>IPC" : "IPC", 0), 0u) << diag[0];
        if (journal) { /* every line has its level */
            for (const std::string &line : lines_with(out.text, ""))
                EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>') << line;
        }
        expect_clean(daemon);
    }
}

/* Under systemd the system log's socket is the journal's too
 * (/dev/log -> /run/systemd/journal/dev-log): a record that both the console
 * and syslog take is written once, by syslog; a record only the console
 * takes is a console line at its level. The totals count each delivery. */
TEST(Delivery, OnTheJournalARecordSyslogTakesIsNoConsoleLineToo)
{
    NEED_DEVLOG();
    if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID, "mode=755,size=1m") != 0)
        GTEST_SKIP() << "no private /run for a journal socket: " << strerror(errno);
    struct Unmount {
        ~Unmount()
        {
            unlink("/dev/log");
            umount2("/run", MNT_DETACH);
        }
    } unmount;
    mkdir("/run/systemd", 0755);
    mkdir("/run/systemd/journal", 0755);
    clean_root();
    dtest::LogReceiver receiver("/run/systemd/journal/dev-log");
    ASSERT_TRUE(receiver.ok());
    receiver.start();
    unlink("/dev/log");
    ASSERT_EQ(symlink("/run/systemd/journal/dev-log", "/dev/log"), 0) << strerror(errno);

    StdoutPipe out;
    dtest::DaemonOptions opts;
    opts.stdout_fd = out.fd[1];
    opts.env["JOURNAL_STREAM"] = out.stream();
    dtest::Daemon daemon(*root, opts);
    ASSERT_TRUE(daemon.start()) << daemon.errors();
    out.close_write_end();
    ASSERT_TRUE(out.wait_for("Dodarir running\n")) << out.text << daemon.errors();
    configure(4, 3, 0, 0, 3, "[", "]");
    for (const Demo &d : demos)
        send(d);
    ASSERT_TRUE(out.wait_for(std::string(demos[3].text) + "]\n")) << out.text;
    ASSERT_TRUE(receiver.wait_count(3));

    /* severities 1..3 once, in the journal by syslog; severity 4 on the console */
    auto recs = receiver.records();
    ASSERT_EQ(recs.size(), 3u);
    const int levels[] = {0, 3, 4};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(recs[i].pri, (19 << 3) | levels[i]) << recs[i].raw;
        EXPECT_NE(recs[i].text.find(demos[i].text), std::string::npos) << recs[i].raw;
        EXPECT_TRUE(lines_with(out.text, demos[i].text).empty()) << out.text;
    }
    auto con = lines_with(out.text, demos[3].text);
    ASSERT_EQ(con.size(), 1u) << out.text;
    EXPECT_EQ(con[0].rfind("<6>[", 0), 0u) << con[0];

    std::string st = tool("dodarir-ctl", {"status"}).out;
    EXPECT_EQ(total_of(st, "received"), 4u) << st;
    EXPECT_EQ(total_of(st, "delivered 1 console"), 1u) << st;
    EXPECT_EQ(total_of(st, "delivered 2 syslog"), 3u) << st;
    expect_clean(daemon);
}
