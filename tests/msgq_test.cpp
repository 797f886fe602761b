/*
 * msgq_test.cpp - the message queue on its own, in-process: order, bounds,
 * time-outs, bad handles and lengths, the lock-free outstanding count under
 * several senders, and its fault switch names.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "msgq.h"
#include "plat.h"

namespace
{

using Clock = std::chrono::steady_clock;

struct Rec {
    uint32_t sender;
    uint32_t seq;
    char pad[40];
};
static_assert(sizeof(Rec) == 48);

long elapsed_ms(Clock::time_point since)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since)
        .count();
}

TEST(MsgQ, RecordsComeOutInOrderAndTheCountFollows)
{
    MSG_Q_ID q = msgQCreate(4, 48, 0, "order");
    ASSERT_NE(q, nullptr);
    for (uint32_t i = 0; i < 4; ++i) {
        Rec r{0, i, {}};
        ASSERT_EQ(msgQSend(q, &r, 48, 0, 1), 0);
        EXPECT_EQ(MSGQ_OUTSTANDING(q), (int32_t)i + 1);
    }
    Rec extra{0, 99, {}};
    EXPECT_EQ(msgQSend(q, &extra, 48, 0, 1), -1) << "a full queue refuses without waiting";
    for (uint32_t i = 0; i < 4; ++i) {
        Rec r{};
        ASSERT_EQ(msgQReceive(q, &r, 48, 0), 0);
        EXPECT_EQ(r.seq, i);
        EXPECT_EQ(MSGQ_OUTSTANDING(q), 3 - (int32_t)i);
    }
    // The ring wraps: room again after draining.
    EXPECT_EQ(msgQSend(q, &extra, 48, 0, 1), 0);
    Rec r{};
    EXPECT_EQ(msgQReceive(q, &r, 48, 0), 0);
    EXPECT_EQ(r.seq, 99u);
}

TEST(MsgQ, ReceiveOnEmptyQueueTimesOut)
{
    MSG_Q_ID q = msgQCreate(8, 48, 0, "empty");
    ASSERT_NE(q, nullptr);
    Rec r{};
    EXPECT_EQ(msgQReceive(q, &r, 48, 0), 1);
    auto t0 = Clock::now();
    EXPECT_EQ(msgQReceive(q, &r, 48, 150), 1);
    EXPECT_GE(elapsed_ms(t0), 150);
}

// State letter of a thread of this process ('S': asleep), or 0 when unknown.
char thread_state(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
}

// A receive asleep on the empty queue, waiting for ever or with a time-out
// (the event loop's kind), takes a record sent then at once, and so it does
// when the sends come inside a wake batch (the intake's drain: the wake-up
// comes at the batch's end, nested batches at the outer one's), with the
// batch's records after it in order. It runs on a thread of its own, so that
// a lost wake-up fails here in seconds instead of holding the test until
// ctest gives up, or passing at the time-out; the queue lives for the whole
// process, so a receiver left waiting is harmless.
TEST(MsgQ, BlockedReceiveTakesALaterSend)
{
    for (bool batched : {false, true})
        for (int timeout_ms : {-1, 60000}) {
            SCOPED_TRACE(std::to_string(timeout_ms) + (batched ? " batched" : ""));
            MSG_Q_ID q = msgQCreate(8, 48, 0, "later");
            ASSERT_NE(q, nullptr);
            struct Result {
                std::atomic<pid_t> tid{0};
                std::atomic<bool> done{false};
                int rc = -2;
                Rec r{};
            };
            auto res = std::make_shared<Result>();
            std::thread receiver([q, res, timeout_ms] {
                res->tid = (pid_t)syscall(SYS_gettid);
                res->rc = msgQReceive(q, &res->r, 48, timeout_ms);
                res->done = true;
            });
            // asleep in its wait before the send (where /proc tells; else after a while)
            dtest::wait_until([&] { return res->tid != 0 && thread_state(res->tid) == 'S'; }, 2000,
                              1);
            if (batched) {
                plat::queue_wake_batch outer;
                plat::queue_wake_batch inner;
                for (uint32_t i = 7; i < 10; ++i) {
                    Rec r{i, i, {}};
                    ASSERT_EQ(msgQSend(q, &r, 48, 0, 1), 0);
                }
            } else {
                Rec r{7, 7, {}};
                ASSERT_EQ(msgQSend(q, &r, 48, 0, 1), 0);
            }
            if (!dtest::wait_until([&] { return res->done.load(); }, 5000, 1)) {
                receiver.detach();
                ADD_FAILURE() << "a receive waiting "
                              << (timeout_ms < 0 ? "for ever" : "with a time-out")
                              << " did not take the record sent while it waited (5 s): the "
                                 "send's wake-up was lost";
                continue;
            }
            receiver.join();
            EXPECT_EQ(res->rc, 0);
            EXPECT_EQ(res->r.seq, 7u);
            for (uint32_t i = 8; batched && i < 10; ++i) {
                Rec r{};
                EXPECT_EQ(msgQReceive(q, &r, 48, 0), 0);
                EXPECT_EQ(r.seq, i);
            }
            EXPECT_EQ(MSGQ_OUTSTANDING(q), 0);
        }
}

// The receiver takes what the ring holds in one go and hands it out one
// record per call; those records still count against the bound until then,
// and a record sent meanwhile comes after them.
TEST(MsgQ, RecordsTakenTogetherStillCountAgainstTheBound)
{
    MSG_Q_ID q = msgQCreate(4, 48, 0, "together");
    ASSERT_NE(q, nullptr);
    for (uint32_t i = 0; i < 4; ++i) {
        Rec r{0, i, {}};
        ASSERT_EQ(msgQSend(q, &r, 48, 0, 1), 0);
    }
    Rec r{};
    ASSERT_EQ(msgQReceive(q, &r, 48, 0), 0);
    EXPECT_EQ(r.seq, 0u);
    EXPECT_EQ(MSGQ_OUTSTANDING(q), 3);
    Rec late{0, 4, {}};
    EXPECT_EQ(msgQSend(q, &late, 48, 0, 1), 0);
    EXPECT_EQ(msgQSend(q, &late, 48, 0, 1), -1) << "four held: the queue is full";
    for (uint32_t i = 1; i <= 4; ++i) {
        ASSERT_EQ(msgQReceive(q, &r, 48, 0), 0);
        EXPECT_EQ(r.seq, i);
    }
    EXPECT_EQ(MSGQ_OUTSTANDING(q), 0);
    EXPECT_EQ(msgQReceive(q, &r, 48, 0), 1);
}

// A receive that must not wait (the exit's drain) returns at once while
// another thread waits in its own receive on the empty queue.
TEST(MsgQ, ReceiveWithoutWaitIsNotHeldByAWaitingReceiver)
{
    MSG_Q_ID q = msgQCreate(8, 48, 0, "two receivers");
    ASSERT_NE(q, nullptr);
    std::atomic<bool> started{false};
    std::thread waiter([q, &started] {
        Rec r{};
        started = true;
        EXPECT_EQ(msgQReceive(q, &r, 48, 20000), 0);
        EXPECT_EQ(r.seq, 9u);
    });
    while (!started)
        std::this_thread::yield();
    /* calls spread over the waiter's wait: each returns at once */
    for (int i = 0; i < 20; ++i) {
        Rec r{};
        auto t0 = Clock::now();
        EXPECT_EQ(msgQReceive(q, &r, 48, 0), 1);
        EXPECT_LT(elapsed_ms(t0), 5000);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Rec r{0, 9, {}};
    ASSERT_EQ(msgQSend(q, &r, 48, 0, 1), 0);
    waiter.join();
}

// Bad arguments fail and deliver nothing; none crashes.
TEST(MsgQ, BadHandlesAndLengthsFail)
{
    EXPECT_EQ(msgQCreate(0, 48, 0, "zero"), nullptr);
    EXPECT_EQ(msgQCreate(8, 0, 0, "zero"), nullptr);
    EXPECT_EQ(msgQCreate(1 << 30, 1 << 20, 0, "huge"), nullptr);

    MSG_Q_ID q = msgQCreate(8, 48, 0, "args");
    ASSERT_NE(q, nullptr);
    Rec r{};
    struct msg_q wild {
    };
    EXPECT_EQ(msgQSend(nullptr, &r, 48, 0, 1), -1);
    EXPECT_EQ(msgQSend(&wild, &r, 48, 0, 1), -1);
    EXPECT_EQ(msgQSend(q, &r, 47, 0, 1), -1);
    EXPECT_EQ(msgQSend(q, nullptr, 48, 0, 1), -1);
    EXPECT_EQ(MSGQ_OUTSTANDING(q), 0);

    EXPECT_EQ(msgQReceive(q, &r, 49, 0), -1);
    EXPECT_EQ(msgQReceive(&wild, &r, 48, 0), -1);
    // A bad handle sleeps out the time-out, so a loop over it does not spin.
    auto t0 = Clock::now();
    EXPECT_EQ(msgQReceive(nullptr, &r, 48, 100), -1);
    EXPECT_GE(elapsed_ms(t0), 100);
}

// Several senders against one receiver: nothing lost, nothing doubled, each
// sender's records in its own order, and the count never outside its bounds.
TEST(MsgQ, SeveralSendersLoseNothingAndKeepTheirOrder)
{
    constexpr int SENDERS = 4, EACH = 5000, DEPTH = 64;
    MSG_Q_ID q = msgQCreate(DEPTH, 48, 0, "many");
    ASSERT_NE(q, nullptr);
    std::atomic<bool> bad_count{false};
    std::vector<std::thread> senders;
    for (int s = 0; s < SENDERS; ++s)
        senders.emplace_back([q, s, &bad_count] {
            for (uint32_t i = 0; i < EACH;) {
                Rec r{(uint32_t)s, i, {}};
                if (msgQSend(q, &r, 48, 0, 1) == 0)
                    ++i;
                else
                    std::this_thread::yield(); // full: the receiver catches up
                int32_t n = MSGQ_OUTSTANDING(q);
                if (n < 0 || n > DEPTH)
                    bad_count = true;
            }
        });
    std::vector<uint32_t> next(SENDERS, 0);
    int received = 0, timeouts = 0;
    while (received < SENDERS * EACH && timeouts < 100) {
        Rec r{};
        int rc = msgQReceive(q, &r, 48, 100);
        if (rc == 1) {
            ++timeouts;
            continue;
        }
        ASSERT_EQ(rc, 0);
        ASSERT_LT(r.sender, (uint32_t)SENDERS);
        ASSERT_EQ(r.seq, next[r.sender]) << "sender " << r.sender;
        ++next[r.sender];
        ++received;
    }
    for (auto &t : senders)
        t.join();
    EXPECT_EQ(received, SENDERS * EACH);
    EXPECT_EQ(MSGQ_OUTSTANDING(q), 0);
    EXPECT_FALSE(bad_count);
}

// The fault switch makes each call fail by its own name.
TEST(MsgQ, FaultSwitchFailsEachCall)
{
    MSG_Q_ID q = msgQCreate(8, 48, 0, "faults");
    ASSERT_NE(q, nullptr);
    setenv("DODARIR_FAIL", "msgQCreate,msgQSend@2,msgQReceive", 1);
    plat::fault_reset();
    EXPECT_EQ(msgQCreate(8, 48, 0, "refused"), nullptr);
    Rec r{};
    EXPECT_EQ(msgQSend(q, &r, 48, 0, 1), 0);
    EXPECT_EQ(msgQSend(q, &r, 48, 0, 1), -1);
    EXPECT_EQ(msgQSend(q, &r, 48, 0, 1), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(msgQReceive(q, &r, 48, 5000), -1);
    EXPECT_LT(elapsed_ms(t0), 1000) << "a refused receive does not wait";
    EXPECT_EQ(MSGQ_OUTSTANDING(q), 2);
    unsetenv("DODARIR_FAIL");
    plat::fault_reset();
    EXPECT_EQ(msgQReceive(q, &r, 48, 0), 0);
}

} // namespace
