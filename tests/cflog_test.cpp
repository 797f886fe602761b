/*
 * cflog_test.cpp - the flash-log ring in-process (appends through
 * raslogm_append_log, reads through the client API) and shown by the tool:
 * wrap-around keeps the newest records in order, a torn or corrupted slot
 * costs that record only, and the file never grows past its size.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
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

TEST_F(Cflog, ForeignFileIsRefusedByTheReaderAndRestartedByTheAppender)
{
    ASSERT_TRUE(plat::make_dirs(plat::log_dir()));
    {
        std::ofstream f(rc::cflog_path());
        f << "not a flash log\n";
    }
    std::vector<raslog_msg_t> recs;
    EXPECT_EQ(rc::cflog_read(&recs), -1);
    append(1, 2);
    EXPECT_EQ(numbers(), (std::vector<uint32_t>{1, 2}));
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

    scribble(0, 4); /* the header: no longer a flash log */
    r = dtest::run(dtest::bin("dodarir-log"), {"cflog"}, *root);
    EXPECT_EQ(r.status, 6);
    EXPECT_NE(r.err.find(rc::cflog_path()), std::string::npos) << r.err;
}
