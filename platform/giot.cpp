/*
 * giot.cpp - the dispatcher and its worker thread. A dispatcher is an epoll
 * set of the descriptors of its I/O services; giot_run waits on it and calls
 * the owning service's ready() for each event, one call at a time, on the
 * thread that runs it. Services add and remove descriptors from any thread.
 * Never blocks anywhere but in epoll_wait and in the short nap a service may
 * ask for (giot_nap); never frees a dispatcher.
 */
#include "giot.h"

#include <sys/epoll.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <set>
#include <unordered_map>

#include "ioss_impl.h"
#include "plat.h"
#include "thread_safety.h"

/* One watched descriptor: its service and the generation it was added in, so
 * an event fetched for a descriptor that was closed and reused since is
 * recognised as stale and dropped. */
struct giot_entry {
    ioss *svc;
    uint32_t gen;
};

struct giot {
    int epfd; /* constant after giot_create */
    dodarir_mutex mu;
    std::unordered_map<int, giot_entry> fds GUARDED_BY(mu); /* watched descriptor -> entry */
    uint32_t next_gen GUARDED_BY(mu) = 1;
    std::set<ioss *> stopped GUARDED_BY(mu); /* services served no more (giot_stop) */
    dodarir_mutex run_mu;                    /* held across each ready() call */
    long nap_us = 0; /* asked for in this round (giot_nap); dispatcher thread only */
};

namespace
{

/* Every dispatcher ever created; handles are checked against it before use.
 * Heap storage that is never destroyed, so a dispatcher thread still running
 * while the process exits never touches a destroyed object. */
dodarir_mutex live_mu;
std::set<giot *> &live() REQUIRES(live_mu)
{
    static auto *s = new std::set<giot *>();
    return *s;
}

bool is_live(giot *g)
{
    if (g == nullptr)
        return false;
    dodarir_lock hold(live_mu);
    return live().count(g) != 0;
}

constexpr uint32_t WATCH_EVENTS = EPOLLIN | EPOLLRDHUP;
static_assert(GIOT_READABLE == WATCH_EVENTS && GIOT_WRITABLE == EPOLLOUT && GIOT_EDGE == EPOLLET,
              "ioss_impl.h names the epoll events");
constexpr int EVENT_BATCH = 64;
constexpr unsigned long NAP_SLACK_NS = 5000;

/* Adds fd of svc to g; 0, or -1 when fd is already watched or epoll refuses. */
int watch(giot *g, ioss *svc, int fd)
{
    if (fd < 0)
        return -1;
    dodarir_lock hold(g->mu);
    if (g->fds.count(fd) != 0 || g->stopped.count(svc) != 0)
        return -1;
    uint32_t gen = g->next_gen++;
    try {
        g->fds[fd] = giot_entry{svc, gen};
    } catch (...) {
        return -1; /* out of memory: nothing thrown leaves the platform */
    }
    epoll_event ev{};
    ev.events = WATCH_EVENTS;
    ev.data.u64 = (uint64_t)gen << 32 | (uint32_t)fd;
    if (epoll_ctl(g->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        g->fds.erase(fd);
        return -1;
    }
    return 0;
}

/* The dispatcher that owns svc, or null for no service or no live owner. */
giot *owner_of(ioss *svc)
{
    return svc != nullptr && is_live(svc->owner) ? svc->owner : nullptr;
}

/* The entry of fd on g when svc is the service that watches it, else null. */
giot_entry *entry_of(giot *g, ioss *svc, int fd) REQUIRES(g->mu)
{
    auto it = g->fds.find(fd);
    return it != g->fds.end() && it->second.svc == svc ? &it->second : nullptr;
}

} // namespace

int giot_create(giot_t *g)
{
    if (plat::fault("giot_create"))
        return -1;
    if (g == nullptr)
        return -1;
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0)
        return -1;
    giot *d = new (std::nothrow) giot;
    if (d == nullptr) {
        close(epfd);
        return -1;
    }
    d->epfd = epfd;
    try {
        dodarir_lock hold(live_mu);
        live().insert(d);
    } catch (...) {
        close(epfd);
        delete d;
        return -1;
    }
    *g = d;
    return 0;
}

int giot_register(giot_t g, ioss_t svc)
{
    if (plat::fault("giot_register"))
        return -1;
    if (!is_live(g) || svc == nullptr || svc->ready == nullptr || svc->fd < 0)
        return -1;
    if (svc->owner != nullptr)
        return -1; /* a service belongs to one dispatcher */
    if (watch(g, svc, svc->fd) != 0)
        return -1;
    svc->owner = g;
    return 0;
}

int giot_watch(ioss *svc, int fd)
{
    giot *g = owner_of(svc);
    return g != nullptr ? watch(g, svc, fd) : -1;
}

/* Removes fd (a further descriptor of svc, or its own) from the dispatcher;
 * call before closing fd. 0, or -1 when svc does not watch fd. */
int giot_unwatch(ioss *svc, int fd)
{
    giot *g = owner_of(svc);
    if (g == nullptr)
        return -1;
    dodarir_lock hold(g->mu);
    if (entry_of(g, svc, fd) == nullptr)
        return -1;
    g->fds.erase(fd);
    epoll_ctl(g->epfd, EPOLL_CTL_DEL, fd, nullptr);
    return 0;
}

int giot_rewatch(ioss *svc, int fd, uint32_t events)
{
    giot *g = owner_of(svc);
    if (g == nullptr)
        return -1;
    dodarir_lock hold(g->mu);
    giot_entry *e = entry_of(g, svc, fd);
    if (e == nullptr)
        return -1;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = (uint64_t)e->gen << 32 | (uint32_t)fd;
    return epoll_ctl(g->epfd, EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : -1;
}

/* Stops serving svc: every descriptor of it leaves the wait set and it may
 * add none (a connection it accepts meanwhile is refused); a ready() call
 * under way finishes. Any thread. 0, or -1 for a bad handle. */
int giot_stop(giot_t g, ioss_t svc)
{
    if (!is_live(g) || svc == nullptr)
        return -1;
    dodarir_lock hold(g->mu);
    try {
        g->stopped.insert(svc);
    } catch (...) {
        return -1;
    }
    for (auto it = g->fds.begin(); it != g->fds.end();) {
        if (it->second.svc == svc) {
            epoll_ctl(g->epfd, EPOLL_CTL_DEL, it->first, nullptr);
            it = g->fds.erase(it);
        } else {
            ++it;
        }
    }
    return 0;
}

/* Waits on every watched descriptor for ever and runs ready() of its service
 * for each event. Returns nullptr at once for a bad handle, or if the epoll set
 * itself fails (interrupted waits are retried). */
void *giot_run(void *arg)
{
    giot *g = static_cast<giot *>(arg);
    if (!is_live(g))
        return nullptr;
    epoll_event events[EVENT_BATCH];
    /* a nap ends when asked, not up to the default 50 µs later: a nap is
     * bounded by the latency budget */
    (void)prctl(PR_SET_TIMERSLACK, NAP_SLACK_NS, 0, 0, 0);
    for (int wait_ms = -1;;) {
        g->nap_us = 0;
        int n = epoll_wait(g->epfd, events, EVENT_BATCH, wait_ms);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return nullptr;
        }
        for (int i = 0; i < n; ++i) {
            int fd = (int)(uint32_t)events[i].data.u64;
            uint32_t gen = (uint32_t)(events[i].data.u64 >> 32);
            ioss *svc = nullptr;
            {
                dodarir_lock hold(g->mu);
                auto it = g->fds.find(fd);
                if (it != g->fds.end() && it->second.gen == gen)
                    svc = it->second.svc;
            }
            /* Services are never freed, so svc stays valid even if it
             * unwatches fd meanwhile; ready() ignores a descriptor it no
             * longer owns. */
            if (svc != nullptr) {
                dodarir_lock one_at_a_time(g->run_mu);
                svc->ready(svc, fd, events[i].events);
            }
        }
        wait_ms = -1;
        if (g->nap_us > 0) {
            struct timespec nap = {g->nap_us / 1000000, g->nap_us % 1000000 * 1000};
            (void)nanosleep(&nap, nullptr);
            wait_ms = 0;
        }
    }
}

void giot_nap(ioss *svc, long us)
{
    /* svc->owner is the dispatcher running this ready() call */
    if (svc != nullptr && svc->owner != nullptr && us > svc->owner->nap_us)
        svc->owner->nap_us = us;
}

/* Starts fn(arg) on a detached thread, the dispatcher's worker, named
 * "dodarir-disp", whose signal mask blocks SIGPIPE, SIGTERM and SIGINT (set
 * before the thread exists, so no signal can land on it in between). 0, or -1
 * when the thread cannot be started. */
int wt_exec(wt_fn_t fn, void *arg)
{
    if (plat::fault("wt_exec"))
        return -1;
    if (fn == nullptr)
        return -1;
    return plat::start_thread("dodarir-disp", [fn, arg] { (void)fn(arg); }) ? 0 : -1;
}
