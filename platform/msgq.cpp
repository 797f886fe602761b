/*
 * msgq.cpp - the message queue: a bounded ring of fixed-size records under a
 * mutex and condition variable. Any thread sends (never waiting); one thread
 * receives, with a time-out. The outstanding count is the first word of the
 * handle's object, kept with atomic operations so readers need no lock.
 * Queues live for the whole process; handles are checked against a registry
 * before any use, so a stale or wild handle is refused, never dereferenced.
 *
 * Wake-ups: a send wakes a blocked receiver only when the queue was empty
 * for it, so a run of sends wakes it once; a sender inside a
 * plat::queue_wake_batch (the intake's drain) wakes it at the batch's end
 * instead, so the receiver takes the whole run at once and never meets the
 * sender on the lock record by record.
 *
 * A receiver may also nap (DODARIR_QUEUE_NAP_US, default 0: never; at most
 * the latency budget, plat::latency_budget_us): one that took a record on
 * its last call and finds the queue empty then waits up to the nap time
 * without counting as waiting, so a send during the nap wakes nobody.
 * NAP_PROMPT records held end the nap at once. A nap that ends with the
 * queue still empty leaves the receiver in the ordinary wait, where the first
 * record wakes it at once, and no call ever waits longer than its time-out.
 *
 * The receiver takes what the ring holds, up to a batch (RECV_BATCH records,
 * at most BATCH_BYTES), in one hold of the lock, and hands the rest of the
 * batch out on its next calls without taking the lock again: while a stream
 * flows the sending and receiving threads meet on the lock once per batch,
 * not once per record, so neither sleeps on it behind the other. A record
 * counts as held until it is handed out: the bound is checked against the
 * outstanding count, which falls only then, so a queue of N never holds more
 * than N however the records are split between the ring and the batch.
 *
 * Memory: an empty queue starts again at slot 0, so records only reach the
 * ring's first pages unless they pile up; once a backlog has drained and the
 * queue is idle, the pages it reached are given back.
 */
#include "msgq.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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
/* The nap when DODARIR_QUEUE_NAP_US does not set one. */
constexpr long NAP_US_DEFAULT = 0;
/* Records held that end a nap at once. */
constexpr int NAP_PROMPT = 64;
/* Pages at the start of the ring that are never given back. */
constexpr size_t RING_KEPT_PAGES = 1;
/* The receiver's batch: at most this many records, and this many bytes. */
constexpr int RECV_BATCH = 32;
constexpr long long BATCH_BYTES = 4096;

/* The nap time in µs, read once: never past the latency budget. */
long nap_us()
{
    static const long us = [] {
        const char *e = getenv("DODARIR_QUEUE_NAP_US");
        long v = NAP_US_DEFAULT;
        if (e != nullptr && *e != '\0') {
            char *end = nullptr;
            long set = strtol(e, &end, 10);
            if (*end == '\0' && set >= 0)
                v = set;
        }
        return std::min(v, plat::latency_budget_us());
    }();
    return us;
}

struct msg_queue {
    struct msg_q head; /* what the handle points to: num_msgs, read without lock */
    std::string name;
    int rec_len = 0;
    int capacity = 0;
    /* capacity * rec_len bytes, mapped: fresh zero pages, resident only once
     * records reach them, so an idle daemon's 4096-record queue costs one page */
    unsigned char *ring = nullptr;
    size_t ring_bytes = 0;

    dodarir_mutex lock;
    std::condition_variable nonempty;
    std::condition_variable prompt;          /* a napping receiver: NAP_PROMPT records held */
    int first GUARDED_BY(lock) = 0;          /* slot of the oldest record */
    int count GUARDED_BY(lock) = 0;          /* records held */
    int waiting GUARDED_BY(lock) = 0;        /* receivers blocked on nonempty */
    int napping GUARDED_BY(lock) = 0;        /* receivers napping on prompt */
    bool prompted GUARDED_BY(lock) = false;  /* prompt signalled in this nap */
    bool took_last GUARDED_BY(lock) = false; /* the last receive took a record */
    int deepest GUARDED_BY(lock) = 0;        /* highest slot reached since given back */

    /* The receiver's batch: records moved out of the ring together, handed
     * out in order from batch_next. Filled under the queue's lock, emptied
     * under its own alone, which keeps two receiving threads apart; a lone
     * receiver never waits on it. */
    dodarir_mutex recv_lock;
    int batch_cap = 0; /* records the batch holds at most; 0: no batch */
    unsigned char *batch PT_GUARDED_BY(recv_lock) = nullptr; /* batch_cap records, new[] */
    int batch_next GUARDED_BY(recv_lock) = 0;
    int batch_count GUARDED_BY(recv_lock) = 0;
};

size_t page_bytes()
{
    static const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    return page;
}

/* Gives back the ring's pages past the kept ones that records reached, once
 * the queue is empty: an overload leaves no resident memory behind. */
void give_back(msg_queue *e) REQUIRES(e->lock)
{
    size_t page = page_bytes();
    size_t from = RING_KEPT_PAGES * page;
    size_t to = ((size_t)e->deepest * (size_t)e->rec_len + page - 1) / page * page;
    if (to > e->ring_bytes)
        to = e->ring_bytes / page * page;
    if (to > from)
        (void)madvise(e->ring + from, to - from, MADV_DONTNEED);
    e->deepest = 0;
}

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

/* The queues whose receiver this thread owes a wake-up, inside a
 * queue_wake_batch; one owed past the list's room is woken at once. */
constexpr int OWED_MAX = 4;
thread_local int batching = 0;
thread_local msg_queue *owed[OWED_MAX];
thread_local int owed_wakes[OWED_MAX]; /* signals owed to each */
thread_local int owed_count = 0;

/* Wakes q's receiver now, or at the end of this thread's batch. */
void wake_receiver(msg_queue *e)
{
    if (batching > 0) {
        for (int i = 0; i < owed_count; ++i)
            if (owed[i] == e) {
                ++owed_wakes[i];
                return;
            }
        if (owed_count < OWED_MAX) {
            owed[owed_count] = e;
            owed_wakes[owed_count++] = 1;
            return;
        }
    }
    e->nonempty.notify_one();
}

/* Hands out the batch's next record into buf: false when the batch is
 * empty. Takes the batch's lock alone, or inside the queue's: never the
 * other way round, so no receiver waits on the queue holding the batch. */
bool from_batch(msg_queue *e, void *buf)
{
    dodarir_lock mine(e->recv_lock);
    if (e->batch_next >= e->batch_count)
        return false;
    memcpy(buf, &e->batch[(size_t)e->batch_next * (size_t)e->rec_len], (size_t)e->rec_len);
    e->batch_next++;
    __atomic_sub_fetch(&e->head.num_msgs, 1, __ATOMIC_RELEASE);
    return true;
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
        q->ring_bytes = (size_t)max_msgs * (size_t)msg_len;
        void *ring = mmap(nullptr, q->ring_bytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (ring == MAP_FAILED) {
            delete q;
            return nullptr;
        }
        q->ring = (unsigned char *)ring;
        /* without a batch (records too large, or no memory for it) each
         * receive takes the lock */
        int cap = (int)std::min<long long>({RECV_BATCH, BATCH_BYTES / msg_len, max_msgs});
        if (cap > 1)
            q->batch = new (std::nothrow) unsigned char[(size_t)cap * (size_t)msg_len];
        q->batch_cap = q->batch != nullptr ? cap : 0;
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
    bool wake, end_nap = false;
    {
        dodarir_lock hold(e->lock);
        /* records in the receiver's batch are held too: the bound is on
         * every record not yet handed out */
        if (__atomic_load_n(&e->head.num_msgs, __ATOMIC_ACQUIRE) >= e->capacity)
            return -1;
        int slot = (e->first + e->count) % e->capacity;
        memcpy(&e->ring[(size_t)slot * (size_t)e->rec_len], buf, (size_t)len);
        e->count++;
        if (slot >= e->deepest)
            e->deepest = slot + 1;
        __atomic_add_fetch(&e->head.num_msgs, 1, __ATOMIC_RELEASE);
        /* a blocked receiver waits for an empty queue to fill: wake one only
         * while records are fewer than receivers not yet woken for one */
        wake = e->count <= e->waiting;
        if (e->napping > 0 && !e->prompted && e->count >= NAP_PROMPT) {
            e->prompted = true;
            end_nap = true;
        }
    }
    if (wake)
        wake_receiver(e);
    if (end_nap)
        e->prompt.notify_all();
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
    if (from_batch(e, buf))
        return 0;
    dodarir_unique_lock hold(e->lock);
    /* another receiver may have filled the batch meanwhile: its records
     * are older than the ring's */
    if (from_batch(e, buf))
        return 0;
    if (e->count == 0) {
        if (timeout_ms == 0) {
            e->took_last = false;
            return 1;
        }
        auto start = std::chrono::steady_clock::now();
        auto deadline = start + std::chrono::milliseconds(timeout_ms);
        long nap = nap_us();
        if (e->took_last && nap > 0) {
            auto nap_end = start + std::chrono::microseconds(nap);
            if (timeout_ms > 0 && deadline < nap_end)
                nap_end = deadline;
            e->napping++;
            e->prompted = false;
            while (e->count < NAP_PROMPT && !e->prompted)
                if (hold.wait_until(e->prompt, nap_end) == std::cv_status::timeout)
                    break;
            e->napping--;
        }
        if (e->count == 0) {
            /* idle: what a backlog reached is given back before the wait */
            if ((size_t)e->deepest * (size_t)e->rec_len > RING_KEPT_PAGES * page_bytes())
                give_back(e);
            e->waiting++;
            if (timeout_ms < 0) {
                while (e->count == 0)
                    hold.wait(e->nonempty);
            } else {
                while (e->count == 0)
                    if (hold.wait_until(e->nonempty, deadline) == std::cv_status::timeout)
                        break;
            }
            e->waiting--;
        }
        if (from_batch(e, buf))
            return 0;
        if (e->count == 0) {
            e->took_last = false;
            return 1;
        }
    }
    /* the oldest record to the caller, the ones after it (as many as the
     * batch holds) into the batch */
    int take = std::min(e->count, e->batch_cap > 0 ? e->batch_cap + 1 : 1);
    memcpy(buf, &e->ring[(size_t)e->first * (size_t)e->rec_len], (size_t)len);
    {
        dodarir_lock mine(e->recv_lock);
        for (int k = 1; k < take; ++k) {
            int slot = (e->first + k) % e->capacity;
            memcpy(&e->batch[(size_t)(k - 1) * (size_t)e->rec_len],
                   &e->ring[(size_t)slot * (size_t)e->rec_len], (size_t)len);
        }
        e->batch_next = 0;
        e->batch_count = take - 1;
    }
    e->first = (e->first + take) % e->capacity;
    e->count -= take;
    if (e->count == 0)
        e->first = 0; /* the next records start at the ring's first page again */
    e->took_last = true;
    __atomic_sub_fetch(&e->head.num_msgs, 1, __ATOMIC_RELEASE);
    return 0;
}

plat::queue_wake_batch::queue_wake_batch()
{
    ++batching;
}

/* A receiver that was blocked when a send owed it a signal is still blocked
 * (its waiting count stands) or has timed out and found the records: the
 * signals the sends owed, given now (one, for the one receiver a queue
 * has), reach it, and nothing is lost between. */
plat::queue_wake_batch::~queue_wake_batch()
{
    if (--batching > 0)
        return;
    for (int i = 0; i < owed_count; ++i)
        for (int k = 0; k < owed_wakes[i]; ++k)
            owed[i]->nonempty.notify_one();
    owed_count = 0;
}
