/*
 * msgq.cpp - the message queue: a bounded ring of fixed-size records under a
 * mutex and condition variable. Any thread sends (never waiting); one thread
 * receives, with a time-out. The outstanding count is the first word of the
 * handle's object, kept with atomic operations so readers need no lock.
 * Queues live for the whole process; handles are checked against a registry
 * before any use, so a stale or wild handle is refused, never dereferenced.
 */
#include "msgq.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "plat.h"
#include "thread_safety.h"

namespace
{

/* Largest ring a queue may hold; guards the size product against overflow. */
constexpr long long MSGQ_MAX_BYTES = 64LL * 1024 * 1024;
/* How long a receive on a bad handle with "wait for ever" sleeps before it fails. */
constexpr int MSGQ_BAD_HANDLE_SLEEP_MS = 1000;
/* How many queues a process may create (they are never deleted). */
constexpr int MSGQ_MAX_QUEUES = 1024;

struct msg_queue {
    struct msg_q head; /* what the handle points to: num_msgs, read without lock */
    std::string name;
    int rec_len = 0;
    int capacity = 0;
    /* capacity * rec_len bytes from calloc: a large block comes as fresh
     * zero pages, resident only once records reach them, so an idle
     * daemon's 4096-record queue costs no memory */
    unsigned char *ring = nullptr;

    dodarir_mutex lock;
    std::condition_variable nonempty;
    int first GUARDED_BY(lock) = 0;   /* slot of the oldest record */
    int count GUARDED_BY(lock) = 0;   /* records held */
    int waiting GUARDED_BY(lock) = 0; /* receivers blocked on nonempty */
};

/* Every queue created, published with release stores; never removed. */
std::atomic<msg_queue *> registry[MSGQ_MAX_QUEUES];
std::atomic<int> registered{0};

/* The queue behind a handle, or null when the handle is not one of ours. */
msg_queue *lookup(MSG_Q_ID q)
{
    if (q == nullptr)
        return nullptr;
    int n = registered.load(std::memory_order_acquire);
    if (n > MSGQ_MAX_QUEUES)
        n = MSGQ_MAX_QUEUES;
    for (int i = n - 1; i >= 0; --i) {
        msg_queue *e = registry[i].load(std::memory_order_acquire);
        if (e != nullptr && &e->head == q)
            return e;
    }
    return nullptr;
}

} // namespace

/* A queue of max_msgs records of msg_len bytes. options is unused. Null on a
 * size that is not positive or too large, on allocation failure, or when the
 * registry is full. */
MSG_Q_ID msgQCreate(int max_msgs, int msg_len, int options, const char *name)
{
    if (plat::fault("msgQCreate"))
        return nullptr;
    (void)options;
    if (max_msgs <= 0 || msg_len <= 0 || (long long)max_msgs * msg_len > MSGQ_MAX_BYTES)
        return nullptr;
    try {
        int slot = registered.fetch_add(1, std::memory_order_acq_rel);
        if (slot >= MSGQ_MAX_QUEUES)
            return nullptr;
        msg_queue *q = new msg_queue();
        q->head.num_msgs = 0;
        q->name = name ? name : "";
        q->rec_len = msg_len;
        q->capacity = max_msgs;
        q->ring = (unsigned char *)calloc((size_t)max_msgs, (size_t)msg_len);
        if (q->ring == nullptr) {
            delete q;
            return nullptr;
        }
        registry[slot].store(q, std::memory_order_release);
        return &q->head;
    } catch (...) {
        return nullptr;
    }
}

/* Copies one record into q. Never waits: timeout and prio are ignored (the
 * order is FIFO). 0 when queued; -1 when full, bad handle or wrong length. */
int msgQSend(MSG_Q_ID q, const void *buf, int len, int timeout, int prio)
{
    if (plat::fault("msgQSend"))
        return -1;
    (void)timeout;
    (void)prio;
    msg_queue *e = lookup(q);
    if (e == nullptr || buf == nullptr || len != e->rec_len)
        return -1;
    bool wake;
    {
        dodarir_lock hold(e->lock);
        if (e->count >= e->capacity)
            return -1;
        int slot = (e->first + e->count) % e->capacity;
        memcpy(&e->ring[(size_t)slot * (size_t)e->rec_len], buf, (size_t)len);
        e->count++;
        __atomic_add_fetch(&e->head.num_msgs, 1, __ATOMIC_RELEASE);
        /* a blocked receiver waits for an empty queue to fill: wake one only
         * while records are fewer than receivers not yet woken for one */
        wake = e->count <= e->waiting;
    }
    if (wake)
        e->nonempty.notify_one();
    return 0;
}

/* Takes the oldest record of q into buf, waiting at most timeout_ms (< 0: for
 * ever, 0: not at all). 0 received, 1 timed out, -1 on failure with nothing
 * delivered. A bad handle sleeps for the time-out first, so an event loop over
 * a missing queue does not spin. */
int msgQReceive(MSG_Q_ID q, void *buf, int len, int timeout_ms)
{
    if (plat::fault("msgQReceive"))
        return -1;
    msg_queue *e = lookup(q);
    if (e == nullptr || buf == nullptr || len != e->rec_len) {
        int ms = timeout_ms < 0 ? MSGQ_BAD_HANDLE_SLEEP_MS : timeout_ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return -1;
    }
    dodarir_unique_lock hold(e->lock);
    if (e->count == 0) {
        if (timeout_ms == 0)
            return 1;
        e->waiting++;
        if (timeout_ms < 0) {
            while (e->count == 0)
                hold.wait(e->nonempty);
        } else {
            auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
            while (e->count == 0)
                if (hold.wait_until(e->nonempty, deadline) == std::cv_status::timeout)
                    break;
        }
        e->waiting--;
        if (e->count == 0)
            return 1;
    }
    memcpy(buf, &e->ring[(size_t)e->first * (size_t)e->rec_len], (size_t)len);
    e->first = (e->first + 1) % e->capacity;
    e->count--;
    __atomic_sub_fetch(&e->head.num_msgs, 1, __ATOMIC_RELEASE);
    return 0;
}
