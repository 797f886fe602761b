/* log_receiver.cpp - the test's own /dev/log (see log_receiver.h). */
#include "log_receiver.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace dtest
{

namespace
{

bool fail(std::string *why, const std::string &what)
{
    // A null why is allowed here: the reason is dropped and the result is still false, so callers
    // can write return fail(...) in one step.
    if (why)
        *why = what + ": " + strerror(errno);
    return false;
}

/* Binds `from` (a node of the hidden /dev) onto a new empty node in /dev. */
bool bind_back(const std::string &old_dev, const char *name, bool dir, std::string *why)
{
    std::string src = old_dev + "/" + name, dst = std::string("/dev/") + name;
    struct stat st;
    // lstat does not follow links, so a dangling link still counts as present.
    if (lstat(src.c_str(), &st) != 0)
        return true; /* the machine has no such node: nothing to bring back */
    // A bind mount needs an existing target of the same kind, a directory for a directory and a
    // file for a device node. Errors here are not checked because the mount below fails if the
    // target is missing.
    if (dir)
        mkdir(dst.c_str(), 0755);
    else
        close(open(dst.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
    if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | (dir ? MS_REC : 0), nullptr) != 0)
        return fail(why, "bind " + src);
    return true;
}

/* Writes text into a /proc file of this process; false on failure. */
bool write_proc(const char *file, const std::string &text)
{
    int fd = open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The text goes out in one write because the kernel takes an id map as a single write; a short
    // count is a failure.
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return ok;
}

/* Without root: a user namespace of this process's own, in which it keeps
 * its uid and gid (each mapped to itself) and may mount, with a mount
 * namespace owned by it. Children see the same user and the same mounts. */
bool own_user_namespace(std::string *why)
{
    // Both ids are read before unshare: in the new namespace they are unmapped and would read as
    // the overflow id until the maps are written.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return fail(why, "no root, and unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    // setgroups must be denied before gid_map, or the kernel refuses the group map to an
    // unprivileged process. For uid 1000 the map reads "1000 1000 1": inside id, outside id, and a
    // range of one.
    if (!write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
        return fail(why, "map the user namespace");
    return true;
}

} // namespace

bool private_mounts(std::string *why)
{
    static int state = 0; /* 0 not tried, 1 done, -1 failed */
    static std::string reason;
    if (state == 0) {
        // Marked failed before the attempt, so each error path below leaves it so and later calls
        // return the stored reason without trying again.
        state = -1;
        if (geteuid() == 0 ? unshare(CLONE_NEWNS) != 0 : !own_user_namespace(&reason)) {
            // Only the root branch gets here with an empty reason, since own_user_namespace fills
            // it in itself. errno is still the one from unshare.
            if (reason.empty())
                fail(&reason, "unshare(CLONE_NEWNS)");
        } else if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            /* nothing mounted from here on may reach the machine's namespace */
            fail(&reason, "make / private");
        } else {
            state = 1;
        }
    }
    if (state < 0 && why)
        *why = reason;
    return state > 0;
}

bool private_dev(std::string *why)
{
    static int state = 0; /* 0 not tried, 1 done, -1 failed */
    static std::string reason;
    if (state != 0) {
        if (state < 0 && why)
            *why = reason;
        return state > 0;
    }
    state = -1;
    // Reads errno, so it has to be called straight after the call that failed.
    auto give_up = [&](const std::string &what) {
        reason = what + ": " + strerror(errno);
        if (why)
            *why = reason;
        return false;
    };
    if (!private_mounts(&reason)) {
        if (why)
            *why = reason;
        return false;
    }
    /* keep a view of the real /dev, then cover /dev with our own tmpfs */
    char tmpl[] = "/tmp/dodarir-olddev-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return give_up("mkdtemp");
    std::string old_dev = tmpl;
    // This bind has to come before the tmpfs: once /dev is covered, the real nodes can be reached
    // only through old_dev.
    if (mount("/dev", old_dev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return give_up("bind /dev");
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755,size=1m") != 0)
        return give_up("tmpfs on /dev");
    for (const char *n : {"null", "zero", "full", "random", "urandom", "tty", "ptmx", "console"})
        if (!bind_back(old_dev, n, false, why))
            return reason = *why, false;
    for (const char *n : {"pts", "shm", "mqueue"})
        if (!bind_back(old_dev, n, true, why))
            return reason = *why, false;
    (void)symlink("/proc/self/fd", "/dev/fd");
    (void)symlink("/proc/self/fd/0", "/dev/stdin");
    (void)symlink("/proc/self/fd/1", "/dev/stdout");
    (void)symlink("/proc/self/fd/2", "/dev/stderr");
    // The nodes bound into the new /dev are mounts of their own and outlive this one. It has to be
    // detached first, as rmdir fails on a mount point.
    umount2(old_dev.c_str(), MNT_DETACH);
    rmdir(old_dev.c_str());
    state = 1;
    return true;
}

// Fills in as much as the text allows and leaves the other fields at their defaults; raw always
// keeps the untouched bytes. With "<13>Jan  2 03:04:05 app: hi", gt is 3, pri 13, tag_at 20 and
// colon 23, which gives tag "app" and text "hi".
LogRecord parse_record(const std::string &raw)
{
    LogRecord r;
    r.raw = raw;
    std::string s = raw;
    while (!s.empty() && (s.back() == '\0' || s.back() == '\n'))
        s.pop_back();
    if (s.size() < 3 || s[0] != '<')
        return r;
    size_t gt = s.find('>');
    if (gt == std::string::npos)
        return r;
    r.pri = atoi(s.substr(1, gt - 1).c_str());
    /* "Mmm dd hh:mm:ss " is 16 characters, then "tag: text" */
    size_t tag_at = gt + 1 + 16;
    // substr throws when it starts past the end, so a message too short for the timestamp stops
    // here with only pri set.
    if (tag_at > s.size())
        return r;
    size_t colon = s.find(": ", tag_at);
    if (colon == std::string::npos) {
        r.text = s.substr(tag_at);
        return r;
    }
    r.tag = s.substr(tag_at, colon - tag_at);
    r.text = s.substr(colon + 2);
    return r;
}

// On failure fd_ is left at -1, which makes next() return false and start() do nothing.
LogReceiver::LogReceiver(const std::string &path) : path_(path)
{
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    // bind fails if the path already exists, even when no one uses the old socket.
    unlink(path_.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    // bind applies the umask, and a sender needs write permission on the socket file to reach it.
    chmod(path_.c_str(), 0666);
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

LogReceiver::~LogReceiver()
{
    {
        // The reader can be in either of two waits: the notify ends the one on cv_, the byte in
        // the pipe ends the poll. The descriptors are closed only after the join, because run()
        // uses them until it returns.
        std::lock_guard<std::mutex> hold(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    if (wake_[1] >= 0)
        (void)!write(wake_[1], "x", 1);
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0) {
        close(fd_);
        unlink(path_.c_str());
    }
    for (int fd : wake_)
        if (fd >= 0)
            close(fd);
}

// Receives on the caller's thread and does not add to records_. While the reader thread runs, the
// two compete and each datagram goes to only one of them.
bool LogReceiver::next(LogRecord &r, int timeout_ms)
{
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&p, 1, timeout_ms) != 1)
        return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0)
        return false;
    r = parse_record(std::string(buf, (size_t)n));
    r.at_ns = steady_ns();
    return true;
}

void LogReceiver::start()
{
    if (!thread_.joinable() && fd_ >= 0)
        thread_ = std::thread([this] { run(); });
}

void LogReceiver::run()
{
    char buf[4096];
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return stop_ || !paused_; });
            if (stop_)
                return;
        }
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, 1000) <= 0)
            continue;
        // The pipe is looked at before the socket, so a pause or stop takes effect before more
        // messages are read. Reading the byte keeps the next poll from returning at once for the
        // same wake-up.
        if (p[1].revents) {
            char c;
            (void)!read(wake_[0], &c, 1);
            continue;
        }
        /* take everything queued in one go, so senders never wait on us */
        for (;;) {
            ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            // With MSG_DONTWAIT an empty queue ends the loop as an error; a datagram of length
            // zero is still recorded.
            if (n < 0)
                break;
            LogRecord r = parse_record(std::string(buf, (size_t)n));
            r.at_ns = steady_ns();
            std::lock_guard<std::mutex> hold(mutex_);
            records_.push_back(std::move(r));
            cv_.notify_all();
            // Checked after the push, so a message already taken from the socket is kept.
            if (paused_ || stop_)
                break;
        }
    }
}

void LogReceiver::pause()
{
    // The reader may be between recv and the lock, so one more record can still appear after this
    // returns. Later messages wait in the socket until resume().
    std::lock_guard<std::mutex> hold(mutex_);
    paused_ = true;
    (void)!write(wake_[1], "x", 1);
}

void LogReceiver::resume()
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        paused_ = false;
    }
    cv_.notify_all();
}

size_t LogReceiver::count()
{
    std::lock_guard<std::mutex> hold(mutex_);
    return records_.size();
}

std::vector<LogRecord> LogReceiver::records()
{
    std::lock_guard<std::mutex> hold(mutex_);
    return records_;
}

bool LogReceiver::wait_count(size_t n, int timeout_ms)
{
    // n is the total held since the start, not the number of new records: to wait for one more
    // after 5, pass 6. Returns false if the time runs out first.
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return records_.size() >= n; });
}

} // namespace dtest
