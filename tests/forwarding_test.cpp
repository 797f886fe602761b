/*
 * forwarding_test.cpp - central collection through the rsyslog fragment that
 * is shipped for it (dist/examples/rsyslog-dodarir.conf): a local rsyslogd
 * reading the fragment takes the daemon's records at the test's private
 * /dev/log, files them and forwards them over TCP to a second rsyslogd, the
 * collector, listening on a loopback port of its own choosing. The daemon's
 * standard output is forwarded to the same rsyslogd as the journal forwards
 * a unit's output under systemd (facility daemon, each line's level), so the
 * fragment must tell the syslog destination's records from console lines.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "log_receiver.h"

namespace
{

dtest::TempRoot *root;
std::string no_devlog; /* why there is no private /dev/log, or "" */

struct Env : ::testing::Environment {
    void SetUp() override
    {
        dtest::private_dev(&no_devlog);
        root = new dtest::TempRoot();
    }
    void TearDown() override { delete root; }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new Env);

/* An rsyslogd of the test, in the foreground, ended with SIGTERM. */
struct Rsyslogd {
    pid_t pid = -1;
    Rsyslogd(const std::string &conf, const std::string &pidfile)
    {
        pid = dtest::spawn([&] {
            execl("/usr/sbin/rsyslogd", "rsyslogd", "-n", "-f", conf.c_str(), "-i", pidfile.c_str(),
                  (char *)nullptr);
        });
    }
    ~Rsyslogd()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int st;
            waitpid(pid, &st, 0);
        }
    }
};

/* What the journal does with a unit's standard output when it forwards to
 * syslog: each line, its "<level>" read off, is sent to /dev/log at facility
 * daemon under the program name "dodarir". A thread reads the daemon's
 * standard output, a pipe that JOURNAL_STREAM names, until it is closed. */
struct JournalForwarder {
    int fd[2] = {-1, -1};
    std::atomic<int> lines{0};
    std::thread thread;
    JournalForwarder()
    {
        if (pipe2(fd, O_CLOEXEC) != 0)
            fd[0] = fd[1] = -1;
    }
    std::string stream() const
    {
        struct stat st;
        fstat(fd[1], &st);
        return std::to_string((unsigned long long)st.st_dev) + ":" +
               std::to_string((unsigned long long)st.st_ino);
    }
    /* After the daemon has started: only the daemon writes. */
    void start(pid_t daemon)
    {
        close(fd[1]);
        fd[1] = -1;
        thread = std::thread([this, daemon] { run(daemon); });
    }
    ~JournalForwarder()
    {
        if (thread.joinable())
            thread.join();
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    void run(pid_t daemon)
    {
        int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, "/dev/log");
        std::string pending;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd[0], buf, sizeof buf)) > 0) {
            pending.append(buf, (size_t)n);
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                int level = 6; /* a line without a level: the unit's default, info */
                if (line.size() >= 3 && line[0] == '<' && line[2] == '>' && line[1] >= '0' &&
                    line[1] <= '7') {
                    level = line[1] - '0';
                    line.erase(0, 3);
                }
                std::string rec = "<" + std::to_string(3 << 3 | level) + ">dodarir[" +
                                  std::to_string(daemon) + "]: " + line;
                (void)sendto(s, rec.data(), rec.size(), 0, (struct sockaddr *)&sa, sizeof sa);
                lines++;
            }
        }
        close(s);
    }
};

bool replace(std::string &text, const std::string &from, const std::string &to)
{
    size_t at = text.find(from);
    if (at == std::string::npos)
        return false;
    text.replace(at, from.size(), to);
    return true;
}

dtest::RunResult tool(const std::string &name, const std::vector<std::string> &args)
{
    dtest::RunResult r = dtest::run(dtest::bin(name), args, *root);
    EXPECT_EQ(r.status, 0) << name << " failed:\n" << r.out << r.err;
    return r;
}

/* One record the test sends: the message, its arguments, the syslog
 * severity it must arrive with, and the end of its text, unique per record
 * (the end delimiter "|" closes it). */
struct Sent {
    std::vector<std::string> args;
    int severity, facility;
    std::string tail;
};

} // namespace

/* Every record, of every severity and at two facilities, reaches the
 * collector exactly once with its facility and severity, and is filed
 * locally as well; the console lines and diagnostics forwarded beside them
 * under the same program name reach neither. */
TEST(Forwarding, EveryRecordReachesTheCollectorOnceWithItsFacilityAndSeverity)
{
    if (!no_devlog.empty())
        GTEST_SKIP() << "the machine allows no private /dev/log: " << no_devlog;
    if (access("/usr/sbin/rsyslogd", X_OK) != 0)
        GTEST_SKIP() << "rsyslogd is not installed";
    std::string dir = root->file("rsyslog");
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/collector").c_str(), 0755);
    mkdir((dir + "/local").c_str(), 0755);

    /* the collector: TCP on loopback, port chosen by the kernel */
    root->write(
        "rsyslog/collector.conf",
        "global(workDirectory=\"" + dir +
            "/collector\")\n"
            "module(load=\"imtcp\")\n"
            "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"0\"\n"
            "      listenPortFileName=\"" +
            dir +
            "/collector/port\")\n"
            "template(name=\"fields\" type=\"string\"\n"
            "         string=\"%syslogfacility% %syslogseverity% %programname% %msg%\\n\")\n"
            "*.* action(type=\"omfile\" file=\"" +
            dir + "/collected.log\" template=\"fields\")\n");
    Rsyslogd collector(dir + "/collector.conf", dir + "/collector.pid");
    ASSERT_GT(collector.pid, 0);
    ASSERT_TRUE(dtest::wait_until([&] {
        return atoi(root->read("rsyslog/collector/port").c_str()) > 0;
    })) << "the collector did not report its port";
    std::string port = std::to_string(atoi(root->read("rsyslog/collector/port").c_str()));

    /* the switch's rsyslogd: /dev/log, and the shipped fragment with the
     * collector's address and a local file of the test's */
    std::ifstream in(std::string(DODARIR_SOURCE_DIR) + "/dist/examples/rsyslog-dodarir.conf");
    std::stringstream text;
    text << in.rdbuf();
    std::string fragment = text.str();
    ASSERT_TRUE(replace(fragment, "$syslogfacility-text == \"local5\"",
                        "($syslogfacility-text == \"local3\" or "
                        "$syslogfacility-text == \"local6\")"));
    ASSERT_TRUE(replace(fragment, "target=\"collector.example.net\" port=\"514\"",
                        "target=\"127.0.0.1\" port=\"" + port + "\""));
    ASSERT_TRUE(
        replace(fragment, "file=\"/var/log/dodarir.log\"", "file=\"" + dir + "/local.log\""));
    root->write("rsyslog/dodarir.conf", fragment);
    root->write("rsyslog/local.conf",
                "global(workDirectory=\"" + dir +
                    "/local\")\n"
                    "module(load=\"imuxsock\" SysSock.Use=\"on\" SysSock.Name=\"/dev/log\"\n"
                    "       SysSock.RateLimit.Interval=\"0\" SysSock.Unlink=\"on\")\n"
                    "include(file=\"" +
                    dir + "/dodarir.conf\")\n");
    unlink("/dev/log");
    Rsyslogd local(dir + "/local.conf", dir + "/local.pid");
    ASSERT_GT(local.pid, 0);
    struct stat st;
    ASSERT_TRUE(dtest::wait_until([&] {
        return stat("/dev/log", &st) == 0 && S_ISSOCK(st.st_mode);
    })) << "the local rsyslogd did not create /dev/log";

    JournalForwarder journal;
    dtest::DaemonOptions opts;
    opts.stdout_fd = journal.fd[1];
    opts.env["JOURNAL_STREAM"] = journal.stream();
    dtest::Daemon daemon(*root, opts);
    ASSERT_TRUE(daemon.start()) << daemon.errors();
    journal.start(daemon.pid());
    ASSERT_TRUE(dtest::wait_until([&] {
        return journal.lines > 0 &&
               dtest::run(dtest::bin("dodarir-ctl"), {"get-facility"}, *root).status == 0;
    })) << daemon.errors();
    tool("dodarir-ctl", {"set-filter", "console", "4", "0", "-1"});
    tool("dodarir-ctl", {"set-filter", "syslog", "4", "0", "-1"});
    tool("dodarir-ctl", {"set-delim", "", "|"});

    /* severities 1..4 give LOG_EMERG, LOG_ERR, LOG_WARNING, LOG_INFO */
    std::vector<Sent> sent;
    const int per_facility = 20;
    for (int facility : {3, 6}) {
        tool("dodarir-ctl", {"set-facility", std::to_string(facility)});
        for (int i = 0; i < per_facility; ++i) {
            int n = (int)sent.size();
            std::string k = std::to_string(n);
            switch (i % 4) {
            case 0:
                sent.push_back({{"DEMO-11", "1.5", "k" + k}, 0, facility, "on k" + k + "|"});
                break;
            case 1:
                sent.push_back({{"DEMO-2", k}, 3, facility, "on port " + k + "|"});
                break;
            case 2:
                sent.push_back({{"DEMO-3", k}, 4, facility, "code " + k + "|"});
                break;
            default:
                sent.push_back({{"DEMO-4", "k" + k}, 6, facility, "information: k" + k + "|"});
            }
            tool("dodarir-log", sent.back().args);
        }
        /* the facility is read when a record is delivered: the next change
         * waits until this facility's last record is through */
        std::string tail = sent.back().tail;
        ASSERT_TRUE(dtest::wait_until(
            [&] { return root->read("rsyslog/collected.log").find(tail) != std::string::npos; },
            30000))
            << root->read("rsyslog/collected.log");
    }
    /* a last record: once it is in, everything sent before it is too (one
     * connection, in order), and so would be any record sent twice */
    tool("dodarir-log", {"DEMO-4", "last"});
    ASSERT_TRUE(dtest::wait_until(
        [&] {
            return root->read("rsyslog/collected.log").find("information: last|") !=
                   std::string::npos;
        },
        30000))
        << root->read("rsyslog/collected.log");

    std::map<std::string, int> seen;
    std::istringstream collected(root->read("rsyslog/collected.log"));
    std::string line;
    while (std::getline(collected, line)) {
        std::istringstream f(line);
        int facility = -1, severity = -1;
        std::string program;
        f >> facility >> severity >> program;
        if (program != "dodarir")
            continue;
        bool known = false;
        for (const Sent &s : sent) {
            if (line.size() < s.tail.size() ||
                line.compare(line.size() - s.tail.size(), s.tail.size(), s.tail) != 0)
                continue;
            known = true;
            ++seen[s.tail];
            EXPECT_EQ(facility, 16 + s.facility) << line; /* LOCAL0 is facility 16 */
            EXPECT_EQ(severity, s.severity) << line;
        }
        EXPECT_TRUE(known || line.find("information: last|") != std::string::npos) << line;
    }
    for (const Sent &s : sent)
        EXPECT_EQ(seen[s.tail], 1) << s.tail;

    /* filed locally too */
    std::string local_log = root->read("rsyslog/local.log");
    for (const Sent &s : sent)
        EXPECT_NE(local_log.find(s.tail), std::string::npos) << s.tail;
    /* the console copies went to the same rsyslogd: one per record at least */
    EXPECT_GE(journal.lines.load(), (int)sent.size());
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_EQ(daemon.errors().find("Sanitizer"), std::string::npos) << daemon.errors();
}
