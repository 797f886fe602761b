/*
 * dispatch_test.cpp - dodarir_process_msg in-process, over the real platform
 * (catalog, filter check, message line, flash log, object table, switch-name
 * file, trigger step) and the test's own /dev/log: the switch-name choice and
 * cache, the destinations and their order, the SEEPROM flags, the timing
 * lines and ipcDebugLevel, also while the IPC service on its dispatcher thread
 * reads it. The wall clock is scripted only for the timing case; the
 * flash-log append fails through the fault switch.
 */
#include <gtest/gtest.h>

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>

#include "diag.h"
#include "dispatch.h"
#include "dodarir.h"
#include "em.h"
#include "giot.h"
#include "harness.h"
#include "ipc.h"
#include "ipc_client.h"
#include "log_receiver.h"
#include "plat.h"
#include "raslog_client.h"
#include "seeprom.h"
#include "seeprom_store.h"
#include "sysmod.h"
#include "timing.h"
#include "triggers.h"

/* ---- a scriptable wall clock for the timing lines ----------------------- */

namespace
{
// Taken by gettimeofday below on whatever thread calls it, so a test can fill or clear the script
// while other threads read the time.
std::mutex clock_lock;
std::deque<struct timeval> scripted; /* under clock_lock; empty: the real clock */
} // namespace

// Defined in the test program, this stands in for the C library's function. Each call uses up one
// scripted stamp, in order; once the script is empty, the time comes from clock_gettime, which is
// not replaced, so there is no recursion.
extern "C" int gettimeofday(struct timeval *__restrict tv, void *__restrict) noexcept
{
    {
        std::lock_guard<std::mutex> hold(clock_lock);
        if (!scripted.empty()) {
            *tv = scripted.front();
            scripted.pop_front();
            return 0;
        }
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    // Nanoseconds are cut down to whole microseconds, not rounded: 1999 ns gives 1.
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

namespace
{

// Created in Env::SetUp and deleted in Env::TearDown, so it is valid only while tests run and not
// during static initialisation.
dtest::TempRoot *root;
dtest::LogReceiver *receiver; /* null where no private /dev/log is allowed */
// Filled by private_dev when it refuses; printed as the reason where a test has to skip.
std::string no_devlog;
// Only its address is used, as a non-null value for SysModHandle.
int dummy_module;

// Runs once around the whole program, not around each test. The tests therefore share one root
// directory and one set of daemon globals, and each must put back what it changes.
struct Env : ::testing::Environment {
    void SetUp() override
    {
        if (dtest::private_dev(&no_devlog)) {
            receiver = new dtest::LogReceiver();
            receiver->start();
        }
        root = new dtest::TempRoot();
        setenv("DODARIR_ROOT", root->path().c_str(), 1);
        // The first line is the chassis name (instance -1), the next two are switch instances 0
        // and 1. Tests that rewrite this file restore exactly this text at their end.
        root->write("etc/dodarir/switchnames", "chassis-a\nswitch-zero\nswitch-one\n");
        // Object 0x100 is the one the SEEPROM tests name in errlog_oid and the one seeprom_records
        // reads back.
        root->write("etc/dodarir/objects", "0x100 0 1\n");
        SysModHandle = reinterpret_cast<sysmod_handle_t>(&dummy_module);
    }
    void TearDown() override
    {
        delete receiver;
        delete root;
    }
};
// Initialised before main, because the environment must be registered before the tests are run.
// GoogleTest takes ownership of the object, so nothing here deletes it.
const auto *env = ::testing::AddGlobalTestEnvironment(new Env);

// As the tests use them, ALL lets the DEMO-4 message through to a destination and NONE keeps it
// out.
const raslog_filter_t ALL{4, 0, -1}, NONE{0, 0, 0};

/* Sets the four destination filters: console, syslog, SEEPROM, flash log. */
void filters(raslog_filter_t con, raslog_filter_t sys, raslog_filter_t seep, raslog_filter_t cf)
{
    // One hold covers all four entries, so code that takes settings_lock never finds a mixture of
    // old and new filters.
    dodarir_lock hold(settings_lock);
    filter_table[DODARIR_DEST_CONSOLE] = con;
    filter_table[DODARIR_DEST_SYSLOG] = sys;
    filter_table[DODARIR_DEST_SEEPROM] = seep;
    filter_table[DODARIR_DEST_CF] = cf;
}

/* DEMO-4 (information, chassis-scoped) with one string argument. */
raslog_msg_t demo(const std::string &text, raslog_client::Fields f = {})
{
    raslog_msg_t m;
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value. The message is returned by value, so callers may alter its scope, flags or name
    // before dispatching it.
    EXPECT_EQ(raslog_client::build(0x100004, {raslog_client::Arg::str(text)}, f, &m), 0);
    return m;
}

// Runs the message step on the calling thread and returns what it wrote to stdout. The message is
// changed in place: tests read m.sw_name afterwards, and msg_text still holds the formatted line.
// GoogleTest allows one stdout capture at a time, so calls must not overlap.
std::string dispatch(raslog_msg_t &m)
{
    testing::internal::CaptureStdout();
    dodarir_process_msg(&m);
    return testing::internal::GetCapturedStdout();
}

// Sets the fault switch, or clears it when given null. The reset follows the change of the
// variable on both paths, so it acts with the new setting in place.
void set_fail(const char *faults)
{
    if (faults)
        setenv("DODARIR_FAIL", faults, 1);
    else
        unsetenv("DODARIR_FAIL");
    plat::fault_reset();
}

// Counts the lines that show prints for object 0x100. Callers compare the counts before and after
// a dispatch, so lines that are there in both cancel out.
size_t seeprom_records()
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    seeprom_store::show(0x100, f);
    // The stream must be closed before buf and len are used: open_memstream only guarantees them
    // after a flush or close. The buffer then belongs to the caller, hence the free below.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return (size_t)std::count(s.begin(), s.end(), '\n');
}

size_t cflog_records()
{
    std::vector<raslog_msg_t> v;
    raslog_client::cflog_read(&v);
    return v.size();
}

} // namespace

// Scope 1 selects a switch name by instance, and instance -1 has none there. The other scopes give
// the chassis name for instances -1, 0 and 1, so 0/1 yields "chassis-a" while 0/2 yields "?".
TEST(Dispatch, SwitchNameByScopeAndInstance)
{
    filters(NONE, NONE, NONE, NONE);
    // Clearing the flag makes the next dispatch look the names up again instead of using cached
    // ones.
    switch_names_valid = 0;
    struct Case {
        int32_t scope, instance;
        const char *name;
    } cases[] = {
        {1, 0, "switch-zero"}, {1, 1, "switch-one"}, {1, -1, "?"}, // switch-scoped
        {0, 0, "chassis-a"},   {7, 0, "chassis-a"},  {0, -1, "chassis-a"},
        {0, 1, "chassis-a"},   {0, 2, "?"},          {1, 2, "?"},
        {0, -2, "?"},          {1, -2, "?"}, // no such instance
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.scope << "/" << c.instance);
        raslog_msg_t m = demo("name");
        m.sw_scope = c.scope;
        m.sw_instance = c.instance;
        // Overwrites whatever name the builder left, so a match below can only come from the
        // dispatch.
        memset(m.sw_name, 'x', sizeof m.sw_name);
        dispatch(m);
        EXPECT_STREQ(m.sw_name, c.name);
        EXPECT_NE(strstr(msg_text, c.name), nullptr) << "formatted after the name: " << msg_text;
    }
    // Asking for instances that do not exist must not mark the cached names invalid.
    EXPECT_EQ(switch_names_valid, 1);
}

TEST(Dispatch, FailedLookupIsRetriedUntilAllSucceed)
{
    filters(NONE, NONE, NONE, NONE);
    switch_names_valid = 0;
    /* calls run chassis, instance 0, instance 1: the 2nd is instance 0 */
    set_fail("em_GetSwitchName@2");
    // With default_scope off, the builder uses the scope and instance given here; otherwise demo
    // builds a chassis-scoped message.
    raslog_client::Fields sw0;
    sw0.default_scope = false;
    sw0.sw_scope = 1;
    sw0.sw_instance = 0;

    raslog_msg_t m = demo("first", sw0);
    dispatch(m);
    EXPECT_STREQ(m.sw_name, "?");
    EXPECT_EQ(switch_names_valid, 0);

    /* the next message repeats all three, the chassis too */
    root->write("etc/dodarir/switchnames", "chassis-b\nswitch-zero\nswitch-one\n");
    // The fault is still set but names only the second call, so the lookups made for this message
    // succeed.
    m = demo("second", sw0);
    dispatch(m);
    EXPECT_STREQ(m.sw_name, "switch-zero");
    EXPECT_EQ(switch_names_valid, 1);
    // Getting "chassis-b" shows that the chassis name was fetched anew, although its first lookup
    // had succeeded.
    m = demo("chassis");
    dispatch(m);
    EXPECT_STREQ(m.sw_name, "chassis-b");

    /* valid now: a changed file is not looked at again */
    root->write("etc/dodarir/switchnames", "chassis-c\nz\no\n");
    m = demo("third");
    dispatch(m);
    EXPECT_STREQ(m.sw_name, "chassis-b");
    set_fail(nullptr);
    root->write("etc/dodarir/switchnames", "chassis-a\nswitch-zero\nswitch-one\n");
    // Drops the cached "chassis-b", so the next dispatch reads the restored file.
    switch_names_valid = 0;
}

TEST(SwitchNames, FileOrHostName)
{
    // Room for 15 characters and the terminating NUL, which is where the cut in the cases below
    // comes from.
    char name[16];
    struct Case {
        const char *file; /* nullptr: no file */
        int instance, rc;
        const char *name; /* nullptr: derived from the host name */
    } cases[] = {
        {"c\ns0\ns1\n", -1, 0, "c"},
        {"c\ns0\ns1", 1, 0, "s1"},                                // no final newline
        {"c\r\ns0\r\n", 0, 0, "s0"},                              // CR LF
        {"c\ns0\n", 1, -1, ""},                                   // line missing
        {"c\n\ns1\n", 0, -1, ""},                                 // line empty
        {"a-very-long-chassis-name\n", -1, 0, "a-very-long-cha"}, // cut to 15
        {"c\ns0\ns1\n", 2, -1, ""},
        {"c\ns0\ns1\n", -2, -1, ""},
        {nullptr, -1, 0, nullptr},
        {nullptr, 0, 0, nullptr},
        {nullptr, 1, 0, nullptr},
    };
    // Zero filling and passing one byte less keep the string terminated even if the host name is
    // cut.
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    std::string h = host;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.file ? c.file : "(none)") << " " << c.instance);
        if (c.file)
            root->write("etc/dodarir/switchnames", c.file);
        else
            unlink(root->file("etc/dodarir/switchnames").c_str());
        memset(name, 'x', sizeof name);
        ASSERT_EQ(em_GetSwitchName(c.instance, name), c.rc);
        if (c.rc != 0)
            continue;
        std::string expect;
        if (c.name) {
            expect = c.name;
        } else if (c.instance < 0) {
            expect = h.substr(0, 15);
        } else {
            // Thirteen characters plus the two-character suffix fill the 15 available: host
            // "abcdefghijklmnop" gives "abcdefghijklm-0" for instance 0, and "abcdefghijklmno" for
            // the chassis.
            expect = h.substr(0, 13) + (c.instance == 0 ? "-0" : "-1");
        }
        EXPECT_STREQ(name, expect.c_str());
    }
    /* a line is taken whole however long it is, and up to a NUL in it */
    const struct {
        // A std::string built with an explicit length of 10, since a plain literal would end at
        // the embedded NUL. In the carriage-return case the line ends in "b", so the returns are
        // inside it and are kept: 5 letters and 10 returns make up the 15 characters.
        std::string file;
        int instance;
        std::string name;
    } whole[] = {
        {std::string("c\0junk\ns0\n", 10), -1, "c"},
        {std::string("c\0junk\ns0\n", 10), 0, "s0"},
        {"c\naaaaa" + std::string(290, '\r') + "b\ns1\n", 0, "aaaaa" + std::string(10, '\r')},
        {"c\n" + std::string(300, 'x') + "\ns1\n", 1, "s1"},
    };
    for (const auto &c : whole) {
        SCOPED_TRACE(c.instance);
        root->write("etc/dodarir/switchnames", c.file);
        ASSERT_EQ(em_GetSwitchName(c.instance, name), 0);
        EXPECT_EQ(std::string(name), c.name);
    }
    EXPECT_NE(em_GetSwitchName(0, nullptr), 0);
    root->write("etc/dodarir/switchnames", "chassis-a\nswitch-zero\nswitch-one\n");
}

TEST(Dispatch, ConsoleLineKeepsDelimitersAndTextAsData)
{
    filters(ALL, NONE, NONE, NONE);
    {
        dodarir_lock hold(settings_lock);
        // Both delimiters and the message argument contain printf conversions; used as a format
        // anywhere, they would be expanded and the comparison below would fail.
        strcpy(delims.delim_begin, "%s[");
        strcpy(delims.delim_end, "]%n");
    }
    raslog_msg_t m = demo("100% %d");
    std::string out = dispatch(m);
    EXPECT_EQ(out, std::string("%s[") + msg_text + "]%n\n");
    EXPECT_NE(out.find("100% %d"), std::string::npos) << out;
    {
        dodarir_lock hold(settings_lock);
        // Empties the delimiters again for the tests that follow.
        memset(&delims, 0, sizeof delims);
    }
}

TEST(Dispatch, SeepromFlagsForceOrBarPastTheFilter)
{
    struct Case {
        uint32_t flags;
        bool entry3; /* the SEEPROM filter passes */
        bool written;
    } cases[] = {
        {0, true, true},      {0, false, false},
        {0x10, false, true},                                    // forced past a refusing filter
        {0x10, true, true},   {0x02, true, false},              // barred
        {0x12, true, false},                                    // barred wins over forced
        {0x12, false, false}, {0x01 | 0x04 | 0x08, true, true}, // the library's bits do not matter
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " entry3 " << c.entry3);
        filters(NONE, NONE, c.entry3 ? ALL : NONE, NONE);
        raslog_client::Fields f;
        f.errlog_oid = 0x100;
        raslog_msg_t m = demo("seeprom", f);
        // Set after building, so the case's flags replace whatever the builder stored.
        m.flags = c.flags;
        size_t before = seeprom_records();
        dispatch(m);
        EXPECT_EQ(seeprom_records() - before, c.written ? 1u : 0u);
    }
}

TEST(Dispatch, MessagePassingNoFilterStillRunsTriggers)
{
    filters(NONE, NONE, NONE, NONE);
    std::string hit = root->file("trigger-hit");
    {
        dodarir_lock hold(trigger_lock);
        trigger_table[0].msg_id = 0x100004;
        trigger_table[0].count = -1;
        // The command appends, so running it twice would leave "run" twice in the file and fail
        // the comparison.
        snprintf(trigger_table[0].command, sizeof trigger_table[0].command, "echo run >> %s",
                 hit.c_str());
        support_entries = 1;
    }
    size_t cf_before = cflog_records(), seeprom_before = seeprom_records();
    size_t syslog_before = receiver ? receiver->count() : 0;
    raslog_client::Fields f;
    f.errlog_oid = 0x100;
    raslog_msg_t m = demo("quiet", f);
    std::string out = dispatch(m);
    EXPECT_EQ(out, "");
    EXPECT_EQ(root->read("trigger-hit"), "run\n");
    EXPECT_EQ(cflog_records(), cf_before);
    EXPECT_EQ(seeprom_records(), seeprom_before);
    if (receiver) {
        // Gives a stray syslog line time to reach the receiver; without the wait, its absence
        // would prove little.
        usleep(50000);
        EXPECT_EQ(receiver->count(), syslog_before);
    }
    dodarir_lock hold(trigger_lock);
    // Takes the entry out of use, so later DEMO-4 messages do not run the command.
    support_entries = 0;
}

TEST(Dispatch, TimingLinesInDestinationOrder)
{
    if (!receiver)
        GTEST_SKIP() << "no private /dev/log (the syslog line needs one): " << no_devlog;
    filters(ALL, ALL, ALL, ALL);
    timing_enabled = 1;
    raslog_client::Fields f;
    f.errlog_oid = 0x100;
    raslog_msg_t m = demo("timed", f);
    std::string out = dispatch(m);
    // Switched off before the assertions, because a failing ASSERT leaves the test at once.
    timing_enabled = 0;
    size_t at = 0;
    for (const char *label : {"console", "syslog", "seeprom", "CF", "trigger"}) {
        SCOPED_TRACE(label);
        std::string line = std::string("\n") + label + " Elapsed time ";
        size_t p = out.find(line, at);
        ASSERT_NE(p, std::string::npos) << out;
        // Each search starts behind the previous match, so a label that appears out of order is
        // not found.
        at = p + 1;
    }
}

TEST(Dispatch, TimingBorrowsAndFailedAppendPrintsAfterItsLine)
{
    /* only the flash log is on: the stamps are the CF start and end, then the
     * trigger step's pair */
    struct Case {
        bool carry_on; /* the assertion facility returns 1: no diagnostic */
        const char *out;
    } cases[] = {
        {false, "CF Elapsed time 0 secs 200000 usecs\n"
                "append log fail\n"
                "trigger Elapsed time 2 secs 0 usecs\n"},
        {true, "CF Elapsed time 0 secs 200000 usecs\n"
               "trigger Elapsed time 2 secs 0 usecs\n"},
    };
    filters(NONE, NONE, NONE, ALL);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.carry_on ? "carry on" : "abandon");
        set_fail("raslogm_append_log");
        if (c.carry_on)
            setenv("DODARIR_ASSERT", "continue", 1);
        dodarir_set_log_con(1);
        timing_enabled = 1;
        raslog_msg_t m = demo("cf");
        {
            std::lock_guard<std::mutex> hold(clock_lock);
            // The flash log takes 5.9 to 6.1 s: the microseconds go negative (100000 - 900000), so
            // one second is borrowed, giving 0 secs 200000 usecs. The trigger pair, 7.1 to 9.1 s,
            // needs no borrow.
            scripted = {{5, 900000}, {6, 100000}, {7, 100000}, {9, 100000}};
        }
        testing::internal::CaptureStderr();
        std::string out = dispatch(m);
        std::string err = testing::internal::GetCapturedStderr();
        timing_enabled = 0;
        dodarir_set_log_con(0);
        unsetenv("DODARIR_ASSERT");
        set_fail(nullptr);
        {
            std::lock_guard<std::mutex> hold(clock_lock);
            // Removes stamps left unused, so later callers get the real clock.
            scripted.clear();
        }
        EXPECT_EQ(out, c.out);
        /* the condition, with the append's result as its value */
        EXPECT_NE(err.find("assert: ((rc == RASLOG_SUCCESS)) failed in dodarir line "),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find(" flags 0x41 value -1\n"), std::string::npos) << err;
    }
}

TEST(Dispatch, IpcDebugLevelIsRestoredAfterEachMessage)
{
    filters(ALL, NONE, NONE, ALL);
    // Non-zero and negative levels tell restoring the saved value apart from merely resetting it
    // to 0.
    for (int level : {0, 3, -1}) {
        __atomic_store_n(&ipcDebugLevel, level, __ATOMIC_RELAXED);
        raslog_msg_t m = demo("debug level");
        dispatch(m);
        EXPECT_EQ(__atomic_load_n(&ipcDebugLevel, __ATOMIC_RELAXED), level);
    }
    __atomic_store_n(&ipcDebugLevel, 0, __ATOMIC_RELAXED);
}

/* While dispatch zeroes and restores ipcDebugLevel on the main thread, the IPC
 * service reads it on the dispatcher thread for every request: under the
 * thread sanitizer a plain access on either side is reported here. */
TEST(Dispatch, IpcServiceReadsDebugLevelWhileMessagesAreDispatched)
{
    filters(NONE, NONE, NONE, NONE);
    giot_t d = nullptr;
    ASSERT_EQ(giot_create(&d), 0);
    ioss_t svc = nullptr;
    ASSERT_EQ(ipc_ioss_create(&svc, "DISPATCH_TEST", 0, 3072, 10), 0);
    ASSERT_EQ(giot_register(d, svc), 0);
    // The handler must be in place before the dispatcher thread starts; it answers type 7, the
    // type the client sends.
    ASSERT_EQ(ipcRegisterCBlw(
                  7, [](void *, uint32_t, void *, int32_t, void *) { return 0; }, nullptr),
              0);
    ASSERT_EQ(wt_exec(giot_run, d), 0);

    std::atomic<int> served{0};
    std::thread client([&] {
        int fd = ipc_client::connect("DISPATCH_TEST");
        if (fd < 0)
            return;
        ipc_client::Reply r;
        // Stops at the first failed request, so a failure shows up as a count below 200 in the
        // check at the end.
        for (int i = 0; i < 200 && ipc_client::request(fd, 7, (uint32_t)i, "x", 1, &r) == 0; ++i)
            served++;
        close(fd);
    });
    for (int i = 0; i < 200; ++i) {
        raslog_msg_t m = demo("racing");
        dispatch(m);
    }
    // The client is joined before ipcExit, so the service stays up until its last request is
    // finished.
    client.join();
    ipcExit();
    EXPECT_EQ(served.load(), 200);
    EXPECT_EQ(__atomic_load_n(&ipcDebugLevel, __ATOMIC_RELAXED), 0);
}
