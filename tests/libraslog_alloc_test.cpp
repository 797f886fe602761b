/*
 * libraslog_alloc_test.cpp - the RAS log library's sends allocate nothing:
 * this binary replaces malloc and its kin with counters in front of the C
 * library's own, and every kind of send (through, refused for want of room
 * by a stopped daemon, reported afterwards, to no daemon at all) runs with
 * counting on (by id once the first call has loaded the catalogs). A binary of its own, since the
 * replacement is process-wide; sanitizer builds, whose runtimes own malloc, leave it out.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

#include <dodarir/raslog.h>

#include "harness.h"

namespace
{

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

[[maybe_unused]] void note()
{
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

#ifndef DODARIR_TEST_SANITIZED
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t n)
{
    note();
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size)
{
    note();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n)
{
    note();
    return __libc_realloc(p, n);
}
void *memalign(size_t align, size_t n)
{
    note();
    return __libc_memalign(align, n);
}
void *aligned_alloc(size_t align, size_t n)
{
    note();
    return __libc_memalign(align, n);
}
int posix_memalign(void **out, size_t align, size_t n)
{
    note();
    *out = __libc_memalign(align, n);
    return *out == nullptr ? ENOMEM : 0;
}
void free(void *p)
{
    __libc_free(p);
}
}
#endif

namespace
{

const rlmc_def_t demo4 = {0x100004,       5, RASLOG_INFO, "DEMO-4", "Demo information: %1",
                          RASLOG_ARG_STR, 1};

/* Sends with counting on; the allocations they made. */
long counted(int *rc, int wait_ms, uint32_t by_id = 0)
{
    raslog_arg_t a[] = {RASLOG_A_STR("counted")};
    allocations = 0;
    counting = true;
    *rc = by_id != 0 ? raslog_send_id_wait(by_id, nullptr, a, 1, wait_ms)
                     : raslog_send_def_wait(&demo4, nullptr, a, 1, wait_ms);
    counting = false;
    return allocations.load();
}

} // namespace

TEST(LibraryMemory, SendsAllocateNothing)
{
#ifdef DODARIR_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizer runtime owns malloc here";
#endif
    const dtest::TempRoot &root = dtest::process_root();
    root.write("etc/raslog.conf", "0 0 0 0\n1 4 0 -1\n2 0 0 0\n3 0 0 0\n0 0 0 0\n0\n\n\n");
    int rc;
    /* the counters themselves are live: an allocation is seen */
    counting = true;
    free(malloc(16));
    counting = false;
    ASSERT_EQ(allocations.load(), 1);

    EXPECT_EQ(counted(&rc, 0), 0); /* no daemon: the first connection fails */
    EXPECT_EQ(rc, RASLOG_ENODAEMON);
    dtest::Daemon d(root);
    ASSERT_TRUE(d.start_running());
    EXPECT_EQ(counted(&rc, 10000), 0); /* connects, goes through, reports the loss */
    EXPECT_EQ(rc, 0);
    /* by id: the first call loads the catalogs, the calls after it find
     * their definitions without allocating */
    raslog_arg_t a[] = {RASLOG_A_STR("loads the catalogs")};
    ASSERT_EQ(raslog_send_id(0x100004, nullptr, a, 1), 0);
    EXPECT_EQ(counted(&rc, 10000, 0x100004), 0);
    EXPECT_EQ(rc, 0);

    ASSERT_TRUE(d.pause());
    int taken = 0;
    for (; taken < 100000 && counted(&rc, 0) == 0 && rc == 0; ++taken) {
    }
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(rc, RASLOG_ETIMEDOUT);
    EXPECT_EQ(counted(&rc, 20), 0); /* waits for room, in vain */
    EXPECT_EQ(rc, RASLOG_ETIMEDOUT);
    ASSERT_TRUE(d.resume());
    EXPECT_EQ(counted(&rc, 10000), 0); /* goes through and reports */
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(d.wait_for_output("could not be handed to the log daemon")) << d.output();
}
