/*
 * sysproc.cpp - the process service (sysproc.h): trigger commands started
 * with posix_spawn in a process group of their own, waited for on a process
 * descriptor where the system has them (else with short naps), reaped, and
 * the signals the daemon sends; the daemon adopts what its commands leave
 * behind (a child subreaper) and reaps it. Keeps no state.
 *
 * In the test build sysproc_spawn_shell fails under its own name through the
 * fault switch (-1, errno EAGAIN, as when no process can be made). Waiting,
 * reaping and signalling have no failure the daemon acts on, and no name.
 */
#include "sysproc.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "plat.h"

extern char **environ;

namespace
{

constexpr int64_t NAP_MAX_MS = 50; /* longest nap when the system has no process descriptors */

/* A descriptor that becomes readable when process pid ends, or -1 where the
 * system has none. Close-on-exec. */
int open_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return (int)syscall(SYS_pidfd_open, pid, 0);
#else
    (void)pid;
    return -1;
#endif
}

int64_t now_ms()
{
    return (int64_t)(plat::monotonic_ns() / 1000000);
}

} // namespace

int sysproc_fd_room(unsigned long need, unsigned long long *soft, unsigned long long *hard)
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= (rlim_t)need)
        return 0; /* no limit to read is no limit the daemon can act on */
    if (lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= (rlim_t)need) {
        struct rlimit raised = {(rlim_t)need, lim.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            return 0;
    }
    if (soft != nullptr)
        *soft = (unsigned long long)lim.rlim_cur;
    if (hard != nullptr)
        *hard = lim.rlim_max == RLIM_INFINITY ? 0 : (unsigned long long)lim.rlim_max;
    return -1;
}

pid_t sysproc_spawn_shell(const char *line)
{
    if (plat::fault("sysproc_spawn_shell")) {
        errno = EAGAIN;
        return -1;
    }
    if (line == nullptr) {
        errno = EINVAL;
        return -1;
    }
    posix_spawnattr_t attr;
    int rc = posix_spawnattr_init(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    sigset_t none, dflt;
    sigemptyset(&none);
    sigemptyset(&dflt);
    sigaddset(&dflt, SIGINT);
    sigaddset(&dflt, SIGQUIT);
    (void)posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF);
    (void)posix_spawnattr_setpgroup(&attr, 0);
    (void)posix_spawnattr_setsigmask(&attr, &none);
    (void)posix_spawnattr_setsigdefault(&attr, &dflt);
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(line),
                    nullptr};
    pid_t pid = -1;
    rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

/* Looks whether pid has ended (waitid without reaping) until it has or the
 * time is up; between looks it sleeps on the process descriptor, or naps
 * from 1 ms up to NAP_MAX_MS where there is none. */
int sysproc_wait_end(pid_t pid, int timeout_ms)
{
    int pidfd = open_pidfd(pid);
    const int64_t deadline = now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    int64_t nap = 1;
    int ended = 0;
    for (;;) {
        siginfo_t si;
        memset(&si, 0, sizeof si);
        int rc = waitid(P_PID, (id_t)pid, &si, WEXITED | WNOHANG | WNOWAIT);
        if ((rc == 0 && si.si_pid == pid) || (rc != 0 && errno != EINTR)) {
            ended = 1; /* ended, or nothing left to wait for */
            break;
        }
        int64_t left = deadline - now_ms();
        if (left <= 0)
            break;
        if (pidfd >= 0) {
            struct pollfd p = {pidfd, POLLIN, 0};
            (void)poll(&p, 1, (int)left);
        } else {
            int64_t wait = nap < left ? nap : left;
            struct timespec ts = {(time_t)(wait / 1000), (long)(wait % 1000) * 1000000L};
            (void)nanosleep(&ts, nullptr);
            if (nap < NAP_MAX_MS)
                nap *= 2;
        }
    }
    if (pidfd >= 0)
        close(pidfd);
    return ended;
}

int sysproc_reap(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return status;
}

int sysproc_adopt_orphans(void)
{
    return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

int sysproc_group_has_child(pid_t pgid)
{
    if (pgid <= 1)
        return 0;
    siginfo_t si;
    memset(&si, 0, sizeof si);
    int rc;
    while ((rc = waitid(P_PGID, (id_t)pgid, &si, WEXITED | WNOHANG | WNOWAIT)) < 0 &&
           errno == EINTR)
        ;
    return rc == 0 ? 1 : 0; /* ECHILD: none in the group */
}

int sysproc_reap_ended(void)
{
    int n = 0;
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            n++;
            continue;
        }
        if (pid < 0 && errno == EINTR)
            continue;
        return n; /* 0: none ended yet; -1: no child at all */
    }
}

int sysproc_kill_group(pid_t pgid)
{
    if (pgid <= 1) {
        errno = EINVAL;
        return -1;
    }
    return kill(-pgid, SIGKILL);
}

int sysproc_signal(pid_t pid, int sig)
{
    if (pid <= 0) {
        errno = EINVAL;
        return -1;
    }
    return kill(pid, sig);
}
