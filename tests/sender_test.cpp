/*
 * sender_test.cpp - the intake socket and its senders. In-process: a
 * subscription on a real dispatcher thread receives what the client API
 * sends, whole and in order, applies its filter, and discards datagrams of
 * any other size. The sender tool's usage errors, each with its own exit
 * status. End to end: the tool logs to the running daemon.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "giot.h"
#include "harness.h"
#include "ioss_impl.h"
#include "plat.h"
#include "raslog.h"
#include "raslog_client.h"

namespace rc = raslog_client;

namespace
{

/* The subscription of this process, in its own root (plat::root() is read
 * once per process), running for the whole binary. */
const dtest::TempRoot *root;
// Filled in by SetUp before the first test runs; the tests read its fd to inspect the socket
// itself.
ioss_t svc;
raslog_filter_t filter{RASLOG_WARNING, 0, -1}; /* INFO is filtered out */
std::mutex got_lock;
std::condition_variable got_cv;
std::vector<raslog_msg_t> got; /* under got_lock */

std::atomic<int> entered{0}; /* callbacks begun */

void collect(const raslog_msg_t *m)
{
    ++entered;
    std::lock_guard<std::mutex> hold(got_lock);
    got.push_back(*m);
    got_cv.notify_all();
}

class SubscriptionEnv : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        root = &dtest::process_root();
        giot_t g;
        ASSERT_EQ(raslogm_ioss_create(&svc, 0, &filter, collect, 1, "test"), 0);
        // The order matters: the subscription must exist before it is registered, and it is
        // registered before wt_exec starts giot_run, so the dispatcher has it from its first pass.
        ASSERT_EQ(giot_create(&g), 0);
        ASSERT_EQ(giot_register(g, svc), 0);
        ASSERT_EQ(wt_exec(giot_run, g), 0);
    }
};
// Runs during static initialization, so the environment is known before the tests start.
// GoogleTest takes ownership of the object and deletes it; env only gives the call a place to
// stand.
const auto *env = ::testing::AddGlobalTestEnvironment(new SubscriptionEnv);

/* Waits for the callback to have seen a message with this seq; returns what
 * arrived up to it and forgets it. */
std::vector<raslog_msg_t> until_seq(uint32_t seq)
{
    std::unique_lock<std::mutex> hold(got_lock);
    // The predicate is checked before the first wait, so a message that arrived earlier is not
    // missed. The wait releases got_lock, which lets collect append, and holds it again whenever
    // the predicate runs.
    bool seen = got_cv.wait_for(hold, std::chrono::seconds(30), [seq] {
        for (const auto &m : got)
            if (m.seq == seq)
                return true;
        return false;
    });
    EXPECT_TRUE(seen) << "seq " << seq << " never arrived";
    std::vector<raslog_msg_t> out;
    // Swapping under the same lock empties got in one step. It takes everything collected so far,
    // including a message that came in after the awaited one.
    out.swap(got);
    return out;
}

raslog_msg_t make(uint32_t id, std::vector<rc::Arg> args = {})
{
    raslog_msg_t m;
    // The build also assigns m.seq, which callers rely on to recognize the message when it comes
    // back.
    EXPECT_EQ(rc::build(id, args, {}, &m), 0);
    return m;
}

} // namespace

TEST(Subscription, SocketIsPrivateNonBlockingAndCloseOnExec)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link at this path would fail the socket check
    // below.
    ASSERT_EQ(lstat(root->file("run/dodarir/raslog.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(fcntl(svc->fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(svc->fd, F_GETFL) & O_NONBLOCK);
}

TEST(Subscription, DeliversWholeRecordsThatPassItsFilter)
{
    rc::Sender s;
    raslog_msg_t info = make(0x100004, {rc::Arg::str("filtered out")});
    raslog_msg_t err =
        make(0x100006, {rc::Arg::str("p"), rc::Arg::num(1), rc::Arg::num(2), rc::Arg::dbl(3)});
    // The filtered message goes first on purpose. Delivery is in order, so once err has arrived,
    // info has been handled too, and a size of 1 proves that it was dropped and not merely late.
    ASSERT_EQ(s.send(info), 0);
    ASSERT_EQ(s.send(err), 0);
    std::vector<raslog_msg_t> seen = until_seq(err.seq);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(memcmp(&seen[0], &err, sizeof err), 0);
}

TEST(Subscription, DiscardsAndCountsDatagramsOfAnyOtherSize)
{
    rc::Sender s;
    std::vector<char> junk(1024, 'j');
    testing::internal::CaptureStderr();
    for (size_t len : {0, 1, 100, 527, 529, 1024})
        ASSERT_TRUE(dtest::intake_send(*root, junk.data(), len)) << len;
    raslog_msg_t marker = make(0x100001);
    ASSERT_EQ(s.send(marker), 0);
    std::vector<raslog_msg_t> seen = until_seq(marker.seq);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].msg_id, 0x100001u);
    EXPECT_NE(err.find("discarded a datagram of 527 bytes"), std::string::npos) << err;
    EXPECT_NE(err.find("discarded a datagram of 1024 bytes (6 discarded)"), std::string::npos)
        << err;
}

/* The socket queue holds only a few datagrams: a blocking sender waits for
 * the dispatcher rather than losing any. */
TEST(Subscription, BurstArrivesCompleteAndInOrder)
{
    rc::Sender s;
    const int n = 3000;
    uint32_t first = 0, last = 0;
    for (int i = 0; i < n; ++i) {
        raslog_msg_t m = make(0x100002, {rc::Arg::num(i)});
        if (i == 0)
            first = m.seq;
        last = m.seq;
        ASSERT_EQ(s.send(m), 0);
    }
    // Waiting for the last seq alone is enough: a lost message shows in the size, a swapped one in
    // the loop below. That loop needs consecutive numbers, so nothing else in this process may
    // build a message during the burst.
    std::vector<raslog_msg_t> seen = until_seq(last);
    ASSERT_EQ(seen.size(), (size_t)n);
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(seen[(size_t)i].seq, first + (uint32_t)i);
}

TEST(Subscription, CreateFailsOnBadArgumentsAndOnTheFaultSwitch)
{
    ioss_t other;
    EXPECT_EQ(raslogm_ioss_create(nullptr, 0, &filter, collect, 1, "x"), -1);
    EXPECT_EQ(raslogm_ioss_create(&other, 0, nullptr, collect, 1, "x"), -1);
    EXPECT_EQ(raslogm_ioss_create(&other, 0, &filter, nullptr, 1, "x"), -1);
    // This call passes every pointer the three above leave out in turn. fault_reset follows both
    // the setting and the unsetting of the variable, so that the switch does not carry over into
    // later tests.
    setenv("DODARIR_FAIL", "raslogm_ioss_create", 1);
    plat::fault_reset();
    EXPECT_EQ(raslogm_ioss_create(&other, 0, &filter, collect, 1, "x"), -1);
    unsetenv("DODARIR_FAIL");
    plat::fault_reset();
}

TEST(SenderTool, UsageErrorsHaveDistinctStatuses)
{
    // With no daemon, a command that passes every check ends in status 1. Statuses 2 to 5
    // therefore show that the check came before the send: DEMO-2 with "x" gives 5, while DEMO-2
    // with "-5" gets as far as the socket and gives 1.
    dtest::TempRoot empty; /* no daemon here */
    std::string long_text(300, 'x');
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *err;
    } cases[] = {
        {{}, 2, "usage:"},
        {{"--scope", "x", "DEMO-1"}, 2, "bad --scope"},
        {{"--bogus", "DEMO-1"}, 2, "unknown option"},
        {{"--oid"}, 2, "unknown option"},
        {{"list", "x"}, 2, "list takes no arguments"},
        {{"flood", "0"}, 2, "bad flood count"},
        {{"flood", "5", "--procs", "0"}, 2, "bad process count"},
        {{"seeprom", "zz"}, 2, "bad object id"},
        {{"DEMO-99"}, 3, "unknown message id \"DEMO-99\""},
        {{"0x999"}, 3, "unknown message id"},
        {{"flood", "5", "--id", "NOPE"}, 3, "unknown message id"},
        {{"DEMO-2"}, 4, "DEMO-2 takes 1 argument, 0 given"},
        {{"DEMO-1", "x"}, 4, "takes 0 arguments, 1 given"},
        {{"DEMO-2", "x"}, 5, "argument 1 of DEMO-2 must be an integer: \"x\""},
        {{"DEMO-5", "hot"}, 5, "must be a double"},
        {{"DEMO-4", long_text}, 5, "do not fit"},
        {{"DEMO-1"}, 1, "raslog.sock\": No such file or directory"},
        {{"--instance", "1", "DEMO-2", "-5"}, 1, "cannot reach the daemon"}, /* -5 is an argument */
        {{"flood", "3"}, 1, "cannot reach the daemon"},
    };
    for (const Case &c : cases) {
        dtest::RunResult r = dtest::run(dtest::bin("dodarir-log"), c.args, empty);
        // The first case has no arguments, so args[0] must not be touched there.
        std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << what << ": " << r.err;
    }
    dtest::RunResult list = dtest::run(dtest::bin("dodarir-log"), {"list"}, empty);
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("LOGQ-5    0x01050005 WARNING  class 1  chassis args "
                            "integer,integer,string"),
              std::string::npos)
        << list.out;
}

/* The tool sends through the same socket the subscription of this process
 * reads, with every field it takes. */
TEST(SenderTool, SendsEveryFieldAndArgument)
{
    dtest::RunResult r = dtest::run(dtest::bin("dodarir-log"),
                                    {"--scope", "0", "--instance", "1", "--flags", "0x12", "--oid",
                                     "0x1000", "0x100006", "name", "-7", "0x20", "2.5"},
                                    *root);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<raslog_msg_t> seen;
    // The seq was assigned in the tool's process and is unknown here, so until_seq cannot be used;
    // the test polls for any message instead.
    ASSERT_TRUE(dtest::wait_until([&] {
        std::lock_guard<std::mutex> hold(got_lock);
        seen = got;
        return !seen.empty();
    }));
    {
        std::lock_guard<std::mutex> hold(got_lock);
        // Leaves nothing behind for the flood test, which counts everything in got.
        got.clear();
    }
    const raslog_msg_t &m = seen.back();
    EXPECT_EQ(m.msg_id, 0x100006u);
    EXPECT_EQ(m.sw_scope, 0);
    EXPECT_EQ(m.sw_instance, 1);
    EXPECT_EQ(m.flags, 0x12u);
    EXPECT_EQ(m.errlog_oid, 0x1000u);
    EXPECT_NE(m.pid, (int32_t)getpid());
    char line[512];
    raslogm_msg2str_full_int(&m, line, sizeof line, 0, 0);
    EXPECT_NE(strstr(line, "name name, port -7, code 32, value 2.5"), nullptr) << line;
}

/* flood N --procs P: N messages in all, their counts 0..N-1 each once (DEMO-12:
 * ERROR, passes this subscription's filter). */
TEST(SenderTool, FloodSplitsItsCountOverProcesses)
{
    // 401 is 4 * 100 + 1, so the shares cannot all be equal; a split that lost the remainder would
    // send only 400.
    const int n = 401;
    dtest::RunResult r =
        dtest::run(dtest::bin("dodarir-log"),
                   {"flood", std::to_string(n), "--procs", "4", "--id", "DEMO-12"}, *root);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("sent 401 messages from 4 processes"), std::string::npos) << r.out;
    std::vector<raslog_msg_t> seen;
    ASSERT_TRUE(dtest::wait_until([&] {
        std::lock_guard<std::mutex> hold(got_lock);
        seen = got;
        return seen.size() >= (size_t)n;
    })) << seen.size();
    std::vector<int> hits(n, 0);
    std::set<int32_t> pids;
    for (const raslog_msg_t &m : seen) {
        ASSERT_EQ(m.msg_id, 0x10000cu);
        int32_t k;
        // arg_map[0] counts in units of four bytes: an entry of 2 would put the first argument at
        // offset 8. memcpy reads it whatever its alignment.
        memcpy(&k, m.arg_data + 4 * m.arg_map[0], sizeof k);
        // Both bounds are asserted before k is used as an index into hits.
        ASSERT_GE(k, 0);
        ASSERT_LT(k, n);
        ++hits[(size_t)k];
        pids.insert(m.pid);
    }
    EXPECT_EQ(seen.size(), (size_t)n);
    // Counts the slots hit exactly once. Only when that is all 401 is no number missing or
    // repeated.
    EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), n);
    EXPECT_EQ(pids.size(), 4u);
}

/* A shutdown whose wait runs out while the callback is held leaves records in
 * the socket; abandoning hands over the one in hand and counts the rest, and
 * nothing reaches the callback after it: every record sent is delivered or
 * counted. Shuts this binary's subscription, so its suite comes last. */
TEST(SubscriptionEnd, AbandonCountsWhatTheSocketStillHolds)
{
    rc::Sender s;
    const int n = 8; /* fits the socket's queue behind the held record */
    std::unique_lock<std::mutex> held(got_lock);
    got.clear();
    int before = entered.load();
    ASSERT_EQ(s.send(make(0x100006,
                          {rc::Arg::str("p"), rc::Arg::num(0), rc::Arg::num(0), rc::Arg::dbl(0)})),
              0);
    ASSERT_TRUE(dtest::wait_until([&] { return entered.load() > before; }));
    for (int i = 1; i < n; ++i)
        ASSERT_EQ(s.send(make(0x100006, {rc::Arg::str("p"), rc::Arg::num(i), rc::Arg::num(0),
                                         rc::Arg::dbl(0)})),
                  0);
    std::atomic<bool> timed_out{false};
    unsigned long long abandoned = 0;
    std::thread ender([&] {
        timed_out = raslogm_ioss_shutdown(svc, 100) == -1;
        abandoned = raslogm_ioss_abandon(svc);
    });
    ASSERT_TRUE(dtest::wait_until([&] { return timed_out.load(); })) << "drained while held";
    held.unlock();
    ender.join();
    std::lock_guard<std::mutex> hold(got_lock);
    EXPECT_GE(got.size(), 1u) << "the record in hand is handed over";
    EXPECT_EQ(got.size() + abandoned, (size_t)n) << got.size() << " delivered";
    EXPECT_EQ(entered.load() - before, (int)got.size()) << "a callback after the abandon";
}
