/*
 * raslog_call_bench.cpp - what one log call costs the program that makes it:
 * wall and CPU time of each call (median, 99th percentile, worst), from 1
 * and 8 threads each calling at a paced rate, in one run:
 *   raslog          raslog_send_def to the daemon binary (flash log on),
 *                   the daemon keeping up, and SIGSTOPped (the calls lost,
 *                   each held at most the library's wait bound)
 *   syslog(3)       glibc's syslog to rsyslogd at /dev/log of a private /dev
 *                   (its Unix-socket input, rate limiting off, to a file),
 *                   keeping up, and SIGSTOPped for a second (how long one
 *                   call is held)
 *   sd_journal_send to systemd-journald started on a private /run, as root
 *                   (libsystemd.so.0 opened at run time)
 * Prints one Markdown table (docs/performance.md). Reports, never fails: a
 * system that cannot run here is named with the reason.
 *
 * The wall time of a call is read around it on the monotonic clock and the
 * CPU time on the thread's CPU clock, the percentiles of each from alternate
 * calls so that neither reading is inside the other, each less what a
 * reading around an empty call takes (measured first); the worst wall time
 * is every call's. The calls of a thread are paced at --rate a
 * second (0: one after the other); a thread that falls behind does not
 * catch up in a burst.
 */
#include <dlfcn.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <dodarir/raslog.h>

#include "harness.h"
#include "log_receiver.h"

namespace
{

struct Options {
    int calls = 20000;   /* per thread and case */
    double rate = 10000; /* calls a second per thread; 0 flat out */
    std::vector<int> threads{1, 8};
    std::string systems = "raslog,syslog,journal";
};

int64_t mono_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int64_t cpu_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* What one reading around an empty call takes, wall and CPU. */
int64_t wall_overhead, cpu_overhead;

void calibrate()
{
    std::vector<int64_t> w, c;
    for (int i = 0; i < 20000; ++i) {
        int64_t a = mono_ns(), b = mono_ns();
        w.push_back(b - a);
        int64_t x = cpu_ns(), y = cpu_ns();
        c.push_back(y - x);
    }
    std::sort(w.begin(), w.end());
    std::sort(c.begin(), c.end());
    wall_overhead = w[w.size() / 2];
    cpu_overhead = c[c.size() / 2];
}

struct Samples {
    std::vector<int64_t> wall, cpu; /* of the even calls, of the odd ones */
    int64_t worst = 0;              /* the longest call's wall time */
    long failed = 0;
};

using Call = std::function<int(int)>; /* 0 when the message was handed over */

/* One thread's calls, paced. */
void run_calls(const Call &call, const Options &o, Samples *s)
{
    s->wall.reserve((size_t)o.calls / 2 + 1);
    s->cpu.reserve((size_t)o.calls / 2 + 1);
    int64_t period = o.rate > 0 ? (int64_t)(1e9 / o.rate) : 0;
    int64_t next = mono_ns();
    for (int i = 0; i < o.calls; ++i) {
        if (period > 0) {
            next += period;
            int64_t now = mono_ns();
            if (now > next + period)
                next = now; /* behind: no burst to catch up */
            struct timespec ts = {(time_t)(next / 1000000000), (long)(next % 1000000000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
            }
        }
        int rc;
        int64_t w0 = mono_ns();
        if (i & 1) {
            int64_t c0 = cpu_ns();
            rc = call(i);
            int64_t c1 = cpu_ns();
            s->cpu.push_back(std::max<int64_t>(0, c1 - c0 - cpu_overhead));
        } else {
            rc = call(i);
        }
        int64_t w = mono_ns() - w0 - wall_overhead;
        if (!(i & 1))
            s->wall.push_back(std::max<int64_t>(0, w));
        s->worst = std::max(s->worst, w); /* every call's, CPU readings and all */
        if (rc != 0)
            s->failed++;
    }
}

double at(std::vector<int64_t> &v, double q)
{
    if (v.empty())
        return 0;
    size_t i = std::min(v.size() - 1, (size_t)(q * (double)v.size()));
    std::nth_element(v.begin(), v.begin() + (long)i, v.end());
    return (double)v[i] / 1000.0;
}

/* Runs the case with n threads and prints its row. */
void row(const char *system, const char *daemon, int n, const Call &call, const Options &o,
         const std::function<std::string()> &note = nullptr)
{
    std::vector<Samples> per(n);
    std::barrier start(n);
    std::vector<std::thread> pool;
    for (int t = 0; t < n; ++t)
        pool.emplace_back([&, t] {
            start.arrive_and_wait();
            run_calls(call, o, &per[(size_t)t]);
        });
    for (std::thread &t : pool)
        t.join();
    Samples all;
    for (Samples &s : per) {
        all.wall.insert(all.wall.end(), s.wall.begin(), s.wall.end());
        all.cpu.insert(all.cpu.end(), s.cpu.begin(), s.cpu.end());
        all.failed += s.failed;
        all.worst = std::max(all.worst, s.worst);
    }
    double wmax = (double)all.worst / 1000.0;
    std::string said = note ? note() : std::to_string(all.failed);
    printf("| %s | %d | %s | %ld | %.2f | %.2f | %.0f | %.2f | %.2f | %s |\n", system, n, daemon,
           (long)o.calls * n, at(all.wall, 0.5), at(all.wall, 0.99), wmax, at(all.cpu, 0.5),
           at(all.cpu, 0.99), said.c_str());
    fflush(stdout);
}

/* SIGSTOP to pid, and wait until every thread of it has stopped. */
bool stop_all(pid_t pid)
{
    if (kill(pid, SIGSTOP) != 0)
        return false;
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    return dtest::wait_until([&] {
        int threads = 0;
        for (const auto &t : std::filesystem::directory_iterator(task)) {
            std::ifstream f(t.path() / "stat");
            std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            size_t close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T')
                return false;
            threads++;
        }
        return threads > 0;
    });
}

/* ---- the library --------------------------------------------------------------- */

const rlmc_def_t demo4 = {0x100004,       5, RASLOG_INFO, "DEMO-4", "Demo information: %1",
                          RASLOG_ARG_STR, 1};

int raslog_call(int)
{
    raslog_arg_t a[] = {RASLOG_A_STR("bench")};
    return raslog_send_def(&demo4, nullptr, a, 1);
}

void bench_raslog(const Options &o)
{
    const dtest::TempRoot &root = dtest::process_root();
    root.write("etc/raslog.conf", "0 0 0 0\n1 0 0 0\n2 0 0 0\n3 0 0 0\n4 4 0 -1\n0\n\n\n");
    dtest::Daemon d(root);
    if (!d.start_running()) {
        printf("| raslog_send_def | | | | the daemon did not start: %s |\n", d.errors().c_str());
        return;
    }
    raslog_arg_t a[] = {RASLOG_A_STR("warm")};
    for (int i = 0; i < 100; ++i)
        (void)raslog_send_def_wait(&demo4, nullptr, a, 1, 1000);
    for (int n : o.threads)
        row("raslog_send_def", "keeping up", n, raslog_call, o);
    for (int n : o.threads) {
        if (!d.pause()) {
            printf("| raslog_send_def | %d | stopped | | the daemon did not stop |\n", n);
            continue;
        }
        uint64_t lost = raslog_lost_count();
        row("raslog_send_def", "SIGSTOPped", n, raslog_call, o, [&] {
            return std::to_string(raslog_lost_count() - lost) + " lost, every one counted";
        });
        d.resume();
        (void)raslog_send_def_wait(&demo4, nullptr, a, 1, 10000); /* reports the loss */
    }
}

/* ---- syslog(3) to rsyslogd ------------------------------------------------------ */

pid_t start_rsyslogd(const std::string &dir)
{
    std::ofstream(dir + "/rsyslog.conf")
        << "global(workDirectory=\"" << dir << "\")\n"
        << "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
        << "input(type=\"imuxsock\" Socket=\"/dev/log\" RateLimit.Interval=\"0\")\n"
        << "*.* action(type=\"omfile\" file=\"" << dir << "/out.log\")\n";
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL); /* ends with the benchmark, however it ends */
        execl("/usr/sbin/rsyslogd", "rsyslogd", "-n", "-f", (dir + "/rsyslog.conf").c_str(), "-i",
              (dir + "/rsyslogd.pid").c_str(), (char *)nullptr);
        _exit(127);
    }
    struct stat st;
    if (!dtest::wait_until([&] { return stat("/dev/log", &st) == 0; })) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

int syslog_call(int)
{
    syslog(LOG_INFO, "Demo information: %s", "bench");
    return 0;
}

int syslog_stopped_call(int)
{
    syslog(LOG_INFO, "Demo information: %s", "while stopped");
    return 0;
}

/* Lines of rsyslogd's output holding text, once a sentinel logged after
 * them has arrived (it is logged again until it does). */
long delivered(const std::string &out, const char *text, int round)
{
    std::string sentinel = "sentinel " + std::to_string(round);
    std::string file;
    dtest::wait_until(
        [&] {
            syslog(LOG_INFO, "%s", sentinel.c_str());
            std::ifstream in(out);
            file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            return file.find(sentinel) != std::string::npos;
        },
        10000, 100);
    return (long)dtest::count(file, text);
}

void bench_syslog(const Options &o, bool have_dev)
{
    if (!have_dev || access("/usr/sbin/rsyslogd", X_OK) != 0) {
        printf("| syslog(3) | | | | | | | | | not run: %s |\n",
               have_dev ? "rsyslogd is not installed" : "no private /dev/log here");
        return;
    }
    dtest::TempRoot dir;
    pid_t rs = start_rsyslogd(dir.path());
    if (rs < 0) {
        printf("| syslog(3) | | | | | | | | | not run: rsyslogd did not bind /dev/log |\n");
        return;
    }
    openlog("raslog_call_bench", LOG_NDELAY | LOG_PID, LOG_LOCAL0);
    for (int i = 0; i < 100; ++i)
        syslog_call(i);
    for (int n : o.threads)
        row("syslog(3)", "keeping up", n, syslog_call, o);

    /* rsyslogd stopped: syslog(3) says nothing of what it loses, so the
     * messages are counted in rsyslogd's output once it goes on */
    std::string out = dir.path() + "/out.log";
    int round = 0;
    for (int n : o.threads) {
        long before = delivered(out, "while stopped", ++round);
        if (!stop_all(rs)) {
            printf("| syslog(3) | %d | SIGSTOPped | | | | | | | rsyslogd did not stop |\n", n);
            continue;
        }
        /* a full socket holds syslog(3) until rsyslogd goes on: after 1 s */
        std::thread go_on([rs] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            kill(rs, SIGCONT);
        });
        row("syslog(3)", "SIGSTOPped 1 s", n, syslog_stopped_call, o, [&] {
            go_on.join();
            long got = delivered(out, "while stopped", ++round) - before;
            long lost = (long)o.calls * n - got;
            return lost == 0 ? std::string("0 (the calls waited)")
                             : std::to_string(lost) + " lost, none reported";
        });
    }
    closelog();
    kill(rs, SIGTERM);
    waitpid(rs, nullptr, 0);
}

/* ---- sd_journal_send to journald -------------------------------------------------- */

using journal_send_fn = int (*)(const char *, ...);
journal_send_fn journal_send;

int journal_call(int)
{
    return journal_send("MESSAGE=Demo information: %s", "bench", "PRIORITY=6",
                        "SYSLOG_IDENTIFIER=raslog_call_bench", (char *)nullptr) < 0;
}

void bench_journal(const Options &o, bool have_mounts)
{
    const char *journald = "/lib/systemd/systemd-journald";
    std::string why;
    void *lib = dlopen("libsystemd.so.0", RTLD_NOW);
    if (lib != nullptr)
        journal_send = (journal_send_fn)dlsym(lib, "sd_journal_send");
    if (journal_send == nullptr)
        why = "libsystemd.so.0 with sd_journal_send is not installed";
    else if (access(journald, X_OK) != 0)
        why = "systemd-journald is not installed";
    else if (geteuid() != 0 || !have_mounts)
        why = "journald runs here only as root, on a private /run";
    else if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755,size=64m") != 0)
        why = std::string("tmpfs on /run: ") + strerror(errno);
    if (!why.empty()) {
        printf("| sd_journal_send | | | | | | | | | not run: %s |\n", why.c_str());
        return;
    }
    mkdir("/run/systemd", 0755);
    mkdir("/run/systemd/journald.conf.d", 0755);
    std::ofstream("/run/systemd/journald.conf.d/bench.conf")
        << "[Journal]\nRateLimitIntervalSec=0\nStorage=volatile\n";
    pid_t jd = fork();
    if (jd == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execl(journald, "systemd-journald", (char *)nullptr);
        _exit(127);
    }
    struct stat st;
    if (!dtest::wait_until([&] { return stat("/run/systemd/journal/socket", &st) == 0; })) {
        printf("| sd_journal_send | | | | | | | | | not run: journald bound no socket |\n");
    } else {
        for (int i = 0; i < 100; ++i)
            journal_call(i);
        for (int n : o.threads)
            row("sd_journal_send", "keeping up", n, journal_call, o);
    }
    kill(jd, SIGTERM);
    waitpid(jd, nullptr, 0);
}

int usage()
{
    fprintf(stderr, "usage: raslog_call_bench [--calls N] [--rate R] [--threads 1,8]\n"
                    "                         [--systems raslog,syslog,journal]\n"
                    "  N calls per thread and case (20000), R calls a second per thread\n"
                    "  (10000; 0: one after the other), the systems measured\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--calls" && i + 1 < argc)
            o.calls = std::max(2, atoi(argv[++i]));
        else if (a == "--rate" && i + 1 < argc)
            o.rate = atof(argv[++i]);
        else if (a == "--systems" && i + 1 < argc)
            o.systems = argv[++i];
        else if (a == "--threads" && i + 1 < argc) {
            o.threads.clear();
            std::string list = argv[++i];
            for (size_t p = 0; p < list.size();) {
                size_t c = list.find(',', p);
                o.threads.push_back(std::max(1, atoi(list.substr(p, c - p).c_str())));
                p = c == std::string::npos ? list.size() : c + 1;
            }
        } else
            return usage();
    }
    /* before any thread: a private /dev for rsyslogd's /dev/log */
    std::string why;
    bool have_dev = dtest::private_dev(&why);
    dtest::process_root();
    calibrate();
    printf("%d calls per thread and case, %s; %ld processors; wait bound %d ms; reading "
           "overheads taken off: wall %lld ns, CPU %lld ns\n\n",
           o.calls,
           o.rate > 0 ? (std::to_string((long)o.rate) + " a second per thread").c_str()
                      : "one after the other",
           sysconf(_SC_NPROCESSORS_ONLN), raslog_get_wait_ms(), (long long)wall_overhead,
           (long long)cpu_overhead);
    printf("| call | threads | daemon | calls | wall median µs | wall p99 µs | wall max µs | "
           "CPU median µs | CPU p99 µs | failed |\n");
    printf("|---|---|---|---|---|---|---|---|---|---|\n");
    auto chosen = [&](const char *name) {
        return ("," + o.systems + ",").find(std::string(",") + name + ",") != std::string::npos;
    };
    if (chosen("raslog"))
        bench_raslog(o);
    if (chosen("syslog"))
        bench_syslog(o, have_dev);
    if (chosen("journal"))
        bench_journal(o, have_dev);
    return 0;
}
