/*
 * plat.cpp - what the platform services share: the root directory named by
 * DODARIR_ROOT, the platform's own directories under it, threads, and the
 * file and descriptor helpers. The fault switch is the test build's
 * (tests/faults/fault_switch.cpp).
 */
#include "plat.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "dodarir_root.h"

namespace plat
{

const std::string &root()
{
    /* Never destroyed: threads still resolve paths while the process exits. */
    static const std::string *r = [] {
        const char *e = getenv("DODARIR_ROOT");
        auto *s = new std::string((e && *e) ? e : "");
        while (!s->empty() && s->back() == '/')
            s->pop_back();
        return s;
    }();
    return *r;
}

std::string path(const std::string &abs)
{
    return root() + abs;
}

namespace
{

struct thread_start {
    const char *name;
    std::function<void()> fn;
};

void *thread_main(void *arg)
{
    std::unique_ptr<thread_start> start(static_cast<thread_start *>(arg));
    /* Named by itself, before it does anything: a detached thread may be gone
     * by the time its creator could name it. */
    (void)pthread_setname_np(pthread_self(), start->name);
    start->fn();
    return nullptr;
}

} // namespace

/* The new thread gets its mask from its attributes: the caller's own mask is
 * never touched, so a signal sent to the process meanwhile is never held back
 * on the main thread. */
bool start_thread(const char *name, std::function<void()> fn)
{
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGHUP);
    auto *arg = new (std::nothrow) thread_start{name, std::move(fn)};
    if (arg == nullptr)
        return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete arg;
        return false;
    }
    pthread_t t;
    bool ok = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
              pthread_attr_setsigmask_np(&attr, &block) == 0 &&
              pthread_create(&t, &attr, thread_main, arg) == 0;
    pthread_attr_destroy(&attr);
    if (!ok)
        delete arg;
    return ok;
}

std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(sep, pos);
        if (end == std::string::npos)
            end = text.size();
        pieces.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return pieces;
}

std::string keep_aside(const std::string &path, const char *tag)
{
    for (int n = 1; n <= 1000; ++n) {
        std::string to = path + "." + tag + "-" + std::to_string(n);
        if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return to;
        if (errno == EEXIST)
            continue;
        if (errno != EINVAL && errno != ENOSYS)
            return "";
        /* a file system without the no-replace rename: a new link, then the
         * old name removed; the link fails when the name is taken */
        if (link(path.c_str(), to.c_str()) == 0) {
            if (unlink(path.c_str()) == 0)
                return to;
            int saved = errno;
            (void)unlink(to.c_str());
            errno = saved;
            return "";
        }
        if (errno != EEXIST)
            return "";
    }
    errno = EEXIST;
    return "";
}

int open_regular(const std::string &path, int flags, unsigned mode, struct stat *st)
{
    int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, (mode_t)mode);
    if (fd < 0)
        return -1;
    struct stat own;
    if (st == nullptr)
        st = &own;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

const char *open_failure(int err)
{
    return err == ELOOP ? "it is a symbolic link" : strerror(err);
}

bool write_all(int fd, const void *buf, size_t len, off_t off)
{
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = off < 0 ? write(fd, p + done, len - done)
                            : pwrite(fd, p + done, len - done, off + (off_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

bool make_dirs(const std::string &dir, unsigned mode)
{
    std::string cur;
    size_t pos = 0;
    while (pos <= dir.size()) {
        size_t next = dir.find('/', pos);
        if (next == std::string::npos)
            next = dir.size();
        cur = dir.substr(0, next);
        if (!cur.empty() && mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
            return false;
        pos = next + 1;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

bool make_run_dir()
{
    /* the root is the operator's and may be reached through links; below it
     * every component of the run directory is a directory of its own */
    std::string cur = root();
    for (const char *part : {"run", "dodarir"}) {
        cur += "/";
        cur += part;
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        struct stat st;
        if (lstat(cur.c_str(), &st) != 0)
            return false;
        if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
            errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
            return false;
        }
    }
    return true;
}

std::string run_dir()
{
    return path("/run/dodarir");
}
std::string state_dir()
{
    return path("/var/lib/dodarir");
}
std::string log_dir()
{
    return path("/var/log/dodarir");
}
std::string conf_dir()
{
    return path("/etc/dodarir");
}

long latency_budget_us()
{
    static const long us = [] {
        const char *e = getenv("DODARIR_LATENCY_US");
        if (e == nullptr || *e == '\0')
            return LATENCY_US_DEFAULT;
        char *end = nullptr;
        long v = strtol(e, &end, 10);
        return *end != '\0' || v < 0 || v > LATENCY_US_MAX ? LATENCY_US_DEFAULT : v;
    }();
    return us;
}

} // namespace plat

int dodarir_root_path(const char *abs_path, char *out, size_t len)
{
    if (abs_path == nullptr || out == nullptr || abs_path[0] != '/')
        return -1;
    std::string p = plat::path(abs_path);
    if (p.size() + 1 > len)
        return -1;
    memcpy(out, p.c_str(), p.size() + 1);
    return 0;
}
