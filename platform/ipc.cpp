/*
 * ipc.cpp - the IPC service: named request/reply services on Unix sequenced-
 * packet sockets under the run directory, the callback table by function
 * type, reply and status packets, and the peer-credential check. Requests are
 * read and served on the dispatcher thread that owns the service; ipcSend and
 * ipcExit may come from any thread. Packet formats: docs/ipc.md.
 *
 * A callback never runs for a peer other than root or our own user, and a
 * reply never goes to a connection that is gone. No peer holds the
 * dispatcher: answers its socket has no room for wait in the connection's own
 * bounded queue, and at the descriptor limit waiting connections are shed.
 * No number of peers costs more than a bounded amount of memory: a service
 * keeps at most IPC_MAX_CONNS connections (a further one sheds the one that
 * has waited longest for its peer to read, else the one idle longest), the
 * answers waiting in all of them together stay under IPC_OUTQ_TOTAL, and a
 * connection's socket holds at most one answer packet its peer has not read.
 * That last bound is the one that holds after we close a connection: what
 * its socket holds stays charged to this process until the peer reads it or
 * goes, so a peer that never reads pins one packet, not a send buffer.
 */
#include "ipc.h"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "dodarir_wire.h"
#include "giot.h"
#include "ioss_impl.h"
#include "plat.h"
#include "syserr.h"
#include "thread_safety.h"
#include "unix_socket.h"

/* > 0: one line per request on standard error. Dispatch on the main thread
 * zeroes and restores it around every message, so it is read atomically. */
int ipcDebugLevel;

namespace
{

/* Packet types, statuses and the header length: dodarir_wire.h. */
constexpr int IPC_MAX_LEN_LIMIT = 65536; /* largest max_len a service may ask for */
constexpr int IPC_ACCEPT_BATCH = 16;     /* connections taken per readiness event */
constexpr size_t IPC_OUTQ_PACKETS = 64;  /* answers a connection may have waiting */
constexpr size_t IPC_OUTQ_BYTES = 64 * 1024;
constexpr size_t IPC_OUTQ_TOTAL = 1024 * 1024; /* waiting in all connections together */
constexpr size_t IPC_MAX_CONNS = 128;          /* connections of one service at once */
/* Freed answer memory is handed back to the system once no answer waits and
 * at least this much waited since the last time. */
constexpr size_t IPC_TRIM_AFTER = 256 * 1024;
constexpr long IPC_BACKOFF_MS = 100; /* listening pauses this long when it cannot shed */

/* The library's one lock, over everything below. It is held across each
 * request, its callback included: ipcExit on another thread waits for the
 * request in progress. It is recursive because a callback calls ipcSend,
 * ipcRegisterCBlw or, by ending the process, the exit handler's ipcExit on
 * the same thread. Never destroyed, so the dispatcher thread may still run
 * while the process exits. */
dodarir_recursive_mutex &ipc_mu = *new dodarir_recursive_mutex;

/* A service: the ioss the dispatcher sees, plus what the service owns. Never
 * freed (the daemon keeps its handle for the life of the process); ipcExit
 * only closes it. */
struct ipc_service : ioss {
    std::string name;
    std::string path; /* the socket file, to remove it at ipcExit */
    dev_t dev = 0;    /* identity of the socket file we bound */
    ino_t ino = 0;
    int max_len = 0;
    std::vector<uint8_t> buf; /* max_len + 1: one request, dispatcher thread only */
    bool open GUARDED_BY(ipc_mu) = false;
    /* The descriptor limit: a reserve descriptor, given up for a moment to
     * accept and close a connection that would otherwise wait in the backlog
     * and keep the listening socket readable for ever; a timer that resumes
     * listening when even that failed; how many were shed this time. */
    int spare_fd GUARDED_BY(ipc_mu) = -1;
    int backoff_fd GUARDED_BY(ipc_mu) = -1;
    bool backoff_watched GUARDED_BY(ipc_mu) = false;
    bool shedding GUARDED_BY(ipc_mu) = false;
    unsigned long shed GUARDED_BY(ipc_mu) = 0;
    size_t conns GUARDED_BY(ipc_mu) = 0;             /* connections admitted and open */
    unsigned long over_cap GUARDED_BY(ipc_mu) = 0;   /* closed to admit newer ones */
    unsigned long over_bytes GUARDED_BY(ipc_mu) = 0; /* closed for the answers' room */
};

/* An accepted, admitted connection. Callbacks see it only as its token, so a
 * requester that outlived its connection is recognised and never followed. */
struct ipc_conn {
    uintptr_t token;
    int fd;
    ipc_service *svc;
    bool broken GUARDED_BY(ipc_mu); /* a send failed: drop after the request in progress */
    /* Answers (whole packets) the peer's socket had no room for, oldest
     * first. While any wait, no further request of this connection is read,
     * so its answers keep their order and a peer that does not read costs
     * one queue, never the dispatcher's time. */
    std::deque<std::vector<uint8_t>> outq GUARDED_BY(ipc_mu);
    size_t out_bytes GUARDED_BY(ipc_mu) = 0;
    uint64_t active_ns GUARDED_BY(ipc_mu) = 0;  /* accepted, or a request or answer moved */
    uint64_t stalled_ns GUARDED_BY(ipc_mu) = 0; /* answers waiting, none taken since */
    bool sent_any GUARDED_BY(ipc_mu) = false;   /* an answer went into the socket */
    bool read_any GUARDED_BY(ipc_mu) = false;   /* and the peer has read one */
    /* the peer had sent a further request before it read any answer: it
     * pipelines without reading, so it gives way before any other */
    bool pipelined GUARDED_BY(ipc_mu) = false;
};

struct ipc_reg {
    ipc_cb_t cb;
    void *ctx;
};

/* The library's tables. Heap storage that is never destroyed, like ipc_mu. */
struct ipc_state {
    std::vector<ipc_service *> services GUARDED_BY(ipc_mu); /* every service ever created */
    std::unordered_map<int, ipc_conn *>
        by_fd GUARDED_BY(ipc_mu); /* live connections by descriptor */
    std::unordered_map<uintptr_t, ipc_conn *>
        by_token GUARDED_BY(ipc_mu); /* and by requester token */
    std::unordered_map<uint32_t, ipc_reg>
        callbacks GUARDED_BY(ipc_mu); /* function type -> callback */
    uintptr_t next_token GUARDED_BY(ipc_mu) = 1;
    size_t out_total GUARDED_BY(ipc_mu) = 0; /* bytes waiting in every queue */
    size_t out_since_trim GUARDED_BY(ipc_mu) = 0;
};

ipc_state &st()
{
    static auto *s = new ipc_state();
    return *s;
}

uint32_t get_u32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

/* Whether the peer has not yet read all we sent on fd: the socket's send
 * memory still in use. As the peer's read frees a packet, the kernel wakes
 * us while it still counts one byte of it, so one byte is none. Where the
 * kernel cannot say, nothing is. */
bool in_flight(int fd)
{
    int n = 0;
    return ioctl(fd, SIOCOUTQ, &n) == 0 && n > 1;
}

/* One attempt to send one packet (u32 type, u32 companion, data), never
 * waiting: 0 sent, 1 no room now, -1 failed (the peer is gone). */
int send_now(int fd, uint32_t type, uint32_t companion, const void *data, size_t size)
{
    uint32_t hdr[2] = {type, companion};
    iovec iov[2] = {{hdr, sizeof hdr}, {const_cast<void *>(data), size}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = size > 0 ? 2 : 1;
    for (;;) {
        if (sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0)
            return 0;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 1 : -1;
    }
}

void drop_conn(ipc_conn *c) REQUIRES(ipc_mu);

/* Prints the count of connections closed for a bound (the connection limit,
 * or the room of the answers waiting) at the first and at each tenfold, so
 * that a storm of clients costs a few lines. */
void report_closed(ipc_service *svc, unsigned long n, bool for_room)
{
    for (unsigned long p = 1; p <= n && p <= ULONG_MAX / 10; p *= 10) {
        if (p != n)
            continue;
        if (for_room)
            syserr_printf(
                "ipc %s: closed %lu connection%s: peers that do not read, for the answers "
                "waiting in all (%zu KiB at most)\n",
                svc->name.c_str(), n, n == 1 ? "" : "s", IPC_OUTQ_TOTAL / 1024);
        else
            syserr_printf(
                "ipc %s: closed %lu connection%s: %zu open at once, the longest stalled or "
                "idle goes first\n",
                svc->name.c_str(), n, n == 1 ? "" : "s", IPC_MAX_CONNS);
        return;
    }
}

/* The connection of svc, other than keep, that gives way first: of those
 * whose peer does not read (answers waiting), one that pipelined requests
 * before it read any answer, else the one that has taken none for longest (a
 * peer that reads takes some all the time), the longest stalled first in
 * either; else, when idle ones may go too, the one idle longest. Null when
 * there is none. A stalled one whose peer has in fact read all sent to it
 * (its event is still to come) counts as taking one now. */
ipc_conn *shed_candidate(ipc_service *svc, const ipc_conn *keep, bool idle_too) REQUIRES(ipc_mu)
{
    for (;;) {
        ipc_conn *stalled = nullptr, *idle = nullptr;
        for (const auto &entry : st().by_fd) {
            ipc_conn *o = entry.second;
            if (o == keep || o->svc != svc)
                continue;
            if (!o->outq.empty()) {
                bool first = o->pipelined && !o->read_any;
                bool other_first = stalled != nullptr && stalled->pipelined && !stalled->read_any;
                if (stalled == nullptr || first > other_first ||
                    (first == other_first && o->stalled_ns < stalled->stalled_ns))
                    stalled = o;
            } else if (idle_too && (idle == nullptr || o->active_ns < idle->active_ns)) {
                idle = o;
            }
        }
        if (stalled == nullptr || in_flight(stalled->fd))
            return stalled != nullptr ? stalled : idle;
        stalled->read_any = true;
        stalled->stalled_ns = stalled->active_ns = plat::monotonic_ns();
    }
}

/* Makes room for len more waiting bytes by closing the connections of
 * other peers that do not read, longest waiting first. true when it fits. */
bool room_for(ipc_conn *c, size_t len) REQUIRES(ipc_mu)
{
    ipc_state &s = st();
    while (s.out_total + len > IPC_OUTQ_TOTAL) {
        ipc_conn *victim = shed_candidate(c->svc, c, false);
        if (victim == nullptr)
            return false;
        ipc_service *svc = c->svc;
        drop_conn(victim);
        report_closed(svc, ++svc->over_bytes, true);
    }
    return true;
}

/* Hands freed answer memory back to the system once none waits. */
void trim_when_drained() REQUIRES(ipc_mu)
{
    ipc_state &s = st();
    if (s.out_total != 0 || s.out_since_trim < IPC_TRIM_AFTER)
        return;
    s.out_since_trim = 0;
#ifdef __GLIBC__
    (void)malloc_trim(0);
#endif
}

/* Sends one answer to c when its peer has read all before it, or queues it
 * behind those already waiting; the first one queued turns the connection
 * from reading requests to waiting for the peer to read. 0, or -1 when the
 * peer is gone or its queue is full (the connection is then broken and
 * dropped once its request is done). */
int send_packet(ipc_conn *c, uint32_t type, uint32_t companion, const void *data, size_t size)
    REQUIRES(ipc_mu)
{
    if (c->broken)
        return -1;
    if (c->outq.empty() && !in_flight(c->fd)) {
        c->read_any = c->read_any || c->sent_any;
        int rc = send_now(c->fd, type, companion, data, size);
        if (rc == 0) {
            c->sent_any = true;
            return 0;
        }
        if (rc < 0) {
            c->broken = true;
            return -1;
        }
    }
    size_t len = IPC_HDR_LEN + size;
    if (c->outq.size() >= IPC_OUTQ_PACKETS || c->out_bytes + len > IPC_OUTQ_BYTES ||
        !room_for(c, len)) {
        c->broken = true;
        return -1;
    }
    try {
        std::vector<uint8_t> pkt(len);
        memcpy(pkt.data(), &type, 4);
        memcpy(pkt.data() + 4, &companion, 4);
        if (size > 0)
            memcpy(pkt.data() + IPC_HDR_LEN, data, size);
        c->outq.push_back(std::move(pkt));
    } catch (...) {
        c->broken = true;
        return -1;
    }
    c->out_bytes += len;
    st().out_total += len;
    st().out_since_trim += len;
    if (c->outq.size() == 1)
        c->stalled_ns = plat::monotonic_ns();
    /* edge-triggered: an event each time the peer reads, not one for as
     * long as the socket has room */
    if (c->outq.size() == 1 && giot_rewatch(c->svc, c->fd, GIOT_WRITABLE | GIOT_EDGE) != 0) {
        c->broken = true;
        return -1;
    }
    return 0;
}

int send_status(ipc_conn *c, uint32_t companion, int32_t result) REQUIRES(ipc_mu)
{
    return send_packet(c, IPC_PKT_STATUS, companion, &result, sizeof result);
}

/* Takes a connection out of the tables, the dispatcher and the process. */
void drop_conn(ipc_conn *c) REQUIRES(ipc_mu)
{
    ipc_state &s = st();
    s.by_fd.erase(c->fd);
    s.by_token.erase(c->token);
    giot_unwatch(c->svc, c->fd);
    close(c->fd);
    s.out_total -= c->out_bytes;
    c->svc->conns--;
    delete c;
    trim_when_drained();
}

/* Sends the next answer waiting in c's queue once the peer has read the one
 * before; once all is sent the connection reads requests again. Drops c when
 * the peer is gone or the connection broke meanwhile. */
void flush_out(ipc_conn *c) REQUIRES(ipc_mu)
{
    while (!c->broken && !c->outq.empty()) {
        if (in_flight(c->fd))
            return; /* the peer's next read brings the next event */
        c->read_any = true;
        const std::vector<uint8_t> &pkt = c->outq.front();
        uint32_t type = get_u32(pkt.data()), companion = get_u32(pkt.data() + 4);
        int rc =
            send_now(c->fd, type, companion, pkt.data() + IPC_HDR_LEN, pkt.size() - IPC_HDR_LEN);
        if (rc > 0)
            return; /* still no room: the next writable event goes on */
        if (rc < 0)
            break;
        c->sent_any = true;
        c->out_bytes -= pkt.size();
        st().out_total -= pkt.size();
        c->outq.pop_front();
        /* the peer reads: it counts as stalled only from here */
        c->active_ns = c->stalled_ns = plat::monotonic_ns();
    }
    if (c->outq.empty())
        trim_when_drained();
    if (c->broken || !c->outq.empty() || giot_rewatch(c->svc, c->fd, GIOT_READABLE) != 0)
        drop_conn(c);
}

/* Refuses a peer: the status (one attempt: a peer that does not read is not
 * waited for), then the close. What the peer already sent is read away
 * first, so that it finds the status rather than a reset. */
void refuse(int fd)
{
    int32_t result = IPC_ST_REFUSED;
    (void)send_now(fd, IPC_PKT_STATUS, 0, &result, sizeof result);
    shutdown(fd, SHUT_WR);
    char sink[256];
    for (int i = 0; i < 64 && recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    close(fd);
}

/* Stops listening for IPC_BACKOFF_MS: a connection that cannot be taken
 * keeps the listening socket readable, and waiting on it would spin. */
void back_off(ipc_service *svc) REQUIRES(ipc_mu)
{
    if (!svc->backoff_watched && giot_watch(svc, svc->backoff_fd) == 0)
        svc->backoff_watched = true;
    itimerspec t{};
    t.it_value.tv_nsec = IPC_BACKOFF_MS * 1000000L;
    if (svc->backoff_watched && timerfd_settime(svc->backoff_fd, 0, &t, nullptr) == 0)
        (void)giot_rewatch(svc, svc->fd, 0);
}

/* The back-off has passed: listen again, and take the reserve descriptor
 * back if it was lost. */
void resume_listening(ipc_service *svc) REQUIRES(ipc_mu)
{
    uint64_t ticks;
    (void)!read(svc->backoff_fd, &ticks, sizeof ticks);
    if (svc->spare_fd < 0)
        svc->spare_fd = eventfd(0, EFD_CLOEXEC);
    (void)giot_rewatch(svc, svc->fd, GIOT_READABLE);
}

/* No descriptor for the next connection (errno from accept4): shed it by
 * closing it at once with the reserve descriptor freed for the moment; its
 * peer sees the connection closed. Without the reserve, or when the accept
 * still fails, listening backs off. true when one was shed. */
bool shed_one(ipc_service *svc, int accept_errno) REQUIRES(ipc_mu)
{
    if (!svc->shedding)
        syserr_printf("ipc %s: cannot accept a connection (%s): shedding them\n", svc->name.c_str(),
                      strerror(accept_errno));
    svc->shedding = true;
    if (svc->spare_fd >= 0) {
        close(svc->spare_fd);
        svc->spare_fd = -1;
        int fd;
        do {
            fd = accept4(svc->fd, nullptr, nullptr, SOCK_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        bool none_waiting = fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (fd >= 0) {
            close(fd);
            svc->shed++;
        }
        svc->spare_fd = eventfd(0, EFD_CLOEXEC);
        if (svc->spare_fd >= 0 && (fd >= 0 || none_waiting))
            return fd >= 0;
    }
    back_off(svc);
    return false;
}

/* Accepts what is waiting on the listening socket; admits root and our own
 * user, refuses every other peer before any callback could run. */
void accept_pending(ipc_service *svc) REQUIRES(ipc_mu)
{
    ipc_state &s = st();
    for (int i = 0; i < IPC_ACCEPT_BATCH; ++i) {
        int fd = accept4(svc->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return; /* all taken */
            if ((errno == EMFILE || errno == ENFILE) && shed_one(svc, errno))
                continue;
            if (errno != EMFILE && errno != ENFILE)
                back_off(svc); /* out of memory or the like: try again shortly */
            return;
        }
        if (svc->shedding) {
            syserr_printf("ipc %s: accepting connections again (%lu shed)\n", svc->name.c_str(),
                          svc->shed);
            svc->shedding = false;
            svc->shed = 0;
        }
        ucred cred{};
        socklen_t clen = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 ||
            (cred.uid != 0 && cred.uid != geteuid())) {
            if (__atomic_load_n(&ipcDebugLevel, __ATOMIC_RELAXED) > 0)
                syserr_printf("ipc %s: refused peer uid %d pid %d\n", svc->name.c_str(),
                              (int)cred.uid, (int)cred.pid);
            refuse(fd);
            continue;
        }
        if (svc->conns >= IPC_MAX_CONNS) {
            ipc_conn *victim = shed_candidate(svc, nullptr, true);
            if (victim == nullptr) {
                close(fd);
                continue;
            }
            drop_conn(victim);
            report_closed(svc, ++svc->over_cap, false);
        }
        /* a small send buffer: a peer that does not read pins little */
        int sndbuf = IPC_CONN_SNDBUF;
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        ipc_conn *c = nullptr;
        try {
            c = new ipc_conn{0, fd, svc, false, {}, 0, plat::monotonic_ns(), 0};
        } catch (...) {
            close(fd);
            continue;
        }
        c->token = s.next_token++;
        if (s.next_token == 0)
            s.next_token = 1;
        try {
            s.by_fd[fd] = c;
            s.by_token[c->token] = c;
        } catch (...) {
            s.by_fd.erase(fd);
            close(fd);
            delete c;
            continue;
        }
        if (giot_watch(svc, fd) != 0) {
            s.by_fd.erase(fd);
            s.by_token.erase(c->token);
            close(fd);
            delete c;
            continue;
        }
        svc->conns++;
    }
}

/* Reads one request from c and answers it: a status of the service's own
 * for a malformed or unknown request, else the callback's replies and its
 * result. One request per readiness event keeps many clients served in turn;
 * requests of one connection are served in the order they came. */
void serve_one(ipc_conn *c, uint32_t events) REQUIRES(ipc_mu)
{
    ipc_service *svc = c->svc;
    uint8_t *buf = svc->buf.data();
    ssize_t n;
    do {
        /* MSG_TRUNC: the result is the packet's real length even when it
         * did not fit in max_len + 1 bytes. */
        n = recv(c->fd, buf, svc->max_len + 1, MSG_DONTWAIT | MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            drop_conn(c);
        return;
    }
    c->active_ns = plat::monotonic_ns();
    if (!c->read_any && !c->pipelined) {
        int next = 0; /* the length of a further request waiting */
        c->pipelined = ioctl(c->fd, SIOCINQ, &next) == 0 && next > 0;
    }
    /* A zero-length read is an empty packet while the peer is there, and
     * the end of the connection once it has hung up. */
    if (n == 0 && (events & (EPOLLHUP | EPOLLRDHUP | EPOLLERR))) {
        drop_conn(c);
        return;
    }

    uint32_t type = 0, companion = 0;
    int32_t result;
    bool called = false;
    if (n < IPC_HDR_LEN) {
        result = IPC_ST_SHORT;
    } else {
        type = get_u32(buf);
        companion = get_u32(buf + 4);
        auto it = st().callbacks.find(type);
        if (n > svc->max_len) {
            result = IPC_ST_TOOBIG;
        } else if (it == st().callbacks.end()) {
            result = IPC_ST_NOCB;
        } else {
            /* The callback's view: the function type as a 4-byte header, the
             * payload, 4 zero bytes; n bytes in all, within max_len. */
            int32_t payload = (int32_t)n - IPC_HDR_LEN;
            memmove(buf + 4, buf + IPC_HDR_LEN, payload);
            memset(buf + 4 + payload, 0, 4);
            ipc_reg reg = it->second;
            uintptr_t token = c->token;
            result = reg.cb(reinterpret_cast<void *>(token), companion, buf, payload + 8, reg.ctx);
            called = true;
            /* The callback may have closed the library (ipcExit). */
            auto live = st().by_token.find(token);
            if (live == st().by_token.end())
                return;
        }
    }
    if (__atomic_load_n(&ipcDebugLevel, __ATOMIC_RELAXED) > 0)
        syserr_printf("ipc %s: type %u companion %u length %zd %s result %d\n", svc->name.c_str(),
                      type, companion, n, called ? "callback" : "service", result);
    if (c->broken || send_status(c, companion, result) != 0)
        drop_conn(c);
}

/* The dispatcher's entry: fd of self has events. */
void ipc_ready(ioss *self, int fd, uint32_t events)
{
    dodarir_recursive_lock hold(ipc_mu);
    auto *svc = static_cast<ipc_service *>(self);
    if (!svc->open)
        return;
    if (fd == svc->fd) {
        accept_pending(svc);
        return;
    }
    if (fd == svc->backoff_fd) {
        resume_listening(svc);
        return;
    }
    auto it = st().by_fd.find(fd);
    if (it == st().by_fd.end() || it->second->svc != svc)
        return; /* closed meanwhile */
    ipc_conn *c = it->second;
    if (c->broken || !c->outq.empty()) {
        flush_out(c); /* requests wait until the answers before them are out */
        return;
    }
    serve_one(c, events);
}

} // namespace

/* Creates service name at <run dir>/<name>.sock; flags are unused. max_len
 * bounds a whole request (8 to 65536 bytes). 0, or -1 for a bad argument, a
 * name already served in this process, or a socket that cannot be set up
 * (reported on standard error with its path and the reason). */
int ipc_ioss_create(ioss_t *svc, const char *name, int flags, int max_len, int backlog)
{
    (void)flags;
    if (plat::fault("ipc_ioss_create"))
        return -1;
    if (svc == nullptr || name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr ||
        max_len < IPC_HDR_LEN || max_len > IPC_MAX_LEN_LIMIT)
        return -1;
    ipc_state &s = st();
    dodarir_recursive_lock hold(ipc_mu);
    for (ipc_service *o : s.services)
        if (o->open && o->name == name)
            return -1; /* replacing its socket would orphan the live service */

    ipc_service *n = nullptr;
    try {
        n = new ipc_service();
        n->name = name;
        n->path = plat::run_dir() + "/" + name + IPC_SOCKET_SUFFIX;
        n->buf.resize((size_t)max_len + 1);
        s.services.reserve(s.services.size() + 1);
    } catch (...) {
        delete n;
        return -1;
    }
    n->spare_fd = eventfd(0, EFD_CLOEXEC);
    n->backoff_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (n->spare_fd < 0 || n->backoff_fd < 0) {
        syserr_printf("ipc: reserve descriptors for \"%s\": %s\n", n->path.c_str(),
                      strerror(errno));
        if (n->spare_fd >= 0)
            close(n->spare_fd);
        if (n->backoff_fd >= 0)
            close(n->backoff_fd);
        delete n;
        return -1;
    }
    struct stat bound;
    int fd = plat::bind_unix_socket("ipc", n->path, SOCK_SEQPACKET, backlog, &bound);
    if (fd < 0) {
        close(n->spare_fd);
        close(n->backoff_fd);
        delete n;
        return -1;
    }
    n->kind = "ipc";
    n->fd = fd;
    n->owner = nullptr;
    n->ready = ipc_ready;
    n->dev = bound.st_dev;
    n->ino = bound.st_ino;
    n->max_len = max_len;
    n->open = true;
    s.services.push_back(n); /* room reserved above */
    *svc = n;
    return 0;
}

/* Registers cb with ctx for a function type, replacing an earlier one.
 * 0, or -1 for a null callback. */
int ipcRegisterCBlw(uint32_t type, ipc_cb_t cb, void *ctx)
{
    if (plat::fault("ipcRegisterCBlw"))
        return -1;
    if (cb == nullptr)
        return -1;
    dodarir_recursive_lock hold(ipc_mu);
    try {
        st().callbacks[type] = ipc_reg{cb, ctx};
    } catch (...) {
        return -1;
    }
    return 0;
}

/* Sends one reply packet to a live requester, or queues it when the peer's
 * socket has no room. -1 for a requester that is null, unknown or gone, bad
 * data, a failed send or a full queue (the connection is then dropped once
 * its request is done). */
int ipcSend(void *requester, uint32_t companion, const void *data, int32_t size, int flags)
{
    (void)flags;
    if (plat::fault("ipcSend"))
        return -1;
    if (requester == nullptr || size < 0 || (size > 0 && data == nullptr))
        return -1;
    dodarir_recursive_lock hold(ipc_mu);
    auto it = st().by_token.find(reinterpret_cast<uintptr_t>(requester));
    if (it == st().by_token.end())
        return -1;
    return send_packet(it->second, IPC_PKT_REPLY, companion, data, (size_t)size);
}

/* Closes every connection and service and forgets the callbacks; each
 * service's socket file is removed if it is still the one we bound. Waits
 * for a request in progress on another thread. */
void ipcExit(void)
{
    if (plat::fault("ipcExit"))
        return;
    ipc_state &s = st();
    dodarir_recursive_lock hold(ipc_mu);
    while (!s.by_fd.empty())
        drop_conn(s.by_fd.begin()->second);
    for (ipc_service *svc : s.services) {
        if (!svc->open)
            continue;
        svc->open = false;
        giot_unwatch(svc, svc->fd);
        close(svc->fd);
        svc->fd = -1;
        if (svc->backoff_watched)
            giot_unwatch(svc, svc->backoff_fd);
        svc->backoff_watched = false;
        close(svc->backoff_fd);
        svc->backoff_fd = -1;
        if (svc->spare_fd >= 0)
            close(svc->spare_fd);
        svc->spare_fd = -1;
        svc->shedding = false;
        svc->shed = 0;
        struct stat now;
        if (lstat(svc->path.c_str(), &now) == 0 && now.st_dev == svc->dev && now.st_ino == svc->ino)
            unlink(svc->path.c_str());
    }
    s.callbacks.clear();
}
