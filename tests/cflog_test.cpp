/*
 * cflog_test.cpp - the flash-log ring in-process (appends through
 * raslogm_append_log, reads through the client API) and shown by the tool:
 * wrap-around keeps the newest records in order, a torn or corrupted slot
 * costs that record only, the file never grows past its size, a damaged
 * header is recovered and a foreign file kept aside, and a file shortened,
 * removed or replaced under the appender is noticed and carried on. The
 * follower returns each record once; the viewer's options pick and show
 * records, and its -f follows the running daemon without a torn record.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <thread>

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
    /* What fn writes to standard error (descriptor 2). */
    static std::string capture_stderr(const std::function<void()> &fn)
    {
        fflush(stderr);
        std::string path = root->file("stderr.capture");
        int saved = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(fd, 2);
        close(fd);
        fn();
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        std::string out = root->read("stderr.capture");
        unlink(path.c_str());
        return out;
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

/* A damaged header of a ring larger than DODARIR_CFLOG_SLOTS now asks for
 * is written anew with the slots the file holds: no record is lost, nor is
 * the file cut, and the next append goes after the newest. */
TEST_F(Cflog, RecoveredHeaderKeepsTheSlotsTheFileHolds)
{
    setenv("DODARIR_CFLOG_SLOTS", "32", 1);
    append(1, 20);
    rc::cflog_close();
    setenv("DODARIR_CFLOG_SLOTS", std::to_string(SLOTS).c_str(), 1);
    scribble(12, 4); /* the slot count */
    append(21, 21);
    std::vector<uint32_t> want;
    for (uint32_t k = 1; k <= 21; ++k)
        want.push_back(k);
    EXPECT_EQ(numbers(), want) << "the recovered header of 32 slots holds " << SLOTS;
    EXPECT_EQ(size(), HEADER + 32 * SLOT);
    rc::cflog_report rep;
    std::vector<raslog_msg_t> recs;
    ASSERT_EQ(rc::cflog_read(&recs, &rep), 0);
    EXPECT_FALSE(rep.header_damaged);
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

/* Shortened to a page boundary past the append point, so that no append
 * stores past the new end: only the once-a-second check can notice. Appends
 * at most one per 10 ms reach the cut only after more than two seconds; the
 * check must have rebuilt the ring before, keeping every record. */
TEST_F(Cflog, ShortenedPastTheAppendPointIsNoticedByTheCheck)
{
    const uint32_t slots = 256;
    const off_t full = HEADER + slots * SLOT;
    const off_t page = (off_t)sysconf(_SC_PAGESIZE);
    const off_t cut = full / page * page;
    const uint32_t below_cut = (uint32_t)((cut - HEADER) / SLOT); /* whole slots kept */
    ASSERT_GT(below_cut, 100u);
    setenv("DODARIR_CFLOG_SLOTS", std::to_string(slots).c_str(), 1);
    append(1, 2);
    setenv("DODARIR_CFLOG_SLOTS", std::to_string(SLOTS).c_str(), 1);
    ASSERT_EQ(truncate(rc::cflog_path().c_str(), cut), 0);
    uint32_t k = 2;
    std::string err = capture_stderr([&] {
        while (k < below_cut && size() != full) {
            ++k;
            append(k, k);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    ASSERT_EQ(size(), full) << "the check did not notice the file cut to " << cut << " bytes in "
                            << k - 2 << " appends over seconds";
    EXPECT_NE(err.find("was cut short or overwritten; 0 records lost; rebuilt it in place"),
              std::string::npos)
        << err;
    std::vector<uint32_t> want;
    for (uint32_t i = 1; i <= k; ++i)
        want.push_back(i);
    EXPECT_EQ(numbers(), want);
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

/* DODARIR_CFLOG_SLOTS asked of an existing file: at the next open it grows
 * or shrinks to it and keeps its newest records, in order, whether or not
 * the ring had come round; appends go on after them. Unset, a file keeps the
 * size it has. */
TEST_F(Cflog, ExistingFileGrowsOrShrinksToTheSlotsAskedKeepingTheNewest)
{
    struct Case {
        uint32_t from, to, records;
    } cases[] = {
        {8, 20, 5},  /* grows before the ring came round */
        {8, 20, 13}, /* grows after it came round: the 8 newest */
        {20, 8, 13}, /* shrinks below what it holds: the 8 newest */
        {20, 15, 6}, /* shrinks, all records fit */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to) + ", " +
                     std::to_string(c.records) + " records");
        SetUp();
        setenv("DODARIR_CFLOG_SLOTS", std::to_string(c.from).c_str(), 1);
        append(1, c.records);
        rc::cflog_close();
        setenv("DODARIR_CFLOG_SLOTS", std::to_string(c.to).c_str(), 1);
        std::string err = capture_stderr([&] { append(c.records + 1, c.records + 1); });
        rc::cflog_close();
        uint32_t last = c.records + 1, held = std::min(std::min(c.records, c.from) + 1, c.to);
        std::vector<uint32_t> want;
        for (uint32_t k = last - held + 1; k <= last; ++k)
            want.push_back(k);
        EXPECT_EQ(numbers(), want);
        EXPECT_EQ(size(), HEADER + (off_t)c.to * SLOT);
        EXPECT_NE(err.find("the flash log now has " + std::to_string(c.to) + " slots (it had " +
                           std::to_string(c.from) + "); kept the newest " +
                           std::to_string(std::min(std::min(c.records, c.from), c.to))),
                  std::string::npos)
            << err;
        EXPECT_NE(access((rc::cflog_path() + ".resize").c_str(), F_OK), 0);
    }
    /* unset: the file keeps its 15 slots */
    unsetenv("DODARIR_CFLOG_SLOTS");
    append(100, 100);
    rc::cflog_close();
    EXPECT_EQ(size(), HEADER + 15 * SLOT);
    setenv("DODARIR_CFLOG_SLOTS", std::to_string(SLOTS).c_str(), 1);
}

TEST_F(Cflog, LargeRingKeepsEveryRecordAcrossWrapAndRestart)
{
    /* 300 slots span several of the appender's mapping chunks: records
     * written before the chunk behind the appender is let go of must stay */
    setenv("DODARIR_CFLOG_SLOTS", "300", 1);
    append(1, 700);
    std::vector<uint32_t> want;
    for (uint32_t k = 401; k <= 700; ++k)
        want.push_back(k);
    EXPECT_EQ(numbers(), want);
    rc::cflog_close();
    append(701, 701);
    setenv("DODARIR_CFLOG_SLOTS", std::to_string(SLOTS).c_str(), 1);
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

/* ---- following and the viewer's options ----------------------------------- */

namespace
{

/* The sequences of entries. */
std::vector<uint64_t> seqs(const std::vector<rc::cflog_entry> &entries)
{
    std::vector<uint64_t> out;
    for (const auto &e : entries)
        out.push_back(e.seq);
    return out;
}

std::vector<uint64_t> poll_seqs(rc::cflog_follower *f)
{
    std::vector<rc::cflog_entry> got;
    EXPECT_EQ(f->poll(&got), 0);
    return seqs(got);
}

} // namespace

/* Each record comes once, oldest first: between appends, across a wrap that
 * overran the follower (counted as missed), a cut the appender rebuilt in
 * place, and a file removed and made anew (read from its start). */
TEST_F(Cflog, FollowerReturnsEachRecordOnce)
{
    using Seqs = std::vector<uint64_t>;
    rc::cflog_follower f;
    EXPECT_EQ(poll_seqs(&f), Seqs{}); /* no file yet */
    append(1, 3);
    EXPECT_EQ(poll_seqs(&f), (Seqs{1, 2, 3}));
    EXPECT_EQ(poll_seqs(&f), Seqs{});
    append(4, 5);
    EXPECT_EQ(poll_seqs(&f), (Seqs{4, 5}));
    append(6, 20); /* the ring of 8 came round past the follower */
    EXPECT_EQ(poll_seqs(&f), (Seqs{13, 14, 15, 16, 17, 18, 19, 20}));
    EXPECT_EQ(f.missed(), 7u);

    ASSERT_EQ(truncate(rc::cflog_path().c_str(), HEADER + 2 * SLOT), 0);
    uint32_t k = 21;
    std::vector<uint64_t> after_cut;
    ASSERT_TRUE(dtest::wait_until([&] {
        append(k, k);
        ++k;
        Seqs got = poll_seqs(&f);
        after_cut.insert(after_cut.end(), got.begin(), got.end());
        return size() == HEADER + SLOTS * SLOT && !got.empty();
    }));
    for (size_t i = 0; i < after_cut.size(); ++i)
        EXPECT_TRUE(after_cut[i] > 20 && (i == 0 || after_cut[i] > after_cut[i - 1]));

    rc::cflog_close();
    ASSERT_EQ(unlink(rc::cflog_path().c_str()), 0);
    EXPECT_EQ(poll_seqs(&f), Seqs{});
    append(1, 2); /* a new log: its sequences start again */
    EXPECT_EQ(poll_seqs(&f), (Seqs{1, 2}));
}

namespace
{

/* Appends message id with args, stamped secs.usec, from switch sw, numbered
 * k in the sender's sequence (shown in its line). */
void append_msg(uint32_t id, const std::vector<rc::Arg> &args, time_t secs, uint32_t usec,
                const char *sw, uint32_t k)
{
    raslog_msg_t m;
    ASSERT_EQ(rc::build(id, args, {}, &m), 0);
    m.tv_sec = (uint32_t)secs;
    m.tv_usec = usec;
    m.seq = k;
    snprintf(m.sw_name, sizeof m.sw_name, "%s", sw);
    ASSERT_EQ(raslogm_append_log(&m), RASLOG_SUCCESS);
}

/* The sender's sequence numbers of the message lines in text. */
std::vector<uint32_t> line_numbers(const std::string &text)
{
    std::vector<uint32_t> out;
    size_t pos = 0;
    while ((pos = text.find("], ", pos)) != std::string::npos) {
        pos += 3;
        out.push_back((uint32_t)strtoul(text.c_str() + pos, nullptr, 10));
    }
    return out;
}

/* Each line of text parsed by python3's json module and written back with
 * sorted keys and ASCII escapes; "" when python3 is not there. */
std::string json_canonical(const std::string &text, const dtest::TempRoot &r)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        return "";
    auto py = dtest::run("/usr/bin/python3",
                         {"-c", "import json, sys\n"
                                "for line in sys.stdin.buffer:\n"
                                "    print(json.dumps(json.loads(line), sort_keys=True))\n"},
                         r, {}, text);
    EXPECT_EQ(py.status, 0) << py.err << text;
    return py.out;
}

} // namespace

/* The viewer's options on a log of five records: -n, the filters, their
 * errors, JSON read back by a JSON parser, and local time. */
TEST_F(Cflog, ViewerPicksTheLastMatchingRecordsAsTextOrJson)
{
    const time_t day2 = 1767312000; /* 2026-01-02 00:00:00 UTC */
    append_msg(0x100001, {}, day2 - 43200, 0, "sw0", 1);
    append_msg(0x100002, {rc::Arg::num(5)}, day2, 500000, "sw0", 2);
    append_msg(0x100003, {rc::Arg::num(-1)}, day2 + 1, 0, "sw1", 3);
    append_msg(0x100004, {rc::Arg::str("x")}, day2 + 86400, 0, "sw1", 4);
    append_msg(0x100004, {rc::Arg::str("q\"\\\x01\xc3\xa9\xff")}, day2 + 86401, 42, "s\"w", 5);

    struct Case {
        std::vector<std::string> args;
        std::vector<uint32_t> shown;
        int status = 0;
    } cases[] = {
        {{}, {1, 2, 3, 4, 5}},
        {{"-n", "2"}, {4, 5}},
        {{"-n", "0"}, {}},
        {{"--severity", "warning"}, {1, 2, 3}},
        {{"--severity", "2"}, {1, 2}},
        {{"--severity", "CRITICAL"}, {1}},
        {{"--id", "DEMO-4"}, {4, 5}},
        {{"--id", "0x100002", "--id", "1048577"}, {1, 2}},
        {{"--since", "2026-01-02"}, {2, 3, 4, 5}},
        {{"--since", "2026-01-02 00:00:00.6"}, {3, 4, 5}},
        {{"--until", "2026-01-02 00:00:00"}, {1, 2}}, /* its whole second */
        {{"--until", "1767312000"}, {1, 2}},
        {{"--since", "2026/01/02-00:00:01", "--until", "2026-01-03T00:00:00Z"}, {3, 4}},
        {{"--since", "2026-01-02T01:00:00+01:00", "--until", "@1767312000"}, {2}},
        {{"--severity", "info", "--id", "DEMO-4", "-n", "1"}, {5}},
        {{"--severity", "5"}, {}, 2},
        {{"--severity", "loud"}, {}, 2},
        {{"--id", "NOPE-9"}, {}, 3},
        {{"--since", "2026-13-01"}, {}, 2},
        {{"--until", "yesterday"}, {}, 2},
        {{"-n", "-1"}, {}, 2},
        {{"stray"}, {}, 2},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{"cflog"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(args));
        dtest::RunResult r = dtest::run(dtest::bin("dodarir-log"), args, *root);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(line_numbers(r.out), c.shown) << r.out;
        if (c.status == 2) {
            EXPECT_NE(r.err.find("usage: dodarir-log cflog"), std::string::npos) << r.err;
        }
    }

    dtest::RunResult r =
        dtest::run(dtest::bin("dodarir-log"), {"cflog", "--json", "--since", "2026-01-02"}, *root);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string json = json_canonical(r.out, *root);
    if (json.empty())
        GTEST_SKIP() << "no /usr/bin/python3 to read the JSON back";
    EXPECT_EQ(json,
              "{\"id\": 1048578, \"severity\": \"ERROR\", \"switch\": \"sw0\", \"text\": \"Demo "
              "error on port 5\", \"text_id\": \"DEMO-2\", \"time\": "
              "\"2026-01-02T00:00:00.500000Z\"}\n"
              "{\"id\": 1048579, \"severity\": \"WARNING\", \"switch\": \"sw1\", \"text\": "
              "\"Demo warning, code -1\", \"text_id\": \"DEMO-3\", \"time\": "
              "\"2026-01-02T00:00:01.000000Z\"}\n"
              "{\"id\": 1048580, \"severity\": \"INFO\", \"switch\": \"sw1\", \"text\": \"Demo "
              "information: x\", \"text_id\": \"DEMO-4\", \"time\": "
              "\"2026-01-03T00:00:00.000000Z\"}\n"
              "{\"id\": 1048580, \"severity\": \"INFO\", \"switch\": \"s\\\"w\", \"text\": "
              "\"Demo information: q\\\"\\\\?\\u00e9\\ufffd\", \"text_id\": \"DEMO-4\", "
              "\"time\": \"2026-01-03T00:00:01.000042Z\"}\n");

    /* local time: shown and read in the zone of TZ (three hours east here) */
    const std::map<std::string, std::string> east{{"TZ", "XYZ-3"}};
    r = dtest::run(dtest::bin("dodarir-log"),
                   {"cflog", "--local", "--since", "2026-01-02 03:00:01", "-n", "1"}, *root, east);
    EXPECT_EQ(r.out.substr(0, 27), "2026/01/03-03:00:01.000042 ") << r.out;
    r = dtest::run(dtest::bin("dodarir-log"),
                   {"cflog", "--local", "--json", "--since", "2026-01-02 03:00:01"}, *root, east);
    json = json_canonical(r.out, *root);
    EXPECT_EQ(dtest::count(json, "\"time\": \"2026-01-0"), 3u) << json;
    EXPECT_NE(json.find("\"time\": \"2026-01-02T03:00:01.000000+03:00\""), std::string::npos)
        << json;
}

namespace
{

/* dodarir-log with args left running in r, its standard output in the file
 * rel of r; ended (SIGTERM) by the destructor. */
class RunningTool
{
  public:
    RunningTool(const dtest::TempRoot &r, const std::vector<std::string> &args,
                const std::string &rel)
        : r_(r), rel_(rel)
    {
        std::vector<std::string> argv{dtest::bin("dodarir-log")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = dtest::make_env(r, {});
        std::vector<char *> cargv, cenv;
        for (auto &a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (auto &e : env)
            cenv.push_back(e.data());
        cenv.push_back(nullptr);
        std::string out = r.file(rel), err = r.file(rel + ".err");
        pid_ = dtest::spawn([&] {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            execve(cargv[0], cargv.data(), cenv.data());
        });
    }
    ~RunningTool()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    /* the whole lines written so far */
    std::string out() const
    {
        std::string s = r_.read(rel_);
        return s.substr(0, s.rfind('\n') + 1);
    }
    std::string err() const { return r_.read(rel_ + ".err"); }

  private:
    const dtest::TempRoot &r_;
    std::string rel_;
    pid_t pid_ = -1;
};

} // namespace

/* -f on the running daemon's log: the last two matching records, then each
 * one the daemon appends, also after the daemon started again on a new file. */
TEST(CflogFollow, ShowsWhatTheRunningDaemonAppends)
{
    dtest::TempRoot r;
    r.write("etc/raslog.conf", "0 0 0 0\n1 4 0 -1\n2 0 0 0\n3 0 0 0\n4 4 0 -1\n0\n\n\n");
    auto send = [&](const std::vector<std::string> &args) {
        auto s = dtest::run(dtest::bin("dodarir-log"), args, r);
        EXPECT_EQ(s.status, 0) << s.err;
    };
    std::vector<std::string> texts;
    {
        dtest::Daemon d(r);
        ASSERT_TRUE(d.start_running()) << d.output() << d.errors();
        for (const char *t : {"one", "two", "three"})
            send({"DEMO-4", t});
        ASSERT_TRUE(dtest::wait_until([&] {
            return dtest::count(dtest::run(dtest::bin("dodarir-log"), {"cflog"}, r).out,
                                "Demo information") == 3;
        }));
        RunningTool f(r, {"cflog", "-f", "-n", "2", "--id", "DEMO-4", "--json"}, "follow.out");
        ASSERT_TRUE(dtest::wait_until([&] { return dtest::count(f.out(), "\n") == 2; }))
            << f.out() << f.err();
        send({"DEMO-2", "5"});
        send({"DEMO-4", "four"});
        ASSERT_TRUE(dtest::wait_until([&] { return f.out().find("four") != std::string::npos; }))
            << f.out() << f.err();

        /* the daemon stopped, its log removed, the daemon started again */
        EXPECT_EQ(d.stop(), 0);
        ASSERT_EQ(unlink(r.file("var/log/dodarir/cflog").c_str()), 0);
        dtest::Daemon again(r);
        ASSERT_TRUE(again.start_running()) << again.output() << again.errors();
        send({"DEMO-4", "five"});
        ASSERT_TRUE(dtest::wait_until([&] { return f.out().find("five") != std::string::npos; }))
            << f.out() << f.err();
        EXPECT_EQ(f.err(), "");
        std::string json = json_canonical(f.out(), r);
        if (json.empty())
            GTEST_SKIP() << "no /usr/bin/python3 to read the JSON back";
        size_t pos = 0;
        while ((pos = json.find("\"text\": \"Demo information: ", pos)) != std::string::npos) {
            pos += 27;
            texts.push_back(json.substr(pos, json.find('"', pos) - pos));
        }
        EXPECT_EQ(dtest::count(json, "\n"), 4u) << json;
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"two", "three", "four", "five"}));
}

/* A follower beside a daemon taking 10^5 messages into a small ring: every
 * line it prints is one whole record (the sender's sequence number and the
 * argument it carries belong together) and they come in order. */
TEST(CflogFollow, ReaderThroughAHundredThousandAppendsNeverShowsATornRecord)
{
    dtest::TempRoot r;
    r.write("etc/raslog.conf", "0 0 0 0\n1 4 0 -1\n2 0 0 0\n3 0 0 0\n4 4 0 -1\n0\n\n\n");
    dtest::DaemonOptions opts;
    opts.env = {{"DODARIR_CFLOG_SLOTS", "256"}};
    dtest::Daemon d(r, opts);
    ASSERT_TRUE(d.start_running()) << d.output() << d.errors();
    RunningTool f(r, {"cflog", "-f", "-n", "0"}, "follow.out");
    auto flood = dtest::run(dtest::bin("dodarir-log"), {"flood", "100000"}, r);
    ASSERT_EQ(flood.status, 0) << flood.err;
    /* the daemon may drop messages while its queue is full: the last one
     * shown is a marker sent until it arrives */
    ASSERT_TRUE(dtest::wait_until(
        [&] {
            dtest::run(dtest::bin("dodarir-log"), {"DEMO-4", "end"}, r);
            return dtest::wait_until(
                [&] { return f.out().find("Demo information: end") != std::string::npos; }, 1000,
                20);
        },
        120000, 1));

    std::string out = f.out();
    size_t lines = 0, demo = 0;
    long long last = -1;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        std::string line = out.substr(pos, nl - pos);
        pos = nl + 1;
        ++lines;
        size_t at = line.find(" [DEMO-10], ");
        if (at == std::string::npos) {
            EXPECT_TRUE(line.find(" [LOGD-3], ") != std::string::npos ||
                        line.find(" [LOGQ-5], ") != std::string::npos ||
                        line.find(" [DEMO-4], ") != std::string::npos)
                << line;
            continue;
        }
        ++demo;
        unsigned long seq = strtoul(line.c_str() + at + 12, nullptr, 10);
        size_t k_at = line.find(", INFO, Demo load message ");
        ASSERT_NE(k_at, std::string::npos) << line;
        long long k = atoll(line.c_str() + k_at + 26);
        EXPECT_EQ((long long)seq, k + 1) << line;
        EXPECT_GT(k, last) << line;
        last = k;
    }
    EXPECT_GT(demo, 0u);
    EXPECT_EQ(f.err().find("damaged"), std::string::npos) << f.err();
    RecordProperty("lines", std::to_string(lines));
}
