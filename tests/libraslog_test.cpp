/*
 * libraslog_test.cpp - the RAS log library (<dodarir/raslog.h>) as a program
 * that logs uses it, against the daemon binary in this binary's root: what
 * it refuses to build, delivery by definition and by id, a daemon absent,
 * stopped (SIGSTOP: the wait bound held, the loss counted, then reported
 * exactly by LOGD-5), restarted and shut, a child after fork, threads
 * sending side by side with their losses summed exactly, and the catalogs
 * reloaded once a new one is installed.
 *
 * The library reads DODARIR_ROOT at its first connection, so every test
 * here uses the one root of the process and a daemon of its own in it.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dodarir/raslog.h>

#include "harness.h"
#include "raslog.h"

namespace
{

using clock_type = std::chrono::steady_clock;

/* Definitions as a program's generated header holds them. DEMO-4 as the
 * daemon's catalog has it; FAN-1 is a module the daemon does not know. */
const rlmc_def_t demo4 = {0x100004,       5, RASLOG_INFO, "DEMO-4", "Demo information: %1",
                          RASLOG_ARG_STR, 1};
const rlmc_def_t mixed = {0x100006,
                          2,
                          RASLOG_ERROR,
                          "DEMO-6",
                          "Demo mixed: name %1, port %2, code %3, value %4",
                          RASLOG_ARG_STR | RASLOG_ARG_INT << 2 | RASLOG_ARG_INT2 << 4 |
                              (uint32_t)RASLOG_ARG_DOUBLE << 6,
                          4};

const dtest::TempRoot &root()
{
    const dtest::TempRoot &r = dtest::process_root();
    /* console and flash log take every message */
    if (!r.exists("etc/raslog.conf"))
        r.write("etc/raslog.conf", "0 0 0 0\n1 4 0 -1\n2 0 0 0\n3 0 0 0\n4 4 0 -1\n0\n\n\n");
    return r;
}

/* The root exists, and DODARIR_ROOT names it, before any test sends. */
class RootEnv : public ::testing::Environment
{
  public:
    void SetUp() override { root(); }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new RootEnv);

int send_text(const char *text, int wait_ms = 10000)
{
    raslog_arg_t a[] = {RASLOG_A_STR(text)};
    return raslog_send_def_wait(&demo4, nullptr, a, 1, wait_ms);
}

long long elapsed_ms(clock_type::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count();
}

/* The loss notices of this process on the daemon's console, summed. */
uint64_t reported_losses(const std::string &console)
{
    std::regex notice("\\[LOGD-5\\].*, WARNING, Messages lost by libraslog_test \\(pid " +
                      std::to_string(getpid()) +
                      "\\): ([0-9]+) could not be handed to the log daemon");
    uint64_t sum = 0;
    for (std::sregex_iterator it(console.begin(), console.end(), notice), end; it != end; ++it)
        sum += std::stoull((*it)[1].str());
    return sum;
}

/* Sends gate messages until the daemon has been told of every loss (each
 * send that goes through reports what is unreported, without waiting). */
bool report_everything()
{
    for (int i = 0; i < 200 && raslog_unreported_count() != 0; ++i)
        if (send_text("gate") != 0)
            return false;
    return raslog_unreported_count() == 0;
}

} // namespace

TEST(Library, RefusesWhatItCannotBuildAndCountsNothingForIt)
{
    std::string big(256, 'x');
    raslog_arg_t one_int[] = {RASLOG_A_INT(1)};
    raslog_arg_t one_str[] = {RASLOG_A_STR("x")};
    raslog_arg_t null_str[] = {RASLOG_A_STR(nullptr)};
    raslog_arg_t big_str[] = {RASLOG_A_STR(big.c_str())};
    raslog_arg_t mixed_ok[] = {RASLOG_A_STR("p"), RASLOG_A_INT2(1), RASLOG_A_INT(2),
                               RASLOG_A_DOUBLE(0.5)};
    raslog_arg_t mixed_bad[] = {RASLOG_A_STR("p"), RASLOG_A_INT(1), RASLOG_A_DOUBLE(2),
                                RASLOG_A_DOUBLE(0.5)};
    rlmc_def_t too_many = demo4;
    too_many.arg_count = 17;
    struct Case {
        const char *what;
        const rlmc_def_t *def;
        const raslog_arg_t *args;
        int nargs;
        int want;
    } cases[] = {
        {"no definition", nullptr, one_str, 1, RASLOG_EINVAL},
        {"no arguments for one", &demo4, nullptr, 1, RASLOG_EINVAL},
        {"negative count", &demo4, one_str, -1, RASLOG_EINVAL},
        {"definition of 17 arguments", &too_many, one_str, 1, RASLOG_EINVAL},
        {"null string", &demo4, null_str, 1, RASLOG_EINVAL},
        {"one too few", &demo4, one_str, 0, RASLOG_EARGCOUNT},
        {"integer for a string", &demo4, one_int, 1, RASLOG_EARGTYPE},
        {"double for an integer", &mixed, mixed_bad, 4, RASLOG_EARGTYPE},
        {"256 bytes of string", &demo4, big_str, 1, RASLOG_ETOOLONG},
        {"either integer code", &mixed, mixed_ok, 4, 0},
    };
    uint64_t lost = raslog_lost_count();
    for (const Case &c : cases) {
        raslog_msg_t m;
        EXPECT_EQ(raslog_build(c.def, nullptr, c.args, c.nargs, &m), c.want) << c.what;
        if (c.want != 0) { /* refused before any send: nothing sent or counted */
            EXPECT_EQ(raslog_send_def_wait(c.def, nullptr, c.args, c.nargs, 0), c.want) << c.what;
        }
    }
    EXPECT_EQ(raslog_send_id(0xdead, nullptr, one_str, 1), RASLOG_EUNKNOWN);
    EXPECT_EQ(raslog_send_def_wait(&demo4, nullptr, one_str, 1, -2), RASLOG_EINVAL);
    EXPECT_EQ(raslog_send_record(nullptr, 0), RASLOG_EINVAL);
    EXPECT_EQ(raslog_lost_count(), lost);

    /* every result has a text of its own */
    std::set<std::string> texts;
    for (int code = 0; code >= RASLOG_EIO; --code)
        texts.insert(raslog_strerror(code));
    EXPECT_EQ(texts.size(), 10u);
    EXPECT_EQ(texts.count(raslog_strerror(-100)), 0u);
    EXPECT_EQ(raslog_version(), std::to_string(RASLOG_VERSION_MAJOR) + "." +
                                    std::to_string(RASLOG_VERSION_MINOR) + "." +
                                    std::to_string(RASLOG_VERSION_PATCH));
}

TEST(Library, BuildsTheRecordTheDaemonReads)
{
    raslog_arg_t args[] = {RASLOG_A_STR("eth1"), RASLOG_A_INT(-3), RASLOG_A_INT2(7),
                           RASLOG_A_DOUBLE(0.25)};
    raslog_fields_t f = {1, 0, RASLOG_FLAG_NO_SEEPROM, 0x1234};
    raslog_msg_t a, b;
    ASSERT_EQ(raslog_build(&mixed, &f, args, 4, &a), 0);
    ASSERT_EQ(raslog_build(&mixed, nullptr, args, 4, &b), 0);
    EXPECT_EQ(memcmp(&a.msg_def, &mixed, sizeof mixed), 0);
    EXPECT_EQ(a.msg_id, 0x100006u);
    EXPECT_EQ(a.pid, getpid());
    EXPECT_EQ(a.rl_version, (uint32_t)RASLOG_MSG_VERSION);
    EXPECT_EQ(b.seq, a.seq + 1);
    EXPECT_EQ(a.sw_scope, 1);
    EXPECT_EQ(a.sw_instance, 0);
    EXPECT_EQ(a.flags, (uint32_t)RASLOG_FLAG_NO_SEEPROM);
    EXPECT_EQ(a.errlog_oid, 0x1234u);
    /* NULL fields: chassis-scoped, no instance, no flags, no object */
    EXPECT_EQ(b.sw_scope, 0);
    EXPECT_EQ(b.sw_instance, -1);
    EXPECT_EQ(b.flags, 0u);
    EXPECT_EQ(b.errlog_oid, 0u);
    /* the daemon's own formatter reads the arguments back */
    char line[512];
    ASSERT_GT(raslogm_msg2str_full_int(&a, line, sizeof line, 0, 0), 0);
    EXPECT_NE(strstr(line, "Demo mixed: name eth1, port -3, code 7, value 0.25"), nullptr) << line;
}

TEST(Library, DeliversByDefinitionAndByIdToTheDaemon)
{
    dtest::Daemon d(root());
    ASSERT_TRUE(d.start_running());
    ASSERT_EQ(raslog_open(), 0);
    EXPECT_EQ(send_text("by definition", RASLOG_WAIT_PROCESS), 0);
    raslog_arg_t args[] = {RASLOG_A_STR("eth2"), RASLOG_A_INT(4), RASLOG_A_INT(5),
                           RASLOG_A_DOUBLE(1.5)};
    raslog_fields_t f = RASLOG_FIELDS_INIT(1);
    f.sw_instance = 1;
    EXPECT_EQ(raslog_send_id(0x100006, &f, args, 4), 0);
    ASSERT_TRUE(d.wait_for_output("Demo mixed: name eth2, port 4, code 5, value 1.5"))
        << d.output();
    EXPECT_NE(d.output().find("Demo information: by definition"), std::string::npos);

    /* the socket is the library's: close-on-exec and non-blocking, like every
     * socket of this process */
    DIR *fds = opendir("/proc/self/fd");
    ASSERT_NE(fds, nullptr);
    int sockets = 0;
    for (dirent *e; (e = readdir(fds)) != nullptr;) {
        int fd = atoi(e->d_name);
        struct stat st;
        if (e->d_name[0] == '.' || fd == dirfd(fds) || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        sockets++;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK) << fd;
    }
    closedir(fds);
    EXPECT_GE(sockets, 1);
}

/* A catalog installed while the program runs: raslog_send_id does not know
 * its ids until the program reloads, then sends them with the new catalog's
 * definition and scope; once the file is gone again, a reload forgets them. */
TEST(Library, ReloadedCatalogsGiveTheIdsOfACatalogInstalledSince)
{
    dtest::Daemon d(root());
    ASSERT_TRUE(d.start_running());
    /* the library loads from the root's catalog directory (a copy of the
     * build's) while this test runs, and from the process's own again after */
    struct CatalogDir {
        std::string saved;
        bool had;
        explicit CatalogDir(const std::string &dir)
        {
            const char *v = getenv("DODARIR_CATALOG_DIR");
            had = v != nullptr;
            saved = had ? v : "";
            setenv("DODARIR_CATALOG_DIR", dir.c_str(), 1);
        }
        ~CatalogDir()
        {
            if (had)
                setenv("DODARIR_CATALOG_DIR", saved.c_str(), 1);
            else
                unsetenv("DODARIR_CATALOG_DIR");
            raslog_reload_catalogs();
        }
    } dir(root().file(dtest::CATALOG_DIR));
    const uint32_t gauge1 = 0x7e0001;
    raslog_arg_t a[] = {RASLOG_A_INT(17)};
    EXPECT_EQ(raslog_send_id(0x100006, nullptr, nullptr, 0), RASLOG_EARGCOUNT); /* loaded */
    EXPECT_EQ(raslog_send_id(gauge1, nullptr, a, 1), RASLOG_EUNKNOWN);

    int before = raslog_reload_catalogs();
    ASSERT_GT(before, 0);
    const std::string file = std::string(dtest::CATALOG_DIR) + "/zz-gauge.catalog";
    root().write(file, "module GAUGE 0x7e\n"
                       "\n"
                       "message 1 GAUGE-1\n"
                       "severity warning\n"
                       "class 5\n"
                       "scope switch\n"
                       "arg level int\n"
                       "template Gauge at {level} percent\n"
                       "description\n"
                       "    The gauge's level.\n"
                       "action\n"
                       "    None.\n");
    EXPECT_EQ(raslog_send_id(gauge1, nullptr, a, 1), RASLOG_EUNKNOWN); /* not yet reloaded */
    EXPECT_EQ(raslog_reload_catalogs(), before + 1);
    EXPECT_EQ(raslog_send_id(gauge1, nullptr, a, 1), 0);
    EXPECT_TRUE(d.wait_for_output("Gauge at 17 percent")) << d.output();
    EXPECT_NE(d.output().find("[GAUGE-1]"), std::string::npos) << d.output();
    EXPECT_EQ(raslog_send_id(0x100006, nullptr, nullptr, 0), RASLOG_EARGCOUNT); /* kept */

    std::remove(root().file(file).c_str());
    EXPECT_EQ(raslog_reload_catalogs(), before);
    EXPECT_EQ(raslog_send_id(gauge1, nullptr, a, 1), RASLOG_EUNKNOWN);
}

/* No daemon: a send fails at once and is counted; once one runs, the next
 * send reaches it without the caller doing anything, and LOGD-5 tells it
 * how many this process lost. */
TEST(Library, AbsentDaemonIsCountedThenReportedOnceOneRuns)
{
    uint64_t lost = raslog_lost_count(), before = raslog_unreported_count();
    auto t0 = clock_type::now();
    EXPECT_EQ(send_text("nobody there", RASLOG_WAIT_PROCESS), RASLOG_ENODAEMON);
    EXPECT_EQ(send_text("nobody there", 5000), RASLOG_ENODAEMON); /* no waiting for no one */
    EXPECT_LT(elapsed_ms(t0), 4000);
    EXPECT_EQ(raslog_lost_count(), lost + 2);
    EXPECT_EQ(raslog_unreported_count(), before + 2);

    dtest::Daemon d(root());
    ASSERT_TRUE(d.start_running());
    EXPECT_EQ(send_text("someone there"), 0);
    EXPECT_TRUE(report_everything());
    ASSERT_TRUE(dtest::wait_until([&] { return reported_losses(d.output()) >= before + 2; }))
        << d.output();
    EXPECT_EQ(reported_losses(d.output()), before + 2) << d.output();
}

/* A stopped daemon takes nothing: the first send waits the process's bound,
 * the ones after it do not wait at all, one with a bound of its own waits
 * that; every one is counted, and once the daemon goes on LOGD-5 reports
 * them all, exactly. */
TEST(Library, StoppedDaemonCostsOneBoundedWaitAndEveryLossIsReported)
{
    uint64_t before = raslog_unreported_count();
    dtest::Daemon d(root());
    ASSERT_TRUE(d.start_running());
    ASSERT_EQ(send_text("before the stop"), 0);
    ASSERT_EQ(raslog_set_wait_ms(40), RASLOG_WAIT_DEFAULT_MS);
    ASSERT_TRUE(d.pause());

    /* fill the socket: sends go through until there is no room */
    uint64_t lost = raslog_lost_count();
    int taken = 0, rc;
    auto t0 = clock_type::now();
    while ((rc = send_text("filling", RASLOG_WAIT_PROCESS)) == 0 && taken < 100000)
        taken++;
    long long first_wait = elapsed_ms(t0);
    ASSERT_EQ(rc, RASLOG_ETIMEDOUT);
    EXPECT_GE(first_wait, 39); /* the bound, less its wake-up margin of 0.5 ms */
    EXPECT_LT(first_wait, 5000);

    /* backlogged: no more waiting under the process's bound */
    t0 = clock_type::now();
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(send_text("dropped", RASLOG_WAIT_PROCESS), RASLOG_ETIMEDOUT);
    EXPECT_LT(elapsed_ms(t0), 40 * 50);
    /* a bound of its own is waited, and 0 never is */
    t0 = clock_type::now();
    EXPECT_EQ(send_text("own bound", 100), RASLOG_ETIMEDOUT);
    EXPECT_GE(elapsed_ms(t0), 99); /* less 0.5 ms */
    EXPECT_EQ(send_text("no wait", 0), RASLOG_ETIMEDOUT);
    EXPECT_EQ(raslog_lost_count(), lost + 53);

    /* once the daemon goes on, the next send goes through and reports */
    ASSERT_TRUE(d.resume());
    EXPECT_EQ(send_text("after the stop"), 0);
    EXPECT_TRUE(report_everything());
    ASSERT_TRUE(d.wait_for_output("Demo information: after the stop")) << d.output();
    ASSERT_TRUE(dtest::wait_until([&] { return reported_losses(d.output()) >= before + 53; }));
    EXPECT_EQ(reported_losses(d.output()), before + 53) << d.output();
    EXPECT_EQ(dtest::count(d.output(), "Demo information: filling"), (size_t)taken);
    EXPECT_EQ(dtest::count(d.output(), "Demo information: dropped"), 0u);
    raslog_set_wait_ms(RASLOG_WAIT_DEFAULT_MS);
}

/* A daemon that restarts, or another that replaces it, binds a new socket:
 * the library's next send reaches it. One that is shutting down refuses, and
 * no SIGPIPE comes of it. */
TEST(Library, RestartedDaemonIsReachedAndAShutSocketRaisesNoSignal)
{
    {
        dtest::Daemon first(root());
        ASSERT_TRUE(first.start_running());
        ASSERT_EQ(send_text("to the first"), 0);
        ASSERT_TRUE(first.wait_for_output("Demo information: to the first"));
        ASSERT_EQ(first.stop(), 0);
    }
    {
        dtest::Daemon second(root());
        ASSERT_TRUE(second.start_running());
        EXPECT_EQ(send_text("to the second"), 0);
        EXPECT_TRUE(second.wait_for_output("Demo information: to the second")) << second.output();
        ASSERT_EQ(second.stop(), 0);
    }

    /* a socket shut for reading at the path, as a daemon leaves it while it
     * ends: refused, with SIGPIPE at its default (it would end this test) */
    std::string path = root().file("run/dodarir/raslog.sock");
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, (sockaddr *)&sa, sizeof sa), 0);
    ASSERT_EQ(shutdown(fd, SHUT_RD), 0);
    struct sigaction dfl = {}, old;
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    EXPECT_EQ(send_text("to a shut socket", 0), RASLOG_ENODAEMON);
    sigaction(SIGPIPE, &old, nullptr);
    close(fd);
    unlink(path.c_str());
}

/* A child after fork gets its own connection, pid, sequence numbers and
 * counts; the parent's go on as they were. */
TEST(Library, ChildAfterForkSendsOnItsOwn)
{
    EXPECT_EQ(send_text("lost before the daemon runs", 0), RASLOG_ENODAEMON);
    dtest::Daemon d(root());
    ASSERT_TRUE(d.start_running());
    ASSERT_EQ(send_text("parent before the fork"), 0);
    uint64_t parent_lost = raslog_lost_count();
    ASSERT_GT(parent_lost, 0u);
    raslog_msg_t before;
    raslog_arg_t a[] = {RASLOG_A_STR("x")};
    ASSERT_EQ(raslog_build(&demo4, nullptr, a, 1, &before), 0);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        raslog_msg_t m;
        int bad = 0;
        if (raslog_build(&demo4, nullptr, a, 1, &m) != 0 || m.pid != getpid() || m.seq != 1)
            bad |= 1;
        if (raslog_lost_count() != 0 || raslog_unreported_count() != 0)
            bad |= 2;
        if (send_text("from the child") != 0)
            bad |= 4;
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: pid or sequence, 2: counts, 4: send";
    EXPECT_EQ(send_text("parent after the fork"), 0);
    EXPECT_TRUE(d.wait_for_output("Demo information: parent after the fork")) << d.output();
    EXPECT_NE(d.output().find("Demo information: from the child"), std::string::npos);
    raslog_msg_t after;
    ASSERT_EQ(raslog_build(&demo4, nullptr, a, 1, &after), 0);
    EXPECT_EQ(after.pid, before.pid);
    EXPECT_GT(after.seq, before.seq);
    EXPECT_EQ(raslog_lost_count(), parent_lost);
}

/* Threads send side by side without waiting, so the daemon's socket fills
 * and some of their messages are lost: every message either arrives or is
 * counted, and the notices report the count exactly. */
TEST(Library, ThreadsLoseNothingUncounted)
{
    uint64_t before = raslog_unreported_count();
    dtest::Daemon d(root());
    ASSERT_TRUE(d.start_running());
    constexpr int threads = 8, each = 100; /* within the daemon's queue of 1024 */
    uint64_t lost = raslog_lost_count();
    std::atomic<int> failed{0}, sent{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                raslog_arg_t a[] = {RASLOG_A_INT(t * each + i)};
                int rc = raslog_send_id_wait(0x10000a, nullptr, a, 1, (t % 2) ? 0 : 1000);
                (rc == 0 ? sent : failed)++;
                EXPECT_TRUE(rc == 0 || rc == RASLOG_ETIMEDOUT) << rc;
            }
        });
    for (std::thread &t : pool)
        t.join();
    EXPECT_EQ(raslog_lost_count() - lost, (uint64_t)failed.load());
    ASSERT_TRUE(report_everything());
    ASSERT_TRUE(dtest::wait_until(
        [&] { return dtest::count(d.output(), "Demo load message") == (size_t)sent.load(); }));
    ASSERT_TRUE(dtest::wait_until(
        [&] { return reported_losses(d.output()) >= before + (uint64_t)failed.load(); }));
    EXPECT_EQ(reported_losses(d.output()), before + (uint64_t)failed.load());
}
