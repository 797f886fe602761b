/*
 * swd_test.cpp - the software watchdog's three modes. The mode is fixed from
 * the environment before main, so each case runs this binary again as a child
 * ("--swd-child") in the environment under test; the child reports what each
 * call returned and which variables it could still see.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "swd.h"

namespace
{

/* The child: hold_ms of life after registering, refreshing every
 * refresh_ms (0: never). Prints one "name value" line per fact. */
int swd_child(int hold_ms, int refresh_ms)
{
    for (const char *v : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"})
        printf("env %s %s\n", v, getenv(v) ? getenv(v) : "(unset)");
    printf("init %d\n", swd_init("dodarir"));
    printf("refresh %d\n", swd_refresh_to());
    printf("register %d\n", swd_register("dodarir", 0, 0, 0, 0, 0));
    printf("ready %d\n", swd_ready());
    fflush(stdout);
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::milliseconds(hold_ms);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(refresh_ms > 0 ? refresh_ms : 10));
        if (refresh_ms > 0)
            swd_refresh_to();
    }
    printf("ran %lld\n", (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count());
    printf("stopping %d\n", swd_stopping());
    printf("done\n");
    return 0;
}

/* A datagram socket of the test standing in for systemd's notify socket. */
class NotifySocket
{
  public:
    /* name: a path, or "@name" for the abstract namespace. */
    explicit NotifySocket(const std::string &name) : name_(name)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_un sa;
        memset(&sa, 0, sizeof sa);
        sa.sun_family = AF_UNIX;
        memcpy(sa.sun_path, name.data(), name.size());
        socklen_t len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + name.size());
        if (name[0] == '@')
            sa.sun_path[0] = '\0';
        else
            len++;
        bound_ = fd_ >= 0 && bind(fd_, (struct sockaddr *)&sa, len) == 0;
    }
    ~NotifySocket()
    {
        if (fd_ >= 0)
            close(fd_);
        if (name_[0] == '/')
            unlink(name_.c_str());
    }
    bool bound() const { return bound_; }
    std::vector<std::string> received()
    {
        std::vector<std::string> out;
        char buf[256];
        ssize_t n;
        while ((n = recv(fd_, buf, sizeof buf, 0)) >= 0)
            out.emplace_back(buf, (size_t)n);
        return out;
    }

  private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

dtest::RunResult run_child(const dtest::TempRoot &root,
                           const std::map<std::string, std::string> &env, int hold_ms = 0,
                           int refresh_ms = 0)
{
    return dtest::run(dtest::self_exe(),
                      {"--swd-child", std::to_string(hold_ms), std::to_string(refresh_ms)}, root,
                      env);
}

bool has(const std::string &out, const std::string &line)
{
    return out.find(line + "\n") != std::string::npos;
}

const char *const STRIPPED[] = {"env NOTIFY_SOCKET (unset)", "env WATCHDOG_USEC (unset)",
                                "env WATCHDOG_PID (unset)"};

// Under systemd, a refresh sends WATCHDOG=1 and reports half the period, the
// registration is told in the status line, READY=1 and STOPPING=1 go when
// asked for, and no variable is left for children to inherit.
TEST(Swd, SystemdModeNotifiesAndStripsTheVariables)
{
    dtest::TempRoot root;
    struct Case {
        const char *what;
        std::string socket;
    } cases[] = {
        {"path socket", root.file("notify.sock")},
        {"abstract socket", "@dodarir-swd-test-" + std::to_string(getpid())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        NotifySocket sock(c.socket);
        ASSERT_TRUE(sock.bound());
        auto r = run_child(root, {{"NOTIFY_SOCKET", c.socket},
                                  {"WATCHDOG_USEC", "3000000"},
                                  {"DODARIR_SWD_PERIOD_MS", "50"}});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.out, "init 0"));
        EXPECT_TRUE(has(r.out, "refresh 1500")) << r.out;
        EXPECT_TRUE(has(r.out, "register 0"));
        for (const char *line : STRIPPED)
            EXPECT_TRUE(has(r.out, line)) << line;
        EXPECT_EQ(sock.received(),
                  (std::vector<std::string>{"WATCHDOG=1", "STATUS=watchdog registered", "READY=1",
                                            "STOPPING=1"}));
    }
}

// Refreshes as often as every message sends WATCHDOG=1 at most once per
// quarter of the reported period, and still keep sending while they come.
TEST(Swd, RefreshesWithinAQuarterPeriodSendNothing)
{
    dtest::TempRoot root;
    std::string path = root.file("notify.sock");
    NotifySocket sock(path);
    ASSERT_TRUE(sock.bound());
    /* reported period 400 ms: at most one notification per 100 ms */
    auto r = run_child(root, {{"NOTIFY_SOCKET", path}, {"WATCHDOG_USEC", "800000"}}, 1000, 1);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "refresh 400")) << r.out;
    long long ran = -1;
    size_t at = r.out.find("ran ");
    ASSERT_NE(at, std::string::npos) << r.out;
    ran = atoll(r.out.c_str() + at + 4);
    size_t sent = 0;
    for (const std::string &d : sock.received())
        sent += d == "WATCHDOG=1";
    EXPECT_GE(sent, 2u) << "refreshes went on while they came";
    EXPECT_LE((long long)sent, ran / 100 + 2) << "ran " << ran << " ms";
}

// A service manager without a watchdog (no WATCHDOG_USEC) still hears READY=1
// and STOPPING=1; refreshes fall to the built-in watchdog or to none.
TEST(Swd, NotifySocketWithoutWatchdogCarriesReadyAndStopping)
{
    dtest::TempRoot root;
    std::string path = root.file("notify.sock");
    NotifySocket sock(path);
    ASSERT_TRUE(sock.bound());
    auto r = run_child(root, {{"NOTIFY_SOCKET", path}});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *l : {"refresh -1", "register 0", "ready 0", "stopping 0"})
        EXPECT_TRUE(has(r.out, l)) << l << "\n" << r.out;
    EXPECT_EQ(sock.received(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
}

// A watchdog meant for another process (WATCHDOG_PID) is not ours: no
// notification, a refresh reports -1, and the variables are still removed.
TEST(Swd, WatchdogOfAnotherPidIsIgnored)
{
    dtest::TempRoot root;
    std::string path = root.file("notify.sock");
    NotifySocket sock(path);
    ASSERT_TRUE(sock.bound());
    auto r = run_child(
        root, {{"NOTIFY_SOCKET", path}, {"WATCHDOG_USEC", "3000000"}, {"WATCHDOG_PID", "1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "refresh -1")) << r.out;
    for (const char *line : STRIPPED)
        EXPECT_TRUE(has(r.out, line)) << line;
    EXPECT_TRUE(sock.received().empty());
}

// The built-in watchdog reports a missed refresh once per miss, and stays
// quiet while refreshes keep coming well within the period.
TEST(Swd, BuiltinWatchdogReportsEachMissOnce)
{
    dtest::TempRoot root;
    const std::string line = "swd: dodarir missed its refresh by ";

    auto missed = run_child(root, {{"DODARIR_SWD_PERIOD_MS", "50"}}, 400, 0);
    ASSERT_EQ(missed.status, 0) << missed.err;
    EXPECT_TRUE(has(missed.out, "refresh 25"));
    EXPECT_TRUE(has(missed.out, "done"));
    EXPECT_EQ(dtest::count(missed.err, line), 1u) << missed.err;

    auto fed = run_child(root, {{"DODARIR_SWD_PERIOD_MS", "3000"}}, 300, 20);
    ASSERT_EQ(fed.status, 0) << fed.err;
    EXPECT_TRUE(has(fed.out, "refresh 1500"));
    EXPECT_EQ(dtest::count(fed.err, line), 0u) << fed.err;
}

// Without a watchdog the calls succeed and a refresh reports -1; the fault
// switch makes each call fail by its own name.
TEST(Swd, WithoutAWatchdogCallsSucceedAndFaultsFailByName)
{
    dtest::TempRoot root;
    auto none = run_child(root, {});
    ASSERT_EQ(none.status, 0) << none.err;
    for (const char *l : {"init 0", "refresh -1", "register 0", "ready 0", "stopping 0"})
        EXPECT_TRUE(has(none.out, l)) << l;
    EXPECT_EQ(none.err, "");

    auto failed = run_child(
        root, {{"DODARIR_SWD_PERIOD_MS", "50"},
               {"DODARIR_FAIL", "swd_init,swd_register,swd_refresh_to,swd_ready,swd_stopping"}});
    ASSERT_EQ(failed.status, 0) << failed.err;
    for (const char *l : {"init -1", "refresh -1", "register -1", "ready -1", "stopping -1"})
        EXPECT_TRUE(has(failed.out, l)) << l << "\n" << failed.out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "--swd-child") == 0)
        return swd_child(atoi(argv[2]), atoi(argv[3]));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
