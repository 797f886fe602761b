/*
 * harness_test.cpp - what the harness itself promises: a test binary that
 * ends without its destructors (killed, aborted) leaves no daemon running and
 * no temporary root behind, also when a thread that has ended started the
 * daemon.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "harness.h"

namespace
{

/* pid has ended: no such process, or one only waiting to be reaped. Read
 * with read(2): a process that ends during the read fails it with ESRCH,
 * which a file stream turns into an exception. */
bool ended(pid_t pid)
{
    std::string stat;
    int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            stat.assign(buf, static_cast<size_t>(n));
        close(fd);
    }
    size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() &&
                            (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X'));
}

} // namespace

TEST(Harness, DaemonsAndRootsEndWithTheTestBinary)
{
    dtest::TempRoot here;
    const struct {
        const char *mode;
        int status;
    } cases[] = {{"kill", 128 + SIGKILL}, {"abort", 128 + SIGABRT}, {"thread", 128 + SIGKILL}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        std::string report = here.file(std::string(c.mode) + ".report");
        dtest::RunResult r =
            dtest::run(dtest::bin("tests/harness_lifetime_child"), {c.mode, report}, here);
        ASSERT_EQ(r.status, c.status) << r.out << r.err;
        std::istringstream got(here.read(std::string(c.mode) + ".report"));
        pid_t daemon = -1;
        std::string with_daemon, without;
        ASSERT_TRUE(got >> daemon >> with_daemon >> without) << got.str();
        EXPECT_TRUE(dtest::wait_until([&] { return ended(daemon); }, 30000))
            << "the daemon " << daemon << " outlived its test binary";
        if (!ended(daemon))
            kill(daemon, SIGKILL);
        EXPECT_TRUE(dtest::wait_until(
            [&] {
                return access(with_daemon.c_str(), F_OK) != 0 && access(without.c_str(), F_OK) != 0;
            },
            30000))
            << "a temporary root outlived its test binary: " << with_daemon << " " << without;
    }
}
