/*
 * triggers_concurrency_test.cpp - reloads of the trigger file (as the
 * dispatcher thread runs them) racing the trigger step (as the main thread
 * runs it) and a reader of the table (as the debug dump reads it). Meant for
 * the thread-sanitizer build; every loop is bounded in count.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "diag.h"
#include "dodarir.h"
#include "harness.h"
#include "triggers.h"

namespace
{

const uint32_t A = 0x50002, B = 0x50003;

const dtest::TempRoot &root()
{
    return dtest::process_root();
}
/* before any platform call */
[[maybe_unused]] const dtest::TempRoot &root_at_start = root();

const char *kTriggerFile = "etc/corvane/rastrigger.conf";

/* Replaces the trigger file in one step, so a load reads one file or the other. */
void install(const std::string &content)
{
    root().replace(kTriggerFile, content);
}

/* The template of entry i of the file with n entries for 0x50002. */
std::string template_of(int n, int i)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "t%d-%d %%9", n, i);
    return buf;
}

/* Entries that the trigger step matches and counts but that run no command:
 * the reference names an argument the message does not have. */
std::string file_of(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += "0x50002 1000000 [" + template_of(n, i) + "]\n";
    s += "0x50003 -1 [true]\n";
    return s;
}

/* True when the table is, whole, the table of one of the two files. */
bool table_is_whole()
{
    dodarir_lock g(trigger_lock);
    int n = support_entries - 1;
    if (n != 3 && n != 5)
        return false;
    for (int i = 0; i < n; i++) {
        if (trigger_table[i].msg_id != A || template_of(n, i) != trigger_table[i].command ||
            trigger_table[i].count > 1000000 || trigger_table[i].count < 1000000 - 5000)
            return false;
    }
    return trigger_table[n].msg_id == B && trigger_table[n].count == -1 &&
           strcmp(trigger_table[n].command, "true") == 0 && trigger_table[n + 1].msg_id == 0;
}

TEST(TriggerConcurrency, ReloadsRacingMatchingAndTheDumpShowWholeTables)
{
    dodarir_set_log_con(0);
    install(file_of(3));
    ASSERT_EQ(dodarir_support_init(), 0);

    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reloader([&] { /* the dispatcher thread's reloads */
                               for (int r = 0; r < 300; r++) {
                                   install(file_of(r % 2 ? 3 : 5));
                                   dodarir_support_init();
                               }
    });
    std::thread dump([&] { /* the debug dump */
                           while (!done.load())
                               if (!table_is_whole())
                                   bad++;
    });
    raslog_msg_t a{}, b{};
    a.msg_id = A;
    b.msg_id = B;
    for (int m = 0; m < 3000; m++) /* the main thread's dispatch */
        dodarir_support(m % 300 == 0 ? &b : &a);
    reloader.join();
    done = true;
    dump.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_TRUE(table_is_whole());
}

// A reload does not wait for a running command, and the walk of the message
// that runs it ends there: the entry after it belongs to a table the message
// did not start in, even where that entry matches the message too.
TEST(TriggerConcurrency, ReloadDuringCommandNeitherWaitsNorMixesTables)
{
    dodarir_set_log_con(0);
    std::string started = root().file("started"), go = root().file("go"),
                second = root().file("second"), mixed = root().file("mixed");
    /* waits for "go", at most about 20 seconds */
    std::string wait = "touch " + started + "; i=0; while test ! -e " + go +
                       " && test $i -lt 2000; do sleep 0.01; i=$((i+1)); done";
    install("0x50002 -1 [" + wait + "]\n0x50002 -1 [touch " + second + "]\n");
    ASSERT_EQ(dodarir_support_init(), 0);

    raslog_msg_t a{};
    a.msg_id = A;
    std::atomic<bool> finished{false};
    std::thread main_thread([&] {
        dodarir_support(&a);
        finished = true;
    });
    if (!dtest::wait_until([&] { return root().exists("started"); })) {
        root().write("go", "");
        main_thread.join();
        FAIL() << "the command did not start";
    }
    install("0x50002 -1 [true]\n0x50002 -1 [touch " + mixed + "]\n");
    EXPECT_EQ(dodarir_support_init(), 0); /* returns while the command still runs */
    EXPECT_FALSE(finished.load());
    root().write("go", "");
    main_thread.join();
    EXPECT_FALSE(root().exists("second"));
    EXPECT_FALSE(root().exists("mixed")) << "the walk went on in the new table";
    dodarir_lock g(trigger_lock);
    EXPECT_EQ(support_entries, 2);
    EXPECT_STREQ(trigger_table[0].command, "true");
}

} // namespace
