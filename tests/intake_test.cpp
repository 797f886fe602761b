/*
 * intake_test.cpp - dodarir_msg_cb in-process on a real queue: the
 * high-water mark, the let-through ids, the two notices and their order, and
 * every failure path (a failed send with either assertion policy through the
 * fault switch; a heap failure through a malloc that fails one record-sized
 * allocation). The leak-checking sanitizer build shows that a copy whose send
 * failed is freed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dodarir.h"
#include "harness.h"
#include "intake.h"
#include "msgq.h"
#include "plat.h"
#include "queue.h"
#include "raslog.h"
#include "raslog_client.h"

namespace rc = raslog_client;

/* A record-sized allocation that fails on demand, in builds without a
 * sanitizer (whose runtime owns malloc). Counted per thread, so gtest's own
 * allocations on other threads are untouched. */
#ifndef DODARIR_TEST_SANITIZED
static thread_local int record_allocs_until_failure; /* 0: never fail */
// The C library's own allocator entry. The replacement below forwards to it, since a call to
// malloc from there would only call itself again.
extern "C" void *__libc_malloc(size_t size);
// Replaces malloc for the whole binary. With the counter at 2, the first record-sized request is
// served and brings it to 1, the second brings it to 0 and gets a null pointer with ENOMEM. At 0
// the switch is off again, so one arming gives exactly one failure.
extern "C" void *malloc(size_t size) noexcept
{
    // The order of the conditions matters: the counter goes down only for a record-sized request
    // while armed, so other allocations in between do not shift which one fails.
    if (size == sizeof(raslog_msg_t) && record_allocs_until_failure > 0 &&
        --record_allocs_until_failure == 0) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}
#endif

namespace
{

constexpr uint32_t DEMO_4 = 0x100004, DEMO_6 = 0x100006;

// The queue, the drop counter and the notice definitions are globals shared by all tests here, so
// each test starts from a drained queue and a zero count. The callback is called directly and its
// result read back with drain(), so nothing has to be waited for.
class Intake : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        /* one queue for the binary: the platform keeps a bounded registry */
        if (dodarir_q == nullptr)
            dodarir_q = msgQCreate(DODARIR_Q_DEPTH, (int)sizeof(qmsg), 0, "dodarir_q");
        // The definitions are copied by value out of the catalog; a test can therefore blank its
        // globals and put them back without touching the catalog.
        memcpy(&notice_def_1, rlmc_get_msg(msg_cat, DODARIR_MSG_DROPPED_BEGIN),
               sizeof notice_def_1);
        memcpy(&notice_def_2, rlmc_get_msg(msg_cat, DODARIR_MSG_DROPPED_COUNT),
               sizeof notice_def_2);
        notice_defs_valid = 1;
    }
    void SetUp() override
    {
        // Comes first because drain() reads from the queue; a fatal failure here also keeps the
        // test body from running.
        ASSERT_NE(dodarir_q, nullptr);
        drain();
        dropped_count = 0;
        unsetenv("DODARIR_FAIL");
        unsetenv("DODARIR_ASSERT");
        plat::fault_reset();
    }
    void TearDown() override
    {
        unsetenv("DODARIR_FAIL");
        unsetenv("DODARIR_ASSERT");
        plat::fault_reset();
        drain();
    }

    /* n records of a kind the intake never sends, so the queue holds n */
    static void fill(int n)
    {
        // Expects an empty queue: the closing check compares the total outstanding with n, so a
        // leftover record fails it. The zeroed filler owns no message copy, and its kind differs
        // from QMSG_LOG, so drain() can discard it without freeing anything.
        qmsg q;
        memset(&q, 0, sizeof q);
        q.kind = 9;
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(mqWrite(dodarir_q, &q), 0);
        ASSERT_EQ(MSGQ_OUTSTANDING(dodarir_q), n);
    }
    /* every record on the queue; log copies are kept (then freed), fillers skipped */
    static std::vector<raslog_msg_t> drain()
    {
        std::vector<raslog_msg_t> got;
        qmsg q;
        // A timeout of 0 makes the receive return at once on an empty queue, which ends the loop.
        while (msgQReceive(dodarir_q, &q, (int)sizeof q, 0) == 0) {
            if (q.kind != QMSG_LOG)
                continue;
            EXPECT_NE(q.msg, nullptr);
            if (q.msg != nullptr) {
                // The record is copied out before its queue copy is released, so the returned
                // vector stays valid and the caller has nothing to free.
                got.push_back(*q.msg);
                dodarir_release_copy(q.msg);
            }
        }
        return got;
    }
    /* takes n filler records off, as the event loop would */
    static void take(int n)
    {
        // Checks the kind as well, so a real message at the head of the queue is reported instead
        // of being lost with its copy.
        qmsg q;
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(msgQReceive(dodarir_q, &q, (int)sizeof q, 0), 0);
            ASSERT_EQ(q.kind, 9);
        }
    }
    // DEMO_6 gets four arguments and distinctive field values, so a notice that failed to take
    // over the current message's fields would show. Other ids are first built without arguments;
    // where that is refused, a DEMO_4 record is relabelled, and its definition stays that of
    // DEMO_4.
    static raslog_msg_t message(uint32_t id)
    {
        raslog_msg_t m;
        if (id == DEMO_6) {
            rc::Fields f;
            f.sw_instance = 1;
            f.flags = RASLOG_FLAG_FORCE_SEEPROM;
            f.errlog_oid = 0x4242;
            EXPECT_EQ(
                rc::build(id,
                          {rc::Arg::str("p"), rc::Arg::num(2), rc::Arg::num(3), rc::Arg::dbl(4.5)},
                          f, &m),
                0);
        } else if (rc::build(id, {}, {}, &m) != 0) {
            /* ids with arguments: only the id matters to the intake */
            EXPECT_EQ(rc::build(DEMO_4, {rc::Arg::str("x")}, {}, &m), 0);
            m.msg_id = id;
        }
        return m;
    }
    static std::vector<uint32_t> ids(const std::vector<raslog_msg_t> &v)
    {
        std::vector<uint32_t> out;
        for (const auto &m : v)
            out.push_back(m.msg_id);
        return out;
    }
    // The environment is set before the fault switch is reset, so that the counting of calls
    // starts with the new setting. With carry_on false DODARIR_ASSERT is left as it stands, so
    // callers clear it beforehand.
    static void fail(const char *faults, bool carry_on)
    {
        setenv("DODARIR_FAIL", faults, 1);
        if (carry_on)
            setenv("DODARIR_ASSERT", "continue", 1);
        plat::fault_reset();
    }
};

} // namespace

TEST_F(Intake, HighWaterMarkAndLetThroughIds)
{
    struct Case {
        int outstanding;
        uint32_t id;
        uint32_t dropped_before;
        std::vector<uint32_t> queued;
        uint32_t dropped_after;
        const char *why;
    } cases[] = {
        {0, DEMO_4, 0, {DEMO_4}, 0, "an empty queue"},
        {1024, DEMO_4, 0, {DEMO_4}, 0, "1024 is not over the mark"},
        {1025, DEMO_4, 0, {}, 1, "1025 is over the mark"},
        {1025, DEMO_4, 3, {}, 4, "counting goes on"},
        {1025, 0x50002, 5, {0x50002}, 5, "0x50002 passes, no notices"},
        {1025, 0x1050005, 5, {0x1050005}, 5, "0x1050005 passes, no notices"},
        {1025, 0x50003, 0, {}, 1, "0x50003 is dropped"},
        {4000, DEMO_4, 0, {}, 1, "far over the mark"},
        {1024, DEMO_4, 7, {0x50003, 0x1050005, DEMO_4}, 0, "notices, then the message"},
    };
    // The mark is tested once for each call, not for each record. In the last row the queue stands
    // at 1024, the two notices bring it to 1026, and the message is still queued behind them.
    for (const Case &c : cases) {
        fill(c.outstanding);
        dropped_count = c.dropped_before;
        raslog_msg_t m = message(c.id);
        dodarir_msg_cb(&m);
        // Draining also empties the queue for the next row, whose fill() counts from zero.
        EXPECT_EQ(ids(drain()), c.queued) << c.why;
        EXPECT_EQ(dropped_count, c.dropped_after) << c.why;
    }
}

TEST_F(Intake, AfterSevenDropsTwoNoticesPrecedeTheMessage)
{
    fill(1025);
    raslog_msg_t dropped = message(DEMO_4);
    for (int i = 0; i < 7; ++i)
        dodarir_msg_cb(&dropped);
    EXPECT_EQ(dropped_count, 7u);
    // Seven dropped messages have left the queue length as it was: a drop costs only a count.
    EXPECT_EQ(MSGQ_OUTSTANDING(dodarir_q), 1025);

    take(1); /* the event loop moves one: 1024 outstanding */
    raslog_msg_t m = message(DEMO_6);
    dodarir_msg_cb(&m);
    EXPECT_EQ(dropped_count, 0u);
    std::vector<raslog_msg_t> got = drain();
    ASSERT_EQ(ids(got), (std::vector<uint32_t>{0x50003, 0x1050005, DEMO_6}));

    /* both notices carry the current message's fields */
    for (int i = 0; i < 2; ++i) {
        // The notices take scope, instance, flags, object id and time from the message that
        // brought them, but not a sequence number.
        EXPECT_EQ(got[i].seq, 0u);
        EXPECT_EQ(got[i].sw_scope, m.sw_scope);
        EXPECT_EQ(got[i].sw_instance, 1);
        EXPECT_EQ(got[i].flags, (uint32_t)RASLOG_FLAG_FORCE_SEEPROM);
        EXPECT_EQ(got[i].errlog_oid, 0x4242u);
        EXPECT_EQ(got[i].tv_sec, m.tv_sec);
    }
    EXPECT_EQ(memcmp(&got[0].msg_def, &notice_def_1, sizeof notice_def_1), 0);
    // The first notice keeps even the argument bytes of the current message; only its definition
    // and id differ. The second has its arguments replaced, as checked below.
    EXPECT_EQ(memcmp(got[0].arg_data, m.arg_data, sizeof m.arg_data), 0);
    EXPECT_EQ(memcmp(got[0].arg_map, m.arg_map, sizeof m.arg_map), 0);

    const raslog_msg_t &n2 = got[1];
    EXPECT_EQ(memcmp(&n2.msg_def, &notice_def_2, sizeof notice_def_2), 0);
    // The map holds positions in 4-byte words: the reason at byte 0, the count at byte 4, the
    // queue name at byte 8.
    EXPECT_EQ(n2.arg_map[0], 0);
    EXPECT_EQ(n2.arg_map[1], 1);
    EXPECT_EQ(n2.arg_map[2], 2);
    int32_t w[2];
    memcpy(w, n2.arg_data, sizeof w);
    EXPECT_EQ(w[0], 0);
    EXPECT_EQ(w[1], 7);
    // Ten bytes are compared: the nine characters of the name and its terminating zero.
    EXPECT_EQ(memcmp(n2.arg_data + 8, "dodarir_q", 10), 0);
    char line[512];
    // The text names the count before the reason although the data holds them the other way round,
    // so this also checks that the definition's placeholders match the argument order.
    raslogm_msg2str_full_int(&n2, line, sizeof line, 0, 0);
    EXPECT_NE(strstr(line, "7 messages dropped on queue dodarir_q (reason 0)"), nullptr) << line;

    /* the message itself, whole and unchanged */
    EXPECT_EQ(memcmp(&got[2], &m, sizeof m), 0);
}

// With a count of 7 each call makes three sends: first notice, second notice, message. The count
// is cleared between the second and the third. Stopping at send 1 or 2 therefore keeps 7, while a
// failure of send 3 leaves 0, and the lost message itself is not counted as a drop.
TEST_F(Intake, FailedSendsFollowTheAssertionPolicy)
{
    struct Case {
        const char *faults; /* msgQSend calls of this callback, counted from 1 */
        bool carry_on;
        std::vector<uint32_t> queued;
        uint32_t dropped_after;
        const char *why;
    } cases[] = {
        {"msgQSend@1", false, {}, 7, "first notice fails: nothing else, count kept"},
        {"msgQSend@2", false, {0x50003}, 7, "second notice fails: count kept"},
        {"msgQSend@3", false, {0x50003, 0x1050005}, 0, "the message fails"},
        {"msgQSend@1", true, {0x1050005, DEMO_4}, 0, "carry on: count reset all the same"},
        {"msgQSend@2", true, {0x50003, DEMO_4}, 0, "carry on after the second"},
        {"msgQSend", true, {}, 0, "every send fails"},
    };
    for (const Case &c : cases) {
        dropped_count = 7;
        fail(c.faults, c.carry_on);
        testing::internal::CaptureStderr();
        raslog_msg_t m = message(DEMO_4);
        dodarir_msg_cb(&m);
        std::string err = testing::internal::GetCapturedStderr();
        // The faults are taken away before anything else uses the queue, and the policy is cleared
        // so that it does not carry over into a row that expects the call to stop.
        unsetenv("DODARIR_FAIL");
        unsetenv("DODARIR_ASSERT");
        plat::fault_reset();
        EXPECT_NE(err.find("assert: (mqWrite(dodarir_q, &qmsg) >= 0) failed in dodarir line "),
                  std::string::npos)
            << c.why << err;
        EXPECT_NE(err.find(" flags 0x40\n"), std::string::npos) << c.why << err; /* no value */
        EXPECT_EQ(ids(drain()), c.queued) << c.why;
        EXPECT_EQ(dropped_count, c.dropped_after) << c.why;
    }
}

TEST_F(Intake, NextMessageAfterAFailedFirstNoticeSendsTheUnchangedCount)
{
    dropped_count = 7;
    fail("msgQSend@1", false);
    raslog_msg_t m = message(DEMO_4);
    testing::internal::CaptureStderr();
    dodarir_msg_cb(&m);
    (void)testing::internal::GetCapturedStderr();
    unsetenv("DODARIR_FAIL");
    plat::fault_reset();
    EXPECT_TRUE(drain().empty());

    // The same record is sent again with the fault gone. Both notices are sent from the start, and
    // the count is still 7, because the failed call neither cleared it nor added to it.
    dodarir_msg_cb(&m);
    std::vector<raslog_msg_t> got = drain();
    ASSERT_EQ(ids(got), (std::vector<uint32_t>{0x50003, 0x1050005, DEMO_4}));
    int32_t count;
    memcpy(&count, got[1].arg_data + 4, sizeof count);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(dropped_count, 0u);
}

TEST_F(Intake, HeapFailureEndsTheCallWhateverThePolicy)
{
#ifdef DODARIR_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizer runtime owns malloc; runs in the plain builds";
#else
    // Unlike a failed send, a failed allocation stops the call even under the continue policy, so
    // the first two rows expect the same. Failing allocation 2 leaves the first notice queued and
    // the count at 7; failing allocation 3 comes after the count was cleared.
    struct Case {
        int failing_alloc; /* record-sized allocations of this call, from 1 */
        bool carry_on;
        std::vector<uint32_t> queued;
        uint32_t dropped_after;
    } cases[] = {
        {1, false, {}, 7},
        {1, true, {}, 7},
        {2, true, {0x50003}, 7},
        {3, true, {0x50003, 0x1050005}, 0},
    };
    /* every spare copy held, so that each copy comes from the heap */
    std::vector<raslog_msg_t *> held;
    // The count is 0 here, so each call queues just the message and takes one copy.
    for (int i = 0; i < DODARIR_SPARE_COPIES; ++i) {
        raslog_msg_t m = message(DEMO_4);
        dodarir_msg_cb(&m);
    }
    // Received by hand, since drain() would release the copies and make them available again.
    qmsg q;
    while (msgQReceive(dodarir_q, &q, (int)sizeof q, 0) == 0)
        held.push_back(q.msg);
    ASSERT_EQ(held.size(), (size_t)DODARIR_SPARE_COPIES);
    for (const Case &c : cases) {
        dropped_count = 7;
        if (c.carry_on)
            setenv("DODARIR_ASSERT", "continue", 1);
        raslog_msg_t m = message(DEMO_4);
        testing::internal::CaptureStderr();
        // Armed only after the message is built and the capture has begun, and disarmed right
        // after the call, so that only the callback's own allocations are counted.
        record_allocs_until_failure = c.failing_alloc;
        dodarir_msg_cb(&m);
        record_allocs_until_failure = 0;
        std::string err = testing::internal::GetCapturedStderr();
        unsetenv("DODARIR_ASSERT");
        EXPECT_NE(err.find("assert: ((msg = (raslog_msg_t *)malloc(sizeof (raslog_msg_t))) != "
                           "NULL) failed in dodarir line "),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find(" flags 0x40\n"), std::string::npos) << err;
        EXPECT_EQ(ids(drain()), c.queued) << "allocation " << c.failing_alloc;
        EXPECT_EQ(dropped_count, c.dropped_after) << "allocation " << c.failing_alloc;
    }
    for (raslog_msg_t *m : held)
        dodarir_release_copy(m);
#endif
}

// Without definitions the notices are still queued in order, with their ids, but their zeroed
// severity keeps them from passing a filter.
TEST_F(Intake, MissingNoticeDefinitionsStillQueueTheNotices)
{
    rlmc_def_t saved1 = notice_def_1, saved2 = notice_def_2;
    memset(&notice_def_1, 0, sizeof notice_def_1);
    memset(&notice_def_2, 0, sizeof notice_def_2);
    notice_defs_valid = 0;
    dropped_count = 2;
    raslog_msg_t m = message(DEMO_4);
    dodarir_msg_cb(&m);
    std::vector<raslog_msg_t> got = drain();
    // Restored before the first fatal assertion, which would leave the test at once and let later
    // tests run with blank definitions.
    notice_def_1 = saved1;
    notice_def_2 = saved2;
    notice_defs_valid = 1;
    ASSERT_EQ(ids(got), (std::vector<uint32_t>{0x50003, 0x1050005, DEMO_4}));
    raslog_filter_t all{4, 0, -1};
    EXPECT_EQ(raslogm_filter_check(&got[0], &all), 0); /* severity 0 reaches no destination */
    EXPECT_EQ(raslogm_filter_check(&got[1], &all), 0);
    char line[512];
    // Formatting a record with a blank definition must still yield some text.
    EXPECT_GT(raslogm_msg2str_full_int(&got[1], line, sizeof line, 0, 0), 0);
}
