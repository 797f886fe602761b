/*
 * raslog_send.cpp - the library's hand-over to the daemon: the process's one
 * datagram socket to <root>/run/dodarir/raslog.sock, the bounded wait for
 * room in it, the count of messages that could not be handed over and its
 * report to the daemon, and the process's identity across fork. Runs on the
 * caller's threads, any number at once; nothing here allocates, and no call
 * waits longer than the bound it was given.
 *
 * The socket is made once and is closed only by raslog_close and in a child
 * after fork: a descriptor closed under a thread that is about to send on it
 * could be another file's by then. It is non-blocking and close-on-exec, and
 * every send is MSG_DONTWAIT | MSG_NOSIGNAL; a full socket is waited on with
 * ppoll until the bound. A daemon that restarted or was replaced leaves the
 * connection on a dead socket, so the send is refused; the same socket is
 * then connected again to the path, which names the new daemon's socket by
 * now (a datagram socket may be connected any number of times). Only
 * connecting takes the lock; sends run side by side. A child after fork
 * closes its copy (it is the parent's open socket, whose connection the
 * child must not move) and makes its own at its first send; its pid,
 * sequence numbers and loss counts start afresh.
 */
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dodarir/raslog.h>

#include "dodarir_wire.h"
#include "process.h"
#include "raslog.h"
#include "raslog_catalog.h"

namespace
{

constexpr ssize_t RECORD_LEN = (ssize_t)sizeof(raslog_msg_t);
/* A wait ends this much before its bound (a quarter of a bound under 2 ms),
 * so that the timer's slack, the wake-up and the thread's turn on a
 * processor do not carry the call past the bound. */
constexpr int64_t WAKE_MARGIN_NS = 500000;
constexpr size_t IDENT_LEN = 32; /* the program's name in LOGD-5, NUL included */

/* LOGD-5, the report of this process's own loss. The definition is the
 * library's, like a generated header's, so the report reads the same
 * whatever catalogs the daemon has; catalog/logd.catalog holds the same. */
const rlmc_def_t loss_def = {
    0x50005,
    1,
    RASLOG_WARNING,
    "LOGD-5",
    "Messages lost by %1 (pid %2): %3 could not be handed to the log daemon",
    (uint32_t)RASLOG_ARG_STR | (uint32_t)RASLOG_ARG_INT << 2 | (uint32_t)RASLOG_ARG_INT << 4,
    3,
};

/* The connection. conn_lock serialises connecting, closing and the program
 * name; every send reads sock and connected without it. */
pthread_mutex_t conn_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> sock{-1}; /* the socket, -1 until the first send; written under conn_lock */
std::atomic<bool> connected{false}; /* the last connect held, as far as sends know */
std::atomic<uint32_t> conn_gen{
    0}; /* connects made: a refused send that saw gen g connects again only if no other did since */
dev_t sock_dev; /* the socket's identity, to know it is still ours (conn_lock) */
ino_t sock_ino;
struct sockaddr_un
    daemon_addr; /* the intake socket under DODARIR_ROOT, made at the first connect (conn_lock) */
int addr_state;  /* 0 not made yet, 1 made, -1 the path does not fit an address */
char ident[IDENT_LEN]; /* raslog_set_ident's name; "" the default (conn_lock) */

std::atomic<int> wait_bound{RASLOG_WAIT_DEFAULT_MS}; /* raslog_set_wait_ms; read by every send */
std::atomic<bool> backlogged{
    false}; /* a send ran out of the process's bound; the next to go through clears it */
std::atomic<uint64_t> lost{0};       /* messages not handed over; a child starts at 0 */
std::atomic<uint64_t> unreported{0}; /* of those, the ones no LOGD-5 has reported yet */
std::atomic<int32_t> own_pid{0};     /* getpid() at load, again in a child */
std::atomic<uint32_t> seq{1};        /* the next record's sequence number */

/* ---- the process across fork ---------------------------------------------------- */

/* fork() takes the lock first, so that the child's copy of it is free and the
 * connection state it inherits is whole. */
void before_fork()
{
    pthread_mutex_lock(&conn_lock);
}

void after_fork_parent()
{
    pthread_mutex_unlock(&conn_lock);
}

void after_fork_child()
{
    int fd = sock.load(std::memory_order_relaxed);
    if (fd >= 0)
        close(fd); /* this process's descriptor only; the parent keeps its socket */
    sock.store(-1, std::memory_order_relaxed);
    connected.store(false, std::memory_order_relaxed);
    own_pid.store((int32_t)getpid(), std::memory_order_relaxed);
    seq.store(1, std::memory_order_relaxed);
    lost.store(0, std::memory_order_relaxed);
    unreported.store(0, std::memory_order_relaxed);
    backlogged.store(false, std::memory_order_relaxed);
    pthread_mutex_unlock(&conn_lock);
}

/* At load, before any call: nothing that a send does later needs memory. */
__attribute__((constructor)) void library_loaded()
{
    own_pid.store((int32_t)getpid(), std::memory_order_relaxed);
    (void)pthread_atfork(before_fork, after_fork_parent, after_fork_child);
}

/* ---- connecting -------------------------------------------------------------------- */

/* daemon_addr from DODARIR_ROOT ("" or unset: /, trailing slashes dropped),
 * as the daemon resolves it. */
void make_address()
{
    const char *root = getenv("DODARIR_ROOT");
    if (root == nullptr)
        root = "";
    size_t len = strlen(root);
    while (len > 0 && root[len - 1] == '/')
        --len;
    memset(&daemon_addr, 0, sizeof daemon_addr);
    daemon_addr.sun_family = AF_UNIX;
    int n = snprintf(daemon_addr.sun_path, sizeof daemon_addr.sun_path,
                     "%.*s/run/dodarir/" RASLOG_SOCKET_NAME, (int)len, root);
    addr_state = (n > 0 && (size_t)n < sizeof daemon_addr.sun_path) ? 1 : -1;
}

/* Whether fd is still the socket this library made (the program may have
 * closed it, and the number may name another file of its own by now). */
bool still_ours(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == sock_dev &&
           st.st_ino == sock_ino;
}

/* The result of a connect that failed with err. */
int connect_failure(int err)
{
    switch (err) {
    case EACCES:
    case EPERM:
        return RASLOG_EACCES;
    case ENOENT:
    case ECONNREFUSED:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return RASLOG_ENODAEMON;
    default:
        return RASLOG_EIO;
    }
}

/* Makes the socket when there is none (or the program took it), and
 * connects it to the intake socket. 0, or RASLOG_ENODAEMON, RASLOG_EACCES,
 * RASLOG_EIO with errno saying why. Holds conn_lock. */
int connect_locked()
{
    if (addr_state == 0)
        make_address();
    if (addr_state < 0) {
        errno = ENAMETOOLONG;
        return RASLOG_ENODAEMON;
    }
    int fd = sock.load(std::memory_order_relaxed);
    if (fd >= 0 && !still_ours(fd)) {
        fd = -1; /* not closed: the number is not ours any more */
        sock.store(-1, std::memory_order_release);
    }
    if (fd < 0) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return RASLOG_EIO;
        struct stat st;
        if (fstat(fd, &st) == 0) {
            sock_dev = st.st_dev;
            sock_ino = st.st_ino;
        }
        sock.store(fd, std::memory_order_release);
    }
    if (connect(fd, (const struct sockaddr *)&daemon_addr, sizeof daemon_addr) != 0) {
        int err = errno;
        connected.store(false, std::memory_order_release);
        errno = err;
        return connect_failure(err);
    }
    conn_gen.fetch_add(1, std::memory_order_acq_rel);
    connected.store(true, std::memory_order_release);
    return 0;
}

/* Connects again unless another thread has done so since this one saw
 * generation seen. 0 or connect_locked's failure. */
int reconnect(uint32_t seen)
{
    pthread_mutex_lock(&conn_lock);
    int rc = 0;
    if (!connected.load(std::memory_order_acquire) ||
        conn_gen.load(std::memory_order_acquire) == seen)
        rc = connect_locked();
    int err = errno;
    pthread_mutex_unlock(&conn_lock);
    errno = err;
    return rc;
}

/* ---- handing over ---------------------------------------------------------------- */

int64_t monotonic_ns()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* A send's errno that says the daemon's socket went away: closed (the daemon
 * ended or was replaced), or shut for reading (it is ending). */
bool daemon_gone(int err)
{
    return err == ECONNREFUSED || err == ENOTCONN || err == EPIPE || err == ECONNRESET;
}

/* Sends one record, waiting at most wait_ms (>= 0) for room, connecting
 * first when needed and once more when the daemon's socket went away.
 * 0, RASLOG_ETIMEDOUT, RASLOG_ENODAEMON, RASLOG_EACCES or RASLOG_EIO (errno
 * says why). Counts nothing. */
int deliver(const raslog_msg_t *m, int wait_ms)
{
    uint32_t gen = conn_gen.load(std::memory_order_acquire);
    if (!connected.load(std::memory_order_acquire)) {
        int rc = reconnect(gen);
        if (rc != 0)
            return rc;
        gen = conn_gen.load(std::memory_order_acquire);
    }
    int fd = sock.load(std::memory_order_acquire);
    bool reconnected = false;
    int64_t deadline = -1;
    for (;;) {
        ssize_t n = send(fd, m, (size_t)RECORD_LEN, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == RECORD_LEN)
            return 0;
        if (n >= 0) {
            errno = EMSGSIZE;
            return RASLOG_EIO;
        }
        int err = errno;
        if (err == EINTR)
            continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            /* The daemon's socket is full: wait for room until the bound,
             * counted from the first refusal, less the wake-up margin. */
            if (wait_ms <= 0)
                return RASLOG_ETIMEDOUT;
            int64_t now = monotonic_ns();
            if (deadline < 0) {
                int64_t bound = (int64_t)wait_ms * 1000000;
                deadline = now + bound - std::min(WAKE_MARGIN_NS, bound / 4);
            }
            if (now >= deadline)
                return RASLOG_ETIMEDOUT;
            struct pollfd p = {fd, POLLOUT, 0};
            int64_t left = deadline - now;
            struct timespec ts = {(time_t)(left / 1000000000), (long)(left % 1000000000)};
            (void)ppoll(&p, 1, &ts, nullptr); /* a signal, a time-out: the send says */
            continue;
        }
        if ((daemon_gone(err) || err == EBADF || err == ENOTSOCK) && !reconnected) {
            reconnected = true;
            int rc = reconnect(gen);
            if (rc != 0)
                return rc;
            gen = conn_gen.load(std::memory_order_acquire);
            fd = sock.load(std::memory_order_acquire);
            continue;
        }
        errno = err;
        return daemon_gone(err) ? RASLOG_ENODAEMON : RASLOG_EIO;
    }
}

/* Sends LOGD-5 for what is unreported, without waiting; what it could not
 * report stays counted for the next send that goes through. */
void report_loss()
{
    uint64_t n = unreported.exchange(0, std::memory_order_acq_rel);
    if (n == 0)
        return;
    uint64_t told = n > (uint64_t)INT32_MAX ? (uint64_t)INT32_MAX : n;
    if (told < n)
        unreported.fetch_add(n - told, std::memory_order_relaxed);

    char name[IDENT_LEN];
    pthread_mutex_lock(&conn_lock);
    const char *who = ident[0] != '\0' ? ident : program_invocation_short_name;
    snprintf(name, sizeof name, "%s", (who != nullptr && who[0] != '\0') ? who : "?");
    pthread_mutex_unlock(&conn_lock);

    raslog_arg_t args[3] = {raslog_arg_str(name), raslog_arg_int(own_pid.load()),
                            raslog_arg_int((int32_t)told)};
    raslog_msg_t m;
    int err = errno; /* the caller's send succeeded: its errno stays as it was */
    if (raslog_build(&loss_def, nullptr, args, 3, &m) != 0 || deliver(&m, 0) != 0)
        unreported.fetch_add(told, std::memory_order_relaxed);
    errno = err;
}

/* Hands one record over with wait_ms (RASLOG_WAIT_PROCESS: the process's
 * bound, or none while backlogged), counts it when it cannot, and reports
 * earlier losses once it could. */
int hand_over(const raslog_msg_t *m, int wait_ms)
{
    bool process_bound = wait_ms == RASLOG_WAIT_PROCESS;
    if (process_bound)
        wait_ms = backlogged.load(std::memory_order_relaxed)
                      ? 0
                      : wait_bound.load(std::memory_order_relaxed);
    int rc = deliver(m, wait_ms);
    if (rc == 0) {
        if (backlogged.load(std::memory_order_relaxed))
            backlogged.store(false, std::memory_order_relaxed);
        if (unreported.load(std::memory_order_relaxed) != 0)
            report_loss();
        return 0;
    }
    if (rc == RASLOG_ETIMEDOUT && process_bound)
        backlogged.store(true, std::memory_order_relaxed);
    lost.fetch_add(1, std::memory_order_relaxed);
    unreported.fetch_add(1, std::memory_order_relaxed);
    return rc;
}

} // namespace

namespace raslog_lib
{

int32_t process_pid()
{
    return own_pid.load(std::memory_order_relaxed);
}

uint32_t next_seq()
{
    return seq.fetch_add(1, std::memory_order_relaxed);
}

} // namespace raslog_lib

extern "C" {

int raslog_send_record(const raslog_msg_t *msg, int wait_ms)
{
    if (msg == nullptr || wait_ms < RASLOG_WAIT_PROCESS)
        return RASLOG_EINVAL;
    return hand_over(msg, wait_ms);
}

int raslog_send_def_wait(const rlmc_def_t *def, const raslog_fields_t *fields,
                         const raslog_arg_t *args, int nargs, int wait_ms)
{
    if (wait_ms < RASLOG_WAIT_PROCESS)
        return RASLOG_EINVAL;
    raslog_msg_t m;
    int rc = raslog_build(def, fields, args, nargs, &m);
    return rc != 0 ? rc : hand_over(&m, wait_ms);
}

int raslog_send_def(const rlmc_def_t *def, const raslog_fields_t *fields, const raslog_arg_t *args,
                    int nargs)
{
    return raslog_send_def_wait(def, fields, args, nargs, RASLOG_WAIT_PROCESS);
}

int raslog_send_id_wait(uint32_t msg_id, const raslog_fields_t *fields, const raslog_arg_t *args,
                        int nargs, int wait_ms)
{
    /* one lookup: the definition and its scope from the same table, whatever
     * a reload does meanwhile; the record stays valid for the process */
    const rlmc_msg_t *m = rlmc_find(msg_id);
    if (m == nullptr)
        return RASLOG_EUNKNOWN;
    raslog_fields_t own = RASLOG_FIELDS_INIT(0);
    if (fields == nullptr) {
        own.sw_scope = m->scope == 1 ? 1 : 0;
        fields = &own;
    }
    return raslog_send_def_wait(&m->def, fields, args, nargs, wait_ms);
}

int raslog_send_id(uint32_t msg_id, const raslog_fields_t *fields, const raslog_arg_t *args,
                   int nargs)
{
    return raslog_send_id_wait(msg_id, fields, args, nargs, RASLOG_WAIT_PROCESS);
}

int raslog_reload_catalogs(void)
{
    /* the library reports nothing on the program's output: a file left out
     * is the daemon's to name, at its own load */
    int n = rlmc_catalog_load(nullptr, nullptr);
    return n < 0 ? RASLOG_EIO : n;
}

int raslog_set_wait_ms(int wait_ms)
{
    if (wait_ms < 0)
        return RASLOG_EINVAL;
    return wait_bound.exchange(wait_ms, std::memory_order_relaxed);
}

int raslog_get_wait_ms(void)
{
    return wait_bound.load(std::memory_order_relaxed);
}

uint64_t raslog_lost_count(void)
{
    return lost.load(std::memory_order_relaxed);
}

uint64_t raslog_unreported_count(void)
{
    return unreported.load(std::memory_order_relaxed);
}

void raslog_set_ident(const char *name)
{
    pthread_mutex_lock(&conn_lock);
    snprintf(ident, sizeof ident, "%s", name != nullptr ? name : "");
    pthread_mutex_unlock(&conn_lock);
}

int raslog_open(void)
{
    pthread_mutex_lock(&conn_lock);
    int rc = connected.load(std::memory_order_acquire) ? 0 : connect_locked();
    int err = errno;
    pthread_mutex_unlock(&conn_lock);
    errno = err;
    return rc;
}

void raslog_close(void)
{
    pthread_mutex_lock(&conn_lock);
    int fd = sock.load(std::memory_order_relaxed);
    if (fd >= 0 && still_ours(fd))
        close(fd);
    sock.store(-1, std::memory_order_release);
    connected.store(false, std::memory_order_release);
    pthread_mutex_unlock(&conn_lock);
}

} /* extern "C" */
