/* records_test.cpp - the shared records keep their sizes and offsets. */
#include <gtest/gtest.h>

#include <cstddef>

#include <sys/time.h>

#include "clock.h"
#include "dodarir.h"
#include "dodarir_wire.h"
#include "syslog_output.h"
#include "watchdog.h"

// The wire contract is what the clients already in use send and read. Code
// and tests use its names; its numbers are pinned here, once, so that a
// change to dodarir_wire.h fails the build rather than a client in the field.
static_assert(IPC_HDR_LEN == 8 && IPC_PKT_REPLY == 1 && IPC_PKT_STATUS == 2);
static_assert(IPC_ST_NOCB == -2 && IPC_ST_TOOBIG == -7 && IPC_ST_REFUSED == -13 &&
              IPC_ST_SHORT == -22);
static_assert(MGMT_SET_FILTER == 0 && MGMT_GET_FILTER == 1 && MGMT_SET_DELIM == 2 &&
              MGMT_GET_DELIM == 3 && MGMT_RELOAD == 5 && MGMT_DEBUG == 6 &&
              MGMT_SET_SWITCH_NAME == 7 && MGMT_SET_FACILITY == 8 && MGMT_GET_FACILITY == 9);
static_assert(MGMT_FILTER_PAYLOAD == 16 && MGMT_DELIM_PAYLOAD == 22 && MGMT_DEBUG_PAYLOAD == 8 &&
              MGMT_SWITCH_NAME_PAYLOAD == 20 && MGMT_FACILITY_PAYLOAD == 4 &&
              DODARIR_IPC_MAX_REQUEST == 3072);
static_assert(MGMT_DEBUG_LOG_CON == 0 && MGMT_DEBUG_DUMP == 1 && MGMT_DEBUG_TIMING == 2 &&
              MGMT_DEBUG_RELOAD_TRIGGERS == 3);
static_assert(MGMT_STATUS == 16 && MGMT_STATUS_SIZE == 116 &&
              MGMT_STATUS_TRIGGERS_PER_PACKET == 10 && sizeof(dodarir_status_trigger) == 296);
static_assert(offsetof(dodarir_status, filter) == 8 && offsetof(dodarir_status, delims) == 68 &&
              offsetof(dodarir_status, facility) == 92 &&
              offsetof(dodarir_status, trigger_entries) == 112);
static_assert(offsetof(dodarir_status_trigger, id_text) == 8 &&
              offsetof(dodarir_status_trigger, command) == 40);
static_assert(RASLOG_SW_ALL == -1 && RASLOG_SW_CHASSIS == -2);

// The layouts are pinned at compile time in the headers; this checks the
// values the daemon relies on at run time as well.
TEST(Records, SizesAndInitialValues)
{
    EXPECT_EQ(sizeof(raslog_msg_t), 528u);
    EXPECT_EQ(sizeof(qmsg), 48u);
    EXPECT_EQ(sizeof(dodarir_delim_block), 22u);
    EXPECT_EQ(swd_timeout.load(), 10000);
    EXPECT_EQ(own_pid.load(), -1);
    EXPECT_EQ(syslog_facility.load(), 0);
    dodarir_lock hold(settings_lock);
    for (int i = 0; i < DODARIR_FILTERS; ++i) {
        EXPECT_EQ(filter_table[i].sev, 0);
        EXPECT_EQ(filter_table[i].type, 0);
        EXPECT_EQ(filter_table[i].sw, 0);
    }
    EXPECT_STREQ(delims.delim_begin, "");
    EXPECT_STREQ(delims.delim_end, "");
}

TEST(Records, ElapsedBorrowsOneSecond)
{
    struct Case {
        long s0, us0, s1, us1, secs, usecs;
    } cases[] = {
        {5, 900000, 6, 100000, 0, 200000}, // borrow
        {5, 100000, 7, 100000, 2, 0},      // equal microseconds borrow nothing
        {5, 100000, 5, 300000, 0, 200000},
    };
    for (const auto &c : cases) {
        struct timeval a {
            c.s0, c.us0
        }, b{c.s1, c.us1};
        long s, us;
        dodarir_elapsed(&a, &b, &s, &us);
        EXPECT_EQ(s, c.secs);
        EXPECT_EQ(us, c.usecs);
    }
}
