/*
 * cflog_test.cpp - the flash-log ring in-process (appends through
 * raslogm_append_log, reads through the client API) and shown by the tool:
 * wrap-around keeps the newest records in order, a torn or corrupted slot
 * costs that record only, the file never grows past its size, a damaged
 * header is recovered and a foreign file kept aside, and a file shortened,
 * removed or replaced under the appender is noticed and carried on.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "harness.h"
#include "plat.h"
#include "raslog.h"
#include "raslog_client.h"

namespace rc = raslog_client;

namespace
{

constexpr int SLOTS = 8;
constexpr off_t HEADER = 32, SLOT = 544;

/* One root for the binary: plat::root() is read once per process. */
dtest::TempRoot *root;

class CflogEnv : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        root = new dtest::TempRoot();
        setenv("DODARIR_ROOT", root->path().c_str(), 1);
        setenv("DODARIR_CFLOG_SLOTS", std::to_string(SLOTS).c_str(), 1);
    }
    void TearDown() override { delete root; }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new CflogEnv);

class Cflog : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        rc::cflog_close();
        unlink(rc::cflog_path().c_str());
    }
    /* appends records numbered first..last (the number in seq and arg 0) */
    static void append(uint32_t first, uint32_t last)
    {
        for (uint32_t k = first; k <= last; ++k) {
            raslog_msg_t m;
            ASSERT_EQ(rc::build(0x10000a, {rc::Arg::num((int32_t)k)}, {}, &m), 0);
            m.seq = k;
            ASSERT_EQ(raslogm_append_log(&m), RASLOG_SUCCESS);
        }
    }
    static std::vector<uint32_t> numbers()
    {
        std::vector<raslog_msg_t> recs;
        EXPECT_EQ(rc::cflog_read(&recs), 0);
        std::vector<uint32_t> out;
        for (const auto &r : recs)
            out.push_back(r.seq);
        return out;
    }
    static off_t size()
    {
        struct stat st;
        return stat(rc::cflog_path().c_str(), &st) == 0 ? st.st_size : -1;
    }
    /* overwrites bytes of the file at off */
    static void scribble(off_t off, size_t len)
    {
        std::fstream f(rc::cflog_path(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(off);
        std::string junk(len, '\x5a');
        f.write(junk.data(), (std::streamsize)junk.size());
    }
};

} // namespace

TEST_F(Cflog, NoLogReadsEmpty)
{
    EXPECT_TRUE(numbers().empty());
}

TEST_F(Cflog, WrapKeepsTheNewestInOrderAndNeverGrows)
{
    append(1, 5);
    EXPECT_EQ(numbers(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    append(6, 21);
    EXPECT_EQ(numbers(), (std::vector<uint32_t>{14, 15, 16, 17, 18, 19, 20, 21}));
    EXPECT_EQ(size(), HEADER + SLOTS * SLOT);
    struct stat st;
    ASSERT_EQ(stat(rc::cflog_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    /* a new appender (the daemon restarted) carries on after the newest */
    rc::cflog_close();
    append(22, 23);
    EXPECT_EQ(numbers(), (std::vector<uint32_t>{16, 17, 18, 19, 20, 21, 22, 23}));
}

TEST_F(Cflog, FileCutInARecordKeepsEveryWholeRecord)
{
    append(1, 5);
    ASSERT_EQ(truncate(rc::cflog_path().c_str(), HEADER + 4 * SLOT + 100), 0);
    EXPECT_EQ(numbers(), (std::vector<uint32_t>{1, 2, 3, 4}));
    rc::cflog_close();
    append(6, 6);
    EXPECT_EQ(numbers(), (std::vector<uint32_t>{1, 2, 3, 4, 6}));
    /* the appender gives the file back its full extent when it opens it */
    EXPECT_EQ(size(), HEADER + SLOTS * SLOT);
}

TEST_F(Cflog, TornSlotCostsOnlyThatRecordAfterWrapping)
{
    append(1, 12); /* slots 0..3 hold 9..12, slots 4..7 hold 5..8 */
    /* a write of record 13 into slot 4 that stopped half-way */
    scribble(HEADER + 4 * SLOT + 200, 300);
    EXPECT_EQ(numbers(), (std::vector<uint32_t>{6, 7, 8, 9, 10, 11, 12}));
    /* a flipped byte in the middle of record 10 (slot 1) */
    scribble(HEADER + 1 * SLOT + 300, 1);
    EXPECT_EQ(numbers(), (std::vector<uint32_t>{6, 7, 8, 9, 11, 12}));
    rc::cflog_close();
    append(13, 13); /* goes after the newest whole record, into slot 4 */
    EXPECT_EQ(numbers(), (std::vector<uint32_t>{6, 7, 8, 9, 11, 12, 13}));
}

/* A file with neither a header nor a valid slot is renamed aside, its bytes
 * kept, and a new log started; a second one does not replace the first. */
TEST_F(Cflog, ForeignFileIsKeptAsideAndANewLogStarted)
{
    ASSERT_TRUE(plat::make_dirs(plat::log_dir()));
    std::string kept1 = rc::cflog_path() + ".damaged-1", kept2 = rc::cflog_path() + ".damaged-2";
    unlink(kept1.c_str());
    unlink(kept2.c_str());
    for (const std::string &kept : {kept1, kept2}) {
        rc::cflog_close();
        {
            std::ofstream f(rc::cflog_path());
            f << "not a flash log: " << kept << "\n";
        }
        std::vector<raslog_msg_t> recs;
        EXPECT_EQ(rc::cflog_read(&recs), -2); /* not a flash log */
        append(1, 2);
        EXPECT_EQ(numbers(), (std::vector<uint32_t>{1, 2}));
        std::ifstream k(kept);
        std::string text((std::istreambuf_iterator<char>(k)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "not a flash log: " + kept + "\n");
    }
}

/* Eight bytes of the header overwritten: every slot whose own check holds is
 * recovered, the reader says what it had to leave out, and appends go on
 * after the newest record. */
TEST_F(Cflog, DamagedHeaderIsRecoveredFromTheSlots)
{
    append(1, 5);
    scribble(8, 8);
    scribble(HEADER + 2 * SLOT + 100, 1); /* and record 3 */
    rc::cflog_report rep;
    std::vector<raslog_msg_t> recs;
    ASSERT_EQ(rc::cflog_read(&recs, &rep), 0);
    EXPECT_EQ(recs.size(), 4u);
    EXPECT_TRUE(rep.header_damaged);
    EXPECT_EQ(rep.damaged_slots, 1u);

    rc::cflog_close();
    append(6, 6);
    ASSERT_EQ(rc::cflog_read(&recs, &rep), 0);
    EXPECT_FALSE(rep.header_damaged);
    EXPECT_EQ(numbers(), (std::vector<uint32_t>{1, 2, 4, 5, 6}));
    EXPECT_EQ(size(), HEADER + SLOTS * SLOT);
}

namespace
{

/* Slot i written by hand: a record numbered k with sequence seq, its first
 * len bytes only. A cut slot has no arguments, so that the bytes it lacks
 * are all zeros. */
void put_slot(std::fstream &f, uint32_t i, uint64_t seq, uint32_t k, size_t len = SLOT)
{
    struct {
        uint32_t magic = 0x4c534643u;
        uint32_t crc = 0;
        uint64_t seq;
        raslog_msg_t rec;
    } s;
    s.seq = seq;
    ASSERT_EQ(rc::build(0x10000a, {rc::Arg::num((int32_t)k)}, {}, &s.rec), 0);
    s.rec.seq = k;
    if (len < SLOT)
        s.rec.msg_def.arg_types = 0, s.rec.msg_def.arg_count = 0;
    s.crc = plat::crc32(&s.rec, sizeof s.rec, plat::crc32(&s.seq, sizeof s.seq));
    f.seekp(HEADER + (off_t)i * SLOT);
    f.write((const char *)&s, (std::streamsize)len);
}

} // namespace

/* Sequences anywhere up to 2^64-1 keep their order, and a new record always
 * sorts after every one the file held; a slot cut short by the end of a
 * short file, rejected by the scan, stays rejected once the file is
 * extended with zeros (its missing bytes are zeros too). */
TEST_F(Cflog, OrderHoldsFromAnySequenceAndACutSlotNeverReturns)
{
    struct Case {
        std::vector<std::pair<uint64_t, uint32_t>> slots; /* (seq, number) from slot 0 */
        uint32_t cut_number;                              /* 0: no cut slot */
        std::vector<uint32_t> want;                       /* after one append of 99 */
    };
    const uint64_t top = ~0ull;
    /* the next append goes after the newest whole slot */
    const Case cases[] = {
        {{{top - 1, 1}, {top, 2}}, 0, {1, 2, 99}},
        {{{5, 1}, {top, 2}}, 0, {1, 2, 99}},
        {{{1ull << 63, 1}, {(1ull << 63) + 1, 2}, {3, 0}}, 0, {1, 2, 99}},
        /* newest whole is slot 0; the cut slot 3 would be newer still */
        {{{10, 3}, {1, 1}, {2, 2}}, 7, {2, 3, 99}},
    };
    for (const Case &c : cases) {
        SetUp();
        ASSERT_TRUE(plat::make_dirs(plat::log_dir()));
        append(1, 1); /* a header of SLOTS slots */
        rc::cflog_close();
        ASSERT_EQ(truncate(rc::cflog_path().c_str(), HEADER), 0);
        {
            std::fstream f(rc::cflog_path(), std::ios::in | std::ios::out | std::ios::binary);
            uint32_t i = 0;
            for (const auto &[seq, k] : c.slots)
                put_slot(f, i++, seq, k);
            /* the slot's last bytes are zeros: cut there, the zero fill completes it */
            if (c.cut_number != 0)
                put_slot(f, i, 11, c.cut_number, SLOT - 64);
        }
        append(99, 99);
        EXPECT_EQ(numbers(), c.want) << "first seq " << c.slots[0].first;
        rc::cflog_close(); /* and again after a restart */
        EXPECT_EQ(numbers(), c.want) << "first seq " << c.slots[0].first;
    }
}

/* The file shortened under the appender (: >, truncate, copytruncate): the
 * appender notices, rebuilds the ring in place and goes on, never a fault;
 * the records the cut left stay. Appends into the rest of the page that
 * holds the new end of the file are lost (and counted) until the check. */
TEST_F(Cflog, ShortenedUnderTheAppenderIsRebuiltInPlace)
{
    struct Case {
        off_t cut_to;
        std::vector<uint32_t> left; /* of records 1..5 */
    };
    const Case cases[] = {
        {0, {}},
        {HEADER + 2 * SLOT, {1, 2}},
        {HEADER + 2 * SLOT + 100, {1, 2}},
    };
    for (const Case &c : cases) {
        SetUp();
        append(1, 5);
        ASSERT_EQ(truncate(rc::cflog_path().c_str(), c.cut_to), 0);
        uint32_t k = 6;
        ASSERT_TRUE(dtest::wait_until([&] {
            append(k, k);
            ++k;
            return size() == HEADER + SLOTS * SLOT && numbers().back() == k - 1;
        })) << "cut to "
            << c.cut_to;
        std::vector<uint32_t> n = numbers();
        ASSERT_GE(n.size(), c.left.size() + 1);
        EXPECT_EQ(std::vector<uint32_t>(n.begin(), n.begin() + (long)c.left.size()), c.left);
        for (size_t i = c.left.size(); i < n.size(); ++i)
            EXPECT_TRUE(n[i] >= 6 && (i == 0 || n[i] > n[i - 1])) << "cut to " << c.cut_to;
    }
}

/* Removed, or replaced by another file, under the appender: within a second
 * the appender goes on in the file the path names. */
TEST_F(Cflog, RemovedOrReplacedUnderTheAppenderGoesOnInTheNewFile)
{
    for (bool replace : {false, true}) {
        SetUp();
        append(1, 3);
        ASSERT_EQ(unlink(rc::cflog_path().c_str()), 0);
        if (replace) {
            std::ofstream f(rc::cflog_path());
            f << "";
        }
        uint32_t k = 100;
        ASSERT_TRUE(dtest::wait_until([&] {
            append(k, k);
            ++k;
            std::vector<uint32_t> n = numbers();
            return !n.empty() && n.front() >= 100;
        })) << (replace ? "replaced" : "removed");
        std::vector<uint32_t> n = numbers();
        EXPECT_EQ(n.back(), k - 1);
    }
}

TEST_F(Cflog, CapacityIsFixedWhenTheFileIsCreated)
{
    append(1, 1);
    rc::cflog_close();
    setenv("DODARIR_CFLOG_SLOTS", "3", 1);
    append(2, 12);
    setenv("DODARIR_CFLOG_SLOTS", std::to_string(SLOTS).c_str(), 1);
    EXPECT_EQ(numbers().size(), (size_t)SLOTS);
    EXPECT_EQ(size(), HEADER + SLOTS * SLOT);
}

TEST_F(Cflog, LargeRingKeepsEveryRecordAcrossWrapAndRestart)
{
    /* 300 slots span several of the appender's mapping chunks: records
     * written before the chunk behind the appender is let go of must stay */
    setenv("DODARIR_CFLOG_SLOTS", "300", 1);
    append(1, 700);
    setenv("DODARIR_CFLOG_SLOTS", std::to_string(SLOTS).c_str(), 1);
    std::vector<uint32_t> want;
    for (uint32_t k = 401; k <= 700; ++k)
        want.push_back(k);
    EXPECT_EQ(numbers(), want);
    rc::cflog_close();
    append(701, 701);
    want.erase(want.begin());
    want.push_back(701);
    EXPECT_EQ(numbers(), want);
    EXPECT_EQ(size(), HEADER + 300 * SLOT);
}

TEST_F(Cflog, FailingAppendIsReported)
{
    setenv("DODARIR_FAIL", "raslogm_append_log", 1);
    plat::fault_reset();
    raslog_msg_t m;
    ASSERT_EQ(rc::build(0x100001, {}, {}, &m), 0);
    EXPECT_EQ(raslogm_append_log(&m), -1);
    unsetenv("DODARIR_FAIL");
    plat::fault_reset();
    EXPECT_EQ(raslogm_append_log(nullptr), -1);
    EXPECT_TRUE(numbers().empty());
}

TEST_F(Cflog, ToolShowsTheLogOldestFirstFormatted)
{
    append(1, 10);
    dtest::RunResult r = dtest::run(dtest::bin("dodarir-log"), {"cflog"}, *root);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < r.out.size()) {
        size_t nl = r.out.find('\n', pos);
        lines.push_back(r.out.substr(pos, nl - pos));
        pos = nl + 1;
    }
    ASSERT_EQ(lines.size(), (size_t)SLOTS);
    for (int i = 0; i < SLOTS; ++i) {
        std::string k = std::to_string(3 + i);
        EXPECT_NE(lines[i].find("[DEMO-10], " + k + ", "), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find("Demo load message " + k), std::string::npos) << lines[i];
    }

    /* a damaged header and slot: what still checks is shown, the rest is said */
    scribble(0, 4);
    scribble(HEADER + 3 * SLOT + 40, 2);
    r = dtest::run(dtest::bin("dodarir-log"), {"cflog"}, *root);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), SLOTS - 1) << r.out;
    EXPECT_NE(r.err.find("has a damaged header; shown are the 7 records"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("skipped 1 damaged slots"), std::string::npos) << r.err;

    /* nothing of a flash log left */
    {
        std::ofstream f(rc::cflog_path(), std::ios::trunc);
        f << "junk";
    }
    r = dtest::run(dtest::bin("dodarir-log"), {"cflog"}, *root);
    EXPECT_EQ(r.status, 6);
    EXPECT_NE(r.err.find(rc::cflog_path()), std::string::npos) << r.err;
}
