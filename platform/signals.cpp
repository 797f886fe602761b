/*
 * signals.cpp - the signal defaults of the switch's daemons. SIGPIPE gets a
 * handler that does nothing, installed without SA_RESTART, so it interrupts a
 * blocked call (EINTR) instead of ending the process. SIGTERM and SIGINT are
 * written to a self-pipe by their handler; a platform thread reads the pipe
 * and calls exit(128 + signo), so the process ends through its exit handlers
 * on an ordinary thread, never inside a signal handler.
 */
#include "cvn_signal.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "plat.h"

namespace
{

/* The self-pipe, made once; the handler writes, the exit thread reads. */
int sig_pipe[2] = {-1, -1};
std::once_flag sig_once;
bool sig_ready; /* written once under sig_once */

void sigpipe_handler(int) {}

/* Async-signal-safe: one write of one byte, errno preserved. */
void exit_signal_handler(int signo)
{
    int saved = errno;
    unsigned char b = (unsigned char)signo;
    ssize_t rc = write(sig_pipe[1], &b, 1);
    (void)rc; /* a full pipe already holds an exit request */
    errno = saved;
}

/* The exit thread: waits for a signal number and ends the process with it. */
void exit_thread()
{
    for (;;) {
        unsigned char b;
        ssize_t n = read(sig_pipe[0], &b, 1);
        if (n == 1)
            exit(128 + (int)b);
        if (n < 0 && errno == EINTR)
            continue;
        return; /* the pipe is gone: nothing more to wait for */
    }
}

/* Makes the pipe and starts the exit thread (signals blocked in it, so the
 * handler always runs on another thread). false when either cannot be made. */
bool start_exit_thread()
{
    if (pipe2(sig_pipe, O_CLOEXEC) != 0)
        return false;
    /* The handler must never block on a full pipe. */
    fcntl(sig_pipe[1], F_SETFL, fcntl(sig_pipe[1], F_GETFL) | O_NONBLOCK);
    bool ok = plat::start_thread("dodarir-exit", exit_thread);
    if (!ok) {
        close(sig_pipe[0]);
        close(sig_pipe[1]);
        sig_pipe[0] = sig_pipe[1] = -1;
    }
    return ok;
}

int install(int signo, void (*handler)(int))
{
    struct sigaction sa;
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; /* no SA_RESTART: a blocked call returns EINTR */
    return sigaction(signo, &sa, nullptr);
}

} // namespace

#if defined(__SANITIZE_THREAD__)
/* Under the thread sanitizer, which defers asynchronous signal handlers and
 * was seen never to run a deferred one, SIGTERM and SIGINT are blocked in the
 * calling thread (start-up calls this before any other thread exists, so every
 * thread inherits it) and taken synchronously by the exit thread. Elsewhere
 * the handler and self-pipe stay: a blocked mask would pass on to the
 * commands the daemon runs. */
void sigwait_exit_thread()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    for (;;) {
        int signo;
        if (sigwait(&set, &signo) == 0)
            exit(128 + signo);
    }
}
#endif

/* Installs the defaults; safe to call again. 0, or -1 when the pipe, the
 * thread or a handler cannot be set up. */
int cvn_sigdefaults(const char *name)
{
    if (plat::fault("cvn_sigdefaults"))
        return -1;
    (void)name;
#if defined(__SANITIZE_THREAD__)
    std::call_once(sig_once, [] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sig_ready = pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0 &&
                    plat::start_thread("dodarir-exit", sigwait_exit_thread);
    });
    if (!sig_ready || install(SIGPIPE, sigpipe_handler) != 0)
        return -1;
    return 0;
#endif
    std::call_once(sig_once, [] { sig_ready = start_exit_thread(); });
    if (!sig_ready)
        return -1;
    if (install(SIGPIPE, sigpipe_handler) != 0 || install(SIGTERM, exit_signal_handler) != 0 ||
        install(SIGINT, exit_signal_handler) != 0)
        return -1;
    return 0;
}
