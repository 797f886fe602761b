/*
 * catalog_concurrency_test.cpp - lookups of the catalogs on several threads
 * while another thread reloads them over and over, as the daemon's main
 * thread looks ids up while the dispatcher reloads at SIGHUP. Each lookup
 * sees one whole table: the old one or the new one, never a mix. Run under
 * the thread sanitizer, which names any access the lock does not order.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "raslog.h"
#include "raslog_catalog.h"

namespace
{

std::string module_text(const std::string &words, bool with_second)
{
    std::string s = "module SWAP 0x60\n"
                    "message 1 SWAP-1\nseverity info\nclass 1\nscope chassis\narg n int\n"
                    "template " +
                    words + " {n}\ndescription d\naction a\n";
    if (with_second)
        s += "message 2 SWAP-2\nseverity info\nclass 1\nscope chassis\n"
             "template " +
             words + " two\ndescription d\naction a\n";
    return s;
}

} // namespace

TEST(CatalogConcurrency, LookupsSeeOneWholeTableWhileReloadsRun)
{
    dtest::TempRoot root;
    /* two directories, and the path the loads read, a link swapped between
     * them with rename, so each load reads one directory whole */
    root.write("a/swap.catalog", module_text("Alpha", false));
    root.write("b/swap.catalog", module_text("Beta", true));
    std::string link = root.file("current");
    ASSERT_EQ(symlink(root.file("a").c_str(), link.c_str()), 0);
    const char *saved = getenv("DODARIR_CATALOG_DIR");
    std::string saved_dir = saved != nullptr ? saved : "";
    setenv("DODARIR_CATALOG_DIR", link.c_str(), 1);
    ASSERT_EQ(rlmc_catalog_load(nullptr, nullptr), 1);

    std::atomic<bool> stop{false};
    std::atomic<long> lookups{0}, torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const rlmc_def_t *d = rlmc_get_msg(msg_cat, 0x600001);
                uint32_t id = 0;
                int second = raslogm_find_msg_id("SWAP-2", &id);
                int count = 0;
                (void)rlmc_foreach_msg(
                    [](void *ctx, const rlmc_msg_t *) {
                        ++*static_cast<int *>(ctx);
                        return 0;
                    },
                    &count);
                if (d == nullptr ||
                    (strcmp(d->tmpl, "Alpha %1") != 0 && strcmp(d->tmpl, "Beta %1") != 0))
                    torn.fetch_add(1);
                if (count != 1 && count != 2)
                    torn.fetch_add(1);
                if (second == 0 && id != 0x600002)
                    torn.fetch_add(1);
                lookups.fetch_add(1);
            }
        });
    }
    std::string next = root.file("next");
    for (int i = 0; i < 200; ++i) {
        unlink(next.c_str());
        ASSERT_EQ(symlink(root.file(i % 2 == 0 ? "b" : "a").c_str(), next.c_str()), 0);
        ASSERT_EQ(rename(next.c_str(), link.c_str()), 0);
        ASSERT_EQ(rlmc_catalog_load(nullptr, nullptr), 1);
    }
    /* every reader has looked up while the loads ran */
    ASSERT_TRUE(dtest::wait_until([&] { return lookups.load() >= 100; }));
    stop.store(true);
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(torn.load(), 0);

    /* the last load read "a": one message */
    uint32_t id = 0;
    EXPECT_EQ(raslogm_find_msg_id("SWAP-2", &id), -1);
    setenv("DODARIR_CATALOG_DIR", saved_dir.c_str(), 1);
}
