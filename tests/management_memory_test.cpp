/*
 * management_memory_test.cpp - management clients cost the daemon bounded
 * memory. 2,000 clients connect, pipeline 20 status requests each (a full
 * trigger table: 17 packets an answer) and never read, while four processes
 * flood the intake socket and one client asks for the status again and
 * again. The daemon lives, the reading client gets every answer, every flood
 * message is in the flash log or counted in a drop notice, exactly, and the
 * memory the clients took is given back once they go. Run once as it is and,
 * as root where a memory controller can be had (cgroup v2, or the v1 memory
 * hierarchy), once more with the daemon in a memory cgroup of 16 MiB from its
 * start: what its sockets send is charged to it until the peers read it, also
 * after it has closed their connections, so that is the bound that counts.
 * Each run prints its figures. About half a second each on 2 cores.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dodarir_wire.h"
#include "harness.h"
#include "ipc_client.h"

namespace
{

constexpr int CLIENTS = 2000, PIPELINED = 20, FLOOD = 10000;

/* A field of /proc/<pid>/status in KiB (VmRSS, VmHWM), -1 when unreadable. */
long status_kib(pid_t pid, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return atol(line.c_str() + field.size() + 1);
    return -1;
}

/* The connections the service holds: the sockets in /proc/net/unix that
 * carry the listening socket's path and are connected (the accepted ends;
 * the clients' ends have no path). */
size_t connections(const dtest::TempRoot &root)
{
    std::string path = root.file("run/dodarir/DODARIR_IPC.sock");
    std::ifstream in("/proc/net/unix");
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string num, refs, proto, flags, type, state, inode, name;
        if (f >> num >> refs >> proto >> flags >> type >> state >> inode >> name && name == path &&
            state == "03")
            n++;
    }
    return n;
}

/* A memory cgroup of its own, under the cgroup v2 hierarchy when it has the
 * memory controller, else under the cgroup v1 memory hierarchy, as a child
 * of this process's own group there. Removed at the end, the test failing
 * or not (its processes are gone by then: the daemon is declared after it). */
class MemoryCgroup
{
  public:
    /* "" when made, else why not */
    std::string make(long limit_bytes)
    {
        if (geteuid() != 0)
            return "needs root";
        std::string v1_mnt, v2_mnt;
        std::ifstream mounts("/proc/self/mounts");
        std::string dev, dir, type, opts;
        while (mounts >> dev >> dir >> type >> opts) {
            std::string rest;
            std::getline(mounts, rest);
            if (type == "cgroup2" && v2_mnt.empty())
                v2_mnt = dir;
            else if (type == "cgroup" && ("," + opts + ",").find(",memory,") != std::string::npos)
                v1_mnt = dir;
        }
        std::string controllers;
        if (!v2_mnt.empty())
            std::getline(std::ifstream(v2_mnt + "/cgroup.controllers"), controllers);
        std::string parent;
        if (controllers.find("memory") != std::string::npos) {
            v1_ = false;
            std::ofstream(v2_mnt + "/cgroup.subtree_control") << "+memory";
            parent = v2_mnt;
        } else if (!v1_mnt.empty()) {
            v1_ = true;
            /* our own group: the line of /proc/self/cgroup naming memory */
            std::ifstream self("/proc/self/cgroup");
            std::string line;
            while (std::getline(self, line)) {
                size_t a = line.find(':'), b = line.find(':', a + 1);
                if (a == std::string::npos || b == std::string::npos)
                    continue;
                if (("," + line.substr(a + 1, b - a - 1) + ",").find(",memory,") !=
                    std::string::npos)
                    parent = v1_mnt + (line.substr(b + 1) == "/" ? "" : line.substr(b + 1));
            }
            if (parent.empty())
                return "no memory group of our own in /proc/self/cgroup";
        } else {
            return "no memory controller (neither a cgroup v2 one nor a v1 hierarchy)";
        }
        path_ = parent + "/dodarir-test-" + std::to_string(getpid());
        if (mkdir(path_.c_str(), 0755) != 0) {
            std::string why = "cannot create " + path_ + ": " + strerror(errno);
            path_.clear();
            return why;
        }
        if (!write(v1_ ? "memory.limit_in_bytes" : "memory.max", std::to_string(limit_bytes)))
            return "cannot set the memory limit in " + path_ + " (memory not delegated to it)";
        /* no swap either, where it is accounted */
        if (v1_)
            (void)write("memory.memsw.limit_in_bytes", std::to_string(limit_bytes));
        else
            (void)write("memory.swap.max", "0");
        return "";
    }
    std::string procs() const { return path_ + "/cgroup.procs"; }
    const std::string &path() const { return path_; }
    bool v1() const { return v1_; }
    /* the OOM kills in the group, -1 when unreadable */
    long oom_kills() const
    {
        std::ifstream in(path_ + (v1_ ? "/memory.oom_control" : "/memory.events"));
        std::string k;
        long v;
        while (in >> k >> v)
            if (k == "oom_kill")
                return v;
        return -1;
    }
    /* charged now: all, and the kernel's own part (slab, sockets, stacks) */
    long usage() const { return value(v1_ ? "memory.usage_in_bytes" : "memory.current"); }
    long kernel() const
    {
        if (v1_)
            return value("memory.kmem.usage_in_bytes");
        std::ifstream in(path_ + "/memory.stat");
        std::string k;
        long v;
        while (in >> k >> v)
            if (k == "kernel")
                return v;
        return -1;
    }
    /* page cache and anonymous memory charged now */
    std::pair<long, long> file_anon() const
    {
        std::ifstream in(path_ + "/memory.stat");
        std::string k;
        long v, file = -1, anon = -1;
        while (in >> k >> v) {
            if (k == (v1_ ? "cache" : "file"))
                file = v;
            else if (k == (v1_ ? "rss" : "anon"))
                anon = v;
        }
        return {file, anon};
    }
    ~MemoryCgroup()
    {
        if (!path_.empty())
            dtest::wait_until([&] { return rmdir(path_.c_str()) == 0 || errno != EBUSY; });
    }

  private:
    long value(const std::string &file) const
    {
        long v = -1;
        std::ifstream(path_ + "/" + file) >> v;
        return v;
    }
    bool write(const std::string &file, const std::string &text)
    {
        int fd = open((path_ + "/" + file).c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool ok = ::write(fd, text.data(), text.size()) == (ssize_t)text.size();
        close(fd);
        return ok;
    }
    std::string path_;
    bool v1_ = false;
};

/* A group's charge, the whole and its parts, in KiB: the whole as it is, the
 * parts as the kernel last summed them up (every few seconds), so a part can
 * lag behind the whole. */
struct Charge {
    long usage = 0, kernel = 0, file = 0, anon = 0;
    explicit Charge(const MemoryCgroup *cg = nullptr)
    {
        if (cg == nullptr)
            return;
        usage = cg->usage() / 1024;
        kernel = cg->kernel() / 1024;
        auto [f, a] = cg->file_anon();
        file = f / 1024;
        anon = a / 1024;
    }
    std::string text() const
    {
        return std::to_string(usage) + " KiB (kernel " + std::to_string(kernel) + ", page cache " +
               std::to_string(file) + ", anonymous " + std::to_string(anon) + ")";
    }
};

void run_load(MemoryCgroup *cg)
{
    struct rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < (rlim_t)CLIENTS + 200)
        GTEST_SKIP() << "needs " << CLIENTS + 200 << " descriptors, the hard limit is "
                     << lim.rlim_max;
    if (lim.rlim_cur < (rlim_t)CLIENTS + 200) {
        lim.rlim_cur = CLIENTS + 200;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    }

    dtest::TempRoot r;
    r.write("etc/raslog.conf", "0 0 0 0\n1 0 0 0\n2 0 0 0\n3 0 0 0\n4 4 0 -1\n0\n\n\n");
    std::string triggers;
    for (int i = 0; i < 160; i++)
        triggers += "DEMO-12 -1 [true " + std::to_string(i) + " " + std::string(200, 'x') + "]\n";
    r.write("etc/corvane/rastrigger.conf", triggers);
    dtest::DaemonOptions opts;
    opts.env = {{"DODARIR_CFLOG_SLOTS", "16384"}};
    if (cg != nullptr)
        opts.cgroup_procs = cg->procs(); /* charged there from its first page */
    dtest::Daemon d(r, opts);
    ASSERT_TRUE(d.start_running()) << d.output() << d.errors();
    const pid_t pid = d.pid();
    /* The memory figures are the daemon's own only when it runs natively:
     * under user-mode emulation /proc shows the emulator's. */
    char exe[4096] = {};
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    const bool native = n > 0 && std::string(exe).ends_with("/dodarir");
    if (cg != nullptr) {
        if (!native)
            GTEST_SKIP() << "the daemon runs under emulation (" << exe
                         << "), whose own memory is not the daemon's";
    }
    /* the group's charge, sampled until the clients have gone */
    const Charge idle(cg);
    Charge peak = idle;
    std::atomic<bool> stop_sampling{false};
    std::thread sampler([&] {
        while (cg != nullptr && !stop_sampling) {
            if (cg->usage() / 1024 > peak.usage)
                peak = Charge(cg);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    /* the figures, also when the test fails on the way */
    struct Report {
        std::atomic<bool> &stop;
        std::thread &t;
        const MemoryCgroup *cg;
        const Charge &idle, &peak;
        ~Report()
        {
            stop = true;
            t.join();
            if (cg != nullptr)
                printf("memory cgroup v%d, limit 16384 KiB: idle %s, peak %s, at the end %s; %ld "
                       "OOM kills\n",
                       cg->v1() ? 1 : 2, idle.text().c_str(), peak.text().c_str(),
                       Charge(cg).text().c_str(), cg->oom_kills());
        }
    } report{stop_sampling, sampler, cg, idle, peak};
    const long rss_idle = status_kib(pid, "VmRSS");

    /* The non-reading clients: each connects once (waiting while the
     * listening backlog is full), pipelines its requests and never reads. */
    std::vector<int> clients;
    struct Closer {
        std::vector<int> &fds;
        ~Closer()
        {
            for (int fd : fds)
                close(fd);
        }
    } close_clients{clients}; /* also when the test fails on the way */
    std::thread connector([&] {
        uint8_t req[8] = {};
        uint32_t type = MGMT_STATUS;
        memcpy(req, &type, 4);
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while ((int)clients.size() < CLIENTS && std::chrono::steady_clock::now() < give_up) {
            int fd = dtest::mgmt_connect(r, true);
            if (fd < 0 && errno != EAGAIN)
                break; /* the daemon is gone */
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            for (int k = 0; k < PIPELINED; k++)
                if (send(fd, req, sizeof req, MSG_NOSIGNAL | MSG_DONTWAIT) != (ssize_t)sizeof req)
                    break;
            clients.push_back(fd);
        }
    });

    /* The reading client: a whole status answer each time, to the end. */
    std::atomic<int> answered{0}, failed{0};
    std::atomic<bool> stop_reading{false};
    std::string first_failure;
    std::thread reader([&] {
        while (!stop_reading) {
            int fd = dtest::mgmt_connect(r, false);
            ipc_client::Reply reply;
            int rc = fd < 0 ? ipc_client::IPC_CLIENT_ECONNECT
                            : ipc_client::request(fd, MGMT_STATUS, 9, nullptr, 0, &reply, 20000);
            if (fd >= 0)
                close(fd);
            if (rc == 0 && reply.status == 0 && reply.packets.size() == 18) {
                answered++;
            } else {
                if (failed++ == 0)
                    first_failure = "rc " + std::to_string(rc) + " status " +
                                    std::to_string(reply.status) + " packets " +
                                    std::to_string(reply.packets.size()) + " (" + strerror(errno) +
                                    ")";
            }
        }
    });

    auto sent =
        dtest::run(dtest::bin("dodarir-log"), {"flood", std::to_string(FLOOD), "--procs", "4"}, r);
    EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
    connector.join();
    /* the answers go on while every client holds its connection */
    int answered_before = answered;
    EXPECT_TRUE(
        dtest::wait_until([&] { return answered >= answered_before + 5 || failed > 0; }, 60000));
    stop_reading = true;
    reader.join();
    ASSERT_TRUE(d.running()) << "the daemon died under the load"
                             << (cg ? ", OOM kills in its group: " + std::to_string(cg->oom_kills())
                                    : std::string());
    const long rss_loaded = status_kib(pid, "VmRSS"), hwm = status_kib(pid, "VmHWM");
    EXPECT_EQ(failed, 0) << "the reading client failed " << failed
                         << " times, first: " << first_failure << "; answered " << answered;
    EXPECT_GT(answered, 0);

    /* the oracle: every flood message in the flash log or counted dropped */
    dtest::FloodTally t = dtest::flood_tally(r);
    ASSERT_TRUE(t.settled) << t.why;
    EXPECT_EQ(t.delivered + t.reported, FLOOD)
        << t.delivered << " delivered, " << t.reported << " reported";

    /* the clients go: their connections and the memory they took with them */
    size_t held = connections(r);
    long pinned = 0; /* answer bytes the clients' sockets hold */
    for (int fd : clients) {
        int inq = 0;
        if (ioctl(fd, SIOCINQ, &inq) == 0)
            pinned += inq;
    }
    const size_t connected = clients.size();
    for (int fd : clients)
        close(fd);
    clients.clear();
    EXPECT_TRUE(dtest::wait_until([&] { return connections(r) == 0; }, 30000)) << connections(r);
    long rss_after = -1;
    bool given_back = dtest::wait_until(
        [&] { return (rss_after = status_kib(pid, "VmRSS")) <= rss_idle + 4096; }, 10000, 50);
    printf("daemon memory: idle %ld KiB, loaded %ld KiB (peak %ld KiB), after the clients "
           "%ld KiB; %zu connections held of %zu clients, %ld KiB of answers in their sockets\n",
           rss_idle, rss_loaded, hwm, rss_after, held, connected, pinned / 1024);
    if (cg != nullptr) {
        EXPECT_EQ(cg->oom_kills(), 0);
    }
    if (!dtest::SANITIZED && native) {
        /* the sanitizers keep freed memory in quarantine and map their own */
        EXPECT_LT(hwm - rss_idle, 12 * 1024) << "KiB taken by the clients at the peak";
        EXPECT_TRUE(given_back) << rss_after << " KiB after the clients went, " << rss_idle
                                << " KiB before";
    }
    ASSERT_TRUE(d.running());
}

} // namespace

TEST(ManagementMemory, ThousandsOfClientsThatDoNotReadCostBoundedMemory)
{
    run_load(nullptr);
}

TEST(ManagementMemory, UnderA16MiBMemoryLimit)
{
    if (dtest::SANITIZED)
        GTEST_SKIP() << "a sanitizer's own memory does not fit in 16 MiB";
    MemoryCgroup cg;
    std::string why = cg.make(16L << 20);
    if (!why.empty())
        GTEST_SKIP() << "no memory cgroup: " << why;
    run_load(&cg);
}
