/*
 * log_receiver.h - a syslog receiver that the test owns, at /dev/log of a
 * private mount namespace: the process gets its own /dev (a tmpfs with the
 * usual device nodes bound back), so the machine's /dev is never touched and
 * every child (the daemon, rsyslogd) sees the same private /dev/log.
 */
#ifndef DODARIR_TESTS_LOG_RECEIVER_H
#define DODARIR_TESTS_LOG_RECEIVER_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dtest
{

/* Moves this process into a mount namespace of its own, in which nothing it
 * mounts reaches the machine; a process without root takes a user namespace
 * of its own first, in which it keeps its uid and gid and may mount. Call
 * before any thread starts. false, with the reason in *why, where the
 * machine does not allow it. Done once per process. */
bool private_mounts(std::string *why);

/* Moves this process into a private mount namespace with its own /dev; a
 * process without root takes a user namespace of its own first, in which it
 * keeps its uid and gid. Call before any thread starts. false, with the
 * reason in *why, where the machine does not allow it (namespaces forbidden,
 * or a thread already running without root). Done once per process. */
bool private_dev(std::string *why);

/* One received record: "<pri>Mmm dd hh:mm:ss tag: text". */
struct LogRecord {
    int pri = -1;
    std::string tag, text, raw;
    long long at_ns = 0; /* steady clock when it was taken off the socket */
};
LogRecord parse_record(const std::string &raw);
inline long long steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* A Unix datagram socket bound at /dev/log (needs private_dev). With start()
 * a thread takes every record as it arrives, unless paused. */
class LogReceiver
{
  public:
    explicit LogReceiver(const std::string &path = "/dev/log");
    ~LogReceiver();
    LogReceiver(const LogReceiver &) = delete;
    LogReceiver &operator=(const LogReceiver &) = delete;

    bool ok() const { return fd_ >= 0; }
    /* Without the thread: the next record within timeout_ms. */
    bool next(LogRecord &r, int timeout_ms = 5000);

    void start();
    void pause(); /* the thread stops reading: senders block once 10 are queued */
    void resume();
    size_t count();
    std::vector<LogRecord> records();
    bool wait_count(size_t n, int timeout_ms = 10000);

  private:
    void run();
    std::string path_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool paused_ = false, stop_ = false;
    std::vector<LogRecord> records_;
};

} // namespace dtest

#endif
