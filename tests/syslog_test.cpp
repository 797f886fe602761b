/*
 * syslog_test.cpp - the syslog step and its guard in-process, against the
 * test's own receiver at /dev/log in a private mount namespace: the severity
 * check, the priority table, the line exactly as it reaches the log, and the
 * guard callback's line, refresh and signal.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "diag.h"
#include "dodarir.h"
#include "log_receiver.h"
#include "raslog.h"
#include "syslog_output.h"
#include "watchdog.h"

namespace
{

// Empty means the receiver is usable. Either failure in SetUp leaves its text here, and
// NEED_DEVLOG turns that text into a skip.
std::string skip_reason;
// Stays null when the private /dev cannot be made, so a test must pass NEED_DEVLOG before it
// touches this pointer.
dtest::LogReceiver *receiver;

// Runs once around the whole test program. A setup failure is only recorded, not reported as a
// failure, so machines without the needed namespace rights skip these tests.
struct DevLogEnv : ::testing::Environment {
    void SetUp() override
    {
        if (!dtest::private_dev(&skip_reason))
            return;
        receiver = new dtest::LogReceiver();
        if (!receiver->ok())
            skip_reason = "cannot bind the test's /dev/log";
    }
    // Also correct after a failed setup, since deleting a null pointer does nothing.
    void TearDown() override { delete receiver; }
};
// Registered during static initialization, before the tests start. googletest owns the object and
// deletes it.
const auto *env = ::testing::AddGlobalTestEnvironment(new DevLogEnv);

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave only the helper, and the test would go on.
#define NEED_DEVLOG()                                                                              \
    do {                                                                                           \
        if (!skip_reason.empty())                                                                  \
            GTEST_SKIP() << "no private /dev/log on this machine: " << skip_reason;                \
    } while (0)

raslog_msg_t message(int severity)
{
    raslog_msg_t m;
    memset(&m, 0, sizeof m);
    m.msg_def.severity = severity;
    return m;
}

// Replaces both delimiters under one hold of the lock, so no holder of it sees a new begin with an
// old end. The zero fill supplies the final NUL that strncpy omits when the source reaches the
// limit.
void set_delims(const char *begin, const char *end)
{
    dodarir_lock hold(settings_lock);
    memset(&delims, 0, sizeof delims);
    strncpy(delims.delim_begin, begin, DODARIR_DELIM_LEN - 1);
    strncpy(delims.delim_end, end, DODARIR_DELIM_LEN - 1);
}

/* The message line the step is given, as dispatch formats it: 511
 * characters at most. */
char text[512];

void set_text(const std::string &t)
{
    memset(text, 0, sizeof text);
    memcpy(text, t.data(), std::min(t.size(), sizeof text - 1));
}

/* Runs the step and returns the record it produced ("" text, pri -1 if none
 * within the wait). */
dtest::LogRecord step(int severity, int wait_ms = 5000)
{
    raslog_msg_t m = message(severity);
    dodarir_syslog_step(&m, text);
    dtest::LogRecord r;
    if (!receiver->next(r, wait_ms))
        r.pri = -1;
    return r;
}

} // namespace

TEST(SyslogStep, BadSeverityWritesNothing)
{
    NEED_DEVLOG();
    set_delims("", "");
    syslog_facility = 0;
    struct Case {
        int severity, log_con;
        bool carry_on;   /* the assertion facility returns 1, not 0 */
        const char *out; /* console diagnostics */
    } cases[] = {
        {0, 1, false, "syslog fail\n"},
        {5, 1, false, "syslog fail\n"},
        {-1, 0, false, ""},
        {5, 2, false, "fun:dodarir_process_msg ln:"},
        {5, 1, true, ""}, /* carrying on: no diagnostic, and still no record */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.severity << (c.carry_on ? " carry on" : ""));
        set_text("must not reach the log");
        dodarir_set_log_con(c.log_con);
        if (c.carry_on)
            setenv("DODARIR_ASSERT", "continue", 1);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        raslog_msg_t m = message(c.severity);
        dodarir_syslog_step(&m, text);
        std::string err = testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();
        unsetenv("DODARIR_ASSERT");
        if (*c.out) {
            EXPECT_EQ(out.rfind(c.out, 0), 0u) << out;
        } else {
            EXPECT_EQ(out, "");
        }
        /* the condition, with the severity as its value */
        EXPECT_NE(err.find("assert: ((severity >= RASLOG_CRITICAL) && (severity <= RASLOG_INFO)) "
                           "failed in dodarir line "),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find(" flags 0x41 value " + std::to_string(c.severity) + "\n"),
                  std::string::npos)
            << err;
        /* the next record is the sentinel: nothing came from the bad one */
        set_text("sentinel");
        dtest::LogRecord r = step(RASLOG_INFO);
        EXPECT_EQ(r.text, "sentinel");
    }
    dodarir_set_log_con(0);
}

TEST(SyslogStep, PriorityFromFacilityAndSeverity)
{
    NEED_DEVLOG();
    set_delims("", "");
    set_text("priority");
    // The expected value is (16 + facility) * 8 combined with the syslog level, where severities
    // 1, 2, 3, 4 become 0, 3, 4, 6. Facility 3 with severity 3 gives 19 * 8 = 152, plus 4 = 156.
    struct Case {
        int32_t facility;
        int severity, pri;
    } cases[] = {
        {0, 1, 128 | 0},  {0, 2, 128 | 3}, {0, 3, 128 | 4},
        {0, 4, 128 | 6},  {3, 3, 156},                      // LOCAL3 | LOG_WARNING
        {7, 4, 184 | 6},  {1, 1, 136},     {8, 2, 184 | 3}, // beyond 7: LOCAL7
        {-1, 4, 184 | 6},                                   // negative, taken as unsigned: LOCAL7
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.facility << "/" << c.severity);
        syslog_facility = c.facility;
        dtest::LogRecord r = step(c.severity);
        EXPECT_EQ(r.pri, c.pri) << r.raw;
        EXPECT_EQ(r.text, "priority");
    }
    syslog_facility = 0;
}

TEST(SyslogStep, LineReachesTheLogVerbatim)
{
    NEED_DEVLOG();
    syslog_facility = 0;
    // In the long cases a % counts as two units and other characters as one, and a character is
    // taken while fewer than 512 units are used. So 256 of 300 % fit, and after 510 letters one %
    // reaches 512 and ends the text. Delimiters are outside this count.
    struct Case {
        const char *what, *begin, *end;
        std::string text, expect;
    } cases[] = {
        {"one %", "", "", "50% done", "50% done"},
        {"format directives stay text", "", "", "%s %n %d %%", "%s %n %d %%"},
        {"% in the delimiters", "%s[", "]%n", "text", "%s[text]%n"},
        {"ten-character delimiters", "<<<<<<<<<<", ">>>>>>>>>>", "x", "<<<<<<<<<<x>>>>>>>>>>"},
        {"511 ordinary characters whole", "", "", std::string(511, 'a'), std::string(511, 'a')},
        {"300 % give 256", "", "", std::string(300, '%'), std::string(256, '%')},
        {"a % from unit 510 still goes", "", "", std::string(510, 'a') + "%",
         std::string(510, 'a') + "%"},
        {"% crossing 512 is the last", "[", "]", std::string(510, 'b') + "%%c",
         "[" + std::string(510, 'b') + "%]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set_delims(c.begin, c.end);
        set_text(c.text);
        dtest::LogRecord r = step(RASLOG_INFO);
        EXPECT_EQ(r.text, c.expect);
    }
    set_delims("", "");
}

namespace
{
std::atomic<int> sigpipes{0};
// Replaces the default action of SIGPIPE, which would end the test process.
void on_sigpipe(int)
{
    sigpipes++;
}
} // namespace

TEST(SyslogGuard, TimeoutReportsRefreshesAndSignals)
{
    NEED_DEVLOG();
    struct sigaction sa {
    }, old{};
    sa.sa_handler = on_sigpipe;
    sigaction(SIGPIPE, &sa, &old);

    set_delims("", "");
    set_text("before the guard");
    step(RASLOG_INFO); /* sets syslog_start */
    // Gives the elapsed time a known lower bound, checked below as 120000 microseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));

    // Makes this process the target of the guard's signal.
    own_pid = (int32_t)getpid();
    // Any value other than 10000 would do; it shows that the refresh really stored a new one.
    swd_timeout = 1234;
    testing::internal::CaptureStdout();
    dodarir_syslog_timeout();
    std::string out = testing::internal::GetCapturedStdout();
    long secs = -1, usecs = -1;
    // sscanf returns 2 once both numbers are read, even if the words after them differ, so the
    // ending is checked separately.
    ASSERT_EQ(sscanf(out.c_str(), "Elapsed time=%ld secs %ld usecs, syslog is not functional\n",
                     &secs, &usecs),
              2)
        << out;
    EXPECT_NE(out.find(", syslog is not functional\n"), std::string::npos) << out;
    long us = secs * 1000000 + usecs;
    EXPECT_GE(us, 120000);
    EXPECT_LT(us, 60000000);
    // The total cannot reveal a missing borrow: from 1.9 s to 2.1 s, "1 secs -800000 usecs" adds
    // up to the same 200000 as "0 secs 200000 usecs".
    EXPECT_GE(usecs, 0);
    EXPECT_LT(usecs, 1000000);
    /* one refresh: without a watchdog it reports -1, so the period is 10000 */
    EXPECT_EQ(swd_timeout.load(), 10000);
    // The signal may be handled on another thread, so poll for about two seconds; the final
    // comparison also rejects a second signal.
    ASSERT_TRUE([] {
        for (int i = 0; i < 1000 && sigpipes.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return sigpipes.load() == 1;
    }());

    /* before the event loop has recorded its pid there is nobody to signal
     * (kill(-1, ...) would reach every process) */
    own_pid = -1;
    testing::internal::CaptureStdout();
    dodarir_syslog_timeout();
    testing::internal::GetCapturedStdout();
    // A signal that should not come gives nothing to poll for, so allow a fixed time for one to
    // arrive. The count stays at 1 from the first call.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sigpipes.load(), 1);

    sigaction(SIGPIPE, &old, nullptr);
}
