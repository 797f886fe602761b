/*
 * platform_services_test.cpp - the smaller platform services on their own:
 * assertion policy and report line, system-module slot and handles, signal
 * defaults (in children of this binary), descriptors left to a child, port
 * log, syslog-daemon configuration, configuration saving, time base, and the
 * syntax of the fault switch. In-process cases share one temporary root, set
 * in main before any service reads it.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "config_save.h"
#include "cvn_signal.h"
#include "do_assert.h"
#include "harness.h"
#include "msgq.h"
#include "pidfile.h"
#include "plat.h"
#include "portlog.h"
#include "syslogd_conf.h"
#include "sysmod.h"
#include "timebase.h"
#include "timer.h"

namespace
{

dtest::TempRoot *g_root; /* the in-process root, made in main */

/* Sets DODARIR_FAIL for one scope and re-reads it on both edges. */
class FailWith
{
  public:
    explicit FailWith(const char *faults)
    {
        setenv("DODARIR_FAIL", faults, 1);
        plat::fault_reset();
    }
    ~FailWith()
    {
        unsetenv("DODARIR_FAIL");
        plat::fault_reset();
    }
};

/* Sets or (value null) removes one variable for one scope. */
class EnvVar
{
  public:
    EnvVar(const char *name, const char *value) : name_(name)
    {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvVar() { unsetenv(name_); }

  private:
    const char *name_;
};

// ---- child modes: run as "<this binary> --child <mode> [arg]" ----

void mark_exit()
{
    printf("exit handler ran\n");
}

/* Raises signo at itself after cvn_sigdefaults and waits to be ended. */
int child_exit_signal(int signo)
{
    if (cvn_sigdefaults("child") != 0)
        return 2;
    atexit(mark_exit);
    kill(getpid(), signo);
    for (int i = 0; i < 100; ++i)
        sleep(1); /* the exit thread ends the process long before */
    return 3;
}

/* Blocks in read() on an empty pipe while a helper thread sends SIGPIPE to
 * the process until the read returns. */
int child_sigpipe()
{
    if (cvn_sigdefaults("child") != 0)
        return 2;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return 2;
    std::atomic<bool> done{false};
    std::thread poker([&done] {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &block, nullptr); /* it must land on the reader */
        for (int i = 0; i < 200 && !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!done)
                kill(getpid(), SIGPIPE);
        }
    });
    char c;
    ssize_t n = read(p[0], &c, 1);
    int err = errno;
    done = true;
    poker.join();
    printf("read %zd %s\n", n, n < 0 && err == EINTR ? "EINTR" : "other");
    return 0;
}

/* Opens what the services open, then runs this binary again to list what it
 * inherited. */
int child_open_services()
{
    if (cvn_sigdefaults("child") != 0 || portLogOpen() < 0 || updateSyslogdConf(0) != 0)
        return 2;
    pid_t holder = 0;
    if (pidfile_lock(&holder, nullptr, 0) != 0)
        return 2;
    sysmod_handle_t h = nullptr;
    if (sysModInit(&h) != 0 || createTimerCB(mark_exit, "t", 0, 0, 0) <= 0)
        return 2;
    FILE *f = fopen(plat::path("/etc/saved.conf").c_str(), "we");
    if (f == nullptr || fputs("x\n", f) < 0 || fclose(f) != 0)
        return 2;
    config_save_req_t req{"/etc/saved.conf", 0};
    if (configSave(&req) != 0)
        return 2;
    fflush(stdout);
    std::vector<std::string> argv = dtest::command_line(dtest::self_exe(), {"--child", "list-fds"});
    std::vector<char *> cargv;
    for (std::string &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    return 4;
}

int child_list_fds()
{
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return 2;
    std::vector<int> fds;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        int fd = atoi(e->d_name);
        if (fd != dirfd(d))
            fds.push_back(fd);
    }
    closedir(d);
    printf("fds");
    for (int fd : fds)
        printf(" %d", fd);
    printf("\n");
    return 0;
}

int run_child_mode(const std::string &mode, const char *arg)
{
    if (mode == "exit-signal")
        return child_exit_signal(atoi(arg));
    if (mode == "sigpipe")
        return child_sigpipe();
    if (mode == "open-services")
        return child_open_services();
    if (mode == "list-fds")
        return child_list_fds();
    return 5;
}

dtest::RunResult run_child(const std::vector<std::string> &args)
{
    std::vector<std::string> a{"--child"};
    a.insert(a.end(), args.begin(), args.end());
    return dtest::run(dtest::self_exe(), a, *g_root);
}

// ---- assertion facility ----

TEST(Assert, ReportsOneLineAndCarriesOnOnlyWhenToldTo)
{
    struct Case {
        const char *policy; /* DODARIR_ASSERT, null: unset */
        int result;
    } cases[] = {
        {nullptr, 0},    // abandon is the default
        {"continue", 1}, // carry on
        {"abandon", 0},  // any other word abandons
        {"CONTINUE", 0}, // only the exact word carries on
        {"", 0},         // set but empty
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.policy ? c.policy : "(unset)");
        EnvVar policy("DODARIR_ASSERT", c.policy);
        testing::internal::CaptureStderr();
        int with = do_assert("rc == 0", "dodarir", (DO_ASSERT_FLAGS_VAL << 24) | 123u, -5);
        int without = do_assert("q != NULL", "dodarir", (DO_ASSERT_FLAGS_NOVAL << 24) | 0x123456u);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(with, c.result);
        EXPECT_EQ(without, c.result);
        EXPECT_EQ(err, "assert: (rc == 0) failed in dodarir line 123 flags 0x41 value -5\n"
                       "assert: (q != NULL) failed in dodarir line 1193046 flags 0x40\n");
    }
}

// Reports from several threads at once come out as whole lines.
TEST(Assert, ConcurrentReportsStayWhole)
{
    constexpr int THREADS = 4, EACH = 200;
    testing::internal::CaptureStderr();
    std::vector<std::thread> ts;
    for (int t = 0; t < THREADS; ++t)
        ts.emplace_back([t] {
            for (int i = 0; i < EACH; ++i)
                do_assert("concurrent", "dodarir", (DO_ASSERT_FLAGS_VAL << 24) | 42u, t);
        });
    for (auto &t : ts)
        t.join();
    std::istringstream in(testing::internal::GetCapturedStderr());
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        ASSERT_EQ(line.rfind("assert: (concurrent) failed in dodarir line 42 flags 0x41 value ", 0),
                  0u)
            << line;
    }
    EXPECT_EQ(count, THREADS * EACH);
}

// ---- system module ----

TEST(SysMod, SlotComesFromTheEnvironment)
{
    sysmod_handle_t h = nullptr;
    ASSERT_EQ(sysModInit(&h), 0);
    struct Case {
        const char *value; /* DODARIR_CP_SLOT, null: unset */
        uint32_t slot;
    } cases[] = {
        {nullptr, 1}, // the default slot
        {"", 1},
        {"2", 2},
        {"70000", 70000}, // above 16 bits: given whole, the daemon keeps the low half
    };
    for (const Case &c : cases) {
        EnvVar slot_env("DODARIR_CP_SLOT", c.value);
        uint32_t slot = 0;
        EXPECT_EQ(sysCtrlGetCpSlot(h, &slot), 0);
        EXPECT_EQ(slot, c.slot) << (c.value ? c.value : "(unset)");
    }
    EXPECT_EQ(sysModClose(&h), 0);
    EXPECT_EQ(h, nullptr);
}

TEST(SysMod, BadHandlesAndFaultsFail)
{
    uint32_t slot = 77;
    sysmod_handle_t h = nullptr;
    ASSERT_EQ(sysModInit(&h), 0);
    sysmod_handle_t closed = h;
    ASSERT_EQ(sysModClose(&h), 0);
    EXPECT_EQ(sysModClose(&h), -1);
    EXPECT_EQ(sysModClose(&closed), -1);
    EXPECT_EQ(sysModClose(nullptr), -1);
    EXPECT_EQ(sysCtrlGetCpSlot(closed, &slot), -1);
    EXPECT_EQ(sysCtrlGetCpSlot(nullptr, &slot), -1);
    EXPECT_EQ(sysModInit(nullptr), -1);
    EXPECT_EQ(slot, 77u);

    ASSERT_EQ(sysModInit(&h), 0);
    EXPECT_EQ(sysCtrlGetCpSlot(h, nullptr), -1);
    {
        FailWith f("sysModInit,sysCtrlGetCpSlot");
        sysmod_handle_t untouched = nullptr;
        EXPECT_EQ(sysModInit(&untouched), -1);
        EXPECT_EQ(untouched, nullptr);
        EXPECT_EQ(sysCtrlGetCpSlot(h, &slot), -1);
    }
    EXPECT_EQ(sysCtrlGetCpSlot(h, &slot), 0);
    EXPECT_EQ(sysModClose(&h), 0);
}

// ---- signal defaults and inherited descriptors (children) ----

TEST(Signals, TermAndIntEndThroughExitHandlers)
{
    struct Case {
        int signo;
        int status;
    } cases[] = {{SIGTERM, 128 + SIGTERM}, {SIGINT, 128 + SIGINT}};
    for (const Case &c : cases) {
        auto r = run_child({"exit-signal", std::to_string(c.signo)});
        EXPECT_EQ(r.status, c.status) << strsignal(c.signo) << "\n" << r.err;
        EXPECT_EQ(r.out, "exit handler ran\n") << strsignal(c.signo);
    }
}

TEST(Signals, SigpipeInterruptsABlockedRead)
{
    auto r = run_child({"sigpipe"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "read -1 EINTR\n");
}

// Trigger commands must inherit no descriptor of the platform.
TEST(Signals, ServicesLeaveNoDescriptorToChildren)
{
    // What the test process itself passes on (a runner may leave some open) is
    // the baseline; the services must add nothing to it.
    auto baseline = run_child({"list-fds"});
    ASSERT_EQ(baseline.status, 0) << baseline.err;
    ASSERT_EQ(baseline.out.rfind("fds 0 1 2", 0), 0u) << baseline.out;
    auto r = run_child({"open-services"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, baseline.out);
}

// ---- port log ----

TEST(PortLog, OpensAppendCloexecAndCloses)
{
    EXPECT_EQ(portLogClose(), -1) << "not open yet";
    unlink(g_root->file("var/log/dodarir/portlog").c_str()); /* children of other cases used it */
    int fd = portLogOpen();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(g_root->exists("var/log/dodarir/portlog"));
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_APPEND);
    EXPECT_EQ(portLogOpen(), fd) << "one device per process";
    EXPECT_EQ(portLogClose(), 0);
    EXPECT_EQ(portLogClose(), -1);
    std::string pid = std::to_string(getpid());
    EXPECT_EQ(g_root->read("var/log/dodarir/portlog"),
              "opened pid " + pid + "\nclosed pid " + pid + "\n");
    {
        FailWith f("portLogOpen");
        EXPECT_EQ(portLogOpen(), -1);
    }
}

// ---- syslog-daemon configuration ----

/* The rewrite's temporaries left in run/dodarir: syslogd.conf.tmp*. */
std::vector<std::string> syslogd_temporaries()
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(g_root->file("run/dodarir"), ec))
        if (e.path().filename().string().rfind("syslogd.conf.tmp", 0) == 0)
            found.push_back(e.path().filename().string());
    return found;
}

TEST(SyslogdConf, NamesEachLocalFacility)
{
    ASSERT_EQ(updateSyslogdConf(0), 0);
    std::string conf = g_root->read("run/dodarir/syslogd.conf");
    for (int i = 0; i < 8; ++i) {
        std::string line = "local" + std::to_string(i) + ".*\t" + g_root->path() +
                           "/var/log/dodarir/local" + std::to_string(i) + ".log\n";
        EXPECT_NE(conf.find(line), std::string::npos) << line;
    }
    EXPECT_TRUE(syslogd_temporaries().empty());
    {
        FailWith f("updateSyslogdConf");
        EXPECT_EQ(updateSyslogdConf(0), -1);
    }
}

TEST(SyslogdConf, UnwritableTargetFails)
{
    ASSERT_TRUE(plat::make_dirs(g_root->file("run/dodarir")));
    std::string target = g_root->file("run/dodarir/syslogd.conf");
    unlink(target.c_str());
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0); /* a directory cannot be replaced by a file */
    EXPECT_EQ(updateSyslogdConf(0), -1);
    EXPECT_TRUE(syslogd_temporaries().empty());
    rmdir(target.c_str());
    EXPECT_EQ(updateSyslogdConf(0), 0);
}

// ---- configuration saving ----

TEST(ConfigSave, KeepsTheLatestCopy)
{
    config_save_req_t req{"/etc/raslog.conf", 0};
    g_root->write("etc/raslog.conf", "first\n");
    ASSERT_EQ(configSave(&req), 0);
    EXPECT_EQ(g_root->read("var/lib/dodarir/saved/raslog.conf"), "first\n");
    g_root->write("etc/raslog.conf", "second, longer\n");
    ASSERT_EQ(configSave(&req), 0);
    EXPECT_EQ(g_root->read("var/lib/dodarir/saved/raslog.conf"), "second, longer\n");
    g_root->write("etc/raslog.conf", "");
    ASSERT_EQ(configSave(&req), 0);
    EXPECT_EQ(g_root->read("var/lib/dodarir/saved/raslog.conf"), "");

    // No temporary file is left beside the copies.
    DIR *d = opendir(g_root->file("var/lib/dodarir/saved").c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] == '.' && strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    closedir(d);
    EXPECT_TRUE(names.empty()) << names[0];
}

TEST(ConfigSave, FailuresKeepTheOldCopy)
{
    g_root->write("etc/kept.conf", "kept\n");
    config_save_req_t kept{"/etc/kept.conf", 0};
    ASSERT_EQ(configSave(&kept), 0);
    unlink(g_root->file("etc/kept.conf").c_str());

    struct Case {
        const char *what;
        const config_save_req_t *req;
    };
    config_save_req_t missing{"/etc/kept.conf", 0}, relative{"etc/kept.conf", 0},
        null_path{nullptr, 0}, directory{"/etc", 0}, no_name{"/etc/", 0};
    Case cases[] = {{"missing file", &missing}, {"relative path", &relative},
                    {"null path", &null_path},  {"directory", &directory},
                    {"no base name", &no_name}, {"null request", nullptr}};
    for (const Case &c : cases)
        EXPECT_EQ(configSave(c.req), -1) << c.what;
    EXPECT_EQ(g_root->read("var/lib/dodarir/saved/kept.conf"), "kept\n");

    g_root->write("etc/kept.conf", "new\n");
    {
        FailWith f("configSave");
        EXPECT_EQ(configSave(&kept), -1);
    }
    EXPECT_EQ(g_root->read("var/lib/dodarir/saved/kept.conf"), "kept\n");
}

// ---- time base ----

/* The time base (register or monotonic clock, whichever this processor
 * gives) and the queue stamp taken from it advance at the monotonic clock's
 * rate: over half a second of it or more they agree within 10% and 20 ms.
 * The window always spans a change of the clock's whole seconds, so seconds
 * scaled wrongly show every time, not only when the window happens to. */
TEST(TimeBase, AdvancesWithTheMonotonicClock)
{
    ASSERT_GT(tb_ticks_p_msec, 0u);
    auto read_tb = [] {
        uint32_t up, lo;
        do {
            up = tb_read_upper();
            lo = tb_read_lower();
        } while (tb_read_upper() != up);
        return ((uint64_t)up << 32) | lo;
    };
    auto mono_ts = [] {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts;
    };
    auto mono_ms = [&] {
        struct timespec ts = mono_ts();
        return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
    };
    double m0 = mono_ms();
    uint64_t tb0 = read_tb();
    uint32_t st0 = dodarir_tstamp();
    time_t sec0 = mono_ts().tv_sec; /* read after the first time base: its change lies between */
    while (mono_ms() - m0 < 500 || mono_ts().tv_sec == sec0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    uint64_t tb1 = read_tb();
    uint32_t st1 = dodarir_tstamp();
    double m1 = mono_ms();
    double mono = m1 - m0;
    double tb = (double)(tb1 - tb0) / tb_ticks_p_msec;
    EXPECT_GT(tb1, tb0);
    EXPECT_NEAR(tb, mono, 0.1 * mono + 20) << "time base, ms";
    EXPECT_NEAR((double)(uint32_t)(st1 - st0), mono, 0.1 * mono + 20) << "tstamp, ms";
}

/* The rate of the time base as PowerPC kernels report it. */
TEST(TimeBase, RateFromCpuinfo)
{
    struct Case {
        const char *text;
        uint64_t hz;
    } cases[] = {
        {"processor\t: 0\ncpu\t\t: e500v2\ntimebase\t: 41666666\nplatform\t: P2020\n", 41666666},
        {"timebase : 512000000\n", 512000000},
        {"processor\t: 0\nmodel name\t: x86\n", 0}, /* none: the monotonic clock */
        {"timebase\t: fast\n", 0},
        {"timebase\t: 999\n", 0},              /* below one tick per millisecond */
        {"timebase\t: 9000000000000000\n", 0}, /* ticks per ms past 32 bits */
        {"timebases\t: 5\ntimebase\t: 25000000\n", 25000000},
    };
    for (const Case &c : cases) {
        FILE *f = fmemopen((void *)c.text, strlen(c.text), "r");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(plat::cpuinfo_timebase_hz(f), c.hz) << c.text;
        fclose(f);
    }
}

// ---- the fault switch ----

TEST(FaultSwitch, FailsTheNamedCallsOnly)
{
    struct Case {
        const char *faults;
        const char *pattern; /* for calls 1..5 of "svc": F fails, . passes */
    } cases[] = {
        {"svc", "FFFFF"},              // a bare name fails every call
        {"svc@2", ".F..."},            // only the 2nd call
        {"svc@3+", "..FFF"},           // the 3rd call and every later one
        {"other,svc@1,more", "F...."}, // one of several names
        {"svcx,sv", "....."},          // names match whole
        {"", "....."},
        {"svc@1+", "FFFFF"},
    };
    for (const Case &c : cases) {
        FailWith f(c.faults);
        std::string got;
        for (int i = 0; i < 5; ++i)
            got += plat::fault("svc") ? 'F' : '.';
        EXPECT_EQ(got, c.pattern) << "DODARIR_FAIL=" << c.faults;
    }
    // Each name counts its own calls.
    FailWith f("a@2,b@2");
    EXPECT_FALSE(plat::fault("a"));
    EXPECT_FALSE(plat::fault("b"));
    EXPECT_TRUE(plat::fault("a"));
    EXPECT_TRUE(plat::fault("b"));
}

TEST(Crc32, KnownValuesAtEveryLengthAndAlignment)
{
    /* the standard check value, the empty input, and chaining */
    EXPECT_EQ(plat::crc32("123456789", 9), 0xcbf43926u);
    EXPECT_EQ(plat::crc32("", 0), 0u);
    EXPECT_EQ(plat::crc32("56789", 5, plat::crc32("1234", 4)), 0xcbf43926u);
    /* the eight-byte steps against a bitwise reference, over lengths and
     * start offsets that leave every possible tail */
    unsigned char buf[600];
    for (size_t i = 0; i < sizeof buf; ++i)
        buf[i] = (unsigned char)(i * 131 + 7);
    auto bitwise = [](const unsigned char *p, size_t n) {
        uint32_t c = 0xffffffffu;
        for (size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
        }
        return ~c;
    };
    for (size_t off = 0; off < 8; ++off)
        for (size_t len : {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 79, 127, 128, 200, 536, 544, 591})
            EXPECT_EQ(plat::crc32(buf + off, len), bitwise(buf + off, len))
                << "offset " << off << " length " << len;
    /* chained across pieces of every size, long ones included */
    for (size_t cut : {0, 5, 64, 100, 300})
        EXPECT_EQ(plat::crc32(buf + cut, sizeof buf - cut, plat::crc32(buf, cut)),
                  bitwise(buf, sizeof buf))
            << "cut at " << cut;
}

} // namespace

int main(int argc, char **argv)
{
    /* A child runs in the parent's root (DODARIR_ROOT from the harness). */
    if (argc >= 3 && strcmp(argv[1], "--child") == 0)
        return run_child_mode(argv[2], argc >= 4 ? argv[3] : "");
    dtest::TempRoot root;
    g_root = &root;
    setenv("DODARIR_ROOT", root.path().c_str(), 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
