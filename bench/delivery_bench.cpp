/*
 * delivery_bench.cpp - end-to-end delivery figures: sender processes to the
 * records counted at the far end, for the daemon, rsyslogd and a bare loop.
 * Paths: a = flash log only; b = flash log and syslog to a receiver that
 * drains at once; c = all four destinations, console to a file, SEEPROM on
 * the built-in chassis. Every benchmark runs once (one iteration). Counters:
 *   BM_Daemon/PATH/P          flat out (a, b: `dodarir-log flood N --procs P`;
 *                             c: the bench's P senders, which set errlog_oid):
 *                             msgs_per_s delivered to every destination of the
 *                             path, dropped (as the overload notices report),
 *                             missing (neither delivered nor reported: must be
 *                             0), cpu_us_per_msg (the daemon's CPU time per
 *                             delivered message), peak_rss_kib
 *   BM_DaemonSustained/PATH/P the highest paced rate, from 90% of BM_Daemon's
 *                             figure down in steps of 15%, that drops nothing:
 *                             msgs_per_s, offered_per_s, cpu_us_per_msg,
 *                             dropped, missing
 *   BM_Rsyslogd/PATH/P        the same load through rsyslogd: its Unix-socket
 *                             input, rate limiting off, to a file (b: also
 *                             forwarded to the draining receiver): msgs_per_s,
 *                             cpu_us_per_msg, missing, peak_rss_kib
 *   BM_BareLoop/PATH/P        a process doing only the calls delivery needs:
 *                             one receive and one buffered write per message
 *                             (b: and one datagram send); same counters
 *   BM_DaemonWatchdog/W/RATE  path a, one sender at RATE/s (0: the flood
 *                             tool), without (W 0) and under (W 1) a
 *                             systemd-style watchdog whose notify socket the
 *                             bench drains: msgs_per_s, cpu_us_per_msg,
 *                             dropped, missing
 *   BM_Latency                path b, one sender at half the rate of
 *                             BM_DaemonSustained/b/1: p50_us, p99_us from
 *                             send to syslog record
 *   BM_Memory                 the daemon's idle_rss_kib, and peak_rss_kib over
 *                             a flood of one million messages (path a, four
 *                             senders)
 * Needs root for the private /dev/log of paths b and c (skipped otherwise)
 * and /usr/sbin/rsyslogd for BM_Rsyslogd. DODARIR_BENCH_N sets the messages
 * per run (default 200000). bench/compare gives the side-by-side figures.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dodarir.h"
#include "intake.h"
#include "raslog_client.h"

/* The tests' harness and private /dev/log (the test library). */
#include "harness.h"
#include "log_receiver.h"

namespace rc = raslog_client;

namespace
{

enum Path { PATH_A, PATH_B, PATH_C };

long bench_n()
{
    const char *e = getenv("DODARIR_BENCH_N");
    long n = e ? strtol(e, nullptr, 10) : 0;
    return n > 0 ? n : 200000;
}

long long now_ns()
{
    return dtest::steady_ns();
}

/* utime + stime of a process in microseconds, from /proc. */
double cpu_us(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t rp = s.rfind(')');
    if (rp == std::string::npos)
        return 0;
    std::istringstream f(s.substr(rp + 2));
    std::string field;
    unsigned long long ut = 0, st = 0;
    for (int i = 3; f >> field; ++i) {
        if (i == 14)
            ut = strtoull(field.c_str(), nullptr, 10);
        if (i == 15) {
            st = strtoull(field.c_str(), nullptr, 10);
            break;
        }
    }
    return (double)(ut + st) * 1e6 / (double)sysconf(_SC_CLK_TCK);
}

/* A VmRSS / VmHWM line of /proc/<pid>/status, in KiB. */
long status_kib(pid_t pid, const char *key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return strtol(line.c_str() + strlen(key) + 1, nullptr, 10);
    return -1;
}

/* A datagram socket bound at path, drained at once by a thread that counts
 * what arrives and, when asked, when message k of "Demo load message k"
 * arrived. */
class Drain
{
  public:
    explicit Drain(const std::string &path, std::vector<long long> *arrivals = nullptr)
        : path_(path), arrivals_(arrivals)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        unlink(path.c_str());
        if (bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        chmod(path.c_str(), 0666);
        thread_ = std::thread([this] { run(); });
    }
    ~Drain()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0) {
            close(fd_);
            unlink(path_.c_str());
        }
    }
    bool ok() const { return fd_ >= 0; }
    long count() const { return count_.load(); }     /* flood messages (all, for others) */
    long dropped() const { return dropped_.load(); } /* as the overload notices report */

  private:
    void run()
    {
        char buf[2048];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            for (;;) {
                ssize_t n = recv(fd_, buf, sizeof buf - 1, MSG_DONTWAIT);
                if (n < 0)
                    break;
                buf[n] = '\0';
                const char *at = strstr(buf, "load message ");
                if (at != nullptr) {
                    long k = strtol(at + 13, nullptr, 10);
                    if (arrivals_ && k >= 0 && (size_t)k < arrivals_->size())
                        (*arrivals_)[(size_t)k] = now_ns();
                    count_++;
                } else if ((at = strstr(buf, "overload: ")) != nullptr) {
                    dropped_ += strtol(at + 10, nullptr, 10);
                }
            }
        }
    }
    std::string path_;
    std::vector<long long> *arrivals_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<long> count_{0}, dropped_{0};
    std::thread thread_;
};

/* P processes sending n datagrams in all to path, datagram k built by make;
 * each paced to rate / P per second (rate 0: flat out). Blocking sends, so a
 * slow receiver slows them and nothing is lost. Returns the pids;
 * wait_senders reaps them (false if any failed). */
std::vector<pid_t> start_senders(int procs, long n, const std::string &path,
                                 const std::function<std::string(long)> &make, double rate = 0)
{
    long long t0 = now_ns();
    double step = rate > 0 ? 1e9 * procs / rate : 0;
    std::vector<pid_t> kids;
    long first = 0;
    for (int p = 0; p < procs; ++p) {
        long share = n / procs + (p < n % procs ? 1 : 0);
        pid_t pid = fork();
        if (pid == 0) {
            int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
            if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
                _exit(1);
            for (long i = 0; i < share; ++i) {
                if (step > 0)
                    while (now_ns() < t0 + (long long)(step * (double)i)) {
                    }
                std::string d = make(first + i);
                if (send(fd, d.data(), d.size(), 0) != (ssize_t)d.size())
                    _exit(1);
            }
            _exit(0);
        }
        kids.push_back(pid);
        first += share;
    }
    return kids;
}

bool wait_senders(const std::vector<pid_t> &kids)
{
    bool ok = true;
    for (pid_t k : kids) {
        int st = 0;
        waitpid(k, &st, 0);
        ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    return ok;
}

/* DEMO-10 number k as the daemon's senders build it. */
std::string raslog_record(long k, uint32_t oid)
{
    raslog_msg_t m;
    rc::Fields f;
    f.errlog_oid = oid;
    rc::build(0x10000a, {rc::Arg::num((int32_t)k)}, f, &m);
    return std::string(reinterpret_cast<const char *>(&m), sizeof m);
}

/* Polls until done() holds or nothing has moved for 10 s; returns the time
 * of the last progress (ns), which ends the measured interval. */
long long wait_done(const std::function<long()> &progress, const std::function<bool()> &done)
{
    long last = -1;
    long long last_ns = now_ns();
    for (;;) {
        long c = progress();
        if (c != last) {
            last = c;
            last_ns = now_ns();
        }
        if (done())
            return last_ns;
        if (now_ns() - last_ns > 10000000000LL)
            return last_ns;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

/* Follows the flash log of a root as it grows: the file is a 32-byte header
 * (slot count at byte 12) and slots of 544 bytes (sequence number at byte 8,
 * the record from byte 16); record s is in slot (s - 1) % slots. Counts the
 * flood messages (DEMO-10) and the drops that the overload notices report. */
/* CRC-32 as zlib computes it (the flash log's slot checksum). */
uint32_t crc32(const unsigned char *p, size_t n)
{
    static uint32_t table[256];
    if (table[1] == 0)
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; ++i)
        c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
    return ~c;
}

class CflogFollower
{
  public:
    /* Follows on a thread of its own, so a flood cannot lap it unseen. */
    explicit CflogFollower(const std::string &path) : path_(path)
    {
        thread_ = std::thread([this] {
            while (!stop_) {
                poll();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ~CflogFollower()
    {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    long flood() const { return flood_.load(); }
    long dropped() const { return dropped_.load(); }
    long records() const { return records_.load(); }

  private:
    void poll()
    {
        if (fd_ < 0) {
            fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd_ < 0 || pread(fd_, &slots_, 4, 12) != 4 || slots_ == 0) {
                if (fd_ >= 0)
                    close(fd_);
                fd_ = -1;
                return;
            }
        }
        unsigned char slot[544];
        for (;;) {
            off_t at = 32 + (off_t)(seq_ % slots_) * 544;
            uint64_t seq = 0;
            if (pread(fd_, slot, sizeof slot, at) != (ssize_t)sizeof slot)
                return;
            memcpy(&seq, slot + 8, 8);
            if (seq != seq_ + 1)
                return;
            /* a read beside the daemon's write may see half a slot: only a
             * slot whose checksum holds counts, the rest is read again */
            uint32_t crc;
            memcpy(&crc, slot + 4, 4);
            if (crc != crc32(slot + 8, sizeof slot - 8))
                return;
            ++seq_;
            raslog_msg_t m;
            memcpy(&m, slot + 16, sizeof m);
            if (m.msg_id == 0x10000a) {
                ++flood_;
            } else if (m.msg_id == DODARIR_MSG_DROPPED_COUNT) {
                int32_t v;
                memcpy(&v, m.arg_data + 4 * m.arg_map[1], 4);
                dropped_ += v;
            }
            records_ = (long)seq_;
        }
    }
    std::string path_;
    int fd_ = -1;
    uint32_t slots_ = 0;
    uint64_t seq_ = 0;
    std::atomic<long> flood_{0}, dropped_{0}, records_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

/* The settings file: console, syslog, SEEPROM, flash log on (4) or off (0). */
void write_settings(const dtest::TempRoot &root, Path path)
{
    int con = path == PATH_C ? 4 : 0, sys = path != PATH_A ? 4 : 0, seep = con;
    char buf[256];
    snprintf(buf, sizeof buf, "0 0 0 0\n1 %d 0 -1\n2 %d 0 -1\n3 %d 0 -1\n4 4 0 -1\n0\n\n\n", con,
             sys, seep);
    root.write("etc/raslog.conf", buf);
}

bool have_devlog(benchmark::State &state)
{
    std::string why;
    if (dtest::private_dev(&why))
        return true;
    state.SkipWithError(("no private /dev/log: " + why).c_str());
    return false;
}

/* One datagram to the socket at path. */
void send_one(const std::string &path, const std::string &data)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    (void)sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    close(fd);
}

struct DaemonRun {
    double secs = 0, cpu_us = 0;
    long delivered = 0, dropped = 0, missing = 0, peak_kib = 0;
};

/* One run of n messages through a fresh daemon on path: the flood tool
 * (rate < 0, paths a and b), or the bench's senders at rate (0 flat out).
 * A message counts as delivered when every destination of the path has it;
 * one dropped by the intake counts once the notices report it. */
DaemonRun daemon_run(Path path, int procs, long n, double rate,
                     std::vector<long long> *arrivals = nullptr,
                     std::vector<long long> *sent_at = nullptr, bool watchdog = false)
{
    DaemonRun r;
    dtest::TempRoot root;
    write_settings(root, path);
    std::unique_ptr<Drain> drain, notify;
    if (path != PATH_A)
        drain = std::make_unique<Drain>("/dev/log", arrivals);
    dtest::DaemonOptions opts;
    opts.env["DODARIR_CFLOG_SLOTS"] = "65536";
    if (watchdog) {
        /* a service manager's watchdog of 2 s on a socket of the bench's own,
         * drained at once as systemd drains its notify socket */
        notify = std::make_unique<Drain>(root.file("notify.sock"));
        opts.env["NOTIFY_SOCKET"] = root.file("notify.sock");
        opts.env["WATCHDOG_USEC"] = "2000000";
    }
    dtest::Daemon d(root, opts);
    if (!d.start_running())
        return r;
    CflogFollower cf(root.file("var/log/dodarir/cflog"));
    std::string sock = root.file("run/dodarir/raslog.sock");
    /* warm-up: the first append opens and scans the flash log, and the first
     * syslog call connects; neither belongs to the measured run */
    raslog_msg_t g;
    rc::build(0x100009, {rc::Arg::str("warm-up")}, rc::Fields{}, &g);
    send_one(sock, std::string(reinterpret_cast<const char *>(&g), sizeof g));
    dtest::wait_until([&] { return cf.records() > 0; });
    double cpu0 = cpu_us(d.pid());
    long long t0 = now_ns();
    bool sent = true;
    if (sent_at != nullptr) {
        /* one sender in this process, paced, noting each send's time */
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
        connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        double step = 1e9 / rate;
        for (long k = 0; k < n; ++k) {
            while (now_ns() < t0 + (long long)(step * (double)k)) {
            }
            std::string rec = raslog_record(k, 0);
            (*sent_at)[(size_t)k] = now_ns();
            sent = sent && send(fd, rec.data(), rec.size(), 0) == (ssize_t)rec.size();
        }
        close(fd);
    } else if (rate < 0) {
        dtest::RunResult res =
            dtest::run(dtest::bin("dodarir-log"),
                       {"flood", std::to_string(n), "--procs", std::to_string(procs)}, root);
        sent = res.status == 0;
    } else {
        uint32_t oid = path == PATH_C ? 0x10000 : 0;
        sent = wait_senders(start_senders(
            procs, n, sock, [oid](long k) { return raslog_record(k, oid); }, rate));
    }
    auto delivered = [&] {
        long v = cf.flood();
        if (drain)
            v = std::min(v, drain->count());
        return v;
    };
    /* Drops are reported by the two notices, which precede the next message
     * once the queue has room: when delivery stalls short of n, a gate
     * message (DEMO-9) brings them. */
    long long t1 = now_ns(), idle_since = now_ns(), gated = 0;
    for (long last = -1, last_total = -1;;) {
        long c = delivered(), total = c + cf.dropped();
        if (c != last) {
            last = c;
            t1 = now_ns();
        }
        if (total != last_total) {
            last_total = total;
            idle_since = now_ns();
        }
        if (total >= n || now_ns() - idle_since > 10000000000LL)
            break;
        if (now_ns() - idle_since > 300000000LL && now_ns() - gated > 300000000LL) {
            raslog_msg_t g;
            rc::build(0x100009, {rc::Arg::str("gate")}, rc::Fields{}, &g);
            send_one(sock, std::string(reinterpret_cast<const char *>(&g), sizeof g));
            gated = now_ns();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    r.cpu_us = cpu_us(d.pid()) - cpu0;
    r.secs = (double)(t1 - t0) / 1e9;
    r.delivered = delivered();
    if (path == PATH_C) {
        std::istringstream out(d.output());
        std::string line;
        long lines = 0;
        while (std::getline(out, line))
            lines += line.find("Demo load message") != std::string::npos;
        r.delivered = std::min(r.delivered, lines);
    }
    r.dropped = cf.dropped();
    r.missing = n - r.delivered - r.dropped + (sent ? 0 : 1);
    r.peak_kib = status_kib(d.pid(), "VmHWM:");
    return r;
}

/* Path a at a paced rate (state.range(1), per second, one sender) and flat
 * out (rate 0, the flood tool), without (range 0 = 0) and under (1) a
 * service manager's watchdog on a notify socket of the bench's own. */
void BM_DaemonWatchdog(benchmark::State &state)
{
    bool watchdog = state.range(0) != 0;
    double rate = (double)state.range(1);
    long n = rate > 0 ? std::max(20000L, (long)rate * 2) : bench_n();
    for (auto _ : state) {
        DaemonRun r = daemon_run(PATH_A, 1, n, rate > 0 ? rate : -1, nullptr, nullptr, watchdog);
        if (r.secs <= 0) {
            state.SkipWithError("daemon did not start");
            return;
        }
        state.counters["msgs_per_s"] = (double)r.delivered / r.secs;
        state.counters["cpu_us_per_msg"] = r.cpu_us / (double)std::max(r.delivered, 1L);
        state.counters["dropped"] = (double)r.dropped;
        state.counters["missing"] = (double)r.missing;
    }
}

double capacity[3][5];   /* BM_Daemon's delivered rate by path and senders */
double sustained_b1 = 0; /* BM_DaemonSustained/b/1's rate, for BM_Latency */

/* Flat out: the flood tool (a, b) or the bench's senders (c); how fast the
 * daemon delivers while its queue is never empty, and what it drops. */
void BM_Daemon(benchmark::State &state)
{
    Path path = (Path)state.range(0);
    int procs = (int)state.range(1);
    long n = bench_n();
    if (path != PATH_A && !have_devlog(state))
        return;
    for (auto _ : state) {
        DaemonRun r = daemon_run(path, procs, n, path == PATH_C ? 0 : -1);
        if (r.secs <= 0) {
            state.SkipWithError("daemon did not start");
            return;
        }
        capacity[path][procs] = (double)r.delivered / r.secs;
        state.counters["msgs_per_s"] = (double)r.delivered / r.secs;
        state.counters["cpu_us_per_msg"] = r.cpu_us / (double)std::max(r.delivered, 1L);
        state.counters["dropped"] = (double)r.dropped;
        state.counters["missing"] = (double)r.missing;
        state.counters["peak_rss_kib"] = (double)r.peak_kib;
    }
}

/* The highest paced rate (from 90% of BM_Daemon's figure down in steps of
 * 15%, at most six tries) at which the daemon drops nothing. */
void BM_DaemonSustained(benchmark::State &state)
{
    Path path = (Path)state.range(0);
    int procs = (int)state.range(1);
    if (path != PATH_A && !have_devlog(state))
        return;
    for (auto _ : state) {
        double rate = capacity[path][procs] > 0 ? capacity[path][procs] * 0.9 : 50000;
        DaemonRun r;
        for (int tries = 0; tries < 6; ++tries, rate *= 0.85) {
            long n = std::max(20000L, (long)rate); /* about one second */
            r = daemon_run(path, procs, n, rate);
            if (r.dropped == 0 && r.missing == 0)
                break;
        }
        if (path == PATH_B && procs == 1)
            sustained_b1 = rate;
        state.counters["msgs_per_s"] = (double)r.delivered / std::max(r.secs, 1e-9);
        state.counters["offered_per_s"] = rate;
        state.counters["cpu_us_per_msg"] = r.cpu_us / (double)std::max(r.delivered, 1L);
        state.counters["dropped"] = (double)r.dropped;
        state.counters["missing"] = (double)r.missing;
    }
}

/* rsyslogd with its Unix-socket input in dir; b also forwards to fwd. */
pid_t start_rsyslogd(const std::string &dir, Path path)
{
    std::string conf = "global(workDirectory=\"" + dir +
                       "\")\n"
                       "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                       "input(type=\"imuxsock\" Socket=\"" +
                       dir +
                       "/in.sock\" RateLimit.Interval=\"0\")\n"
                       "template(name=\"plain\" type=\"string\" string=\"%msg%\\n\")\n"
                       "*.* action(type=\"omfile\" file=\"" +
                       dir + "/out.log\" template=\"plain\")\n";
    if (path == PATH_B)
        conf += "$ModLoad omuxsock\n$OMUxSockSocket " + dir + "/fwd.sock\n*.* :omuxsock:\n";
    std::ofstream(dir + "/rsyslog.conf") << conf;
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        execl("/usr/sbin/rsyslogd", "rsyslogd", "-n", "-f", (dir + "/rsyslog.conf").c_str(), "-i",
              (dir + "/rsyslogd.pid").c_str(), (char *)nullptr);
        _exit(127);
    }
    struct stat st;
    dtest::wait_until([&] { return stat((dir + "/in.sock").c_str(), &st) == 0; });
    return pid;
}

void BM_Rsyslogd(benchmark::State &state)
{
    Path path = (Path)state.range(0);
    int procs = (int)state.range(1);
    long n = bench_n();
    if (access("/usr/sbin/rsyslogd", X_OK) != 0) {
        state.SkipWithError("rsyslogd is not installed");
        return;
    }
    for (auto _ : state) {
        dtest::TempRoot root;
        std::string dir = root.path();
        std::unique_ptr<Drain> drain;
        if (path == PATH_B)
            drain = std::make_unique<Drain>(dir + "/fwd.sock");
        pid_t rs = start_rsyslogd(dir, path);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        double cpu0 = cpu_us(rs);
        long long t0 = now_ns();
        auto kids = start_senders(procs, n, dir + "/in.sock", [](long k) {
            char buf[96];
            snprintf(buf, sizeof buf, "<134>Dec 22 16:00:00 bench: Demo load message %ld", k);
            return std::string(buf);
        });
        bool sent = wait_senders(kids);
        /* lines of the output file, counted as they grow */
        long lines = 0;
        off_t done = 0;
        std::string out = dir + "/out.log";
        auto delivered = [&] {
            int fd = open(out.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                char buf[1 << 16];
                ssize_t r;
                while ((r = pread(fd, buf, sizeof buf, done)) > 0) {
                    lines += std::count(buf, buf + r, '\n');
                    done += r;
                }
                close(fd);
            }
            return drain ? std::min(lines, drain->count()) : lines;
        };
        long long t1 = wait_done(delivered, [&] { return delivered() >= n; });
        long got = delivered();
        double cpu = cpu_us(rs) - cpu0;
        double secs = (double)(t1 - t0) / 1e9;
        state.counters["msgs_per_s"] = (double)got / secs;
        state.counters["cpu_us_per_msg"] = cpu / (double)std::max(got, 1L);
        state.counters["missing"] = (double)(n - got) + (sent ? 0 : 1);
        state.counters["peak_rss_kib"] = (double)status_kib(rs, "VmHWM:");
        kill(rs, SIGTERM);
        waitpid(rs, nullptr, 0);
    }
}

void BM_BareLoop(benchmark::State &state)
{
    Path path = (Path)state.range(0);
    int procs = (int)state.range(1);
    long n = bench_n();
    for (auto _ : state) {
        dtest::TempRoot root;
        std::string dir = root.path();
        std::unique_ptr<Drain> drain;
        if (path == PATH_B)
            drain = std::make_unique<Drain>(dir + "/fwd.sock");
        std::string in = dir + "/in.sock";
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strncpy(sa.sun_path, in.c_str(), sizeof sa.sun_path - 1);
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        pid_t loop = fork();
        if (loop == 0) {
            FILE *out = fopen((dir + "/out").c_str(), "we");
            int fwd = -1;
            if (path == PATH_B) {
                fwd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_un fa{};
                fa.sun_family = AF_UNIX;
                strncpy(fa.sun_path, (dir + "/fwd.sock").c_str(), sizeof fa.sun_path - 1);
                connect(fwd, reinterpret_cast<sockaddr *>(&fa), sizeof fa);
            }
            char buf[sizeof(raslog_msg_t)];
            char line[100] =
                "<134>Dec 22 16:00:00 bare: Demo load message 0"; /* a syslog line's worth */
            for (long i = 0; i < n; ++i) {
                ssize_t r = recv(fd, buf, sizeof buf, 0);
                if (r <= 0)
                    _exit(1);
                fwrite(buf, (size_t)r, 1, out);
                if (fwd >= 0)
                    send(fwd, line, sizeof line, 0);
            }
            fclose(out);
            _exit(0);
        }
        close(fd);
        long long t0 = now_ns();
        auto kids = start_senders(procs, n, in, [](long k) { return raslog_record(k, 0); });
        bool sent = wait_senders(kids);
        struct rusage ru {
        };
        int st = 0;
        wait4(loop, &st, 0, &ru);
        long got = WIFEXITED(st) && WEXITSTATUS(st) == 0 ? n : 0;
        long long t1 = now_ns();
        if (drain) {
            t1 = wait_done([&] { return drain->count(); }, [&] { return drain->count() >= n; });
            got = drain->count();
        }
        double cpu = (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
                     (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
        double secs = (double)(t1 - t0) / 1e9;
        state.counters["msgs_per_s"] = (double)got / secs;
        state.counters["cpu_us_per_msg"] = cpu / (double)std::max(got, 1L);
        state.counters["missing"] = (double)(n - got) + (sent ? 0 : 1);
        state.counters["peak_rss_kib"] = (double)ru.ru_maxrss;
    }
}

/* Path b, one sender at half the sustained rate: send to syslog record. */
void BM_Latency(benchmark::State &state)
{
    if (!have_devlog(state))
        return;
    double rate = sustained_b1 > 0 ? sustained_b1 / 2 : 20000;
    long m = std::min(200000L, std::max(2000L, (long)(rate * 2))); /* about 2 s */
    for (auto _ : state) {
        std::vector<long long> sent_at((size_t)m, 0), arrived((size_t)m, 0);
        DaemonRun r = daemon_run(PATH_B, 1, m, rate, &arrived, &sent_at);
        std::vector<double> lat;
        for (long k = 0; k < m; ++k)
            if (arrived[(size_t)k] > 0)
                lat.push_back((double)(arrived[(size_t)k] - sent_at[(size_t)k]) / 1e3);
        std::sort(lat.begin(), lat.end());
        state.counters["rate_per_s"] = rate;
        state.counters["missing"] = (double)r.missing;
        state.counters["dropped"] = (double)r.dropped;
        if (!lat.empty()) {
            state.counters["p50_us"] = lat[lat.size() / 2];
            state.counters["p99_us"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
        }
    }
}

/* Idle, then a flood of one million messages (path a, four senders). */
void BM_Memory(benchmark::State &state)
{
    const long n = 1000000;
    for (auto _ : state) {
        dtest::TempRoot root;
        write_settings(root, PATH_A);
        dtest::DaemonOptions opts;
        opts.env["DODARIR_CFLOG_SLOTS"] = "65536"; /* room for the follower */
        dtest::Daemon d(root, opts);
        if (!d.start_running()) {
            state.SkipWithError("daemon did not start");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        state.counters["idle_rss_kib"] = (double)status_kib(d.pid(), "VmRSS:");
        CflogFollower cf(root.file("var/log/dodarir/cflog"));
        dtest::run(dtest::bin("dodarir-log"), {"flood", std::to_string(n), "--procs", "4"}, root);
        std::string sock = root.file("run/dodarir/raslog.sock");
        long long gated = 0;
        wait_done([&] { return cf.flood() + cf.dropped(); },
                  [&] {
                      if (cf.flood() + cf.dropped() >= n)
                          return true;
                      if (now_ns() - gated > 300000000LL) { /* brings the drop notices */
                          raslog_msg_t g;
                          rc::build(0x100009, {rc::Arg::str("gate")}, rc::Fields{}, &g);
                          send_one(sock, std::string(reinterpret_cast<const char *>(&g), sizeof g));
                          gated = now_ns();
                      }
                      return false;
                  });
        state.counters["peak_rss_kib"] = (double)status_kib(d.pid(), "VmHWM:");
        state.counters["dropped"] = (double)cf.dropped();
        state.counters["missing"] = (double)(n - cf.flood() - cf.dropped());
    }
}

} // namespace

BENCHMARK(BM_Daemon)
    ->ArgsProduct({{PATH_A, PATH_B, PATH_C}, {1, 4}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonSustained)
    ->ArgsProduct({{PATH_A, PATH_B, PATH_C}, {1, 4}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rsyslogd)
    ->ArgsProduct({{PATH_A, PATH_B}, {1, 4}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLoop)
    ->ArgsProduct({{PATH_A, PATH_B}, {1, 4}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonWatchdog)
    ->ArgsProduct({{0, 1}, {0, 50000}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Latency)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memory)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
