/*
 * giot_test.cpp - the dispatcher and wt_exec in-process: a small service over
 * pipes shows which descriptors reach ready(), and on which thread; bad
 * handles and the fault switch give their failure values.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "giot.h"
#include "harness.h"
#include "ioss_impl.h"
#include "plat.h"

namespace
{

/* The root is read once per process: set it before the first platform call. */
[[maybe_unused]] const dtest::TempRoot &root_at_start = dtest::process_root();

/* A service of pipe read ends: ready() takes one byte and notes the fd and
 * the thread. */
struct PipeService : ioss {
    std::mutex mu;
    std::vector<int> fds_seen; /* under mu */
    std::thread::id thread;    /* under mu */
};

void pipe_ready(ioss *self, int fd, uint32_t)
{
    auto *p = static_cast<PipeService *>(self);
    char c;
    if (read(fd, &c, 1) != 1)
        return;
    std::lock_guard<std::mutex> hold(p->mu);
    p->fds_seen.push_back(fd);
    p->thread = std::this_thread::get_id();
}

struct Pipe {
    int r = -1, w = -1;
    Pipe()
    {
        int f[2];
        if (pipe2(f, O_CLOEXEC | O_NONBLOCK) == 0)
            r = f[0], w = f[1];
    }
    ~Pipe()
    {
        close(r);
        close(w);
    }
    void poke() const { EXPECT_EQ(write(w, "x", 1), 1); }
};

size_t count_of(PipeService &s, int fd)
{
    std::lock_guard<std::mutex> hold(s.mu);
    size_t n = 0;
    for (int f : s.fds_seen)
        n += f == fd;
    return n;
}

TEST(Giot, ReadyRunsOnTheDispatcherThreadForWatchedDescriptorsOnly)
{
    Pipe own, extra;
    auto *svc = new PipeService(); /* lives as long as the dispatcher thread */
    svc->kind = "pipe";
    svc->fd = own.r;
    svc->owner = nullptr;
    svc->ready = pipe_ready;
    giot_t g = nullptr;
    ASSERT_EQ(giot_create(&g), 0);
    ASSERT_EQ(giot_register(g, svc), 0);
    EXPECT_EQ(giot_register(g, svc), -1); /* a service belongs to one dispatcher */
    ASSERT_EQ(giot_watch(svc, extra.r), 0);
    EXPECT_EQ(giot_watch(svc, extra.r), -1); /* watched already */
    ASSERT_EQ(wt_exec(giot_run, g), 0);

    own.poke();
    extra.poke();
    ASSERT_TRUE(dtest::wait_until(
        [&] { return count_of(*svc, own.r) == 1 && count_of(*svc, extra.r) == 1; }));
    {
        std::lock_guard<std::mutex> hold(svc->mu);
        EXPECT_NE(svc->thread, std::this_thread::get_id());
    }

    /* After unwatch, the extra pipe is never reported, though readable. */
    ASSERT_EQ(giot_unwatch(svc, extra.r), 0);
    EXPECT_EQ(giot_unwatch(svc, extra.r), -1);
    extra.poke();
    own.poke();
    ASSERT_TRUE(dtest::wait_until([&] { return count_of(*svc, own.r) == 2; }));
    own.poke(); /* a later round: the one above has been served whole */
    ASSERT_TRUE(dtest::wait_until([&] { return count_of(*svc, own.r) == 3; }));
    EXPECT_EQ(count_of(*svc, extra.r), 1u);
    giot_unwatch(svc, own.r); /* before the pipes close */
}

TEST(Giot, BadHandlesGiveFailureValues)
{
    int local = 0;
    giot_t bogus = reinterpret_cast<giot_t>(&local);
    ioss fake{"fake", -1, nullptr, pipe_ready};
    giot_t g = nullptr;
    ASSERT_EQ(giot_create(&g), 0);

    EXPECT_EQ(giot_create(nullptr), -1);
    EXPECT_EQ(giot_run(nullptr), nullptr);
    EXPECT_EQ(giot_run(bogus), nullptr);
    EXPECT_EQ(giot_register(nullptr, &fake), -1);
    EXPECT_EQ(giot_register(bogus, &fake), -1);
    EXPECT_EQ(giot_register(g, nullptr), -1);
    EXPECT_EQ(giot_register(g, &fake), -1); /* no descriptor */
    fake.fd = 0;
    fake.ready = nullptr;
    EXPECT_EQ(giot_register(g, &fake), -1); /* no ready() */
    EXPECT_EQ(giot_watch(nullptr, 0), -1);
    EXPECT_EQ(giot_watch(&fake, 0), -1); /* not registered anywhere */
    EXPECT_EQ(giot_unwatch(&fake, 0), -1);
    EXPECT_EQ(wt_exec(nullptr, nullptr), -1);
}

std::atomic<int> blocked_mask{-1};

void *report_mask(void *)
{
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    blocked_mask = (sigismember(&now, SIGPIPE) ? 1 : 0) | (sigismember(&now, SIGTERM) ? 2 : 0) |
                   (sigismember(&now, SIGINT) ? 4 : 0);
    return nullptr;
}

TEST(Giot, WorkerThreadBlocksProcessSignalsCallerKeepsItsMask)
{
    sigset_t before, after;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    ASSERT_EQ(wt_exec(report_mask, nullptr), 0);
    ASSERT_TRUE(dtest::wait_until([] { return blocked_mask.load() >= 0; }));
    EXPECT_EQ(blocked_mask.load(), 7);
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
    EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
}

TEST(Giot, FaultSwitchFailsEachService)
{
    Pipe p;
    ioss svc{"pipe", p.r, nullptr, pipe_ready};
    giot_t g = nullptr;
    ASSERT_EQ(giot_create(&g), 0);
    setenv("DODARIR_FAIL", "giot_create,giot_register,wt_exec", 1);
    plat::fault_reset();
    giot_t h = nullptr;
    EXPECT_EQ(giot_create(&h), -1);
    EXPECT_EQ(giot_register(g, &svc), -1);
    EXPECT_EQ(wt_exec(report_mask, nullptr), -1);
    unsetenv("DODARIR_FAIL");
    plat::fault_reset();
    EXPECT_EQ(svc.owner, nullptr);
    EXPECT_EQ(giot_register(g, &svc), 0);
    EXPECT_EQ(giot_unwatch(&svc, p.r), 0);
}

} // namespace
