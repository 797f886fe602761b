/*
 * dispatcher_e2e_test.cpp - the dispatcher thread of the running daemon is
 * never held by one client: at the descriptor limit connections are shed
 * without spinning and the service goes on once descriptors are free again,
 * and management clients that never read their answers do not stop a
 * concurrent flood, whose every message is delivered or reported dropped;
 * a steady stream of messages, which the intake takes in naps, never holds
 * the management service back; and messages far apart cost each of the two
 * threads that carry them one wake-up, no nap that finds nothing.
 */
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "dodarir_wire.h"
#include "harness.h"
#include "ipc_client.h"
#include "raslog_client.h"

namespace
{

/* A get-filter request for the flash log (function type 1, destination 4). */
std::vector<uint8_t> get_filter_packet()
{
    std::vector<uint8_t> p(8 + 16, 0);
    uint32_t type = 1, dest = 4;
    memcpy(p.data(), &type, 4);
    memcpy(p.data() + 8, &dest, 4);
    return p;
}

/* Descriptors the process holds, and its CPU time (user + system) in clock
 * ticks, from /proc. */
size_t open_fds(pid_t pid)
{
    std::error_code ec;
    auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
    return (size_t)std::distance(it, std::filesystem::directory_iterator());
}
long cpu_ticks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
        if (i == 14)
            utime = atol(field.c_str());
        if (i == 15)
            stime = atol(field.c_str());
    }
    return utime + stime;
}

} // namespace

// With the descriptor limit lowered under the running daemon, the connections
// it can still take are served, those it cannot are closed at once (shed)
// instead of left in the backlog, the daemon does not spin meanwhile, and
// once descriptors are free again it serves as before.
TEST(DispatcherDaemon, DescriptorLimitShedsConnectionsWithoutSpinning)
{
    dtest::TempRoot r;
    dtest::Daemon d(r);
    ASSERT_TRUE(d.start_running()) << d.output() << d.errors();
    ASSERT_EQ(dtest::run(dtest::bin("dodarir-ctl"), {"get-facility"}, r).status, 0);

    const int admitted = 3, extra = 6; /* extra stays below the listening backlog (10) */
    struct rlimit old_lim, lim;
    ASSERT_EQ(prlimit(d.pid(), RLIMIT_NOFILE, nullptr, &old_lim), 0);
    lim = old_lim;
    lim.rlim_cur = open_fds(d.pid()) + admitted;
    if (prlimit(d.pid(), RLIMIT_NOFILE, &lim, nullptr) != 0)
        GTEST_SKIP() << "cannot lower the daemon's descriptor limit: " << strerror(errno);

    std::vector<int> fds;
    int served = 0, shed = 0;
    auto req = get_filter_packet();
    for (int i = 0; i < admitted + extra; i++) {
        int fd = dtest::mgmt_connect(r);
        ASSERT_GE(fd, 0) << strerror(errno);
        fds.push_back(fd);
        ipc_client::Reply reply;
        int rc = ipc_client::request_raw(fd, req.data(), req.size(), &reply, 20000);
        if (rc == 0 && reply.status == 0)
            served++;
        else if (rc == ipc_client::IPC_CLIENT_EIO)
            shed++;
        else
            ADD_FAILURE() << "connection " << i << ": neither served nor shed (" << rc << ")";
    }
    EXPECT_GE(served, 1);
    EXPECT_GE(shed, 1);
    EXPECT_NE(d.errors().find("ipc DODARIR_IPC: cannot accept a connection"), std::string::npos)
        << d.errors();

    /* nothing is left waiting, so nothing is retried: the daemon stays idle */
    long before = cpu_ticks(d.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long used = cpu_ticks(d.pid()) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "CPU ticks in one second at the limit";

    for (int fd : fds)
        close(fd);
    ASSERT_EQ(prlimit(d.pid(), RLIMIT_NOFILE, &old_lim, nullptr), 0);
    auto ctl = dtest::run(dtest::bin("dodarir-ctl"), {"get-facility"}, r);
    EXPECT_EQ(ctl.status, 0) << ctl.err;
    EXPECT_TRUE(d.wait_for_errors("ipc DODARIR_IPC: accepting connections again")) << d.errors();
}

// Forty management clients pipeline requests and never read an answer while
// four processes flood the intake socket, from the moment every client has an
// answer waiting unread (the daemon then holds the rest). The flood is taken whole (the
// sender gets no time-out), and every flood message is either in the flash
// log or counted in a drop notice, exactly.
TEST(DispatcherDaemon, ClientsThatDoNotReadNeverStopIntake)
{
    const int flood = 10000, clients = 40;
    dtest::TempRoot r;
    r.write("etc/raslog.conf", "0 0 0 0\n1 0 0 0\n2 0 0 0\n3 0 0 0\n4 4 0 -1\n0\n\n\n");
    dtest::DaemonOptions opts;
    opts.env = {{"DODARIR_CFLOG_SLOTS", "16384"}};
    dtest::Daemon d(r, opts);
    ASSERT_TRUE(d.start_running()) << d.output() << d.errors();

    std::vector<int> fds;
    for (int i = 0; i < clients; i++) {
        int fd = dtest::mgmt_connect(r);
        ASSERT_GE(fd, 0) << strerror(errno);
        fds.push_back(fd);
    }
    /* Each client sends until its socket is full, again and again, and never
     * reads; one the daemon has dropped connects again at once. A client
     * counts as stalled once an answer waits unread in its socket: the daemon
     * sends it no more until it reads, and keeps the rest. */
    std::atomic<bool> done{false};
    std::atomic<int> full{0}; /* clients with an answer waiting unread */
    std::thread pusher([&] {
        auto req = get_filter_packet();
        std::vector<bool> seen_full(clients, false);
        while (!done) {
            for (int i = 0; i < clients; i++) {
                while (send(fds[i], req.data(), req.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    close(fds[i]);
                    fds[i] = dtest::mgmt_connect(r);
                    continue;
                }
                int inq = 0;
                if (!seen_full[i] && ioctl(fds[i], SIOCINQ, &inq) == 0 && inq > 0) {
                    seen_full[i] = true;
                    full++;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    ASSERT_TRUE(dtest::wait_until([&] { return full == clients; })) << full;

    auto sent =
        dtest::run(dtest::bin("dodarir-log"), {"flood", std::to_string(flood), "--procs", "4"}, r);
    done = true;
    pusher.join();
    EXPECT_EQ(sent.status, 0) << sent.out << sent.err;

    dtest::FloodTally t = dtest::flood_tally(r);
    ASSERT_TRUE(t.settled) << t.why;
    EXPECT_EQ(t.delivered + t.reported, flood)
        << t.delivered << " delivered, " << t.reported << " reported";
    for (int fd : fds)
        close(fd);
    EXPECT_TRUE(d.running());
}

// While messages come steadily (the intake then naps between drains, and the
// dispatcher with it), every management request is still answered, and every
// message of the stream reaches the flash log.
TEST(DispatcherDaemon, SteadyStreamNeverHoldsBackManagement)
{
    dtest::TempRoot r;
    r.write("etc/raslog.conf", "0 0 0 0\n1 0 0 0\n2 0 0 0\n3 0 0 0\n4 4 0 -1\n0\n\n\n");
    dtest::DaemonOptions opts;
    opts.env = {{"DODARIR_CFLOG_SLOTS", "16384"}};
    dtest::Daemon d(r, opts);
    ASSERT_TRUE(d.start_running()) << d.output() << d.errors();

    int out = dtest::intake_connect(r);
    ASSERT_GE(out, 0) << strerror(errno);
    std::atomic<bool> done{false};
    std::atomic<long> sent{0};
    std::thread stream([&] {
        raslog_msg_t m;
        ASSERT_EQ(raslog_client::build(0x10000a, {raslog_client::Arg::num(0)}, {}, &m), 0);
        while (!done) {
            if (send(out, &m, sizeof m, 0) == (ssize_t)sizeof m)
                sent++;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    ASSERT_TRUE(dtest::wait_until([&] { return sent > 100; }));

    auto req = get_filter_packet();
    for (int i = 0; i < 20; i++) {
        int fd = dtest::mgmt_connect(r);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), (ssize_t)req.size());
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 10000), 1) << "request " << i << " unanswered";
        uint8_t reply[64];
        EXPECT_GT(recv(fd, reply, sizeof reply, 0), 0) << "request " << i;
        close(fd);
    }
    done = true;
    stream.join();
    close(out);

    auto delivered = [&] {
        std::string log = dtest::run(dtest::bin("dodarir-log"), {"cflog"}, r).out;
        return (long)dtest::count(log, "Demo load message");
    };
    EXPECT_TRUE(dtest::wait_until([&] { return delivered() == sent; }, 20000, 50))
        << delivered() << " of " << sent;
}

// The times each thread of pid has been put to sleep and woken, by name
// (voluntary switches: a wait or a nap that ended), from /proc.
std::map<std::string, long> wake_ups(pid_t pid)
{
    std::map<std::string, long> out;
    std::error_code ec;
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    for (const auto &t : std::filesystem::directory_iterator(task, ec)) {
        std::string name, line;
        std::ifstream comm(t.path() / "comm");
        std::getline(comm, name);
        std::ifstream status(t.path() / "status");
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                out[name] += atol(line.c_str() + strlen("voluntary_ctxt_switches:"));
    }
    return out;
}

// Messages far apart (each sent once the one before has been delivered) are
// each taken by the dispatcher from its wait and by the event loop from its
// own: one wake-up per thread and message. A nap after each, finding
// nothing, would make that two.
TEST(DispatcherDaemon, LoneMessagesCostOneWakeUpPerThread)
{
    if (getenv("DODARIR_TEST_EMULATOR") != nullptr && *getenv("DODARIR_TEST_EMULATOR") != '\0')
        GTEST_SKIP() << "under an emulator /proc counts the emulator's own waits";
    dtest::TempRoot r;
    r.write("etc/raslog.conf", "0 0 0 0\n1 4 0 -1\n2 0 0 0\n3 0 0 0\n4 4 0 -1\n0\n\n\n");
    dtest::Daemon d(r);
    ASSERT_TRUE(d.start_running()) << d.output() << d.errors();
    int out = dtest::intake_connect(r);
    ASSERT_GE(out, 0) << strerror(errno);
    raslog_msg_t m;
    ASSERT_EQ(raslog_client::build(0x10000a, {raslog_client::Arg::num(0)}, {}, &m), 0);
    auto delivered = [&] { return (long)dtest::count(d.output(), "Demo load message"); };
    // the first opens the flash log and starts the syslog guard's timer
    ASSERT_EQ(send(out, &m, sizeof m, 0), (ssize_t)sizeof m);
    ASSERT_TRUE(dtest::wait_until([&] { return delivered() == 1; })) << d.output();

    constexpr long N = 40;
    std::map<std::string, long> before = wake_ups(d.pid());
    for (long i = 2; i <= N + 1; ++i) {
        ASSERT_EQ(send(out, &m, sizeof m, 0), (ssize_t)sizeof m);
        ASSERT_TRUE(dtest::wait_until([&] { return delivered() == i; })) << i;
    }
    std::map<std::string, long> after = wake_ups(d.pid());
    close(out);
    // a few more for the event loop's pass, at least once a second
    for (const char *name : {"dodarir", "dodarir-disp"}) {
        ASSERT_EQ(before.count(name), 1u) << name;
        long woken = after[name] - before[name];
        EXPECT_GE(woken, N / 2) << name; // each message reached it
        EXPECT_LE(woken, N + N / 4 + 4)
            << name << ": " << woken << " wake-ups for " << N << " messages";
    }
}
