/*
 * signals.cpp - the signal defaults of the switch's daemons (cvn_signal.h):
 * the handlers, the self-pipes and the platform's exit thread, which runs the
 * daemon's wind-down for SIGTERM and SIGINT and then ends the process.
 *
 * SIGPIPE gets a handler that does nothing, installed without SA_RESTART, so
 * it interrupts a blocked call (EINTR) instead of ending the process. SIGTERM
 * and SIGINT are written to a self-pipe by their handler; the exit thread
 * reads the pipe, runs the daemon's wind-down (cvn_on_terminate) and calls
 * exit(128 + signo), so the process ends through its exit handlers on an
 * ordinary thread, never inside a signal handler. SIGHUP is written to a
 * second pipe, which the dispatcher watches as an I/O service. SIGUSR1 and
 * SIGUSR2 get a handler that does nothing. Handlers, unlike an ignored
 * disposition, are reset by exec: the commands the daemon runs get the
 * default disposition of every signal.
 */
#include "cvn_signal.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "ioss_impl.h"
#include "plat.h"

namespace
{

/* The self-pipe, made once; the handler writes, the exit thread reads. */
int sig_pipe[2] = {-1, -1};
std::once_flag sig_once;
bool sig_ready; /* written once under sig_once */

/* The SIGHUP pipe, made with the self-pipe; the handler (under the thread
 * sanitizer, the exit thread) writes, the dispatcher reads. */
int hup_pipe[2] = {-1, -1};

void sigpipe_handler(int) {}
void ignored_signal_handler(int) {}

/* Async-signal-safe: one write of one byte, errno preserved. A full pipe
 * already holds a reload request. */
void hup_signal_handler(int)
{
    int saved = errno;
    unsigned char b = 1;
    ssize_t rc = write(hup_pipe[1], &b, 1);
    (void)rc;
    errno = saved;
}

/* Both ends close-on-exec and non-blocking: the writer never blocks, the
 * dispatcher drains without waiting. */
bool make_hup_pipe()
{
    if (pipe2(hup_pipe, O_CLOEXEC | O_NONBLOCK) == 0)
        return true;
    hup_pipe[0] = hup_pipe[1] = -1;
    return false;
}

/* Async-signal-safe: one write of one byte, errno preserved. */
void exit_signal_handler(int signo)
{
    int saved = errno;
    unsigned char b = (unsigned char)signo;
    ssize_t rc = write(sig_pipe[1], &b, 1);
    (void)rc; /* a full pipe already holds an exit request */
    errno = saved;
}

/* What SIGTERM and SIGINT run on the exit thread before the process ends
 * (cvn_on_terminate); null: nothing. */
std::atomic<void (*)(int)> term_fn{nullptr};

/* Ends the process for signo on the exit thread: the daemon's wind-down
 * first, then exit(128 + signo), which runs the exit handlers. */
[[noreturn]] void end_process(int signo)
{
    void (*fn)(int) = term_fn.load();
    if (fn != nullptr)
        fn(signo);
    exit(128 + signo);
}

/* The exit thread: waits for a signal number and ends the process with it. */
void exit_thread()
{
    for (;;) {
        unsigned char b;
        ssize_t n = read(sig_pipe[0], &b, 1);
        if (n == 1)
            end_process((int)b);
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

/* flags 0: a blocked call returns EINTR (SIGPIPE's purpose); SA_RESTART:
 * the call goes on as if nothing came (SIGHUP, SIGUSR1, SIGUSR2). */
int install(int signo, void (*handler)(int), int flags = 0)
{
    struct sigaction sa;
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    return sigaction(signo, &sa, nullptr);
}

/* The handlers both variants share. */
int install_common()
{
    if (install(SIGPIPE, sigpipe_handler) != 0 ||
        install(SIGHUP, hup_signal_handler, SA_RESTART) != 0 ||
        install(SIGUSR1, ignored_signal_handler, SA_RESTART) != 0 ||
        install(SIGUSR2, ignored_signal_handler, SA_RESTART) != 0)
        return -1;
    return 0;
}

/* The SIGHUP service: drains the pipe, then runs the callback once. */
struct hup_ioss {
    ioss base; /* first: the dispatcher sees only this */
    void (*cb)(void);
};
std::atomic<bool> hup_taken{false};

void hup_ready(ioss *self, int fd, uint32_t events)
{
    (void)events;
    unsigned char buf[64];
    ssize_t n;
    do {
        n = read(fd, buf, sizeof buf);
    } while (n > 0 || (n < 0 && errno == EINTR));
    reinterpret_cast<hup_ioss *>(self)->cb();
}

} // namespace

#if defined(__SANITIZE_THREAD__)
/* Under the thread sanitizer, which defers asynchronous signal handlers and
 * was seen never to run a deferred one, SIGTERM, SIGINT and SIGHUP are
 * blocked in the calling thread (start-up calls this before any other thread
 * exists, and platform threads block them too) and taken synchronously by the
 * exit thread, which passes SIGHUP on to its pipe. Elsewhere the handlers and
 * pipes stay: a blocked mask would pass on to the commands the daemon runs. */
void sigwait_exit_thread()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    for (;;) {
        int signo;
        if (sigwait(&set, &signo) != 0)
            continue;
        if (signo == SIGHUP)
            hup_signal_handler(signo);
        else
            end_process(signo);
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
        sigaddset(&set, SIGHUP);
        sig_ready = make_hup_pipe() && pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0 &&
                    plat::start_thread("dodarir-exit", sigwait_exit_thread);
    });
    if (!sig_ready || install_common() != 0)
        return -1;
    return 0;
#endif
    std::call_once(sig_once, [] { sig_ready = make_hup_pipe() && start_exit_thread(); });
    if (!sig_ready)
        return -1;
    if (install_common() != 0 || install(SIGTERM, exit_signal_handler) != 0 ||
        install(SIGINT, exit_signal_handler) != 0)
        return -1;
    return 0;
}

void cvn_on_terminate(void (*fn)(int signo))
{
    term_fn.store(fn);
}

int cvn_sighup_ioss_create(ioss_t *svc, void (*cb)(void))
{
    if (plat::fault("cvn_sighup_ioss_create"))
        return -1;
    if (svc == nullptr || cb == nullptr || hup_pipe[0] < 0 || hup_taken.exchange(true))
        return -1;
    hup_ioss *s = new (std::nothrow) hup_ioss;
    if (s == nullptr) {
        hup_taken.store(false);
        return -1;
    }
    s->base.kind = "sighup";
    s->base.fd = hup_pipe[0];
    s->base.owner = nullptr;
    s->base.ready = hup_ready;
    s->cb = cb;
    *svc = &s->base;
    return 0;
}
