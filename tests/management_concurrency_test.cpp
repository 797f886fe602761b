/*
 * management_concurrency_test.cpp - the settings shared between the
 * dispatcher thread (management requests, reloads) and the main thread
 * (delivery reads, settings rewrites), driven in-process on two threads with
 * a real queue and a real file. Every state the main thread sees must be one
 * that was stored whole, and a change must be visible by the time a notice
 * after it is received (a change made while a notice waits sends none of its
 * own). Meaningful under the thread sanitizer; runs in every build.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diag.h"
#include "dodarir.h"
#include "dodarir_wire.h"
#include "harness.h"
#include "management.h"
#include "msgq.h"
#include "queue.h"
#include "settings.h"

namespace
{

const dtest::TempRoot &root()
{
    return dtest::process_root();
}

uint32_t ctx_words[MGMT_TYPES] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

/* One request as the IPC service frames it. */
int request(uint32_t type, const void *payload, size_t size)
{
    std::vector<uint8_t> buf(size + 8, 0);
    memcpy(buf.data(), &type, 4);
    if (size)
        memcpy(buf.data() + 4, payload, size);
    return dodarir_ipccb((void *)0x1, 0, buf.data(), (int32_t)buf.size(), &ctx_words[type]);
}

int set_filter(int32_t dest, int32_t v)
{
    int32_t w[4] = {dest, v, v, v};
    return request(MGMT_SET_FILTER, w, sizeof w);
}

/* Both delimiters carry the same text: a reader seeing them differ saw half a block. */
int set_delims(int v)
{
    dodarir_delim_block b;
    memset(&b, 0, sizeof b);
    snprintf(b.delim_begin, sizeof b.delim_begin, "d%d", v);
    memcpy(b.delim_end, b.delim_begin, sizeof b.delim_end);
    return request(MGMT_SET_DELIM, &b, sizeof b);
}

/* What dispatch does: copy under the lock, then use the copy. Fails the test
 * on a state that was never stored whole. */
void check_consistent(raslog_filter_t *entry1 = nullptr)
{
    raslog_filter_t f[5];
    dodarir_delim_block b;
    {
        dodarir_lock hold(settings_lock);
        memcpy(f, filter_table, sizeof f);
        b = delims;
    }
    for (int k = 0; k < 5; k++) {
        ASSERT_EQ(f[k].sev, f[k].type) << "entry " << k;
        ASSERT_EQ(f[k].sev, f[k].sw) << "entry " << k;
    }
    ASSERT_EQ(0, memcmp(b.delim_begin, b.delim_end, sizeof b.delim_begin));
    int32_t fac = syslog_facility.load();
    ASSERT_TRUE(fac >= 0 && fac <= 7) << fac;
    if (entry1)
        *entry1 = f[1];
}

class ManagementConcurrency : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        root();
        dodarir_set_log_con(0);
        if (dodarir_q == nullptr)
            dodarir_q = msgQCreate(DODARIR_Q_DEPTH, (int)sizeof(qmsg), 0, "dodarir_q");
        ASSERT_NE(nullptr, dodarir_q);
        qmsg m;
        while (msgQReceive(dodarir_q, &m, (int)sizeof m, 0) == 0) {
        }
        dodarir_change_taken();
        dodarir_lock hold(settings_lock);
        memset(filter_table, 0, sizeof filter_table);
        memset(&delims, 0, sizeof delims);
        syslog_facility.store(0);
    }
};

/* Sets on the dispatcher side; on the main side, as the event loop does,
 * each notice is taken and the file rewritten. At most one notice per change
 * is sent, each notice finds a consistent state no older than what the
 * notices so far announce, and the last rewrite holds the last values. */
TEST_F(ManagementConcurrency, ChangeVisibleWhenANoticeArrives)
{
    const int N = 300;
    std::atomic<bool> failed{false}, done{false};
    std::thread dispatcher([&] {
        for (int i = 1; i <= N && !failed; i++) {
            uint32_t fac = (uint32_t)(i % 8);
            if (set_filter(1, i) != 0 || set_delims(i) != 0 ||
                request(MGMT_SET_FACILITY, &fac, sizeof fac) != 0)
                failed = true;
        }
        done = true;
    });

    int filter_notices = 0, notices = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        bool finished = done; /* read before the receive: nothing is sent after it */
        qmsg m;
        if (msgQReceive(dodarir_q, &m, (int)sizeof m, 1) != 0) {
            if (finished || failed || std::chrono::steady_clock::now() > deadline)
                break;
            continue;
        }
        notices++;
        dodarir_change_taken();
        raslog_filter_t e1;
        check_consistent(&e1);
        if (m.kind == QMSG_FILTER) {
            filter_notices++;
            ASSERT_GE(e1.sev, filter_notices);
        }
        ASSERT_EQ(0, dodarir_update_cfg());
    }
    dispatcher.join();
    EXPECT_FALSE(failed);
    EXPECT_GE(notices, 1);
    EXPECT_LE(notices, 3 * N);
    std::string d = "d";
    d += std::to_string(N);
    EXPECT_EQ("0 0 0 0\n1 " + std::to_string(N) + " " + std::to_string(N) + " " +
                  std::to_string(N) + "\n2 0 0 0\n3 0 0 0\n4 0 0 0\n" + std::to_string(N % 8) +
                  "\n" + d + "\n" + d + "\n",
              root().read("etc/raslog.conf"));
}

/* Sets and reloads on the dispatcher side against reads and rewrites on the
 * main side: the main thread never sees a half-stored entry or block, and a
 * reload never reads a half-written file. */
TEST_F(ManagementConcurrency, SetsAndReloadsAgainstReadsAndRewrites)
{
    ASSERT_EQ(0, dodarir_update_cfg());
    const int ROUNDS = 400;
    std::atomic<bool> done{false}, failed{false};
    std::thread dispatcher([&] {
        for (int i = 1; i <= ROUNDS && !failed; i++) {
            if (set_filter(i % 5, i) != 0 || set_delims(i) != 0 ||
                request(MGMT_RELOAD, nullptr, 0) != 0)
                failed = true;
        }
        done = true;
    });

    int rewrites = 0;
    while (!done || rewrites == 0) {
        check_consistent();
        if (::testing::Test::HasFatalFailure())
            break;
        qmsg m;
        if (msgQReceive(dodarir_q, &m, (int)sizeof m, 1) == 0) {
            dodarir_change_taken();
            ASSERT_EQ(0, dodarir_update_cfg());
            rewrites++;
        }
    }
    dispatcher.join();
    EXPECT_FALSE(failed);
    EXPECT_GT(rewrites, 0);
    /* The file that the last reload could see is one the writer made whole. */
    ASSERT_EQ(0, dodarir_get_cfg());
    check_consistent();
}

} // namespace
