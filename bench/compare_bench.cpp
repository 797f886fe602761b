/*
 * compare_bench.cpp - the side-by-side delivery comparison behind
 * docs/performance.md: the daemon (also under a systemd-style watchdog, on
 * request), rsyslogd and two one-thread floors (a receive and a write per
 * record; a batching one that naps as the daemon's intake does), each pinned
 * to cores of its own, fed by paced sender processes on other cores, every
 * record counted and timed at the far end. Each datagram limit asked for
 * (net.unix.max_dgram_qlen) is run in a network namespace of its own where
 * the machine's differs, as the limit is per namespace. Run by bench/compare,
 * which turns its JSON lines into the page.
 */
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dodarir.h"
#include "intake.h"
#include "raslog_client.h"

#include "harness.h"
#include "log_receiver.h"

namespace rc = raslog_client;

namespace
{

enum Path { PATH_A, PATH_B };
enum System { DAEMON, DAEMON_WD, RSYSLOGD, FLOOR, FLOOR_BATCH };
const char *const SYSTEM_NAME[] = {"daemon", "daemon+watchdog", "rsyslogd", "floor",
                                   "batching-floor"};
// The sinks count messages of this kind alone. Warm-up and gate messages use GATE_ID, so they can
// be sent at any time without changing a count.
const uint32_t LOAD_ID = 0x10000a; /* "Demo load message %d" */
const uint32_t GATE_ID = 0x100009;

long long now_ns()
{
    // Senders compare this value with a start time computed in the parent, and arrival stamps are
    // subtracted from send stamps of other processes, so it has to be the clock that
    // sleep_until_ns() waits on.
    return dtest::steady_ns();
}

void sleep_until_ns(long long t)
{
    struct timespec ts;
    ts.tv_sec = t / 1000000000LL;
    ts.tv_nsec = t % 1000000000LL;
    // The deadline is absolute, so starting again after a signal does not lengthen the sleep, and
    // a time already past returns at once. clock_nanosleep returns the error number itself and
    // does not set errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

/* The comma-separated items of s. */
std::vector<std::string> split(const std::string &s)
{
    // An empty string gives no items, "a,,b" gives an empty one in the middle, and a trailing
    // comma adds none.
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, ','))
        out.push_back(part);
    return out;
}

std::vector<int> parse_cores(const std::string &s)
{
    // "0-3,8" becomes 0, 1, 2, 3, 8. A part without a dash is a range of one core, and a range
    // that runs backwards adds nothing.
    std::vector<int> out;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, ',')) {
        size_t dash = part.find('-');
        int a = atoi(part.c_str()),
            b = dash == std::string::npos ? a : atoi(part.c_str() + dash + 1);
        for (int c = a; c <= b; ++c)
            out.push_back(c);
    }
    return out;
}

bool pin(pid_t tid, const std::vector<int> &cores)
{
    // A tid of 0 means the calling thread. Threads and processes that it creates later inherit the
    // set, which is why pinning before exec or before starting threads is enough.
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cores)
        CPU_SET(c, &set);
    return sched_setaffinity(tid, sizeof set, &set) == 0;
}

/* Every thread of pid onto cores (what taskset -a does). */
void pin_process(pid_t pid, const std::vector<int> &cores)
{
    // sched_setaffinity acts on a single thread, so each entry of the task directory is pinned by
    // itself. If the process has gone, nothing happens.
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(task.c_str());
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            pin((pid_t)atoi(e->d_name), cores);
    closedir(d);
}

/* CPU time of every live thread of pid, in ns (schedstat: exact, not ticks). */
long long cpu_ns(pid_t pid)
{
    // Callers take the difference of two readings. A thread that has exited is no longer listed
    // and its time drops out of the sum, so run() takes the floor's usage from wait4 instead.
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    long long sum = 0;
    DIR *d = opendir(task.c_str());
    if (d == nullptr)
        return 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(task + "/" + e->d_name + "/schedstat");
        long long run = 0;
        // The first number of schedstat is the time spent running. A thread that ends between
        // readdir and this read fails the extraction and is left out.
        if (in >> run)
            sum += run;
    }
    closedir(d);
    return sum;
}

/* One thread's run time and the times it was put on a processor (each
 * wake-up, and each return after a preemption), from its schedstat. */
struct ThreadUse {
    long long run_ns = 0, slices = 0;
};

/* Every thread of pid by name (threads of one name summed). */
std::map<std::string, ThreadUse> thread_use(pid_t pid)
{
    std::map<std::string, ThreadUse> out;
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(task.c_str());
    if (d == nullptr)
        return out;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string dir = task + "/" + e->d_name;
        std::string name;
        // Extraction stops at white space, so a thread name with a space in it is cut to its first
        // word and summed under that.
        std::ifstream(dir + "/comm") >> name;
        std::ifstream in(dir + "/schedstat");
        long long run = 0, wait = 0, slices = 0;
        // The waiting time is read just to get to the third number, the count of time slices.
        if (!name.empty() && in >> run >> wait >> slices) {
            out[name].run_ns += run;
            out[name].slices += slices;
        }
    }
    closedir(d);
    return out;
}

long status_kib(pid_t pid, const char *key)
{
    // The key includes its colon, as in "VmRSS:", so that it cannot match a longer field name.
    // strtol skips the padding and stops before the unit. The result is -1 when the field or the
    // process is not there.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return strtol(line.c_str() + strlen(key) + 1, nullptr, 10);
    return -1;
}

/* A field of /proc/PID/smaps_rollup in KiB ("Pss:", "Anonymous:"), or -1. */
long rollup_kib(pid_t pid, const char *key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return strtol(line.c_str() + strlen(key), nullptr, 10);
    return -1;
}

/* The resident set of pid by what is mapped (a file by its name, else
 * "[anon]", "[heap]", "[stack]" and the like), in KiB, largest first. */
std::vector<std::pair<std::string, long>> rss_by_mapping(pid_t pid)
{
    std::map<std::string, long> by;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line, name;
    while (std::getline(in, line)) {
        // The dash is needed as well as the hex digit: field lines such as "Anonymous:" also begin
        // with a letter that is a hex digit, but have no dash in them.
        if (!line.empty() && isxdigit((unsigned char)line[0]) &&
            line.find('-') != std::string::npos) {
            /* address range, perms, offset, device, inode, then the name */
            std::istringstream f(line);
            std::string field;
            // Five fields come before the name. The rest of the line is then taken whole, so that
            // a path with spaces stays in one piece.
            for (int k = 0; k < 5; ++k)
                f >> field;
            // A mapping without a name leaves the stream at its end, and getline then fails
            // without touching the string. Without this clear the name of the mapping before would
            // be charged with these pages.
            name.clear();
            std::getline(f >> std::ws, name);
            if (name.empty())
                name = "[anon]";
            else if (name[0] == '/')
                name = name.substr(name.rfind('/') + 1);
        } else if (line.rfind("Rss:", 0) == 0) {
            by[name] += strtol(line.c_str() + 4, nullptr, 10);
        }
    }
    std::vector<std::pair<std::string, long>> out(by.begin(), by.end());
    std::sort(out.begin(), out.end(), [](auto &a, auto &b) { return a.second > b.second; });
    return out;
}

/* Per-record send and arrival stamps, shared with the sender processes
 * through a file that each maps. */
struct Stamps {
    // Both arrays are indexed by record number. The sent array is a shared mapping into which each
    // sender writes its own range of numbers, so it needs no lock; the arrived array is private to
    // the process that receives. A 0 means not stamped yet.
    long long *sent = nullptr, *arrived = nullptr;
    long n = 0;
    void map(const std::string &file, long count)
    {
        // Parent and senders must pass the same count. The first ftruncate makes a file of n * 8
        // zero bytes, and a later one to the same size leaves the stamps alone. A failure ends the
        // process; in a sender the parent sees the exit status and counts the run as incomplete.
        n = count;
        int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (ftruncate(fd, (off_t)(n * 8)) != 0)
            _exit(3);
        sent = (long long *)mmap(nullptr, (size_t)n * 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // The mapping stays valid after the descriptor is closed.
        close(fd);
        arrived = (long long *)calloc((size_t)n, 8);
    }
    ~Stamps()
    {
        if (sent != nullptr)
            munmap(sent, (size_t)n * 8);
        free(arrived);
    }
    void arrive(long k)
    {
        // The first arrival wins, so a duplicate does not change a delay. The number may have been
        // parsed out of text, hence the range check.
        if (k >= 0 && k < n && arrived[k] == 0)
            arrived[k] = now_ns();
    }
};

/* The far end: one thread per sink, counting "load message k" records. */
class Sink
{
  public:
    virtual ~Sink()
    {
        // A subclass whose thread uses its own members has to stop and join in its own destructor,
        // because those members are destroyed before this one runs. After such a join joinable()
        // is false and the second join is skipped.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // The counters are atomic because the main thread reads them while the sink's thread is still
    // counting.
    long count() const { return count_.load(); }
    long dropped() const { return dropped_.load(); }
    long long last_ns() const { return last_ns_.load(); }

  protected:
    void start(std::function<bool()> poll_once)
    {
        thread_ = std::thread([this, poll_once] {
            /* read back every 10 µs while nothing is new: the latency
             * figures carry up to that much of the far end's own */
            prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
            while (!stop_)
                if (!poll_once())
                    std::this_thread::sleep_for(std::chrono::microseconds(10));
        });
    }
    void got(long k)
    {
        if (stamps_ != nullptr)
            stamps_->arrive(k);
        last_ns_ = now_ns();
        count_++;
    }
    Stamps *stamps_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<long> count_{0}, dropped_{0};
    std::atomic<long long> last_ns_{0};
    std::thread thread_;
};

/* A datagram socket drained at once (syslog at /dev/log, a forward target,
 * a notify socket). */
class DgramSink : public Sink
{
  public:
    DgramSink(const std::string &path, Stamps *stamps) : path_(path)
    {
        stamps_ = stamps;
        // The socket does not block, so the inner receive loop ends when the queue is empty and
        // the thread gets back to looking at stop_.
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        // A socket file left at this path would make bind fail, so it is removed first. This is
        // also why "/dev/log" may be used only inside the private /dev that main() sets up.
        unlink(path.c_str());
        if (bind(fd_, (sockaddr *)&sa, sizeof sa) != 0)
            fprintf(stderr, "compare_bench: bind %s: %s\n", path.c_str(), strerror(errno));
        // Sending to the socket needs write permission on its file, and the mode that bind gives
        // it depends on the umask.
        chmod(path.c_str(), 0666);
        // Asks for 4 MiB of queue so that a burst fits while this thread is not running. The
        // kernel may grant less, up to its own limit.
        int big = 1 << 22;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        start([this] {
            pollfd p{fd_, POLLIN, 0};
            // The wait of 20 ms bounds how long a join in the destructor can take. A timeout
            // returns true because the poll itself was the pause.
            if (::poll(&p, 1, 20) <= 0)
                return true;
            char buf[2048];
            ssize_t r;
            // One byte of the buffer is held back for the terminator, without which strstr could
            // run past the datagram.
            while ((r = recv(fd_, buf, sizeof buf - 1, 0)) > 0) {
                buf[r] = '\0';
                // The text searched for is 13 characters long, so the number starts at offset 13.
                // Gate and warm-up messages match neither test and pass uncounted.
                const char *at = strstr(buf, "load message ");
                if (at != nullptr)
                    got(strtol(at + 13, nullptr, 10));
                else if (strstr(buf, "WATCHDOG=1") != nullptr)
                    refreshes_++;
            }
            return true;
        });
    }
    /* WATCHDOG=1 datagrams taken (a notify socket) */
    long refreshes() const { return refreshes_; }
    ~DgramSink() override
    {
        // The thread reads fd_, so it is joined before the descriptor is closed.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        close(fd_);
        unlink(path_.c_str());
    }

  private:
    std::string path_;
    int fd_ = -1;
    std::atomic<long> refreshes_{0};
};

uint32_t crc32(const unsigned char *p, size_t n)
{
    // The table is filled on first use. table[1] tells whether that has happened; table[0] could
    // not, as it is 0 in the finished table too.
    static uint32_t table[256];
    if (table[1] == 0)
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    // Starting from all ones makes leading zero bytes count. With n of 0 the final inversion gives
    // 0.
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; ++i)
        c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
    return ~c;
}

/* The daemon's flash log as it grows: a 32-byte header (slot count at byte
 * 12), slots of 544 bytes (sequence at 8, checksum at 4, record from 16). */
class CflogSink : public Sink
{
  public:
    CflogSink(const std::string &path, Stamps *stamps) : path_(path)
    {
        stamps_ = stamps;
        start([this] { return poll_once(); });
    }
    ~CflogSink() override
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    long records() const { return records_.load(); }

  private:
    bool poll_once()
    {
        // The sink may look before the log exists or before its header is written. Until a slot
        // count other than 0 can be read, the descriptor is closed and the next poll opens the
        // file again.
        if (fd_ < 0) {
            fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd_ < 0 || pread(fd_, &slots_, 4, 12) != 4 || slots_ == 0) {
                if (fd_ >= 0)
                    close(fd_);
                fd_ = -1;
                return false;
            }
        }
        bool any = false;
        unsigned char slot[544];
        for (;;) {
            // seq_ is the number of records read so far, so record seq_ + 1 lies in slot seq_ %
            // slots_. With 65536 slots and 65537 records read, that is slot 1, at byte 32 + 544 =
            // 576.
            off_t at = 32 + (off_t)(seq_ % slots_) * 544;
            uint64_t seq = 0;
            // A short read means the file has not grown to this slot yet.
            if (pread(fd_, slot, sizeof slot, at) != (ssize_t)sizeof slot)
                return any;
            memcpy(&seq, slot + 8, 8);
            uint32_t crc;
            memcpy(&crc, slot + 4, 4);
            // A slot that still holds an older record fails the sequence test, and one that is
            // half written fails the checksum, which covers the 536 bytes from byte 8 on. Both are
            // left for the next poll. The reader must stay within one lap of the writer, because a
            // slot that has been overwritten no longer carries the number awaited here.
            if (seq != seq_ + 1 || crc != crc32(slot + 8, sizeof slot - 8))
                return any;
            ++seq_;
            any = true;
            raslog_msg_t m;
            memcpy(&m, slot + 16, sizeof m);
            int32_t v;
            if (m.msg_id == LOAD_ID) {
                // arg_map holds offsets in units of 4 bytes into arg_data. With memcpy the value
                // need not be aligned.
                memcpy(&v, m.arg_data + 4 * m.arg_map[0], 4);
                got(v);
            } else if (m.msg_id == DODARIR_MSG_DROPPED_COUNT) {
                // A drop notice stands for many lost records: its second argument is how many, and
                // that number is added to the total.
                memcpy(&v, m.arg_data + 4 * m.arg_map[1], 4);
                dropped_ += v;
            }
            // Counts every slot read, whatever its message, so that run() can wait for the warm-up
            // record, which count() leaves out.
            records_ = (long)seq_;
        }
    }
    std::string path_;
    int fd_ = -1;
    uint32_t slots_ = 0;
    uint64_t seq_ = 0;
    std::atomic<long> records_{0};
};

/* A text file of lines (rsyslogd's output) as it grows. */
class TextSink : public Sink
{
  public:
    TextSink(const std::string &path, Stamps *stamps) : path_(path)
    {
        stamps_ = stamps;
        start([this] { return poll_once(); });
    }
    ~TextSink() override
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }

  private:
    bool poll_once()
    {
        if (fd_ < 0)
            fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            return false;
        char buf[1 << 16];
        ssize_t r;
        bool any = false;
        while ((r = pread(fd_, buf, sizeof buf, done_)) > 0) {
            done_ += r;
            any = true;
            for (ssize_t i = 0; i < r; ++i) {
                if (buf[i] != '\n') {
                    if (partial_.size() < 256)
                        partial_ += buf[i];
                    continue;
                }
                size_t at = partial_.find("load message ");
                if (at != std::string::npos)
                    got(strtol(partial_.c_str() + at + 13, nullptr, 10));
                partial_.clear();
            }
        }
        return any;
    }
    std::string path_;
    int fd_ = -1;
    off_t done_ = 0;
    std::string partial_;
};

/* A floor's raw output: whole records as they were received, appended. */
class RecordFileSink : public Sink
{
  public:
    RecordFileSink(const std::string &path, Stamps *stamps) : path_(path)
    {
        stamps_ = stamps;
        start([this] { return poll_once(); });
    }
    ~RecordFileSink() override
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }

  private:
    bool poll_once()
    {
        if (fd_ < 0)
            fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            return false;
        raslog_msg_t m[32];
        bool any = false;
        ssize_t r;
        while ((r = pread(fd_, m, sizeof m, done_)) >= (ssize_t)sizeof m[0]) {
            size_t whole = (size_t)r / sizeof m[0];
            done_ += (off_t)(whole * sizeof m[0]);
            any = true;
            for (size_t i = 0; i < whole; ++i) {
                int32_t v;
                memcpy(&v, m[i].arg_data + 4 * m[i].arg_map[0], 4);
                got(v);
            }
        }
        return any;
    }
    std::string path_;
    int fd_ = -1;
    off_t done_ = 0;
};

/* ---- the programs this binary also is ---------------------------------------- */

/* --sender SOCK FORMAT FIRST COUNT RATE START_NS STAMPS TOTAL: COUNT records
 * from number FIRST, at RATE per second (0: flat out) from START_NS, paced
 * by sleeping until each is due (a wake sends all that are due). FORMAT
 * "raslog" (528-byte records) or "syslog" (a syslog line). Blocking sends. */
int sender_main(char **argv)
{
    // The arguments come in the order of the usage above, without the program name and the flag,
    // which main() has skipped. An exit status other than 0 tells run() that not every record was
    // sent.
    std::string sock = argv[0], format = argv[1];
    long first = atol(argv[2]), count = atol(argv[3]);
    double rate = atof(argv[4]);
    long long start = atoll(argv[5]);
    Stamps stamps;
    stamps.map(argv[6], atol(argv[7]));
    // Sets the timer slack to 1 ns. The usual slack lets the kernel delay a wake-up by tens of
    // microseconds, more than the gap between two records at the higher rates.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    // A blocking socket: when the receiver's queue is full, send waits, so an overloaded system
    // slows the sender down and the records are not lost here.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
    if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0)
        return 1;
    raslog_msg_t m;
    // The message is built once, and the loop overwrites just the 4 bytes of its number, so that
    // building it does not limit the rate.
    rc::build(LOAD_ID, {rc::Arg::num(0)}, rc::Fields{}, &m);
    size_t slot = (size_t)m.arg_map[0] * 4;
    char line[128];
    double step = rate > 0 ? 1e9 / rate : 0;
    sleep_until_ns(start);
    for (long i = 0; i < count; ++i) {
        // Due times are counted from the start and not from the send before, so a late record does
        // not shift those after it. At 50000 per second the step is 20000 ns and record 3 is due
        // 60000 ns after the start. A step of 0 never sleeps.
        long long due = start + (long long)(step * (double)i);
        if (step > 0 && now_ns() < due)
            sleep_until_ns(due);
        int32_t k = (int32_t)(first + i);
        const void *data = &m;
        size_t len = sizeof m;
        if (format == "raslog") {
            memcpy(m.arg_data + slot, &k, 4);
        } else {
            len = (size_t)snprintf(line, sizeof line,
                                   "<134>Dec 22 16:00:00 bench: Demo load message %d", k);
            data = line;
        }
        // Stamped before the send, so the time spent waiting for room in the receiver's queue is
        // part of the latency.
        stamps.sent[k] = now_ns();
        if (send(fd, data, len, 0) != (ssize_t)len)
            return 1;
    }
    return 0;
}

/* The system's limit of datagrams queued on a Unix socket, in this network
 * namespace. */
int dgram_qlen()
{
    int v = 0;
    FILE *f = fopen("/proc/sys/net/unix/max_dgram_qlen", "re");
    if (f != nullptr) {
        if (fscanf(f, "%d", &v) != 1)
            v = 0;
        fclose(f);
    }
    return v;
}

/* --floor MODE IN OUT FWD: one thread receiving datagrams until it is
 * killed and appending each to OUT at once; with FWD (not "-") one
 * datagram sent per record, as syslog forwarding needs. MODE "plain": a
 * receive and a write per record. MODE "batch": the cheapest one-thread
 * form of the daemon's intake: up to 32 datagrams per receive call (the
 * first waited for), one write per call, and the daemon's nap rule: after a
 * drain, the smoothed time between arrivals gives the nap, the time in
 * which 0.4 of the datagram limit arrives, at most the latency budget
 * (DODARIR_LATENCY_US, 150 µs unset), taken only when it is 25 µs or more
 * and a further datagram is due within it; no nap after a drain that found
 * half the limit or more; a drain after a nap that finds nothing waits
 * again. */
int floor_main(char **argv)
{
    bool batch = strcmp(argv[0], "batch") == 0;
    std::string in = argv[1], out = argv[2], fwd_path = argv[3];
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, in.c_str(), sizeof sa.sun_path - 1);
    unlink(in.c_str());
    if (bind(fd, (sockaddr *)&sa, sizeof sa) != 0)
        return 1;
    int of = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    int fwd = -1;
    if (fwd_path != "-") {
        fwd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un fa{};
        fa.sun_family = AF_UNIX;
        strncpy(fa.sun_path, fwd_path.c_str(), sizeof fa.sun_path - 1);
        if (connect(fwd, (sockaddr *)&fa, sizeof fa) != 0)
            return 1;
    }
    constexpr unsigned BATCH = 32;
    static raslog_msg_t m[BATCH];
    static char line[BATCH][128];
    struct mmsghdr hdrs[BATCH], outs[BATCH];
    struct iovec iov[BATCH], oiov[BATCH];
    for (unsigned k = 0; k < BATCH; ++k) {
        iov[k] = {&m[k], sizeof m[k]};
        hdrs[k] = {};
        hdrs[k].msg_hdr.msg_iov = &iov[k];
        hdrs[k].msg_hdr.msg_iovlen = 1;
        outs[k] = {};
        outs[k].msg_hdr.msg_iov = &oiov[k];
        outs[k].msg_hdr.msg_iovlen = 1;
    }
    /* the records received into m[0..got) to the file and the forward */
    auto emit = [&](int got) {
        if (write(of, m, (size_t)got * sizeof m[0]) < 0)
            return false;
        if (fwd < 0)
            return true;
        for (int k = 0; k < got; ++k) {
            int32_t v;
            memcpy(&v, m[k].arg_data + 4 * m[k].arg_map[0], 4);
            int len = snprintf(line[k], sizeof line[k],
                               "<134>Dec 22 16:00:00 floor: Demo load message %d", v);
            oiov[k] = {line[k], (size_t)len};
        }
        (void)sendmmsg(fwd, outs, (unsigned)got, 0);
        return true;
    };
    if (!batch)
        for (;;) {
            ssize_t r = recv(fd, &m[0], sizeof m[0], 0);
            if (r < 0 && errno != EINTR)
                return 1;
            if (r == (ssize_t)sizeof m[0] && !emit(1))
                return 1;
        }
    const int qlen = std::max(1, dgram_qlen());
    const char *budget = getenv("DODARIR_LATENCY_US");
    const double budget_us = budget != nullptr && *budget != '\0' ? atof(budget) : 150;
    prctl(PR_SET_TIMERSLACK, 5000UL, 0, 0, 0); /* a nap ends when due */
    double gap_us = 0;
    long long last_drain = now_ns();
    bool napped = false;
    for (;;) {
        /* a drain: calls until one brings less than a full batch, the first
         * waited for unless a nap came before it */
        int taken = 0;
        for (;;) {
            int got = recvmmsg(fd, hdrs, BATCH, napped || taken > 0 ? MSG_DONTWAIT : MSG_WAITFORONE,
                               nullptr);
            if (got < 0 && errno != EAGAIN && errno != EINTR)
                return 1;
            if (got <= 0)
                break;
            if (!emit(got))
                return 1;
            taken += got;
            if (got < (int)BATCH)
                break;
        }
        napped = false;
        long long t = now_ns();
        double since = (double)(t - last_drain) / 1e3;
        last_drain = t;
        if (taken == 0)
            continue; /* nothing came during the nap: wait */
        if (taken * 2 >= qlen || since <= 0) {
            gap_us = 0; /* near the limit, senders may have waited: no nap */
            continue;
        }
        double gap = std::min(since, 100000.0) / taken;
        gap_us = gap_us > 0 ? (3 * gap_us + gap) / 4 : gap;
        double nap = std::min({0.4 * qlen * gap_us, budget_us, 999999.0});
        if (nap >= 25 && nap >= gap_us) {
            struct timespec ts = {0, (long)(nap * 1000)};
            nanosleep(&ts, nullptr);
            napped = true;
        }
    }
}

/* ---- a profile ------------------------------------------------------------------ */

/* One line of a flat profile: the thread, the object (the kernel or a
 * program or library), the function and its share of the samples. */
struct ProfileRow {
    // Filled by perf_profile() from the columns of one report line, in the order percentage, comm,
    // dso, sym.
    std::string comm, dso, sym;
    double pct = 0;
};

const char *const PERF = "/usr/bin/perf";

/* Whether perf can sample a process of ours here (it is installed and the
 * kernel lets it): tried once on a short sleep. */
bool perf_works()
{
    // -1 means not tried yet, so perf is started for the test at most once per process.
    static int works = -1;
    if (works < 0) {
        dtest::TempRoot scratch;
        std::vector<std::string> probe = {"record", "-q",         "-o",  scratch.file("probe.data"),
                                          "--",     "/bin/sleep", "0.01"};
        works = access(PERF, X_OK) == 0 && dtest::run(PERF, probe, scratch).status == 0;
    }
    return works == 1;
}

std::string trim(const std::string &s)
{
    // Strips spaces alone, not tabs. A string of nothing but spaces gives an empty one, as
    // find_first_not_of then finds no position.
    size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

/* What perf sampled in root's perf.data, from one report with its header:
 * the flat profile by thread, object and function (lines of at least 0.3%
 * of the samples), and the event it sampled on, "cycles" where the
 * processor counts for it, "cpu-clock" (a timer) where it has no counters,
 * as in most virtual machines. */
void perf_profile(const dtest::TempRoot &root, std::vector<ProfileRow> *rows, std::string *event)
{
    dtest::RunResult report =
        dtest::run(PERF,
                   {"report", "-i", root.file("perf.data"), "--header", "--no-children", "--sort",
                    "comm,dso,sym", "--stdio", "-t", "|", "-g", "none", "--percent-limit", "0.3"},
                   root);
    const std::string event_key = "# event : name = ";
    std::istringstream lines(report.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(event_key, 0) == 0) {
            // The first event named is kept. The name ends at a comma or colon, so "cycles:P,
            // type" gives "cycles"; with neither, the rest of the line is taken.
            if (event->empty())
                *event = line.substr(event_key.size(),
                                     line.find_first_of(",:", event_key.size()) - event_key.size());
            continue;
        }
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string part; std::getline(ss, part, '|');)
            f.push_back(trim(part));
        // Data rows are told from headings, notes and blank lines by a first column that ends in a
        // percent sign.
        if (f.size() < 4 || f[0].empty() || f[0].back() != '%')
            continue;
        ProfileRow r;
        r.pct = atof(f[0].c_str());
        r.comm = f[1], r.dso = f[2];
        /* "[k] name" or "[.] name" */
        r.sym = f[3].size() > 4 && f[3][0] == '[' ? f[3].substr(4) : f[3];
        rows->push_back(r);
    }
}

std::string json_str(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        // Quotes and backslashes are escaped and control characters are left out. The cast below
        // matters: where char is signed, the bytes of UTF-8 text would be negative and be dropped
        // as well.
        if (c == '"' || c == '\\')
            out += '\\';
        if ((unsigned char)c >= 0x20)
            out += c;
    }
    return out + "\"";
}

/* ---- one run ------------------------------------------------------------------- */

struct Options {
    std::vector<int> sys_cores, send_cores, sink_cores;
    double secs = 1.0;     /* length of one paced run */
    double low_secs = 3.0; /* at least this long at the low rates */
    long flood_n = 200000;
    int qlen = 0;           /* the datagram limit of this namespace */
    std::string budget_env; /* the daemon's latency budget setting, when swept */
    std::string budget;     /* its value in this run ("" unset) */
    bool quick = false;
    bool paced_only = false; /* no saturation search, latency or memory */
    /* the paced points profiled, as path:senders:rate; "none": none */
    std::string profile = "a:1:1000,a:1:50000,a:4:150000";
    int repeat = 0; /* runs of each paced point (its figure is the median); 0: 3, quick 1 */
};
// Read by spawn(), paced_n() and others, so main() completes it before the first run.
Options opt;

struct Result {
    System sys;
    Path path;
    int senders;
    double offered = 0; /* 0: flat out */
    long n = 0, delivered = 0, dropped = 0, missing = 0;
    double secs = 0, send_secs = 0, cpu_us_per_msg = 0, delivered_per_s = 0;
    std::vector<double> lat_us;               /* sorted */
    double sender_busy = 0;                   /* the busiest sender's CPU over its sending time */
    long refreshes = -1;                      /* WATCHDOG=1 datagrams while the records were sent */
    std::map<std::string, ThreadUse> threads; /* each thread's share of the run */
    std::vector<ProfileRow> profile;          /* sampled while the records came, when asked */
    std::string profile_event;                /* what perf sampled on */
    bool ok() const
    {
        // A flat-out run has no offered rate and is never ok. Otherwise each record must have
        // arrived, at no less than 95% of the rate: 50000 per second needs 47500. The margin is
        // there because the time runs until the last arrival, some way after the last send.
        return dropped == 0 && missing == 0 && offered > 0 && delivered_per_s >= 0.95 * offered;
    }
};

void write_daemon_settings(const dtest::TempRoot &root, Path path)
{
    // The two texts differ just in the line that begins with 2, whose second number is 0 for path
    // a and 4 for path b. On path b run() expects each record at /dev/log as well as in the flash
    // log.
    root.write("etc/raslog.conf", path == PATH_A
                                      ? "0 0 0 0\n1 0 0 -1\n2 0 0 -1\n3 0 0 -1\n4 4 0 -1\n0\n\n\n"
                                      : "0 0 0 0\n1 0 0 -1\n2 4 0 -1\n3 0 0 -1\n4 4 0 -1\n0\n\n\n");
}

pid_t spawn(const std::vector<std::string> &args, const std::vector<int> &cores)
{
    pid_t pid = fork();
    if (pid == 0) {
        // Pinned before exec, so that the program and the threads it starts inherit the cores.
        pin(0, cores);
        int null = open("/dev/null", O_RDWR);
        // The JSON lines go to standard output, so the child must not write there. Its standard
        // error is left as it is.
        dup2(null, 0);
        dup2(null, 1);
        std::vector<char *> av;
        for (const std::string &a : args)
            av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        execv(av[0], av.data());
        // Reached only when execv fails. _exit leaves the parent's buffered output, copied by
        // fork, unwritten.
        _exit(127);
    }
    return pid;
}

pid_t start_rsyslogd(const std::string &dir, Path path)
{
    // The system socket is off, so that rsyslogd reads just the socket in dir, and an interval of
    // 0 turns off rate limiting, which would discard records and spoil the count.
    std::string conf = "global(workDirectory=\"" + dir +
                       "\")\n"
                       "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                       "input(type=\"imuxsock\" Socket=\"" +
                       dir +
                       "/in.sock\" RateLimit.Interval=\"0\")\n"
                       "template(name=\"plain\" type=\"string\" string=\"%msg%\\n\")\n"
                       "*.* action(type=\"omfile\" file=\"" +
                       dir + "/out.log\" template=\"plain\")\n";
    // The forward socket must already be bound: run() creates its sink before it calls this
    // function.
    if (path == PATH_B)
        conf += "$ModLoad omuxsock\n$OMUxSockSocket " + dir + "/fwd.sock\n*.* :omuxsock:\n";
    std::ofstream(dir + "/rsyslog.conf") << conf;
    // With -n the program stays in the foreground, so the pid from fork is that of the daemon
    // itself and can be used for CPU readings, perf and the final signal.
    pid_t pid = spawn(
        {"/usr/sbin/rsyslogd", "-n", "-f", dir + "/rsyslog.conf", "-i", dir + "/rsyslogd.pid"},
        opt.sys_cores);
    struct stat st;
    dtest::wait_until([&] { return stat((dir + "/in.sock").c_str(), &st) == 0; });
    return pid;
}

void send_one(const std::string &path, const void *data, size_t len)
{
    // The result is ignored. A gate message that gets lost is made good by the next one, which the
    // waiting loops send a little later.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    (void)sendto(fd, data, len, 0, (sockaddr *)&sa, sizeof sa);
    close(fd);
}

/* One run of n records at offered (0: flat out) through a fresh sys, each
 * timed from its send to the far end; profile: perf samples the system
 * while most of the records come. */
Result run(System sys, Path path, int senders, double offered, long n, bool profile = false)
{
    Result r;
    r.sys = sys, r.path = path, r.senders = senders, r.offered = offered, r.n = n;
    dtest::TempRoot root;
    const std::string dir = root.path();
    Stamps stamps;
    stamps.map(dir + "/stamps", n);
    Stamps *lat = &stamps;
    std::vector<std::unique_ptr<Sink>> sinks; /* all must have each record */
    std::unique_ptr<DgramSink> notify;
    std::unique_ptr<dtest::Daemon> daemon;
    CflogSink *cflog = nullptr;
    pid_t pid = -1;
    std::string in;
    const char *format = "raslog";
    if (sys == DAEMON || sys == DAEMON_WD) {
        write_daemon_settings(root, path);
        dtest::DaemonOptions o;
        o.env["DODARIR_CFLOG_SLOTS"] = "65536";
        if (!opt.budget_env.empty() && !opt.budget.empty())
            o.env[opt.budget_env] = opt.budget;
        if (sys == DAEMON_WD) {
            notify = std::make_unique<DgramSink>(dir + "/notify.sock", nullptr);
            o.env["NOTIFY_SOCKET"] = dir + "/notify.sock";
            o.env["WATCHDOG_USEC"] = "2000000";
        }
        if (path == PATH_B)
            sinks.push_back(std::make_unique<DgramSink>("/dev/log", lat));
        daemon = std::make_unique<dtest::Daemon>(root, o);
        if (!daemon->start_running())
            return r;
        pid = daemon->pid();
        auto cf = std::make_unique<CflogSink>(root.file("var/log/dodarir/cflog"),
                                              path == PATH_A ? lat : nullptr);
        cflog = cf.get();
        sinks.push_back(std::move(cf));
        in = root.file("run/dodarir/raslog.sock");
        /* the first append opens the flash log, the first syslog call
         * connects: neither belongs to the measured run */
        raslog_msg_t g;
        rc::build(GATE_ID, {rc::Arg::str("warm-up")}, rc::Fields{}, &g);
        send_one(in, &g, sizeof g);
        dtest::wait_until([&] { return cflog->records() > 0; });
    } else if (sys == RSYSLOGD) {
        format = "syslog";
        if (path == PATH_B)
            sinks.push_back(std::make_unique<DgramSink>(dir + "/fwd.sock", lat));
        pid = start_rsyslogd(dir, path);
        sinks.push_back(
            std::make_unique<TextSink>(dir + "/out.log", path == PATH_A ? lat : nullptr));
        in = dir + "/in.sock";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } else {
        if (path == PATH_B)
            sinks.push_back(std::make_unique<DgramSink>(dir + "/fwd.sock", lat));
        in = dir + "/in.sock";
        pid = spawn({dtest::self_exe(), "--floor", sys == FLOOR_BATCH ? "batch" : "plain", in,
                     dir + "/out", path == PATH_B ? dir + "/fwd.sock" : "-"},
                    opt.sys_cores);
        struct stat st;
        dtest::wait_until([&] { return stat(in.c_str(), &st) == 0; });
        sinks.push_back(
            std::make_unique<RecordFileSink>(dir + "/out", path == PATH_A ? lat : nullptr));
    }
    pin_process(pid, opt.sys_cores);

    auto delivered = [&] {
        long v = n;
        for (auto &s : sinks)
            v = std::min(v, s->count());
        return v;
    };
    auto dropped = [&] { return cflog != nullptr ? cflog->dropped() : 0L; };

    long long start = now_ns() + 20000000LL; /* every sender ready */
    long long cpu0 = cpu_ns(pid);
    std::map<std::string, ThreadUse> use0 = thread_use(pid);
    long refreshes0 = notify ? notify->refreshes() : 0;
    std::vector<pid_t> kids;
    long first = 0;
    for (int p = 0; p < senders; ++p) {
        long share = n / senders + (p < n % senders ? 1 : 0);
        /* the senders take turns: together they offer one record every
         * 1/offered seconds, not a burst of all of them at once */
        long long offset = offered > 0 ? (long long)(1e9 / offered * p) : 0;
        kids.push_back(spawn({dtest::self_exe(), "--sender", in, format, std::to_string(first),
                              std::to_string(share), std::to_string(offered / senders),
                              std::to_string(start + offset), dir + "/stamps", std::to_string(n)},
                             opt.send_cores));
        first += share;
    }
    pid_t perf = -1;
    if (profile && offered > 0) {
        char span[32];
        snprintf(span, sizeof span, "%.2f", 0.7 * (double)n / offered);
        perf = spawn({PERF, "record", "-q", "-F", "4999", "-p", std::to_string(pid), "-o",
                      root.file("perf.data"), "--", "/bin/sleep", span},
                     opt.sink_cores);
    }
    bool sent = true;
    std::vector<long long> sender_cpu;
    for (pid_t k : kids) {
        int st = 0;
        struct rusage ru {
        };
        wait4(k, &st, 0, &ru);
        sent = sent && WIFEXITED(st) && WEXITSTATUS(st) == 0;
        sender_cpu.push_back(((long long)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL +
                              ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) *
                             1000LL);
    }
    long long sent_end = now_ns();
    for (long long c : sender_cpu)
        r.sender_busy =
            std::max(r.sender_busy, (double)c / (double)std::max(1LL, sent_end - start));
    if (perf > 0) {
        waitpid(perf, nullptr, 0);
        perf_profile(root, &r.profile, &r.profile_event);
    }
    /* drops show in the notices, which precede the next message: when
     * delivery stalls short of n, a gate message brings them */
    long long idle_since = now_ns(), gated = 0;
    for (long last_total = -1;;) {
        long total = delivered() + dropped();
        if (total != last_total) {
            last_total = total;
            idle_since = now_ns();
        }
        if (total >= n || now_ns() - idle_since > 3000000000LL)
            break;
        if (in != "" && cflog != nullptr && now_ns() - idle_since > 200000000LL &&
            now_ns() - gated > 200000000LL) {
            raslog_msg_t g;
            rc::build(GATE_ID, {rc::Arg::str("gate")}, rc::Fields{}, &g);
            send_one(in, &g, sizeof g);
            gated = now_ns();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    /* every system's CPU over the same window: from just before the first
     * send to 100 ms after the last record arrived, so what a system does
     * after a burst (naps, timers) counts alike for all */
    long long last = 0;
    for (auto &s : sinks)
        last = std::max(last, s->last_ns());
    sleep_until_ns(std::max(last, sent_end) + 100000000LL);
    long long cpu1 = cpu_ns(pid);
    for (auto &[name, u] : thread_use(pid)) {
        ThreadUse &t = r.threads[name];
        t.run_ns = u.run_ns - use0[name].run_ns;
        t.slices = u.slices - use0[name].slices;
    }
    r.refreshes = notify ? notify->refreshes() - refreshes0 : -1;
    if (sys == FLOOR || sys == FLOOR_BATCH) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ThreadUse one;
        for (auto &[name, u] : r.threads)
            one.run_ns += u.run_ns, one.slices += u.slices;
        r.threads.clear();
        r.threads["floor"] = one;
    }
    r.delivered = delivered();
    r.dropped = dropped();
    r.missing = n - r.delivered - r.dropped + (sent ? 0 : 1);
    r.secs = (double)(last - start) / 1e9;
    r.send_secs = (double)(sent_end - start) / 1e9;
    r.delivered_per_s = r.secs > 0 ? (double)r.delivered / r.secs : 0;
    r.cpu_us_per_msg = (double)(cpu1 - cpu0) / 1e3 / (double)std::max(r.delivered, 1L);
    for (long k = 0; k < n; ++k)
        if (stamps.arrived[k] > 0 && stamps.sent[k] > 0)
            r.lat_us.push_back((double)(stamps.arrived[k] - stamps.sent[k]) / 1e3);
    std::sort(r.lat_us.begin(), r.lat_us.end());
    sinks.clear();
    if (sys == RSYSLOGD) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    return r;
}

void print(const Result &r, const char *kind)
{
    printf("{\"kind\":\"%s\",\"system\":\"%s\",\"path\":\"%c\",\"senders\":%d,\"qlen\":%d,"
           "\"offered\":%.0f,\"n\":%ld,\"delivered\":%ld,\"dropped\":%ld,\"missing\":%ld,"
           "\"secs\":%.4f,\"send_secs\":%.4f,\"delivered_per_s\":%.0f,\"cpu_us_per_msg\":%.3f,"
           "\"sender_busy\":%.3f",
           kind, SYSTEM_NAME[r.sys], r.path == PATH_A ? 'a' : 'b', r.senders, opt.qlen, r.offered,
           r.n, r.delivered, r.dropped, r.missing, r.secs, r.send_secs, r.delivered_per_s,
           r.cpu_us_per_msg, r.sender_busy);
    if (!opt.budget.empty())
        printf(",\"budget\":%s", json_str(opt.budget).c_str());
    if (r.refreshes >= 0)
        printf(",\"refreshes\":%ld", r.refreshes);
    if (!r.threads.empty()) {
        /* per record delivered: µs of CPU and times put on a processor */
        const char *sep = "";
        printf(",\"threads\":{");
        for (auto &[name, u] : r.threads) {
            double per = (double)std::max(r.delivered, 1L);
            printf("%s\"%s\":[%.3f,%.3f]", sep, name.c_str(), (double)u.run_ns / 1e3 / per,
                   (double)u.slices / per);
            sep = ",";
        }
        printf("}");
    }
    if (!r.lat_us.empty()) {
        auto q = [&](double f) {
            return r.lat_us[std::min(r.lat_us.size() - 1, (size_t)(f * (double)r.lat_us.size()))];
        };
        printf(",\"p50_us\":%.1f,\"p99_us\":%.1f,\"p999_us\":%.1f,\"cdf\":[", q(0.5), q(0.99),
               q(0.999));
        for (int i = 0; i <= 200; ++i)
            printf("%s%.1f", i ? "," : "", q(i / 200.0 * 0.9999));
        printf("]");
    }
    if (!r.profile.empty()) {
        printf(",\"profile_event\":%s,\"profile\":[", json_str(r.profile_event).c_str());
        for (size_t i = 0; i < r.profile.size(); ++i) {
            const ProfileRow &p = r.profile[i];
            printf("%s[%s,%s,%s,%.2f]", i ? "," : "", json_str(p.comm).c_str(),
                   json_str(p.dso).c_str(), json_str(p.sym).c_str(), p.pct);
        }
        printf("]");
    }
    printf("}\n");
    fflush(stdout);
    fprintf(stderr,
            "%-9s %-15s %c P%d q%-3d %s%s offered %7.0f: %7.0f/s cpu %6.2f us/msg p99 %6.0f us "
            "dropped %ld missing %ld sender %.0f%%\n",
            kind, SYSTEM_NAME[r.sys], r.path == PATH_A ? 'a' : 'b', r.senders, opt.qlen,
            opt.budget.empty() ? "" : "budget ", opt.budget.c_str(), r.offered, r.delivered_per_s,
            r.cpu_us_per_msg, r.lat_us.empty() ? 0.0 : r.lat_us[r.lat_us.size() * 99 / 100],
            r.dropped, r.missing, 100 * r.sender_busy);
}

/* Records of a paced run: opt.secs of them, at least opt.low_secs' worth at
 * the low rates, so that even 100/s gives a few hundred. */
long paced_n(double rate)
{
    double secs = rate < 5000 ? std::max(opt.secs, opt.low_secs) : opt.secs;
    return std::max(std::min(5000L, (long)(rate * opt.low_secs)), (long)(rate * secs));
}

/* The highest offered rate that the system takes whole, searched in 5%
 * steps up from the flat-out figure while runs pass, or in 10% steps down
 * until one does. The search goes on until a step fails (up) or passes
 * (down); only past max_steps up does it stop, and then the rate is written
 * as a lower bound ("capped"). */
double saturation(System sys, Path path, int senders)
{
    Result flat = run(sys, path, senders, 0, opt.flood_n);
    print(flat, "flat");
    double rate = std::max(5000.0, std::round(flat.delivered_per_s / 1000) * 1000);
    Result at = run(sys, path, senders, rate, paced_n(rate));
    print(at, "search");
    bool up = at.ok();
    double best = up ? rate : 0, busy = up ? at.sender_busy : 0;
    int max_steps = opt.quick ? 8 : 40, step = 0;
    for (; up ? step < max_steps : rate > 2000; ++step) {
        rate = up ? rate * 1.05 : rate / 1.1;
        at = run(sys, path, senders, rate, paced_n(rate));
        print(at, "search");
        if (up && !at.ok())
            break;
        if (at.ok() && rate > best)
            best = rate, busy = at.sender_busy;
        if (!up && at.ok())
            break;
    }
    /* up and never failed: the true rate is higher still */
    bool capped = up && step == max_steps;
    printf("{\"kind\":\"saturation\",\"system\":\"%s\",\"path\":\"%c\",\"senders\":%d,\"qlen\":%d,"
           "\"rate\":%.0f,\"capped\":%s,\"sender_busy\":%.3f,\"flat_sender_busy\":%.3f,"
           "\"flat_per_s\":%.0f}\n",
           SYSTEM_NAME[sys], path == PATH_A ? 'a' : 'b', senders, opt.qlen, best,
           capped ? "true" : "false", busy, flat.sender_busy, flat.delivered_per_s);
    fflush(stdout);
    return best;
}

void memory()
{
    dtest::TempRoot root;
    write_daemon_settings(root, PATH_A);
    dtest::DaemonOptions o; /* the default flash-log ring */
    dtest::Daemon d(root, o);
    if (!d.start_running())
        return;
    pin_process(d.pid(), opt.sys_cores);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long fresh = status_kib(d.pid(), "VmRSS:");
    long fresh_pss = rollup_kib(d.pid(), "Pss:"), fresh_anon = rollup_kib(d.pid(), "Anonymous:");
    long fresh_dirty = rollup_kib(d.pid(), "Private_Dirty:");
    std::vector<std::pair<std::string, long>> fresh_by = rss_by_mapping(d.pid());
    long n = opt.quick ? 200000 : 1000000;
    dtest::run(dtest::bin("dodarir-log"), {"flood", std::to_string(n), "--procs", "4"}, root);
    /* the default ring wraps many times over: done when the daemon's CPU
     * stands still, and the records written are the newest sequence */
    for (long long c = -1; c != cpu_ns(d.pid());) {
        c = cpu_ns(d.pid());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    long newest = 0;
    {
        int fd = open(root.file("var/log/dodarir/cflog").c_str(), O_RDONLY | O_CLOEXEC);
        uint32_t slots = 0;
        if (fd >= 0 && pread(fd, &slots, 4, 12) == 4)
            for (uint32_t i = 0; i < slots; ++i) {
                uint64_t seq = 0;
                if (pread(fd, &seq, 8, 32 + (off_t)i * 544 + 8) == 8)
                    newest = std::max(newest, (long)seq);
            }
        if (fd >= 0)
            close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    printf("{\"kind\":\"memory\",\"n\":%ld,\"fresh_kib\":%ld,\"peak_kib\":%ld,\"after_kib\":%ld,"
           "\"fresh_pss_kib\":%ld,\"fresh_anon_kib\":%ld,\"after_pss_kib\":%ld,"
           "\"after_anon_kib\":%ld,\"fresh_private_dirty_kib\":%ld,"
           "\"after_private_dirty_kib\":%ld,\"delivered\":%ld,\"dropped\":%ld",
           n, fresh, status_kib(d.pid(), "VmHWM:"), status_kib(d.pid(), "VmRSS:"), fresh_pss,
           fresh_anon, rollup_kib(d.pid(), "Pss:"), rollup_kib(d.pid(), "Anonymous:"), fresh_dirty,
           rollup_kib(d.pid(), "Private_Dirty:"), newest, 0L);
    /* where the resident set is, fresh and after the load */
    auto by_mapping = [](const char *key, const std::vector<std::pair<std::string, long>> &v) {
        printf(",\"%s\":[", key);
        for (size_t i = 0; i < v.size(); ++i)
            printf("%s[%s,%ld]", i ? "," : "", json_str(v[i].first).c_str(), v[i].second);
        printf("]");
    };
    by_mapping("fresh_by_mapping", fresh_by);
    by_mapping("after_by_mapping", rss_by_mapping(d.pid()));
    printf("}\n");
    fflush(stdout);
}

int usage()
{
    fprintf(
        stderr,
        "usage: compare_bench [--quick] [--sys-cores LIST] [--send-cores LIST]\n"
        "                     [--sink-cores LIST] [--only a|b] [--rates R,R...]\n"
        "                     [--systems daemon,daemon+watchdog,rsyslogd,floor,batching-floor]\n"
        "                     [--senders N,N...] [--secs S] [--repeat N] [--paced-only]\n"
        "                     [--qlens Q,Q...] [--profile PATH:SENDERS:RATE,...|none]\n"
        "                     [--budget-env NAME --budgets V,V... [--budget-rates R,R...]]\n");
    return 2;
}

struct Plan {
    std::string only;
    std::vector<double> rates, budget_rates;
    std::vector<System> systems;
    std::vector<int> sender_counts;
    std::vector<std::string> budgets;
};

/* Every paced point, each saturation and the budget sweep, at this
 * namespace's datagram limit; path b only where b_too. */
void measure(const Plan &plan, bool b_too)
{
    for (Path path : {PATH_A, PATH_B}) {
        if (!plan.only.empty() && plan.only[0] != (path == PATH_A ? 'a' : 'b'))
            continue;
        if (path == PATH_B && !b_too && plan.only.empty())
            continue;
        for (int senders : plan.sender_counts) {
            /* interleaved: each rate through every system in turn, as many
             * rounds as asked; the figure is each system's median run */
            for (double rate : plan.rates) {
                std::vector<std::vector<Result>> runs(plan.systems.size());
                for (int k = 0; k < opt.repeat; ++k)
                    for (size_t i = 0; i < plan.systems.size(); ++i) {
                        runs[i].push_back(run(plan.systems[i], path, senders, rate, paced_n(rate)));
                        print(runs[i].back(), "paced-run");
                    }
                for (std::vector<Result> &r : runs) {
                    std::sort(r.begin(), r.end(), [](const Result &a, const Result &b) {
                        return a.cpu_us_per_msg < b.cpu_us_per_msg;
                    });
                    print(r[r.size() / 2], "paced");
                }
            }
            if (!opt.paced_only)
                for (System s : plan.systems)
                    if (s != DAEMON_WD)
                        saturation(s, path, senders);
        }
    }
    /* the daemon's latency budget: CPU and latency at each value tried */
    if (!opt.budget_env.empty() && (plan.only.empty() || plan.only[0] == 'a'))
        for (const std::string &b : plan.budgets) {
            opt.budget = b;
            for (double rate : plan.budget_rates) {
                std::vector<Result> runs; /* at most two rounds: a curve, not a table */
                for (int k = 0; k < std::min(opt.repeat, 2); ++k)
                    runs.push_back(run(DAEMON, PATH_A, 1, rate, paced_n(rate)));
                std::sort(runs.begin(), runs.end(), [](const Result &x, const Result &y) {
                    return x.cpu_us_per_msg < y.cpu_us_per_msg;
                });
                print(runs[runs.size() / 2], "budget");
            }
            opt.budget.clear();
        }
}

/* The profiled points: a run of each system of its own under perf. */
int profiles(const Plan &plan)
{
    if (opt.profile == "none" || !perf_works())
        return 0;
    for (const std::string &point : split(opt.profile)) {
        char path_c = 0;
        int senders = 0;
        double rate = 0;
        if (sscanf(point.c_str(), "%c:%d:%lf", &path_c, &senders, &rate) != 3 ||
            (path_c != 'a' && path_c != 'b') || senders < 1 || rate <= 0)
            return usage();
        if (!plan.only.empty() && plan.only[0] != path_c)
            continue;
        for (System s : plan.systems)
            if (s != DAEMON_WD) {
                long n = std::max(paced_n(rate), (long)(rate * (opt.quick ? 1.5 : 4)));
                print(run(s, path_c == 'a' ? PATH_A : PATH_B, senders, rate, n, true), "profile");
            }
    }
    return 0;
}

/* This process into a network namespace of its own whose datagram limit is
 * q, unless the present one has it already. */
bool enter_qlen(int q, std::string *why)
{
    if (dgram_qlen() == q)
        return true;
    if (unshare(CLONE_NEWNET) != 0) {
        *why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
        return false;
    }
    FILE *f = fopen("/proc/sys/net/unix/max_dgram_qlen", "we");
    if (f == nullptr || fprintf(f, "%d\n", q) < 0 || fclose(f) != 0) {
        *why = std::string("net.unix.max_dgram_qlen: ") + strerror(errno);
        return false;
    }
    if (dgram_qlen() != q) {
        *why = "net.unix.max_dgram_qlen did not take " + std::to_string(q);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "--sender") == 0 && argc == 10)
        return sender_main(argv + 2);
    if (argc >= 2 && strcmp(argv[1], "--floor") == 0 && argc == 6)
        return floor_main(argv + 2);
    opt.sys_cores = parse_cores("0-3");
    opt.send_cores = parse_cores("4-7");
    opt.sink_cores = parse_cores("8-9");
    Plan plan;
    std::string rates_arg, systems_arg, senders_arg, qlens_arg = "10,512", budgets_arg,
                                                     budget_rates_arg = "1000,20000,100000";
    double secs = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quick")
            opt.quick = true;
        else if (a == "--sys-cores" && i + 1 < argc)
            opt.sys_cores = parse_cores(argv[++i]);
        else if (a == "--send-cores" && i + 1 < argc)
            opt.send_cores = parse_cores(argv[++i]);
        else if (a == "--sink-cores" && i + 1 < argc)
            opt.sink_cores = parse_cores(argv[++i]);
        else if (a == "--only" && i + 1 < argc)
            plan.only = argv[++i];
        else if (a == "--rates" && i + 1 < argc)
            rates_arg = argv[++i];
        else if (a == "--systems" && i + 1 < argc)
            systems_arg = argv[++i];
        else if (a == "--senders" && i + 1 < argc)
            senders_arg = argv[++i];
        else if (a == "--secs" && i + 1 < argc)
            secs = atof(argv[++i]);
        else if (a == "--paced-only")
            opt.paced_only = true;
        else if (a == "--profile" && i + 1 < argc)
            opt.profile = argv[++i];
        else if (a == "--repeat" && i + 1 < argc)
            opt.repeat = std::max(1, atoi(argv[++i]));
        else if (a == "--qlens" && i + 1 < argc)
            qlens_arg = argv[++i];
        else if (a == "--budget-env" && i + 1 < argc)
            opt.budget_env = argv[++i];
        else if (a == "--budgets" && i + 1 < argc)
            budgets_arg = argv[++i];
        else if (a == "--budget-rates" && i + 1 < argc)
            budget_rates_arg = argv[++i];
        else
            return usage();
    }
    if (opt.quick) {
        opt.secs = 0.4;
        opt.low_secs = 1.5;
        opt.flood_n = 60000;
    }
    if (opt.repeat == 0)
        opt.repeat = opt.quick ? 1 : 3;
    if (secs > 0)
        opt.secs = secs;
    std::string why;
    if (!dtest::private_dev(&why)) {
        fprintf(stderr, "compare_bench: no private /dev/log (%s)\n", why.c_str());
        return 1;
    }
    pin(0, opt.sink_cores);
    bool have_rsyslogd = access("/usr/sbin/rsyslogd", X_OK) == 0;
    std::vector<int> qlens;
    for (const std::string &q : split(qlens_arg))
        qlens.push_back(atoi(q.c_str()));
    int machine_qlen = dgram_qlen();
    printf("{\"kind\":\"setup\",\"sys_cores\":%zu,\"quick\":%s,\"rsyslogd\":%s,\"repeat\":%d,"
           "\"cpus\":%ld,\"machine_qlen\":%d,\"budget_env\":%s}\n",
           opt.sys_cores.size(), opt.quick ? "true" : "false", have_rsyslogd ? "true" : "false",
           opt.repeat, sysconf(_SC_NPROCESSORS_ONLN), machine_qlen,
           json_str(opt.budget_env).c_str());
    fflush(stdout);
    plan.rates = opt.quick ? std::vector<double>{100, 1000, 10000, 50000, 150000}
                           : std::vector<double>{100, 1000, 10000, 20000, 50000, 100000, 150000};
    plan.systems = {DAEMON, RSYSLOGD, FLOOR, FLOOR_BATCH};
    if (!have_rsyslogd)
        plan.systems.erase(plan.systems.begin() + 1);
    plan.sender_counts = {1, 4};
    if (!rates_arg.empty()) {
        plan.rates.clear();
        for (const std::string &r : split(rates_arg))
            plan.rates.push_back(atof(r.c_str()));
    }
    if (!systems_arg.empty()) {
        std::vector<System> chosen;
        for (const std::string &name : split(systems_arg)) {
            int k = 0;
            while (k <= FLOOR_BATCH && name != SYSTEM_NAME[k])
                ++k;
            if (k > FLOOR_BATCH || (k == RSYSLOGD && !have_rsyslogd))
                return usage();
            chosen.push_back((System)k);
        }
        plan.systems = chosen;
    }
    if (!senders_arg.empty()) {
        plan.sender_counts.clear();
        for (const std::string &n : split(senders_arg))
            plan.sender_counts.push_back(atoi(n.c_str()));
    }
    plan.budgets = split(budgets_arg);
    for (const std::string &r : split(budget_rates_arg))
        plan.budget_rates.push_back(atof(r.c_str()));
    /* each limit in a child process of its own, so that the namespace it
     * may enter ends with it; path b (syslog too) and the profiles at the
     * first limit only */
    for (size_t i = 0; i < qlens.size(); ++i) {
        fflush(stdout);
        pid_t kid = fork();
        if (kid == 0) {
            if (!enter_qlen(qlens[i], &why)) {
                printf("{\"kind\":\"skipped\",\"qlen\":%d,\"why\":%s}\n", qlens[i],
                       json_str(why).c_str());
                fprintf(stderr, "compare_bench: datagram limit %d skipped: %s\n", qlens[i],
                        why.c_str());
                fflush(stdout);
                _exit(0);
            }
            opt.qlen = qlens[i];
            measure(plan, i == 0);
            int rc = i == 0 ? profiles(plan) : 0;
            fflush(stdout);
            _exit(rc);
        }
        int st = 0;
        waitpid(kid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) == 2)
            return 2;
    }
    opt.qlen = machine_qlen;
    if (!opt.paced_only)
        memory();
    return 0;
}
