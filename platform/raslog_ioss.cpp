/*
 * raslog_ioss.cpp - the RAS log subscription: the intake socket
 * <root>/run/dodarir/raslog.sock, one 528-byte datagram per message. Created
 * at start-up by raslogm_ioss_create; once registered with a dispatcher its
 * ready() runs on the dispatcher thread, drains every pending datagram and
 * hands each one that passes the subscription filter to the callback. It
 * never blocks for long: the socket is non-blocking and is read, a batch of
 * datagrams per system call, until it is empty.
 *
 * While a stream flows ready() asks the dispatcher to nap before it waits
 * again (giot_nap), so that it costs a timer wake-up per few datagrams rather
 * than a wake-up per datagram; the other services are served at the nap's
 * end as before. The drains measure the stream: the smoothed time between
 * arrivals. The nap is the time in which 0.4 of the socket's datagram limit
 * (net.unix.max_dgram_qlen) arrives at that pace, at most the latency budget
 * (plat::latency_budget_us), so that neither a sender, who would wait past
 * the limit, nor a record waits long; and it is taken only when a further
 * datagram (NAP_RECORDS) is due within it, so a nap that would find nothing
 * is not taken. Messages far apart are each taken from the wait:
 * one wake-up each, no nap. A drain that finds half the limit or more ends
 * the naps (its sender may have waited), and so does a drain that finds
 * nothing.
 *
 * What one drain hands to the callback reaches the event loop's queue under
 * one plat::queue_wake_batch: the event loop is woken once for the drain.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "dodarir_wire.h"
#include "ioss_impl.h"
#include "plat.h"
#include "raslog.h"
#include "syserr.h"
#include "thread_safety.h"
#include "unix_socket.h"

namespace
{

/* Datagrams taken per recvmmsg. */
constexpr unsigned RECV_BATCH = 32;
/* The nap between drains: its least length, the share of the socket's
 * datagram limit expected to arrive during one, the datagrams that must be
 * due within it, and the limit assumed when the system's cannot be read.
 * Its greatest length is the latency budget. */
constexpr long NAP_MIN_US = 25;
constexpr double NAP_SHARE = 0.4;
constexpr double NAP_RECORDS = 1.0;
/* The longest time between arrivals the smoothing takes in: after an hour's
 * silence the measure is back to a stream's pace within a few dozen records. */
constexpr int64_t GAP_MAX_US = 100000;
constexpr int DGRAM_QLEN_DEFAULT = 10;

struct raslog_ioss {
    ioss base;                     /* first: the dispatcher sees only this */
    const raslog_filter_t *filter; /* the caller's entry, read at every message */
    raslogm_cb_t cb;
    std::atomic<unsigned long long> discarded{0}; /* datagrams not of 528 bytes */
    std::atomic<unsigned long long> swapped{0};   /* records of the other byte order */
    std::string path;                             /* the socket file and its identity */
    struct stat bound;
    std::atomic<unsigned long long> refused{0}; /* records the filter did not pass */
    /* Shutting down: once the read side is shut no sender gets a datagram
     * in, and ready() hands over what the socket still holds, then stops
     * watching it and says so. */
    std::atomic<bool> shut{false};
    /* Held for each batch taken off the socket and handed over. Once the
     * subscription is abandoned, no record is handed over any more: what the
     * socket still holds is taken and counted in abandoned. */
    dodarir_mutex batch_lock;
    std::atomic<bool> abandon{false};
    std::atomic<unsigned long long> abandoned{0};
    dodarir_mutex drain_lock;
    std::condition_variable drained_cv;
    bool drained GUARDED_BY(drain_lock) = false;
    /* the socket's datagram limit; when the last drain began and the
     * smoothed µs between arrivals, 0 while unknown (dispatcher thread) */
    int qlen = DGRAM_QLEN_DEFAULT;
    int64_t last_drain_us = 0;
    double gap_us = 0;
    /* the receive batch, used under batch_lock (the dispatcher thread's
     * ready(), or raslogm_ioss_abandon) */
    raslog_msg_t recs[RECV_BATCH];
    struct iovec iov[RECV_BATCH];
    struct mmsghdr hdrs[RECV_BATCH];
};

constexpr int RCVBUF_BYTES = 4 << 20;

int take_batch(raslog_ioss *svc, int fd);

/* Drains the socket: each datagram of exactly 528 bytes that passes the
 * filter goes to the callback, in arrival order; any other size is discarded,
 * counted and reported on standard error with the running total, and so is a
 * record of the other byte order (its version word reads swapped), whose
 * every number would be garbage here. A batch shorter than RECV_BATCH means
 * the socket was empty; the dispatcher's level-triggered wait calls again for
 * anything that arrived since. */
/* Reads the socket until it is empty: the number of datagrams taken, or -1
 * when it is shut and has left the wait set. */
int drain(raslog_ioss *svc, int fd)
{
    int taken = 0;
    for (;;) {
        int got = take_batch(svc, fd);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            /* EAGAIN: drained; anything else: nothing to read now. A shut
             * socket stays readable for ever: it leaves the wait set. */
            if (svc->shut.load()) {
                (void)giot_unwatch(&svc->base, fd);
                dodarir_lock hold(svc->drain_lock);
                svc->drained = true;
                svc->drained_cv.notify_all();
                return -1;
            }
            return taken;
        }
        taken += got;
        if ((unsigned)got < RECV_BATCH)
            return taken;
    }
}

/* Takes one batch off the socket and hands each record over (counted in
 * abandoned instead once the subscription is abandoned), under batch_lock:
 * the number of datagrams taken, or -1 with errno from the receive. */
int take_batch(raslog_ioss *svc, int fd)
{
    dodarir_lock hold(svc->batch_lock);
    /* MSG_TRUNC: each msg_len is the datagram's true size, even if larger */
    int got = recvmmsg(fd, svc->hdrs, RECV_BATCH, MSG_TRUNC | MSG_DONTWAIT, nullptr);
    if (got < 0)
        return -1;
    for (int k = 0; k < got; ++k) {
        unsigned n = svc->hdrs[k].msg_len;
        if (n != sizeof(raslog_msg_t) || (svc->hdrs[k].msg_hdr.msg_flags & MSG_TRUNC)) {
            unsigned long long total = ++svc->discarded;
            syserr_printf("raslog: discarded a datagram of %u bytes (%llu discarded)\n", n, total);
            continue;
        }
        if (svc->recs[k].rl_version == __builtin_bswap32((uint32_t)RASLOG_MSG_VERSION)) {
            unsigned long long total = ++svc->swapped;
            syserr_printf("raslog: discarded a record of the other byte order (version word "
                          "0x%08x; %llu discarded)\n",
                          (unsigned)svc->recs[k].rl_version, total);
            continue;
        }
        if (!raslogm_filter_check(&svc->recs[k], svc->filter))
            svc->refused.fetch_add(1, std::memory_order_relaxed);
        else if (svc->abandon.load())
            svc->abandoned.fetch_add(1);
        else
            svc->cb(&svc->recs[k]);
    }
    return got;
}

void raslog_ready(ioss *self, int fd, uint32_t events)
{
    (void)events;
    raslog_ioss *svc = reinterpret_cast<raslog_ioss *>(self);
    int taken;
    {
        plat::queue_wake_batch one_wake;
        taken = drain(svc, fd);
    }
    int64_t now = (int64_t)(plat::monotonic_ns() / 1000), since = now - svc->last_drain_us;
    svc->last_drain_us = now;
    if (taken <= 0)
        return; /* nothing came since the nap: the dispatcher's wait takes the next */
    if (taken * 2 >= svc->qlen || since <= 0) {
        svc->gap_us = 0; /* near the limit, senders may have waited: no nap */
        return;
    }
    /* the time between arrivals as the drains see it, smoothed: a pause in
     * the stream lengthens it at once, so the first message after one is
     * not followed by a nap */
    double gap = (double)std::min<int64_t>(since, GAP_MAX_US) / (double)taken;
    svc->gap_us = svc->gap_us > 0 ? (3 * svc->gap_us + gap) / 4 : gap;
    double nap = NAP_SHARE * svc->qlen * svc->gap_us;
    double budget = (double)plat::latency_budget_us();
    if (nap > budget)
        nap = budget;
    if (nap >= NAP_MIN_US && nap >= NAP_RECORDS * svc->gap_us)
        giot_nap(self, (long)nap);
    /* else: too few would come in a nap, or the stream is too fast for one;
     * each arrival is taken from the wait */
}

/* The system's limit of datagrams queued on a Unix socket. */
int dgram_qlen()
{
    int v = 0;
    FILE *f = fopen("/proc/sys/net/unix/max_dgram_qlen", "re");
    if (f != nullptr) {
        if (fscanf(f, "%d", &v) != 1)
            v = 0;
        fclose(f);
    }
    return v > 0 ? v : DGRAM_QLEN_DEFAULT;
}

} // namespace

/* Binds the intake socket (unix_socket.h: mode 0600 from the start, a stale
 * socket replaced, any other file at the path left and the bind failed), non-
 * blocking and close-on-exec, with a large receive buffer. */
int raslogm_ioss_create(ioss_t *svc, int flags, const raslog_filter_t *filter, raslogm_cb_t cb,
                        int nmsgs, const char *name)
{
    (void)flags;
    (void)nmsgs;
    (void)name;
    if (plat::fault("raslogm_ioss_create"))
        return -1;
    if (svc == nullptr || filter == nullptr || cb == nullptr)
        return -1;

    std::string path = plat::run_dir() + "/" RASLOG_SOCKET_NAME;
    struct stat bound;
    int fd = plat::bind_unix_socket("raslog", path, SOCK_DGRAM, 0, &bound);
    if (fd < 0)
        return -1;
    int size = RCVBUF_BYTES;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

    raslog_ioss *s = new (std::nothrow) raslog_ioss;
    if (s == nullptr) {
        (void)unlink(path.c_str());
        close(fd);
        return -1;
    }
    s->base.kind = "raslog";
    s->base.fd = fd;
    s->base.owner = nullptr;
    s->base.ready = raslog_ready;
    s->filter = filter;
    s->cb = cb;
    s->bound = bound;
    s->qlen = dgram_qlen();
    try {
        s->path = path;
    } catch (...) {
        (void)unlink(path.c_str());
        close(fd);
        delete s;
        return -1;
    }
    /* the kernel fills in msg_len and msg_flags; the rest stays as set here */
    for (unsigned k = 0; k < RECV_BATCH; ++k) {
        s->iov[k].iov_base = &s->recs[k];
        s->iov[k].iov_len = sizeof s->recs[k];
        memset(&s->hdrs[k], 0, sizeof s->hdrs[k]);
        s->hdrs[k].msg_hdr.msg_iov = &s->iov[k];
        s->hdrs[k].msg_hdr.msg_iovlen = 1;
    }
    *svc = &s->base;
    return 0;
}

void raslogm_ioss_unlink(ioss_t svc)
{
    if (svc == nullptr || svc->ready != raslog_ready)
        return;
    const raslog_ioss *s = reinterpret_cast<const raslog_ioss *>(svc);
    struct stat now;
    if (lstat(s->path.c_str(), &now) == 0 && now.st_dev == s->bound.st_dev &&
        now.st_ino == s->bound.st_ino)
        (void)unlink(s->path.c_str());
}

unsigned long long raslogm_ioss_refused(ioss_t svc)
{
    if (svc == nullptr || svc->ready != raslog_ready)
        return 0;
    return reinterpret_cast<raslog_ioss *>(svc)->refused.load(std::memory_order_relaxed);
}

int raslogm_ioss_shutdown(ioss_t svc, int timeout_ms)
{
    if (svc == nullptr || svc->ready != raslog_ready)
        return -1;
    raslog_ioss *s = reinterpret_cast<raslog_ioss *>(svc);
    if (!s->shut.exchange(true))
        (void)shutdown(s->base.fd, SHUT_RD);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    dodarir_unique_lock hold(s->drain_lock);
    while (!s->drained)
        if (hold.wait_until(s->drained_cv, deadline) == std::cv_status::timeout)
            break;
    return s->drained ? 0 : -1;
}

unsigned long long raslogm_ioss_abandon(ioss_t svc)
{
    if (svc == nullptr || svc->ready != raslog_ready)
        return 0;
    raslog_ioss *s = reinterpret_cast<raslog_ioss *>(svc);
    if (!s->shut.exchange(true))
        (void)shutdown(s->base.fd, SHUT_RD);
    s->abandon.store(true);
    /* the batch in hand is handed over first; from then on the records are
     * only counted, here or on the dispatcher thread, until the shut socket
     * (which no sender reaches any more) is empty */
    for (;;) {
        int got = take_batch(s, s->base.fd);
        if (got <= 0 && !(got < 0 && errno == EINTR))
            break;
    }
    return s->abandoned.load();
}
