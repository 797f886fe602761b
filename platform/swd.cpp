/*
 * swd.cpp - the software watchdog, in one of three modes fixed before main:
 * under systemd with a watchdog (NOTIFY_SOCKET, WATCHDOG_USEC) a refresh sends
 * "WATCHDOG=1"; else with DODARIR_SWD_PERIOD_MS a built-in watchdog thread
 * reports a missed refresh on standard error; else a refresh reports -1.
 * Under any service manager with a notify socket it also says READY=1 and
 * STOPPING=1 when the daemon asks. Refreshes come from any thread (main loop,
 * guard timer), never block, and cost one clock read when they come within a
 * quarter of the refresh period of the last one that took effect. The systemd variables are removed
 * from the environment before main so that no child (trigger commands) inherits them.
 */
#include "swd.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "plat.h"
#include "syserr.h"
#include "thread_safety.h"

namespace
{

enum class swd_mode { NONE, SYSTEMD, BUILTIN };

/* Fixed by the static initialiser before main; read-only afterwards. */
struct swd_settings {
    swd_mode mode = swd_mode::NONE;
    std::string notify_path; /* the service manager's socket, '\0'-led for "@abstract";
                                empty without one */
    long period_ms = -1;     /* systemd: half WATCHDOG_USEC; built-in: DODARIR_SWD_PERIOD_MS */
};

swd_settings read_config()
{
    swd_settings c;
    const char *sock = getenv("NOTIFY_SOCKET");
    const char *usec = getenv("WATCHDOG_USEC");
    const char *pid = getenv("WATCHDOG_PID");
    bool pid_ok = true; /* variables meant for another process are not ours */
    if (pid != nullptr && *pid != '\0') {
        char *pend = nullptr;
        long p = strtol(pid, &pend, 10);
        pid_ok = *pend == '\0' && p == (long)getpid();
    }
    if (sock != nullptr && *sock != '\0' && pid_ok &&
        strlen(sock) < sizeof(((struct sockaddr_un *)nullptr)->sun_path) &&
        (sock[0] == '/' || sock[0] == '@')) {
        c.notify_path = sock;
        if (c.notify_path[0] == '@')
            c.notify_path[0] = '\0';
    }
    if (!c.notify_path.empty() && usec != nullptr) {
        char *end = nullptr;
        errno = 0;
        unsigned long long us = strtoull(usec, &end, 10);
        if (errno == 0 && end != usec && *end == '\0' && us > 0) {
            c.mode = swd_mode::SYSTEMD;
            unsigned long long half_ms = us / 2000;
            if (half_ms < 1)
                half_ms = 1;
            if (half_ms > 0x7fffffffULL)
                half_ms = 0x7fffffffULL;
            c.period_ms = (long)half_ms;
        }
    }
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
    if (c.mode == swd_mode::NONE) {
        const char *p = getenv("DODARIR_SWD_PERIOD_MS");
        if (p != nullptr && *p != '\0') {
            char *end = nullptr;
            long n = strtol(p, &end, 10);
            if (*end == '\0' && n > 0) {
                if (n > 0x7fffffffL)
                    n = 0x7fffffffL; /* refreshes report an int */
                c.mode = swd_mode::BUILTIN;
                c.period_ms = n;
            }
        }
    }
    return c;
}

/* Runs before main, while the process has one thread. */
const swd_settings swd_config = read_config();

/* systemd: the datagram socket to the notify socket, made on first use. */
std::once_flag notify_once;
int notify_fd = -1; /* written once under notify_once */

/* built-in: refresh stamps in monotonic ms, written by any refresher. */
std::atomic<long long> last_refresh_ms{0};
/* Both modes: when the last refresh took effect (sent or stamped), monotonic
 * ms; refreshes sooner than a quarter of the reported period after it do
 * nothing. The answer is the period either way, so two refreshes that take
 * effect are at most 1.25 periods (plus one record's work) apart: within the
 * watchdog's own limit, which is twice the period reported. */
std::atomic<long long> last_effective_ms{-1000000000LL};
std::once_flag builtin_once;
/* Never destroyed: the watchdog thread may read the name during exit. */
dodarir_mutex &name_lock = *new dodarir_mutex;
std::string &
    swd_name GUARDED_BY(name_lock) = *new std::string("dodarir"); /* the name reports give */

long long mono_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* Sends one notify datagram without waiting; false when it could not go
 * (or there is no notify socket). */
bool notify(const char *text)
{
    if (swd_config.notify_path.empty())
        return false;
    std::call_once(notify_once, [] { notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    if (notify_fd < 0)
        return false;
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, swd_config.notify_path.data(), swd_config.notify_path.size());
    socklen_t len =
        (socklen_t)(offsetof(struct sockaddr_un, sun_path) + swd_config.notify_path.size() +
                    (swd_config.notify_path[0] == '\0' ? 0 : 1));
    ssize_t n;
    do {
        n = sendto(notify_fd, text, strlen(text), MSG_DONTWAIT | MSG_NOSIGNAL,
                   (struct sockaddr *)&sa, len);
    } while (n < 0 && errno == EINTR);
    return n >= 0;
}

/* The built-in watchdog: wakes when the current refresh falls due and, when
 * no refresh came for more than the period, prints one line per miss. */
void builtin_watch()
{
    const long long period = swd_config.period_ms;
    long long reported_for = -1; /* the refresh stamp whose miss was reported */
    for (;;) {
        long long last = last_refresh_ms.load();
        long long now = mono_ms();
        long long late = now - last - period;
        if (late > 0 && last != reported_for) {
            std::string name;
            {
                dodarir_lock hold(name_lock);
                name = swd_name;
            }
            syserr_printf("swd: %s missed its refresh by %lld ms\n", name.c_str(), late);
            reported_for = last;
        }
        long long wait = late > 0 ? period : -late + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
}

void set_name(const char *name)
{
    if (name == nullptr || *name == '\0')
        return;
    try {
        dodarir_lock hold(name_lock);
        swd_name = name;
    } catch (...) {
    }
}

} // namespace

/* Names the watched process. 0; -1 only through the fault switch. */
int swd_init(const char *name)
{
    if (plat::fault("swd_init"))
        return -1;
    set_name(name);
    return 0;
}

/* Starts watching: the built-in watchdog starts counting from now; systemd,
 * whose watchdog counts from READY=1, is told the registration in its status
 * line. 0, or -1 when the watchdog thread cannot start. */
int swd_register(const char *name, int a, int b, int c, int d, int e)
{
    if (plat::fault("swd_register"))
        return -1;
    (void)a, (void)b, (void)c, (void)d, (void)e;
    set_name(name);
    if (swd_config.mode == swd_mode::SYSTEMD) {
        (void)notify("STATUS=watchdog registered");
    } else if (swd_config.mode == swd_mode::BUILTIN) {
        last_refresh_ms.store(mono_ms());
        bool started = true;
        std::call_once(builtin_once,
                       [&started] { started = plat::start_thread("dodarir-swd", builtin_watch); });
        if (!started)
            return -1;
    }
    return 0;
}

/* Refreshes and returns the ms within which the next refresh is due (half
 * the watchdog's period), or -1 when there is no watchdog (or the systemd
 * notification cannot be sent). */
int swd_refresh_to(void)
{
    if (plat::fault("swd_refresh_to"))
        return -1;
    if (swd_config.mode == swd_mode::NONE)
        return -1;
    /* half the period under the built-in watchdog, as under systemd: a
     * caller that waits the whole answer before its next refresh must still
     * be in time */
    const long answer = swd_config.mode == swd_mode::SYSTEMD
                            ? swd_config.period_ms
                            : (swd_config.period_ms > 1 ? swd_config.period_ms / 2 : 1);
    long long now = mono_ms();
    if (now - last_effective_ms.load(std::memory_order_relaxed) < answer / 4)
        return (int)answer;
    if (swd_config.mode == swd_mode::SYSTEMD) {
        if (!notify("WATCHDOG=1"))
            return -1; /* not noted: the next refresh tries again */
    } else {
        last_refresh_ms.store(now);
    }
    last_effective_ms.store(now, std::memory_order_relaxed);
    return (int)answer;
}

/* READY=1 and STOPPING=1 to the service manager: 0, also without one; -1
 * when the datagram cannot be sent. */
int swd_ready(void)
{
    if (plat::fault("swd_ready"))
        return -1;
    return swd_config.notify_path.empty() || notify("READY=1") ? 0 : -1;
}

int swd_stopping(void)
{
    if (plat::fault("swd_stopping"))
        return -1;
    return swd_config.notify_path.empty() || notify("STOPPING=1") ? 0 : -1;
}
