/*
 * stores_e2e_test.cpp - the daemon binary's own files, changed under it from
 * outside: the flash log cut short, overwritten, removed or replaced during a
 * flood (every message sent is in the log, reported dropped, or counted in
 * the daemon's one line about the damage), a damaged flash log recovered at
 * start, a foreign one kept aside, a full disk under the flash log, and
 * symbolic links planted where the daemon writes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "log_receiver.h"
#include "plat.h"

namespace
{

constexpr off_t HEADER = 32, SLOT = 544;

/* Console: every class but 31 (the flood's DEMO-10); flash log: class 31 only,
 * so that the flash log holds the flood and nothing else. */
const char SETTINGS[] = "0 0 0 0\n1 4 2147483647 -1\n2 0 0 0\n3 0 0 0\n4 4 -2147483648 -1\n0\n\n\n";

std::string cflog(const dtest::TempRoot &root)
{
    return root.file("var/log/dodarir/cflog");
}

dtest::RunResult log_tool(const dtest::TempRoot &root, const std::vector<std::string> &args)
{
    return dtest::run(dtest::bin("dodarir-log"), args, root);
}

/* True once slot i of the file at path has been written. */
bool slot_written(const std::string &path, int i)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    uint32_t magic = 0;
    bool ok = fd >= 0 && pread(fd, &magic, sizeof magic, HEADER + (off_t)i * SLOT) == 4;
    if (fd >= 0)
        close(fd);
    return ok && magic != 0;
}

/* The sum of the numbers that `pattern` (one group) captures in text. */
long sum_of(const std::string &text, const std::string &pattern)
{
    std::regex re(pattern);
    long sum = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it)
        sum += std::stol((*it)[1].str());
    return sum;
}

/* The flood's records in the flash log, as the viewer shows them: their count
 * values, each of which must appear once at most. */
std::vector<long> flood_in_log(const dtest::TempRoot &root)
{
    dtest::RunResult r = log_tool(root, {"cflog"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<long> counts;
    std::regex re("Demo load message (-?[0-9]+)");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), re);
         it != std::sregex_iterator(); ++it)
        counts.push_back(std::stol((*it)[1].str()));
    return counts;
}

/* What the flash log accounts for: the flood's records it holds, and what
 * its notices count (drops of the queue, records the log itself missed). */
struct Account {
    long flood = 0, dropped = 0, missed = 0, notices = 0;
    std::string text;
};
Account account(const dtest::TempRoot &root)
{
    Account a;
    a.text = log_tool(root, {"cflog"}).out;
    a.flood = (long)dtest::count(a.text, "Demo load message ");
    a.dropped = sum_of(a.text, "Log queue overload: ([0-9]+) messages dropped");
    a.missed = sum_of(a.text, "Flash log missed ([0-9]+) records");
    a.notices = (long)dtest::count(a.text, "Flash log missed ");
    return a;
}

/* The flash log fails (set up by the caller before the daemon starts) while
 * a flood larger than the queue is sent with delivery held in a trigger
 * command, so that the queue drops and its overload notice, whose own append
 * fails too, carries their count; clear() takes the cause away; a second
 * flood follows. Exactly one LOGD-6 record, naming `why`, counts every
 * record of the first flood (the notice's count included) and the two
 * others the log missed, and the second flood is all in the log: sent =
 * flood records + the counts of the notices, exactly. */
void lost_then_counted(const dtest::TempRoot &root, const std::function<void()> &clear,
                       const std::string &why)
{
    const long first = 3000, second = 300, others = 2; /* the gate and the sync records */
    /* the console shows every record but the flood's, the flash log takes all */
    root.write("etc/raslog.conf",
               "0 0 0 0\n1 4 2147483647 -1\n2 0 0 0\n3 0 0 0\n4 4 0 -1\n0\n\n\n");
    root.write("etc/corvane/rastrigger.conf",
               "DEMO-9 1 [until test -e " + root.file("go") + "; do sleep 0.05; done]\n");
    dtest::Daemon d(root);
    ASSERT_TRUE(d.start_running()) << d.output() << d.errors();
    ASSERT_EQ(log_tool(root, {"DEMO-9", "hold"}).status, 0);
    ASSERT_TRUE(d.wait_for_output("Demo gate: hold")) << d.output();
    ASSERT_EQ(log_tool(root, {"flood", std::to_string(first)}).status, 0);
    root.write("go", "");
    /* the drops are reported a second after the queue has drained; the
     * next record's console line comes after that notice's append */
    ASSERT_TRUE(d.wait_for_output("Log queue overload: ", 60000)) << d.output();
    ASSERT_EQ(log_tool(root, {"DEMO-4", "sync"}).status, 0);
    ASSERT_TRUE(d.wait_for_output("Demo information: sync", 60000)) << d.output();
    ASSERT_TRUE(dtest::wait_until([&] {
        return d.output().find("append log fail\n", d.output().find("Demo information: sync")) !=
               std::string::npos;
    })) << d.output();
    EXPECT_EQ(account(root).notices, 0) << "nothing is in the log yet";

    clear();
    /* the report comes once the log takes records again, with no message to
     * bring it */
    ASSERT_TRUE(dtest::wait_until([&] { return account(root).notices > 0; }, 20000)) << d.errors();
    ASSERT_EQ(log_tool(root, {"flood", std::to_string(second)}).status, 0);
    Account a;
    ASSERT_TRUE(dtest::wait_until(
        [&] {
            a = account(root);
            return a.flood + a.dropped + a.missed >= first + second + others;
        },
        60000));
    EXPECT_EQ(a.flood + a.dropped + a.missed, first + second + others)
        << a.flood << " in the log, " << a.dropped << " dropped, " << a.missed << " missed\n"
        << a.text.substr(0, 2000);
    EXPECT_EQ(a.notices, 1) << a.text.substr(0, 2000);
    EXPECT_NE(a.text.find("Flash log missed " + std::to_string(first + others) +
                          " records while it could not be written: " + why + "\n"),
              std::string::npos)
        << a.text.substr(0, 2000);
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(account(root).missed, a.missed) << "nothing left to report at the end";
}

} // namespace

/* The flash log damaged from outside while a flood is being appended. The
 * daemon never faults, says so in one line and goes on; the exact account:
 * messages sent = flood records in the flash log + drops reported + records
 * the daemon's line counts as lost with the damage (or left in the file that
 * was removed or replaced). */
TEST(StoresDaemon, FlashLogDamagedUnderAFloodIsAccountedExactly)
{
    const int flood = 10000, at = 1000;
    struct Case {
        const char *what;
        void (*act)(const std::string &path);
        const char *line; /* the daemon's line, up to its count */
        const char *count;
    };
    const Case cases[] = {
        {"emptied (: >)",
         [](const std::string &p) { close(open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)); },
         "was cut short or overwritten", "; ([0-9]+) records lost;"},
        {"cut inside a slot (truncate -s)",
         [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), HEADER + 300 * SLOT + 100), 0); },
         "was cut short or overwritten", "; ([0-9]+) records lost;"},
        {"copied, then emptied (copytruncate)",
         [](const std::string &p) {
             std::ifstream in(p, std::ios::binary);
             std::ofstream out(p + ".1", std::ios::binary);
             out << in.rdbuf();
             ASSERT_EQ(truncate(p.c_str(), 0), 0);
         },
         "was cut short or overwritten", "; ([0-9]+) records lost;"},
        {"overwritten in place, the header last",
         [](const std::string &p) {
             int fd = open(p.c_str(), O_WRONLY | O_CLOEXEC);
             std::string junk(200 * SLOT, '\x5a');
             ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), HEADER), (ssize_t)junk.size());
             ASSERT_EQ(pwrite(fd, junk.data(), HEADER, 0), HEADER);
             close(fd);
         },
         "was cut short or overwritten", "; ([0-9]+) records lost;"},
        {"removed", [](const std::string &p) { ASSERT_EQ(unlink(p.c_str()), 0); },
         "was removed or replaced", "; ([0-9]+) records stay in the file"},
        {"replaced by an empty file",
         [](const std::string &p) {
             std::ofstream(p + ".new").close();
             ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
         },
         "was removed or replaced", "; ([0-9]+) records stay in the file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dtest::TempRoot root;
        root.write("etc/raslog.conf", SETTINGS);
        dtest::DaemonOptions opts;
        opts.env["DODARIR_CFLOG_SLOTS"] = std::to_string(flood + 2000);
        dtest::Daemon d(root, opts);
        ASSERT_TRUE(d.start_running()) << d.output() << d.errors();

        dtest::RunResult sent;
        std::thread sender([&] { sent = log_tool(root, {"flood", std::to_string(flood)}); });
        bool reached = dtest::wait_until([&] { return slot_written(cflog(root), at); }, 60000);
        if (reached)
            c.act(cflog(root));
        sender.join();
        ASSERT_TRUE(reached);
        ASSERT_EQ(sent.status, 0) << sent.err;

        /* the damage is seen at the first append after its check is due:
         * more records (numbered -1) until it is */
        long nudges = 0;
        ASSERT_TRUE(dtest::wait_until(
            [&] {
                nudges += log_tool(root, {"DEMO-10", "-1"}).status == 0;
                return d.wait_for_errors(c.line, 200);
            },
            60000))
            << d.errors();
        /* the let-through marker behind the flood empties the queue; the next
         * message comes after the notices of whatever the flood lost to it */
        ASSERT_EQ(log_tool(root, {"LOGD-2", "marker"}).status, 0);
        ASSERT_TRUE(d.wait_for_output("Log daemon notice: marker", 60000)) << d.output();
        ASSERT_EQ(log_tool(root, {"DEMO-4", "after"}).status, 0);
        ASSERT_TRUE(d.wait_for_output("Demo information: after", 60000)) << d.output();
        ASSERT_TRUE(d.running());

        std::string errs = d.errors();
        std::smatch m;
        size_t from = errs.find(c.line);
        std::string rest = errs.substr(from);
        ASSERT_TRUE(std::regex_search(rest, m, std::regex(c.count))) << errs;
        long lost = std::stol(m[1].str());
        EXPECT_EQ(errs.find(c.line, from + 1), std::string::npos) << errs;
        long dropped =
            sum_of(d.output(), "Log queue overload: ([0-9]+) messages dropped on queue dodarir_q");
        std::vector<long> counts = flood_in_log(root);
        std::set<long> distinct(counts.begin(), counts.end());
        EXPECT_EQ(distinct.size() + (size_t)std::count(counts.begin(), counts.end(), -1) -
                      distinct.count(-1),
                  counts.size())
            << "a flood record twice";
        EXPECT_EQ((long)counts.size() + dropped + lost, flood + nudges)
            << counts.size() << " in the flash log, " << dropped << " dropped, " << lost
            << " lost, of " << flood << " and " << nudges << " more\n"
            << errs;
    }
}

/* Eight bytes of a flash log's header overwritten while the daemon is down:
 * the next start recovers every record and goes on after the newest. A file
 * with nothing of a flash log in it is renamed aside with its bytes and a new
 * log started. */
TEST(StoresDaemon, DamagedFlashLogIsRecoveredAndAForeignOneKeptAside)
{
    dtest::TempRoot root;
    root.write("etc/raslog.conf", SETTINGS);
    {
        dtest::Daemon d(root);
        ASSERT_TRUE(d.start_running()) << d.errors();
        ASSERT_EQ(log_tool(root, {"flood", "133"}).status, 0);
        ASSERT_TRUE(dtest::wait_until([&] { return slot_written(cflog(root), 132); }));
        ASSERT_EQ(d.stop(), 0);
    }
    {
        std::fstream f(cflog(root), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(8);
        f.write("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
    }
    dtest::RunResult r = log_tool(root, {"cflog"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("has a damaged header; shown are the 133 records"), std::string::npos)
        << r.err;
    {
        dtest::Daemon d(root);
        ASSERT_TRUE(d.start_running()) << d.errors();
        ASSERT_EQ(log_tool(root, {"DEMO-10", "133"}).status, 0);
        ASSERT_TRUE(d.wait_for_errors("header is damaged; recovered 133 records")) << d.errors();
        ASSERT_TRUE(dtest::wait_until([&] { return flood_in_log(root).size() == 134; }));
        std::vector<long> counts = flood_in_log(root);
        for (long k = 0; k < 134; ++k)
            EXPECT_EQ(counts[k], k);
        EXPECT_EQ(log_tool(root, {"cflog"}).err, "");
    }

    const std::string junk = "this is no flash log\n";
    root.write("var/log/dodarir/cflog", junk);
    dtest::Daemon d(root);
    ASSERT_TRUE(d.start_running()) << d.errors();
    ASSERT_EQ(log_tool(root, {"DEMO-10", "7"}).status, 0);
    ASSERT_TRUE(d.wait_for_errors("is not a flash log; kept it as")) << d.errors();
    ASSERT_TRUE(dtest::wait_until([&] { return flood_in_log(root).size() == 1; }));
    EXPECT_EQ(root.read("var/log/dodarir/cflog.damaged-1"), junk);
}

/* A full disk under the flash log: each failed append costs what an append
 * costs, never a scan of the whole file (the daemon reads the file once, at
 * its first append). A small file system of the test's own, in a mount
 * namespace of its own (with a user namespace first without root). */
TEST(StoresDaemon, FullDiskFailsEachAppendCheaply)
{
    std::string why;
    if (!dtest::private_mounts(&why))
        GTEST_SKIP() << "no private mount namespace here: " << why;
    dtest::TempRoot root;
    root.write("etc/raslog.conf",
               "0 0 0 0\n1 4 2147483647 -1\n2 0 0 0\n3 0 0 0\n4 4 0 -1\n0\n\n\n");
    std::string dir = root.file("var/log/dodarir");
    std::filesystem::create_directories(dir);
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k"), 0) << strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{dir};
    /* a flash log of 1024 slots at its full length but without its blocks (as
     * an older appender or a copy left it), and the rest of the disk full */
    {
        struct {
            char magic[8] = {'D', 'O', 'D', 'C', 'F', 'L', 'O', 'G'};
            uint32_t version = 1, slots = 1024, slot_size = SLOT, reserved = 0, crc = 0, pad = 0;
        } h;
        h.crc = plat::crc32(&h, 24);
        int fd = open(cflog(root).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
        ASSERT_EQ(write(fd, &h, sizeof h), HEADER);
        ASSERT_EQ(ftruncate(fd, HEADER + 1024 * SLOT), 0);
        close(fd);
    }
    {
        int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        std::string block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }
    dtest::Daemon d(root);
    ASSERT_TRUE(d.start_running()) << d.errors();
    auto read_bytes = [&] {
        std::ifstream io("/proc/" + std::to_string(d.pid()) + "/io");
        std::string key;
        long long v = -1;
        while (io >> key >> v)
            if (key == "rchar:")
                return v;
        return -1ll;
    };
    const int n = 2000;
    /* the first few fit in the page the header already has */
    ASSERT_EQ(log_tool(root, {"flood", "20"}).status, 0);
    ASSERT_TRUE(d.wait_for_output("append log fail")) << d.output() << d.errors();
    long long before = read_bytes();
    ASSERT_EQ(log_tool(root, {"flood", std::to_string(n)}).status, 0);
    ASSERT_EQ(log_tool(root, {"LOGD-2", "marker"}).status, 0);
    ASSERT_TRUE(d.wait_for_output("Log daemon notice: marker", 60000));
    long long after = read_bytes();
    ASSERT_GE(before, 0);
    /* a scan per failure would read the file's 557,088 bytes each time */
    EXPECT_LT(after - before, (long long)n * 4096) << "bytes read for " << n << " failed appends";
    EXPECT_TRUE(d.running());
}

/* Something else than a file at the flash log's path when the daemon starts:
 * every append fails and is counted; once the path is free the log is made,
 * one record there says how many it missed and why, and the records that
 * follow are all in it. */
TEST(StoresDaemon, FlashLogPathTakenThenFreedIsAccountedExactly)
{
    struct Case {
        const char *what;
        int (*make)(const char *path);
        int (*clear)(const char *path);
        const char *why;
    };
    const Case cases[] = {
        {"a FIFO", [](const char *p) { return mkfifo(p, 0600); }, unlink,
         "it is not a regular file"},
        {"a directory", [](const char *p) { return mkdir(p, 0700); }, rmdir, "Is a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dtest::TempRoot root;
        std::filesystem::create_directories(root.file("var/log/dodarir"));
        ASSERT_EQ(c.make(cflog(root).c_str()), 0) << strerror(errno);
        lost_then_counted(
            root, [&] { ASSERT_EQ(c.clear(cflog(root).c_str()), 0) << strerror(errno); }, c.why);
    }
}

/* A disk full before the daemon starts (a file system of the test's own in a
 * mount namespace of its own): the log cannot be made, every append fails
 * and is counted; once there is room again, one record in the log says how
 * many it missed, and the records that follow are all in it. */
TEST(StoresDaemon, FullDiskThenSpaceAgainIsAccountedExactly)
{
    std::string why;
    if (!dtest::private_mounts(&why))
        GTEST_SKIP() << "no private mount namespace here: " << why;
    dtest::TempRoot root;
    std::string dir = root.file("var/log/dodarir");
    std::filesystem::create_directories(dir);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here: " << strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{dir};
    std::string filler = dir + "/filler";
    {
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }
    lost_then_counted(
        root, [&] { ASSERT_EQ(unlink(filler.c_str()), 0); }, "No space left on device");
}

/* A fresh flash log of the largest ring has its whole space taken by the
 * time the daemon says it runs, before any message comes (not while the
 * first ones wait on the queue). */
TEST(StoresDaemon, FlashLogSpaceTakenBeforeRunning)
{
    dtest::TempRoot root;
    dtest::DaemonOptions opts;
    opts.env["DODARIR_CFLOG_SLOTS"] = "65536";
    dtest::Daemon d(root, opts);
    ASSERT_TRUE(d.start_running()) << d.output() << d.errors();
    struct stat st;
    ASSERT_EQ(stat(cflog(root).c_str(), &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_size, HEADER + 65536 * SLOT);
    EXPECT_GE((off_t)st.st_blocks * 512, st.st_size) << "every block allocated";
    EXPECT_EQ(log_tool(root, {"cflog"}).out, "") << "and no record in it";
}

/* The daemon out of descriptors: 100 idle management connections at a limit
 * of 64. The flash log, open since start, takes every record; removed, it is
 * made anew with the descriptor the appender holds for that, and takes every
 * record after. */
TEST(StoresDaemon, FlashLogOutlastsDescriptorExhaustion)
{
    const int each = 1000;
    dtest::TempRoot root;
    root.write("etc/raslog.conf",
               "0 0 0 0\n1 4 2147483647 -1\n2 0 0 0\n3 0 0 0\n4 4 0 -1\n0\n\n\n");
    dtest::DaemonOptions opts;
    opts.env["DODARIR_CFLOG_SLOTS"] = "4096";
    dtest::Daemon d(root, opts);
    ASSERT_TRUE(d.start_running()) << d.output() << d.errors();
    struct rlimit lim = {64, 64};
    ASSERT_EQ(prlimit(d.pid(), RLIMIT_NOFILE, &lim, nullptr), 0) << strerror(errno);

    std::vector<int> clients;
    struct Close {
        std::vector<int> &fds;
        ~Close()
        {
            for (int fd : fds)
                close(fd);
        }
    } closer{clients};
    std::string sock = root.file("run/dodarir/DODARIR_IPC.sock");
    for (int i = 0; i < 100; ++i) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
        if (connect(fd, (struct sockaddr *)&sa, sizeof sa) == 0)
            clients.push_back(fd);
        else
            close(fd);
    }
    ASSERT_TRUE(d.wait_for_errors("cannot accept a connection")) << d.errors();

    ASSERT_EQ(log_tool(root, {"flood", std::to_string(each)}).status, 0);
    Account a;
    ASSERT_TRUE(dtest::wait_until(
        [&] {
            a = account(root);
            return a.flood + a.dropped + a.missed >= each;
        },
        60000))
        << a.flood << " of " << each << "\n"
        << d.errors();
    EXPECT_EQ(a.flood + a.dropped, each) << a.text;
    EXPECT_EQ(a.missed, 0) << a.text;

    /* removed: the next check lets it go and makes it anew */
    ASSERT_EQ(unlink(cflog(root).c_str()), 0);
    ASSERT_TRUE(dtest::wait_until(
        [&] {
            log_tool(root, {"DEMO-4", "nudge"});
            return d.wait_for_errors("was removed or replaced", 200);
        },
        60000))
        << d.errors();
    ASSERT_EQ(log_tool(root, {"flood", std::to_string(each)}).status, 0);
    ASSERT_TRUE(dtest::wait_until(
        [&] {
            a = account(root);
            return a.flood + a.dropped + a.missed >= each;
        },
        60000))
        << a.flood << " of " << each << "\n"
        << d.errors();
    EXPECT_EQ(a.flood + a.dropped + a.missed, each) << a.text;
    EXPECT_EQ(d.errors().find("cannot open the flash log"), std::string::npos) << d.errors();
    EXPECT_TRUE(d.running());
}

/* A symbolic link planted at each path the daemon writes: its target keeps
 * its bytes, and the daemon goes on where it can. The temporaries of the
 * settings file and of the syslog daemon's configuration get names of their
 * own (a link under the old fixed name is removed at start); the flash log
 * refuses the link (appends fail, said once); the port log device refuses it,
 * which abandons start-up. raslog.conf itself a link is the operator's: the
 * rewrite goes to the file it names and the link stays. */
TEST(StoresDaemon, PlantedLinksAreNeverWrittenThrough)
{
    struct Case {
        const char *at;
        bool starts;
        const char *said; /* on standard output or error, "" for nothing */
    };
    const Case cases[] = {
        {"etc/raslog.conf.tmp", true, ""},
        {"run/dodarir/syslogd.conf.tmp", true, ""},
        {"var/log/dodarir/cflog", true, "cannot open the flash log"},
        {"var/log/dodarir/portlog", false, "failed to open portlog device"},
    };
    const std::string kept = "the victim's bytes\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.at);
        dtest::TempRoot root;
        root.write("etc/raslog.conf", "0 0 0 0\n1 0 0 0\n2 0 0 0\n3 0 0 0\n4 4 0 -1\n0\n\n\n");
        root.write("victim", kept);
        std::string at = root.file(c.at);
        std::filesystem::create_directories(std::filesystem::path(at).parent_path());
        ASSERT_EQ(symlink(root.file("victim").c_str(), at.c_str()), 0);
        dtest::Daemon d(root);
        if (!c.starts) {
            ASSERT_TRUE(d.start());
            EXPECT_NE(d.wait_exit(), -1);
            EXPECT_NE(d.output().find(c.said), std::string::npos) << d.output();
            EXPECT_EQ(root.read("victim"), kept);
            continue;
        }
        ASSERT_TRUE(d.start_running()) << d.output() << d.errors();
        ASSERT_EQ(
            dtest::run(dtest::bin("dodarir-ctl"), {"set-filter", "console", "4", "0", "-1"}, root)
                .status,
            0);
        ASSERT_TRUE(dtest::wait_until(
            [&] { return root.read("etc/raslog.conf").find("1 4 0 -1\n") != std::string::npos; }));
        ASSERT_EQ(log_tool(root, {"DEMO-10", "1"}).status, 0);
        ASSERT_TRUE(d.wait_for_output("Demo load message 1")) << d.output();
        if (*c.said != '\0') {
            EXPECT_TRUE(d.wait_for_errors(c.said)) << d.errors();
        }
        EXPECT_NE(root.read("run/dodarir/syslogd.conf").find("local0.*"), std::string::npos);
        EXPECT_EQ(root.read("victim"), kept);
        EXPECT_TRUE(d.running());
        struct stat st;
        EXPECT_EQ(lstat(at.c_str(), &st) == 0, *c.said != '\0') << "a temporary's link is removed";
    }

    dtest::TempRoot root;
    root.write("etc/real.conf", "0 0 0 0\n1 0 0 0\n2 0 0 0\n3 0 0 0\n4 0 0 0\n0\n\n\n");
    ASSERT_EQ(symlink("real.conf", root.file("etc/raslog.conf").c_str()), 0);
    dtest::Daemon d(root);
    ASSERT_TRUE(d.start_running()) << d.errors();
    ASSERT_EQ(dtest::run(dtest::bin("dodarir-ctl"), {"set-filter", "console", "4", "0", "-1"}, root)
                  .status,
              0);
    ASSERT_TRUE(dtest::wait_until(
        [&] { return root.read("etc/real.conf").find("1 4 0 -1\n") != std::string::npos; }));
    struct stat st;
    ASSERT_EQ(lstat(root.file("etc/raslog.conf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}
