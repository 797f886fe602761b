/*
 * pidfile.cpp - the daemon's lock on its root (pidfile.h): the pid file
 * <root>/run/dodarir/dodarir.pid, locked with flock(LOCK_EX) and kept open,
 * close-on-exec, until the process ends, when the kernel drops the lock.
 * Taken on the main thread at start-up; removed by the exit handler, on
 * whichever thread ends the process.
 */
#include "pidfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "plat.h"

namespace
{

/* The locked file, set once by pidfile_lock: its descriptor and identity, so
 * that the exit removes only the file this process locked. */
std::atomic<int> locked_fd{-1};
struct stat locked_id;
std::string *locked_path; /* never destroyed: the exit handler may run late */
pid_t previous_pid;       /* what the file named when it was taken; set once by the lock */

/* The pid the file names, 0 when it names none (yet). */
pid_t read_pid(int fd)
{
    char buf[32] = {0};
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0)
        return 0;
    char *end = nullptr;
    long pid = strtol(buf, &end, 10);
    return (end != buf && (*end == '\n' || *end == '\0') && pid > 0) ? (pid_t)pid : 0;
}

} // namespace

int pidfile_lock(pid_t *holder, char *path_out, size_t len)
{
    std::string path = plat::run_dir() + "/dodarir.pid";
    if (path_out != nullptr && len > 0)
        snprintf(path_out, len, "%s", path.c_str());
    if (holder != nullptr)
        *holder = 0;
    if (plat::fault("pidfile_lock")) {
        errno = EIO;
        return -2;
    }
    if (!plat::make_run_dir())
        return -2;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return -2;
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        if (err == EWOULDBLOCK && holder != nullptr) {
            /* the holder writes its pid just after locking: give it a moment */
            for (int i = 0; i < 100 && (*holder = read_pid(fd)) == 0; ++i)
                usleep(10000);
        }
        close(fd);
        errno = err;
        return err == EWOULDBLOCK ? -1 : -2;
    }
    previous_pid = read_pid(fd);
    char text[32];
    int n = snprintf(text, sizeof text, "%ld\n", (long)getpid());
    struct stat id;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, (size_t)n, 0) != n || fstat(fd, &id) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -2;
    }
    locked_id = id;
    locked_path = new (std::nothrow) std::string(path);
    locked_fd.store(fd, std::memory_order_release);
    return 0;
}

pid_t pidfile_previous(void)
{
    return previous_pid;
}

void pidfile_remove(void)
{
    if (locked_fd.load(std::memory_order_acquire) < 0 || locked_path == nullptr)
        return;
    struct stat now;
    if (lstat(locked_path->c_str(), &now) == 0 && now.st_dev == locked_id.st_dev &&
        now.st_ino == locked_id.st_ino)
        unlink(locked_path->c_str());
}
