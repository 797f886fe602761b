/*
 * management_test.cpp - the management service "DODARIR_IPC" of the real
 * daemon binary, over its real socket (ipc_client and dodarir-ctl): every
 * function type's results, replies, messages and state afterwards, the queue
 * refusing notices, failed registrations, and the tool's output and exit
 * statuses. Paths that the IPC service never delivers (null requester, type 4,
 * short buffers on the heap) call dodarir_ipccb in-process. One root serves
 * the binary, since the platform reads DODARIR_ROOT once per process.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diag.h"
#include "dispatch.h"
#include "dodarir.h"
#include "dodarir_wire.h"
#include "harness.h"
#include "ipc_client.h"
#include "management.h"
#include "msgq.h"
#include "queue.h"
#include "raslog.h"

namespace
{

const dtest::TempRoot &root()
{
    return dtest::process_root();
}

const char CONF[] = "etc/raslog.conf";
const char TRIGGERS[] = "etc/corvane/rastrigger.conf";

using Bytes = std::vector<uint8_t>;

Bytes words(std::initializer_list<int32_t> w)
{
    Bytes b(w.size() * 4);
    size_t i = 0;
    for (int32_t v : w)
        memcpy(b.data() + 4 * i++, &v, 4);
    return b;
}

/* Bytes as the tool prints and reads them: two hex digits each, blank-separated. */
std::string hex(const Bytes &b)
{
    std::string s;
    char two[3];
    for (uint8_t v : b) {
        snprintf(two, sizeof two, "%02x", v);
        if (!s.empty())
            s += ' ';
        s += two;
    }
    return s;
}

Bytes delim_block(const std::string &begin, const std::string &end)
{
    dodarir_delim_block d = {};
    memcpy(d.delim_begin, begin.data(), std::min(begin.size(), sizeof d.delim_begin));
    memcpy(d.delim_end, end.data(), std::min(end.size(), sizeof d.delim_end));
    Bytes b(sizeof d);
    memcpy(b.data(), &d, sizeof d);
    return b;
}

struct Result {
    int rc = 0; /* transport result */
    int32_t status = -999;
    std::vector<Bytes> packets;
};

Result call(uint32_t type, const Bytes &payload = {})
{
    ipc_client::Reply r;
    Result res;
    res.rc = ipc_client::call(DODARIR_IPC_SERVICE, type, 77, payload.data(), payload.size(), &r);
    res.status = r.status;
    res.packets = r.packets;
    return res;
}

class Management : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        root();
        for (const char *f : {CONF, TRIGGERS})
            unlink(root().file(f).c_str());
    }

    /* Starts the daemon; with log_con 0 there is no "Dodarir running", so
     * readiness is a request that succeeds. */
    bool start(std::vector<std::string> args = {"-l", "1"},
               std::map<std::string, std::string> env = {})
    {
        d = std::make_unique<dtest::Daemon>(root(), dtest::DaemonOptions{args, env});
        if (!d->start())
            return false;
        bool ready = dtest::wait_until(
                         [&] { return !d->running() || call(MGMT_GET_FACILITY).rc == 0; }, 15000) &&
                     d->running();
        /* With diagnostics on, start-up is over (its lines all printed) once
         * it says so; requests are served a little earlier. */
        if (ready && !(args.size() == 2 && args[1] == "0"))
            ready = d->wait_for_output("Dodarir running\n");
        if (!ready)
            ADD_FAILURE() << "daemon not serving:\n" << d->output() << d->errors();
        return ready;
    }

    /* Sets the facility and waits for a rewrite that shows it: the file then
     * holds every change stored before. */
    void sync_rewrites(int32_t facility)
    {
        ASSERT_EQ(0, call(MGMT_SET_FACILITY, words({facility})).status);
        std::string line = "\n";
        line += std::to_string(facility) + "\n";
        ASSERT_TRUE(dtest::wait_until([&] {
            std::string f = root().read(CONF);
            return f.find(line) != std::string::npos;
        })) << root().read(CONF);
    }

    std::unique_ptr<dtest::Daemon> d;
};

TEST_F(Management, SetAndGetFilter)
{
    ASSERT_TRUE(start());
    struct Case {
        const char *what;
        int32_t dest, sev, type, sw;
        int32_t result;
        const char *message;
    } sets[] = {
        {"destination 0 is accepted", 0, 1, 2, 3, 0, nullptr},
        {"destination 4", 4, 3, 16, -1, 0, nullptr},
        {"values are not validated", 1, 99, -5, 7, 0, nullptr},
        {"destination 5 refused", 5, 4, 4, 4, -1, "Invalid set filter destination=5\n"},
        {"negative destination refused", -1, 4, 4, 4, -1, "Invalid set filter destination=-1\n"},
    };
    for (const Case &c : sets) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result, call(MGMT_SET_FILTER, words({c.dest, c.sev, c.type, c.sw})).status);
        if (c.message) {
            EXPECT_TRUE(d->wait_for_output(c.message)) << d->output();
        }
    }
    sync_rewrites(6);
    /* A rewrite for an earlier notice may already show facility 6, and the
     * facility's own notice then rewrites again: the count is taken once a
     * record queued behind that notice has been delivered, when every
     * rewrite it asks for has printed its lines (a warning of class 4 passes
     * the flash log's filter set above). */
    ASSERT_EQ(0, dtest::run(dtest::bin("dodarir-log"), {"DEMO-3", "4242"}, root()).status);
    ASSERT_TRUE(dtest::wait_until(
        [&] {
            return dtest::run(dtest::bin("dodarir-log"), {"cflog"}, root())
                       .out.find("Demo warning, code 4242") != std::string::npos;
        },
        30000, 50));
    ASSERT_TRUE(d->wait_for_output("set dodarir syslog facility: 6\n")) << d->output();
    /* Three accepted sets and the facility: at most four rewrites (changes
     * that come while a notice waits share its rewrite), none for a refusal
     * (a later one would follow within the bounded wait). */
    auto rewrites = [&] { return dtest::count(d->output(), "set dodarir syslog facility:"); };
    size_t n = rewrites();
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 4u);
    EXPECT_FALSE(dtest::wait_until([&] { return rewrites() > n; }, 500)) << d->output();
    EXPECT_EQ("0 1 2 3\n1 99 -5 7\n2 0 0 0\n3 0 0 0\n4 3 16 -1\n6\n\n\n", root().read(CONF));

    struct Get {
        const char *what;
        Bytes request, reply;
    } gets[] = {
        {"destination 4: its entry", words({4, 9, 9, 9}), words({4, 3, 16, -1})},
        {"destination 1", words({1, 0, 0, 0}), words({1, 99, -5, 7})},
        {"destination 0 set but not read back", words({0, 7, 8, 9}), words({0, 7, 8, 9})},
        {"destination 5", words({5, 1, 2, 3}), words({0, 1, 2, 3})},
        {"destination -1", words({-1, 4, 5, 6}), words({0, 4, 5, 6})},
    };
    for (const Get &g : gets) {
        SCOPED_TRACE(g.what);
        Result r = call(MGMT_GET_FILTER, g.request);
        EXPECT_EQ(0, r.status);
        ASSERT_EQ(1u, r.packets.size());
        EXPECT_EQ(g.reply, r.packets[0]);
    }
}

TEST_F(Management, SetAndGetDelimiters)
{
    ASSERT_TRUE(start());
    ASSERT_EQ(0, call(MGMT_SET_DELIM, delim_block("<", ">")).status);
    struct Case {
        const char *what;
        Bytes payload;
        int32_t result;
        const char *message;
        const char *begin, *end; /* read back afterwards */
    } cases[] = {
        {"21 bytes refused", Bytes(21, 'a'), -1, "RD:Invalid Set Delimiter size=21\n", "<", ">"},
        {"23 bytes refused", Bytes(23, 'a'), -1, "RD:Invalid Set Delimiter size=23\n", "<", ">"},
        {"no payload refused", Bytes{}, -1, "RD:Invalid Set Delimiter size=0\n", "<", ">"},
        {"newline in begin refused", delim_block("a\nb", "]"), -1,
         "RD:Invalid Set Delimiter: contains a line end\n", "<", ">"},
        {"carriage return in end refused", delim_block("[", "\r"), -1,
         "RD:Invalid Set Delimiter: contains a line end\n", "<", ">"},
        {"line end after the NUL is no part of it", delim_block(std::string("ab\0\n", 4), "]"), 0,
         "Set Delimiter begin:ab end:]\n", "ab", "]"},
        {"ten characters each", delim_block("0123456789", "abcdefghij"), 0,
         "Set Delimiter begin:0123456789 end:abcdefghij\n", "0123456789", "abcdefghij"},
        {"short begin: end still at byte 11", delim_block("[", "]]"), 0,
         "Set Delimiter begin:[ end:]]\n", "[", "]]"},
        {"fields without NUL are cut to 10", Bytes(22, 'x'), 0,
         "Set Delimiter begin:xxxxxxxxxx end:xxxxxxxxxx\n", "xxxxxxxxxx", "xxxxxxxxxx"},
        {"empty begin, blank inside end", delim_block("", "a b"), 0,
         "Set Delimiter begin: end:a b\n", "", "a b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result, call(MGMT_SET_DELIM, c.payload).status);
        EXPECT_TRUE(d->wait_for_output(c.message)) << d->output();
        Result r = call(MGMT_GET_DELIM);
        EXPECT_EQ(0, r.status);
        ASSERT_EQ(1u, r.packets.size());
        ASSERT_EQ(22u, r.packets[0].size());
        EXPECT_EQ(c.begin, std::string((const char *)r.packets[0].data()));
        EXPECT_EQ(c.end, std::string((const char *)r.packets[0].data() + 11));
    }
    sync_rewrites(2);
    EXPECT_EQ("0 0 0 0\n1 0 0 0\n2 0 0 0\n3 0 0 0\n4 0 0 0\n2\n\na b\n", root().read(CONF));
}

TEST_F(Management, SetAndGetFacility)
{
    ASSERT_TRUE(start());
    struct Case {
        int32_t value, result, after;
    } cases[] = {{7, 0, 7}, {8, -1, 7}, {-1, -1, 7}, {0, 0, 0}, {3, 0, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(c.result, call(MGMT_SET_FACILITY, words({c.value})).status);
        if (c.result != 0) {
            EXPECT_TRUE(
                d->wait_for_output("Invalid syslog facility=" + std::to_string(c.value) + "\n"));
        }
        Result r = call(MGMT_GET_FACILITY);
        ASSERT_EQ(1u, r.packets.size());
        EXPECT_EQ(words({c.after}), r.packets[0]);
    }
}

/* The queue refuses every notice: sets report it, the new value is in effect,
 * the file keeps what it held. */
TEST_F(Management, QueueFullKeepsNewValueAndOldFile)
{
    const std::string file = "0 1 1 1\n1 1 1 1\n2 1 1 1\n3 1 1 1\n4 1 1 1\n1\nB\nE\n";
    root().write(CONF, file);
    ASSERT_TRUE(start({"-l", "1"}, {{"DODARIR_FAIL", "msgQSend"}}));

    EXPECT_EQ(-6, call(MGMT_SET_FILTER, words({2, 4, 0, -1})).status);
    EXPECT_EQ(words({2, 4, 0, -1}), call(MGMT_GET_FILTER, words({2, 0, 0, 0})).packets.at(0));
    EXPECT_EQ(-6, call(MGMT_SET_FACILITY, words({5})).status);
    EXPECT_EQ(words({5}), call(MGMT_GET_FACILITY).packets.at(0));
    EXPECT_EQ(-1, call(MGMT_SET_DELIM, delim_block("n", "m")).status);
    EXPECT_EQ(delim_block("n", "m"), call(MGMT_GET_DELIM).packets.at(0));

    EXPECT_TRUE(d->wait_for_output("mqWrite error to set delimiter\n"));
    EXPECT_EQ(2u, dtest::count(d->output(), "Out of msg q resource\n"));
    EXPECT_EQ(0u, dtest::count(d->output(), "Set Delimiter begin:"));
    EXPECT_EQ(file, root().read(CONF));
}

/* 4,000 set-filter requests pipelined on one connection, then 500 log
 * messages: the notices that follow one another in the queue make one
 * rewrite between them, so the queue never passes its mark. Every request is
 * accepted, no message is dropped, and the file ends with the last value. */
TEST_F(Management, PipelinedSetsDropNoMessages)
{
    const int sets = 4000, messages = 500;
    root().write(CONF, "0 0 0 0\n1 0 0 0\n2 0 0 0\n3 0 0 0\n4 4 0 -1\n0\n\n\n");
    unlink(root().file("var/log/dodarir/cflog").c_str());
    ASSERT_TRUE(start({"-l", "0"}));

    int fd = ipc_client::connect(DODARIR_IPC_SERVICE);
    ASSERT_GE(fd, 0);
    int refused = 0, answered = 0;
    std::thread reader([&] {
        for (; answered < sets; answered++) {
            uint8_t b[64];
            ssize_t n = recv(fd, b, sizeof b, 0);
            int32_t status;
            if (n != 12)
                return;
            memcpy(&status, b + 8, 4);
            refused += status != 0;
        }
    });
    for (int32_t i = 0; i < sets; i++) {
        Bytes req = words({MGMT_SET_FILTER, i, 0, i, 0, -1}); /* type, companion, entry 0 */
        ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), (ssize_t)req.size());
    }
    reader.join();
    close(fd);
    EXPECT_EQ(answered, sets);
    EXPECT_EQ(refused, 0);

    auto log = [](const std::vector<std::string> &args) {
        return dtest::run(dtest::bin("dodarir-log"), args, root());
    };
    ASSERT_EQ(log({"flood", std::to_string(messages)}).status, 0);
    ASSERT_EQ(log({"LOGD-2", "marker"}).status, 0); /* passes even a full queue */
    ASSERT_TRUE(dtest::wait_until(
        [&] { return log({"cflog"}).out.find("Log daemon notice: marker") != std::string::npos; },
        30000, 50));
    ASSERT_EQ(log({"DEMO-4", "after"}).status, 0);
    ASSERT_TRUE(dtest::wait_until(
        [&] { return log({"cflog"}).out.find("Demo information: after") != std::string::npos; },
        30000, 50));
    std::string cf = log({"cflog"}).out;
    EXPECT_EQ(dtest::count(cf, "Demo load message"), (size_t)messages)
        << cf.substr(cf.size() > 3000 ? cf.size() - 3000 : 0);
    EXPECT_EQ(dtest::count(cf, "dropped"), 0u);
    ASSERT_TRUE(dtest::wait_until([] { return root().read(CONF).rfind("0 3999 0 -1\n", 0) == 0; }))
        << root().read(CONF);
}

/* Every accepted change is in the file and comes back after a restart. */
TEST_F(Management, ChangesSurviveRestart)
{
    ASSERT_TRUE(start());
    ASSERT_EQ(0, call(MGMT_SET_FILTER, words({3, 2, 1, 0})).status);
    ASSERT_EQ(0, call(MGMT_SET_DELIM, delim_block("", "x y")).status);
    sync_rewrites(4);
    d->stop();
    ASSERT_TRUE(start());
    EXPECT_EQ(words({3, 2, 1, 0}), call(MGMT_GET_FILTER, words({3, 0, 0, 0})).packets.at(0));
    EXPECT_EQ(delim_block("", "x y"), call(MGMT_GET_DELIM).packets.at(0));
    EXPECT_EQ(words({4}), call(MGMT_GET_FACILITY).packets.at(0));
}

/* Reload takes the file as it is now and does not rewrite it. */
TEST_F(Management, ReloadTakesFileWithoutRewrite)
{
    ASSERT_TRUE(start());
    const std::string file = "0 0 0 0\n1  4 0 -1\n2 3 0 -1\n3 0 0 0\n4 1 1 1\n5\n<b>\n<e>\n";
    root().write(CONF, file);
    EXPECT_EQ(0, call(MGMT_RELOAD).status);
    EXPECT_EQ(words({1, 4, 0, -1}), call(MGMT_GET_FILTER, words({1, 0, 0, 0})).packets.at(0));
    EXPECT_EQ(delim_block("<b>", "<e>"), call(MGMT_GET_DELIM).packets.at(0));
    EXPECT_EQ(words({5}), call(MGMT_GET_FACILITY).packets.at(0));

    unlink(root().file(CONF).c_str());
    EXPECT_EQ(-1, call(MGMT_RELOAD).status);
    EXPECT_TRUE(
        d->wait_for_output("failed to open dodarir config file " + root().file(CONF) + " ..\n"));
    EXPECT_EQ(words({5}), call(MGMT_GET_FACILITY).packets.at(0));
    EXPECT_FALSE(root().exists(CONF));
    EXPECT_EQ(0u, dtest::count(d->output(), "set dodarir filter:"));
}

/* A reload that loads nothing answers -1 and keeps what is in memory: a file
 * missing, or one that opens but cannot be read (a directory reads as an
 * empty file would, which would reset the facility and the delimiters). */
TEST_F(Management, FailedReloadsAnswerMinusOneAndKeepWhatIsLoaded)
{
    root().write(CONF, "0 0 0 0\n1 4 0 -1\n2 3 0 -1\n3 0 0 0\n4 1 1 1\n5\n<b>\n<e>\n");
    root().write(TRIGGERS, "0x50003 -1 [true]\n");
    ASSERT_TRUE(start());
    const Bytes trigger_reload = words({MGMT_DEBUG_RELOAD_TRIGGERS, 0});
    for (const char *file : {CONF, TRIGGERS}) {
        SCOPED_TRACE(file);
        const bool settings = file == CONF;
        const std::string path = root().file(file);
        const std::string kept = root().read(file);
        for (bool dir : {false, true}) {
            unlink(path.c_str());
            if (dir) {
                ASSERT_EQ(0, mkdir(path.c_str(), 0700));
            }
            EXPECT_EQ(-1, settings ? call(MGMT_RELOAD).status
                                   : call(MGMT_DEBUG, trigger_reload).status);
            EXPECT_EQ(words({5}), call(MGMT_GET_FACILITY).packets.at(0));
            EXPECT_EQ(delim_block("<b>", "<e>"), call(MGMT_GET_DELIM).packets.at(0));
            rmdir(path.c_str());
        }
        root().write(file, kept);
        EXPECT_EQ(0, settings ? call(MGMT_RELOAD).status : call(MGMT_DEBUG, trigger_reload).status);
    }
    EXPECT_TRUE(d->wait_for_output("failed to read dodarir config file "));
    EXPECT_TRUE(d->wait_for_output("failed to read raslog trigger config file "));
    /* the trigger table was kept through both failures */
    dtest::RunResult st = dtest::run(dtest::bin("dodarir-ctl"), {"status"}, root(), {}, "");
    EXPECT_NE(st.out.find("triggers: 1 entry\n"), std::string::npos) << st.out;
}

/* The dump with its queue count replaced by N: notices of earlier requests
 * may still be waiting when it is printed. */
std::string queue_count_masked(const std::string &text)
{
    return std::regex_replace(text, std::regex("Outstanding msg queue=[0-9]+\n"),
                              "Outstanding msg queue=N\n");
}

std::string dump_text(const std::vector<std::string> &filters, int entries,
                      const std::string &entry_lines)
{
    std::string s = "************* RASLOD DEBUG INFO ********\nOutstanding msg queue=N\n";
    raslog_dest_t *names = nullptr;
    EXPECT_EQ(0, dodarir_get_destinations(&names));
    for (int i = 0; i < 5; i++)
        s += "filter: " + std::to_string(i) + " " + names[i].name + " " + filters[i] + "\n";
    return s + "rastrigger entry=" + std::to_string(entries) + "\n" + entry_lines;
}

/* log_con 0: only the dump is printed, and none of it carries the prefix. */
TEST_F(Management, LogConZeroSilencesAllButTheDump)
{
    ASSERT_TRUE(start({"-l", "0"}));
    EXPECT_EQ(-1, call(MGMT_SET_FILTER, words({5, 0, 0, 0})).status);
    EXPECT_EQ(-1, call(MGMT_SET_DELIM, Bytes(3, 0)).status);
    EXPECT_EQ(-1, call(MGMT_SET_FACILITY, words({9})).status);
    EXPECT_EQ(0, call(MGMT_SET_FILTER, words({1, 4, 0, -1})).status);
    EXPECT_EQ(0, call(MGMT_SET_DELIM, delim_block("a", "b")).status);
    EXPECT_EQ(0, call(MGMT_RELOAD).status);
    EXPECT_EQ(0, call(MGMT_DEBUG, words({4, 0})).status);
    EXPECT_EQ(0, call(MGMT_SET_SWITCH_NAME, Bytes(MGMT_SWITCH_NAME_PAYLOAD, 0)).status);
    EXPECT_EQ(-1, call(MGMT_DEBUG, Bytes(2, 0)).status);
    sync_rewrites(1);
    EXPECT_EQ(0, call(MGMT_DEBUG, words({MGMT_DEBUG_DUMP, 0})).status);
    std::string want = dump_text({"sev=0 type=0 sw=0", "sev=4 type=0 sw=-1", "sev=0 type=0 sw=0",
                                  "sev=0 type=0 sw=0", "sev=0 type=0 sw=0"},
                                 0, "");
    ASSERT_TRUE(d->wait_for_output("rastrigger entry=0\n")) << d->output();
    EXPECT_EQ(want, queue_count_masked(d->output()));
}

/* The dump's exact lines with triggers, under log_con 2 (no prefix on them). */
TEST_F(Management, DumpListsFiltersAndTriggers)
{
    root().write(TRIGGERS, "0x50003 -1 [echo dropped]\n# comment\n0x50002 3 [logger -t x $1]\n");
    root().write(CONF, "0 1 0 -1\n1 4 0 -1\n2 3 1 0\n3 2 0 1\n4 1 0 -1\n0\n\n\n");
    ASSERT_TRUE(start({"-l", "2"}));
    char id1[RASLOG_ID_STR_LEN], id2[RASLOG_ID_STR_LEN];
    raslogm_find_msg_id_string(0x50003, id1);
    raslogm_find_msg_id_string(0x50002, id2);
    size_t before = d->output().size();
    EXPECT_EQ(0, call(MGMT_DEBUG, words({MGMT_DEBUG_DUMP, 0})).status);
    ASSERT_TRUE(d->wait_for_output("  entry=1 ")) << d->output();
    ASSERT_TRUE(d->wait_for_output("$1]\n"));
    std::string out = d->output().substr(before);
    std::string prefix_line = out.substr(0, out.find('\n') + 1);
    EXPECT_NE(std::string::npos, prefix_line.find("fun:dodarir_ipccb ln:")) << out;
    EXPECT_NE(std::string::npos, prefix_line.find("IPC Function type=6 called\n"));
    EXPECT_EQ(dump_text({"sev=1 type=0 sw=-1", "sev=4 type=0 sw=-1", "sev=3 type=1 sw=0",
                         "sev=2 type=0 sw=1", "sev=1 type=0 sw=-1"},
                        2,
                        std::string("  entry=0 ") + id1 + " [echo dropped]\n  entry=1 " + id2 +
                            " [logger -t x $1]\n"),
              queue_count_masked(out.substr(prefix_line.size())));
    /* nothing was queued in this daemon's life */
    EXPECT_NE(std::string::npos, out.find("\nOutstanding msg queue=0\n")) << out;
}

/* Sub-command 0 changes the level from the next diagnostic on; 4 and -1 do
 * nothing. */
TEST_F(Management, DebugLevelGovernsDiagnostics)
{
    ASSERT_TRUE(start());
    EXPECT_EQ(0, call(MGMT_DEBUG, words({MGMT_DEBUG_LOG_CON, 2})).status);
    EXPECT_EQ(-1, call(MGMT_SET_FACILITY, words({8})).status);
    EXPECT_TRUE(d->wait_for_output("fun:dodarir_ipccb ln:"));
    EXPECT_EQ(0, call(MGMT_DEBUG, words({4, 7})).status);
    EXPECT_EQ(0, call(MGMT_DEBUG, words({-1, 7})).status);
    EXPECT_EQ(0, call(MGMT_DEBUG, words({MGMT_DEBUG_LOG_CON, 0})).status);
    size_t before = d->output().size();
    EXPECT_EQ(-1, call(MGMT_SET_FACILITY, words({8})).status);
    EXPECT_EQ(-1, call(MGMT_RELOAD).status); /* no settings file: its failure is silent too */
    EXPECT_EQ(0, call(MGMT_GET_FACILITY).status);
    EXPECT_EQ(before, d->output().size()) << d->output().substr(before);
    EXPECT_TRUE(d->running());
}

/* Sub-command 2 with any non-zero value turns the timing prints on, 0 off;
 * a switch name set by type 7 is on the next message while names are cached. */
TEST_F(Management, TimingAndSwitchNameReachDelivery)
{
    ASSERT_TRUE(start());
    ASSERT_EQ(0, call(MGMT_SET_FILTER, words({1, 4, 0, -1})).status);
    auto send = [&](const std::string &text) {
        ASSERT_EQ(0, dtest::run(dtest::bin("dodarir-log"), {"DEMO-4", text}, root()).status);
        ASSERT_TRUE(d->wait_for_output("Demo information: " + text + "\n")) << d->output();
    };
    send("first"); /* fetches and caches the switch names */
    Bytes name = words({-1});
    name.resize(20, 0);
    memcpy(name.data() + 4, "chassis-x", 9);
    ASSERT_EQ(0, call(MGMT_SET_SWITCH_NAME, name).status);
    send("second");
    EXPECT_NE(std::string::npos, d->output().find(", chassis-x, INFO, Demo information: second\n"))
        << d->output();
    EXPECT_EQ(0u, dtest::count(d->output(), "Elapsed time"));

    ASSERT_EQ(0, call(MGMT_DEBUG, words({MGMT_DEBUG_TIMING, 5})).status);
    send("third");
    sync_rewrites(1); /* its notice follows the whole dispatch of "third" */
    size_t on = dtest::count(d->output(), "Elapsed time");
    EXPECT_GT(on, 0u) << d->output();

    ASSERT_EQ(0, call(MGMT_DEBUG, words({MGMT_DEBUG_TIMING, 0})).status);
    send("fourth");
    sync_rewrites(2);
    EXPECT_EQ(on, dtest::count(d->output(), "Elapsed time")) << d->output();
}

/* Registration: type 3 is the second, type 0 the third; a failure ends the
 * process with status 1 and its message. */
TEST_F(Management, FailedRegistrationExitsWithOne)
{
    struct Case {
        const char *fail, *message;
    } cases[] = {{"ipcRegisterCBlw@2", "ipcRegisterCBlw: 3:-1\n"},
                 {"ipcRegisterCBlw@3", "ipcRegisterCB: 0:-1\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fail);
        dtest::Daemon daemon(root(), dtest::DaemonOptions{{"-l", "1"}, {{"DODARIR_FAIL", c.fail}}});
        ASSERT_TRUE(daemon.start());
        EXPECT_EQ(1, daemon.wait_exit());
        EXPECT_NE(std::string::npos, daemon.output().find(c.message)) << daemon.output();
        EXPECT_EQ(std::string::npos, daemon.output().find("get config")) << daemon.output();
    }
}

/* Requests shorter than their type's payload are refused, over the socket. */
TEST_F(Management, ShortPayloadsRefused)
{
    ASSERT_TRUE(start());
    struct Case {
        uint32_t type;
        size_t need;
    } cases[] = {{MGMT_SET_FILTER, MGMT_FILTER_PAYLOAD},
                 {MGMT_GET_FILTER, MGMT_FILTER_PAYLOAD},
                 {MGMT_DEBUG, MGMT_DEBUG_PAYLOAD},
                 {MGMT_SET_SWITCH_NAME, MGMT_SWITCH_NAME_PAYLOAD},
                 {MGMT_SET_FACILITY, MGMT_FACILITY_PAYLOAD}};
    for (const Case &c : cases) {
        for (size_t n = 0; n < c.need; n += 3) {
            SCOPED_TRACE(std::to_string(c.type) + " with " + std::to_string(n) + " bytes");
            Result r = call(c.type, Bytes(n, 0x01));
            EXPECT_EQ(-1, r.status);
            EXPECT_TRUE(r.packets.empty());
        }
    }
    EXPECT_TRUE(d->wait_for_output("Short IPC request type=7 size=18\n")) << d->output();
    /* Longer payloads are read at the type's size. */
    EXPECT_EQ(0, call(MGMT_SET_FACILITY, words({2, 99, 99})).status);
    EXPECT_EQ(words({2}), call(MGMT_GET_FACILITY).packets.at(0));
    sync_rewrites(3);
    EXPECT_EQ("0 0 0 0\n1 0 0 0\n2 0 0 0\n3 0 0 0\n4 0 0 0\n3\n\n\n", root().read(CONF));
}

/* ---- in-process: what the IPC service never delivers ---------------------- */

using dtest::capture_stdout;

/* A request as the service frames it, in a heap block of exactly its size. */
int ipccb(uint32_t type, const Bytes &payload, void *requester = (void *)0x5a5a)
{
    size_t len = payload.size() + 8;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[len]);
    memcpy(buf.get(), &type, 4);
    if (!payload.empty())
        memcpy(buf.get() + 4, payload.data(), payload.size());
    memset(buf.get() + 4 + payload.size(), 0, 4);
    uint32_t ctx = type;
    return dodarir_ipccb(requester, 1, buf.get(), (int32_t)len, &ctx);
}

class ManagementCallback : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        root();
        dodarir_set_log_con(1);
    }
    void TearDown() override { dodarir_set_log_con(0); }
};

TEST_F(ManagementCallback, NullRequesterPrintsOnlyInvalidArgumentList)
{
    int rc = 0;
    std::string out = capture_stdout([&] { rc = ipccb(MGMT_SET_FACILITY, words({3}), nullptr); });
    EXPECT_EQ(-1, rc);
    EXPECT_EQ("Invalid argument list\n", out);
}

TEST_F(ManagementCallback, InvalidTypesReturnZero)
{
    for (uint32_t type : {4u, 10u, 0x80000000u, 0xffffffffu}) {
        SCOPED_TRACE(type);
        int rc = -5;
        std::string out = capture_stdout([&] { rc = ipccb(type, Bytes(16, 0)); });
        EXPECT_EQ(0, rc);
        std::string t = std::to_string((int)type);
        EXPECT_EQ("IPC Function type=" + t + " called\nInvalid IPC Function type=" + t +
                      " called\n",
                  out);
    }
}

/* Under log_con 2 every line a request prints carries the callback's own name,
 * also those printed by the helpers it hands the request to. "queue" gives the
 * callback a real queue; without it every notice is refused. */
TEST_F(ManagementCallback, EveryDiagnosticCarriesTheCallbackName)
{
    static MSG_Q_ID q = msgQCreate(DODARIR_Q_DEPTH, (int)sizeof(qmsg), 0, "dodarir_q");
    ASSERT_NE(nullptr, q);
    struct Case {
        uint32_t type;
        Bytes payload;
        bool queue;
        const char *message;
    } cases[] = {
        {MGMT_SET_FILTER, words({5, 0, 0, 0}), true, "Invalid set filter destination=5\n"},
        {MGMT_SET_FILTER, words({1, 4, 0, -1}), false, "Out of msg q resource\n"},
        {MGMT_SET_DELIM, Bytes(21, 'a'), true, "RD:Invalid Set Delimiter size=21\n"},
        {MGMT_SET_DELIM, delim_block("<", ">"), false, "mqWrite error to set delimiter\n"},
        {MGMT_SET_DELIM, delim_block("<", ">"), true, "Set Delimiter begin:< end:>\n"},
        {MGMT_SET_FACILITY, words({8}), true, "Invalid syslog facility=8\n"},
        {MGMT_SET_FACILITY, words({3}), false, "Out of msg q resource\n"},
        {MGMT_DEBUG, Bytes(2, 0), true, "Short IPC request type=6 size=2\n"},
        {4, Bytes{}, true, "Invalid IPC Function type=4 called\n"},
    };
    dodarir_set_log_con(2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        dodarir_q = c.queue ? q : nullptr;
        dodarir_change_taken(); /* as the event loop does: no notice waits */
        std::string out = capture_stdout([&] { (void)ipccb(c.type, c.payload); });
        EXPECT_EQ("fun:dodarir_ipccb ln:N IPC Function type=" + std::to_string(c.type) +
                      " called\nfun:dodarir_ipccb ln:N " + c.message,
                  std::regex_replace(out, std::regex("ln:[0-9]+ "), "ln:N "));
    }
    dodarir_q = nullptr;
}

/* Without a buffer there is no payload: nothing is read, and the delimiter
 * refusal still names the size as delivered length - 8. */
TEST_F(ManagementCallback, NoBufferIsNoPayload)
{
    struct Case {
        uint32_t type;
        int32_t len;
        int rc;
        const char *message;
    } cases[] = {
        {MGMT_SET_DELIM, 30, -1, "RD:Invalid Set Delimiter size=22\n"},
        {MGMT_SET_FILTER, 24, -1, "Short IPC request type=0 size=16\n"},
        {MGMT_SET_FACILITY, 12, -1, "Short IPC request type=8 size=4\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        uint32_t ctx = c.type;
        int rc = 1;
        std::string out =
            capture_stdout([&] { rc = dodarir_ipccb((void *)0x5a5a, 1, nullptr, c.len, &ctx); });
        EXPECT_EQ(c.rc, rc);
        EXPECT_EQ("IPC Function type=" + std::to_string(c.type) + " called\n" + c.message, out);
    }
}

std::string switch_name(int i)
{
    dodarir_lock hold(settings_lock);
    return std::string(switch_names[i], strnlen(switch_names[i], RASLOG_SW_NAME_LEN));
}

TEST_F(ManagementCallback, SetSwitchNameByIndex)
{
    auto payload = [](int32_t idx, const std::string &name) {
        Bytes b = words({idx});
        b.resize(MGMT_SWITCH_NAME_PAYLOAD, 0);
        memcpy(b.data() + 4, name.data(), std::min<size_t>(name.size(), 16));
        return b;
    };
    {
        dodarir_lock hold(settings_lock);
        for (int i = 0; i < 3; i++)
            snprintf(switch_names[i], RASLOG_SW_NAME_LEN, "old%d", i);
    }
    struct Case {
        int32_t idx;
        std::string name;
        const char *chassis, *sw0, *sw1;
    } cases[] = {
        {2, "two", "old0", "old1", "old2"},
        {-2, "minus", "old0", "old1", "old2"},
        {-1, "chassis", "chassis", "old1", "old2"},
        {0, "fifteen-chars-0", "chassis", "fifteen-chars-0", "old2"},
        {1, "sixteen-chars-01", "chassis", "fifteen-chars-0", "sixteen-chars-0"},
        {0, "", "chassis", "", "sixteen-chars-0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.idx);
        std::string out = capture_stdout(
            [&] { EXPECT_EQ(0, ipccb(MGMT_SET_SWITCH_NAME, payload(c.idx, c.name))); });
        EXPECT_EQ("IPC Function type=7 called\n", out);
        EXPECT_EQ(c.chassis, switch_name(0));
        EXPECT_EQ(c.sw0, switch_name(1));
        EXPECT_EQ(c.sw1, switch_name(2));
    }
}

/* Every type at every short length, in blocks of exactly the delivered size:
 * under the address sanitizer any read past them fails the test. */
TEST_F(ManagementCallback, ShortRequestsReadNothingPastTheBuffer)
{
    dodarir_set_log_con(0);
    struct Case {
        uint32_t type;
        size_t need; /* shorter payloads are refused; 0: none is refused here */
    } cases[] = {{MGMT_SET_FILTER, MGMT_FILTER_PAYLOAD},
                 {MGMT_GET_FILTER, MGMT_FILTER_PAYLOAD},
                 {MGMT_SET_DELIM, 0},
                 {MGMT_DEBUG, MGMT_DEBUG_PAYLOAD},
                 {MGMT_SET_SWITCH_NAME, MGMT_SWITCH_NAME_PAYLOAD},
                 {MGMT_SET_FACILITY, MGMT_FACILITY_PAYLOAD}};
    for (const Case &c : cases) {
        for (size_t n = 0; n < 24; n++) {
            SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(n));
            int rc = ipccb(c.type, Bytes(n, 0x7f));
            if (n < c.need) {
                EXPECT_EQ(-1, rc);
            }
        }
    }
}

/* ---- the tool ------------------------------------------------------------- */

dtest::RunResult ctl(const std::vector<std::string> &args)
{
    return dtest::run(dtest::bin("dodarir-ctl"), args, root());
}

TEST_F(Management, ToolCommandsAndExitStatuses)
{
    EXPECT_EQ(3, ctl({"get-facility"}).status) << "no daemon yet";
    ASSERT_TRUE(start());
    /* Words travel in host order: the bytes of the raw rows are the host's. */
    const std::string facility_7 = "reply 0 (4 bytes): " + hex(words({7})) + "\nstatus: 0\n";
    const std::string filter_4 =
        "reply 0 (16 bytes): " + hex(words({4, 2, 0, -1})) + "\nstatus: 0\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *out;               /* expected standard output, or nullptr */
        const char *settled = nullptr; /* the settings file holds this before the next row */
    } cases[] = {
        {{"--help"}, 0, nullptr},
        {{"set-filter", "console", "4", "0", "-1"}, 0, ""},
        {{"get-filter", "console"}, 0, "destination 1 (console): sev=4 type=0 sw=-1\n"},
        {{"get-filter", "1"}, 0, "destination 1 (console): sev=4 type=0 sw=-1\n"},
        {{"set-filter", "cflog", "2", "0", "-1"}, 0, ""},
        {{"get-filter", "cf"}, 0, "destination 4 (cflog): sev=2 type=0 sw=-1\n"},
        {{"get-filter", "0"}, 0, "destination 0: not readable (reply destination 0)\n"},
        {{"set-filter", "5", "1", "1", "1"}, 1, ""},
        {{"set-delim", "", "a b"}, 0, ""},
        {{"get-delim"}, 0, "begin: []\nend: [a b]\n"},
        {{"set-delim", "01234567890", "x"}, 2, ""},
        /* the reload below re-reads the file: the rewrite must be in it */
        {{"set-facility", "7"}, 0, "", "\n7\n"},
        {{"set-facility", "8"}, 1, ""},
        {{"get-facility"}, 0, "facility: 7 (LOCAL7)\n"},
        {{"reload"}, 0, nullptr},
        {{"debug", "level", "1"}, 0, ""},
        {{"debug", "timing", "0"}, 0, ""},
        {{"debug", "reload-triggers"}, 5, ""}, /* no trigger file: refused, nothing sent */
        {{"debug", "dump"}, 0, ""},
        {{"debug", "bogus"}, 2, ""},
        {{"set-switch-name", "-1", "core"}, 0, ""},
        {{"set-switch-name", "0", "sixteen-chars-01"}, 2, ""},
        {{"raw", "9"}, 0, facility_7.c_str()},
        {{"raw", "8", hex(words({9}))}, 1, "status: -1\n"},
        {{"raw", "4"}, 1, "status: -2\n"},
        {{"raw", "1", hex(words({4})), "00000000 00000000 00000000"}, 0, filter_4.c_str()},
        {{"raw", "1", "0x"}, 2, ""},
        {{"frobnicate"}, 2, ""},
        {{}, 2, ""},
    };
    for (const Case &c : cases) {
        std::string cmd;
        for (const auto &a : c.args)
            cmd += a + " ";
        SCOPED_TRACE(cmd);
        dtest::RunResult r = ctl(c.args);
        EXPECT_EQ(c.status, r.status) << r.out << r.err;
        if (c.out) {
            EXPECT_EQ(c.out, r.out);
        }
        EXPECT_EQ(c.status != 0, !r.err.empty()) << r.err;
        if (c.settled) {
            EXPECT_TRUE(dtest::wait_until([&] {
                return root().read(CONF).find(c.settled) != std::string::npos;
            })) << root().read(CONF);
        }
    }
    EXPECT_TRUE(d->wait_for_output("************* RASLOD DEBUG INFO ********\n"));
    sync_rewrites(5);
    EXPECT_EQ("0 0 0 0\n1 4 0 -1\n2 0 0 0\n3 0 0 0\n4 2 0 -1\n5\n\na b\n", root().read(CONF));
}

} // namespace
