/*
 * timer_test.cpp - the timer service on its own, in-process: a timer fires
 * once on the service thread, a cancelled one never, a re-armed one at its new
 * time, earlier or later than the one the service sleeps until; bad ids fail.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "harness.h"
#include "timer.h"

namespace
{

std::atomic<int> fired_a{0}, fired_b{0}, fired_c{0}, fired_d{0};
std::atomic<bool> on_caller_thread{false};
pthread_t test_thread;

void cb_a()
{
    if (pthread_equal(pthread_self(), test_thread))
        on_caller_thread = true;
    fired_a++;
}
void cb_b()
{
    fired_b++;
}
void cb_c()
{
    fired_c++;
}
void cb_d()
{
    fired_d++;
}

TEST(Timer, FiresOnceOnTheServiceThread)
{
    test_thread = pthread_self();
    timer_id_t id = createTimerCB(cb_a, "once", 0, 0, 1);
    ASSERT_GT(id, 0);
    ASSERT_EQ(timer_set_r(id, 20), 0);
    EXPECT_TRUE(dtest::wait_until([] { return fired_a.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(fired_a.load(), 1) << "a one-shot timer fires once per arming";
    EXPECT_FALSE(on_caller_thread);
    // Armed again, it fires again.
    ASSERT_EQ(timer_set_r(id, 0), 0);
    EXPECT_TRUE(dtest::wait_until([] { return fired_a.load() == 2; }));
}

TEST(Timer, CancelledInTimeNeverFires)
{
    timer_id_t id = createTimerCB(cb_b, "cancelled", 0, 0, 1);
    ASSERT_GT(id, 0);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(timer_set_r(id, 300), 0);
    ASSERT_EQ(timer_cancel_r(id), 0);
    // "In time" only when this thread was not held up past the deadline.
    bool in_time = std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(300);
    // Another timer due later than the cancelled one proves the service ran past it.
    timer_id_t later = createTimerCB(cb_c, "later", 0, 0, 1);
    ASSERT_GT(later, 0);
    ASSERT_EQ(timer_set_r(later, 500), 0);
    EXPECT_TRUE(dtest::wait_until([] { return fired_c.load() == 1; }));
    if (in_time) {
        EXPECT_EQ(fired_b.load(), 0);
    }
}

TEST(Timer, ReArmingMovesTheDeadline)
{
    fired_c = 0;
    timer_id_t id = createTimerCB(cb_c, "rearmed", 0, 0, 1);
    ASSERT_GT(id, 0);
    ASSERT_EQ(timer_set_r(id, 60000), 0);
    ASSERT_EQ(timer_set_r(id, 10), 0);
    EXPECT_TRUE(dtest::wait_until([] { return fired_c.load() == 1; }, 5000));
    ASSERT_EQ(timer_cancel_r(id), 0);
}

TEST(Timer, ReArmingLaterFiresOnlyAtTheLaterDeadline)
{
    /* the service sleeps until the first deadline and is not woken for the
     * later one: it must find the later one when it wakes, not fire early */
    timer_id_t id = createTimerCB(cb_d, "postponed", 0, 0, 1);
    ASSERT_GT(id, 0);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(timer_set_r(id, 100), 0);
    ASSERT_EQ(timer_set_r(id, 3000), 0);
    // Held up past the first deadline before the move, the timer rightly
    // fired there as well; the checks hold only when the move came in time.
    bool moved_in_time = std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (moved_in_time && std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(2500)) {
        EXPECT_EQ(fired_d.load(), 0) << "fired at the deadline it was moved from";
    }
    EXPECT_TRUE(dtest::wait_until([] { return fired_d.load() >= 1; }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (moved_in_time) {
        EXPECT_EQ(fired_d.load(), 1);
    }
}

TEST(Timer, BadIdsAndArgumentsFail)
{
    EXPECT_EQ(createTimerCB(nullptr, "none", 0, 0, 0), -1);
    for (timer_id_t id : {-1, 0, 1000000}) {
        EXPECT_EQ(timer_set_r(id, 10), -1) << id;
        EXPECT_EQ(timer_cancel_r(id), -1) << id;
    }
    timer_id_t id = createTimerCB(cb_b, "negative", 0, 0, 0);
    ASSERT_GT(id, 0);
    EXPECT_EQ(timer_set_r(id, -5), -1);
}

} // namespace
