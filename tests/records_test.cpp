/* records_test.cpp - the shared records keep their sizes and offsets. */
#include <gtest/gtest.h>

#include <cstddef>

#include <sys/time.h>

#include "dodarir.h"
#include "state.h"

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
