/*
 * timer.cpp - the timer service: one-shot timers armed in milliseconds on the
 * monotonic clock. One service thread, started by the first createTimerCB,
 * runs every expired callback, one at a time, with no lock held, so a callback
 * may re-arm or cancel timers. Any thread may arm and cancel. The thread
 * blocks SIGPIPE, SIGTERM and SIGINT so signals land on the main thread.
 */
#include "timer.h"

#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "plat.h"
#include "thread_safety.h"

namespace
{

using mono_clock = std::chrono::steady_clock;

struct timer_slot {
    timer_cb_t cb = nullptr;
    std::string name;
    bool armed = false;
    mono_clock::time_point due;
};

/* The service's state lives on the heap and is never destroyed: the service
 * thread may still wait on it while the process runs its exit handlers. */
dodarir_mutex &timer_lock = *new dodarir_mutex;
std::condition_variable &timer_wake = *new std::condition_variable; /* a timer was armed */
/* id = index + 1; never shrinks */
std::vector<timer_slot> *timers GUARDED_BY(timer_lock) PT_GUARDED_BY(timer_lock);
bool timer_thread_started GUARDED_BY(timer_lock);
/* The deadline the service thread sleeps until (max(): no timer armed; min():
 * it is awake and will look at the table again before it sleeps). An arming
 * wakes it only when the new deadline is earlier, so the guard timer armed and
 * cancelled around every syslog write costs no wake. */
mono_clock::time_point sleeping_until GUARDED_BY(timer_lock) = mono_clock::time_point::min();

/* The service thread: sleeps until the earliest armed deadline, disarms the
 * timer and runs its callback outside the lock. Runs for the process's life. */
void timer_service()
{
    dodarir_unique_lock hold(timer_lock);
    for (;;) {
        timer_slot *next = nullptr;
        for (timer_slot &t : *timers)
            if (t.armed && (next == nullptr || t.due < next->due))
                next = &t;
        if (next == nullptr) {
            sleeping_until = mono_clock::time_point::max();
            hold.wait(timer_wake);
            sleeping_until = mono_clock::time_point::min();
            continue;
        }
        if (mono_clock::now() < next->due) {
            /* a copy: the vector may grow (and move) while we wait unlocked */
            mono_clock::time_point due = next->due;
            sleeping_until = due;
            hold.wait_until(timer_wake, due);
            sleeping_until = mono_clock::time_point::min();
            continue; /* a set or cancel may have changed the set of deadlines */
        }
        next->armed = false;
        timer_cb_t cb = next->cb;
        hold.unlock();
        cb();
        hold.lock();
    }
}

/* The timer of id, or null when id names none. */
timer_slot *find_timer(timer_id_t id) REQUIRES(timer_lock)
{
    if (timers == nullptr || id <= 0 || (size_t)id > timers->size())
        return nullptr;
    return &(*timers)[(size_t)id - 1];
}

} // namespace

/* A disarmed timer calling cb on the service thread; the remaining arguments
 * are unused. Its id (> 0), or -1 for a null callback or no service thread. */
timer_id_t createTimerCB(timer_cb_t cb, const char *name, int a, int b, int c)
{
    if (plat::fault("createTimerCB"))
        return -1;
    (void)a;
    (void)b;
    (void)c;
    if (cb == nullptr)
        return -1;
    try {
        dodarir_lock hold(timer_lock);
        if (timers == nullptr)
            timers = new std::vector<timer_slot>();
        if (!timer_thread_started) {
            if (!plat::start_thread("dodarir-timer", timer_service))
                return -1;
            timer_thread_started = true;
        }
        timer_slot t;
        t.cb = cb;
        t.name = name ? name : "";
        timers->push_back(t);
        return (timer_id_t)timers->size();
    } catch (...) {
        return -1;
    }
}

/* Arms id to fire once, ms (>= 0) from now, replacing any earlier arming.
 * The service thread is woken only when it sleeps past the new deadline; a
 * later deadline is found when it wakes for its own. 0, or -1 for a bad id or
 * a negative period. */
int timer_set_r(timer_id_t id, int ms)
{
    if (plat::fault("timer_set_r"))
        return -1;
    if (ms < 0)
        return -1;
    bool wake;
    {
        dodarir_lock hold(timer_lock);
        timer_slot *t = find_timer(id);
        if (t == nullptr)
            return -1;
        t->armed = true;
        t->due = mono_clock::now() + std::chrono::milliseconds(ms);
        wake = t->due < sleeping_until;
    }
    if (wake)
        timer_wake.notify_one();
    return 0;
}

/* Disarms id; a callback already running is not waited for. 0, or -1 for a
 * bad id. */
int timer_cancel_r(timer_id_t id)
{
    if (plat::fault("timer_cancel_r"))
        return -1;
    dodarir_lock hold(timer_lock);
    timer_slot *t = find_timer(id);
    if (t == nullptr)
        return -1;
    t->armed = false;
    return 0;
}
