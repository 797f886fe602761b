/*
 * seeprom_test.cpp - the SEEPROM error log in-process: the object table and
 * its walk, the per-object rings (bounded, oldest first, surviving a torn
 * write and a restart), and dodarir_seeprom's record and walk over them.
 * One temporary root for the whole binary: the platform reads DODARIR_ROOT once.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "diag.h"
#include "dodarir.h"
#include "harness.h"
#include "hil.h"
#include "plat.h"
#include "seeprom.h"
#include "seeprom_store.h"
#include "sysmod.h"

namespace
{

dtest::TempRoot *root;

struct RootEnv : ::testing::Environment {
    void SetUp() override
    {
        root = new dtest::TempRoot();
        setenv("DODARIR_ROOT", root->path().c_str(), 1);
    }
    void TearDown() override { delete root; }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new RootEnv);

int dummy_module;
sysmod_handle_t handle()
{
    return reinterpret_cast<sysmod_handle_t>(&dummy_module);
}

/* Table used by most cases:
 *   0x100 chassis with SEEPROM (top)
 *   0x200 blade without, in 0x100;  0x300 port without, in 0x200
 *   0x400 board without SEEPROM at the top of its own chain
 *   0x500 object whose container 0x999 is not in the table
 *   0x800 SEEPROM written only by EmptyTextIs256ZeroBytes
 *   0x900 board with a SEEPROM of its own, in the chassis */
const char table[] = "# oid container seeprom\n"
                     "0x100 0 1\n"
                     "0x200 0x100 0\n"
                     "0x300 0x200 0   # a port\n"
                     "0x400 0 0\n"
                     "0x500 0x999 0\n"
                     "0x800 0 1\n"
                     "0x900 0x100 1\n";

void write_objects(const std::string &text)
{
    root->write("etc/dodarir/objects", text);
    /* a rewrite within the same clock tick must still be seen as new */
    std::string p = root->file("etc/dodarir/objects");
    struct timespec ts[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

std::string show(uint32_t oid, int *rc = nullptr)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    int r = seeprom_store::show(oid, f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    if (rc)
        *rc = r;
    return s;
}

std::string ring_file(uint32_t oid)
{
    char name[16];
    snprintf(name, sizeof name, "%08x", oid);
    return root->file(std::string("var/lib/dodarir/seeprom/") + name);
}

/* A clean ring for oid: forget what earlier cases wrote. The ring stays open
 * in the platform, so truncate it rather than remove it. */
void clear_ring(uint32_t oid)
{
    truncate(ring_file(oid).c_str(), 0);
}

std::vector<unsigned char> rec_of(const std::string &text)
{
    std::vector<unsigned char> r(HIL_ERRLOG_REC_LEN, 0);
    memcpy(r.data() + 4, text.data(), std::min(text.size(), (size_t)251));
    return r;
}

} // namespace

TEST(HilObjects, WriteAndWalkFollowTheTable)
{
    write_objects(table);
    auto r = rec_of("x");
    struct Case {
        uint32_t oid;
        int write_rc;  /* hil_errlog_set */
        int cont_rc;   /* faboid_ns_cont */
        uint32_t next; /* container when cont_rc is 0 */
    } cases[] = {
        {0x100, 0, -1, 0},                         // SEEPROM, top of the chain
        {0x200, -1, 0, 0x100},                     // no SEEPROM: walk on to the chassis
        {0x300, -1, 0, 0x200}, {0x400, -1, -1, 0}, // no SEEPROM and nothing above
        {0x500, -1, 0, 0x999},                     // container unknown to the table
        {0x999, -2, -1, 0},                        // unknown object
        {0, -2, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.oid);
        EXPECT_EQ(hil_errlog_set(handle(), c.oid, r.data()), c.write_rc);
        uint32_t next = 0xdead;
        EXPECT_EQ(faboid_ns_cont(c.oid, &next), c.cont_rc);
        if (c.cont_rc == 0) {
            EXPECT_EQ(next, c.next);
        }
    }
    EXPECT_EQ(hil_errlog_set(nullptr, 0x100, r.data()), -2) << "no handle";
    EXPECT_NE(faboid_ns_cont(0x200, nullptr), 0);
}

TEST(HilObjects, UnusableFileFallsBackToBuiltInTable)
{
    const char *bad[] = {
        "0x100 0 1\n0x200 0x300 0\n0x300 0x200 0\n", // a loop would never end a walk
        "0x100 0x100 0\n",                           // its own container
        "0x100 0 2\n",                               // flag not 0 or 1
        "0x100 0\n",                                 // missing field
        "0 0 1\n",                                   // oid 0 stands for no object
        "0x100 0 1\n0x100 0 0\n",                    // listed twice
        "0x100 0 1 extra\n",
    };
    auto r = rec_of("x");
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        write_objects(text);
        testing::internal::CaptureStderr();
        /* the built-in chassis 0x10000 is there, 0x100 is not */
        EXPECT_EQ(hil_errlog_set(handle(), 0x100, r.data()), -2);
        EXPECT_EQ(hil_errlog_set(handle(), 0x10000, r.data()), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("etc/dodarir/objects"), std::string::npos) << err;
        EXPECT_NE(err.find("built-in"), std::string::npos) << err;
    }
    unlink(root->file("etc/dodarir/objects").c_str());
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    EXPECT_EQ(seeprom_store::list_objects(f), 0);
    fclose(f);
    std::string listing(buf, len);
    free(buf);
    EXPECT_NE(listing.find("0x00010000 0x00000000 yes"), std::string::npos) << listing;
    EXPECT_NE(listing.find("0x00020001 0x00010000 no"), std::string::npos) << listing;
}

TEST(SeepromRing, KeepsTheNewest64OldestFirst)
{
    write_objects(table);
    clear_ring(0x100);
    for (int i = 1; i <= 70; ++i)
        ASSERT_EQ(hil_errlog_set(handle(), 0x100, rec_of("rec " + std::to_string(i)).data()), 0);
    std::string expect;
    for (int i = 7; i <= 70; ++i)
        expect += "rec " + std::to_string(i) + "\n";
    EXPECT_EQ(show(0x100), expect);
    struct stat st;
    ASSERT_EQ(stat(ring_file(0x100).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 64 * 272) << "the ring never grows past its slots";

    /* a record with no NUL in its text shows its first 251 characters */
    std::vector<unsigned char> full(HIL_ERRLOG_REC_LEN, 'z');
    ASSERT_EQ(hil_errlog_set(handle(), 0x100, full.data()), 0);
    std::string shown = show(0x100);
    EXPECT_EQ(shown.substr(shown.rfind("rec 70\n") + 7), std::string(251, 'z') + "\n");

    int rc;
    show(0x200, &rc);
    EXPECT_EQ(rc, -1) << "no SEEPROM to show";
    show(0x999, &rc);
    EXPECT_EQ(rc, -1) << "unknown object";
}

TEST(SeepromRing, TornSlotIsSkippedAndAFreshProcessContinues)
{
    write_objects("0x700 0 1\n");
    /* Two separate processes write, as the daemon would across a restart:
     * the second must find where the first left off. */
    for (int round = 0; round < 2; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 1; i <= 3; ++i) {
                std::string t = "r";
                t += std::to_string(round) + "-" + std::to_string(i);
                if (hil_errlog_set(handle(), 0x700, rec_of(t).data()) != 0)
                    _exit(1);
            }
            _exit(0);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        ASSERT_EQ(status, 0);
    }
    EXPECT_EQ(show(0x700), "r0-1\nr0-2\nr0-3\nr1-1\nr1-2\nr1-3\n");

    /* a crash in the middle of writing slot 2 (record r0-3) */
    int fd = open(ring_file(0x700).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "torn", 4, 2 * 272 + 100), 4);
    close(fd);
    EXPECT_EQ(show(0x700), "r0-1\nr0-2\nr1-1\nr1-2\nr1-3\n");
}

/* A ring holding a slot at the last sequence number (crafted, or left by a
 * long life): each fresh process that writes to it must append after every
 * record it holds, and the view must stay oldest first, across restarts and
 * once the ring has wrapped over its slots. */
TEST(SeepromRing, TopSequenceIsRenumberedInOrder)
{
    write_objects("0x710 0 1\n");
    std::string path = ring_file(0x710);
    ASSERT_TRUE(plat::make_dirs(path.substr(0, path.rfind('/'))));
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    auto put = [&](int at, uint64_t seq, const std::string &text) {
        unsigned char slot[272] = {};
        uint32_t magic = 0x53454550;
        memcpy(slot, &magic, 4);
        memcpy(slot + 8, &seq, 8);
        std::vector<unsigned char> r = rec_of(text);
        memcpy(slot + 16, r.data(), r.size());
        uint32_t crc = plat::crc32(slot + 8, 272 - 8);
        memcpy(slot + 4, &crc, 4);
        ASSERT_EQ(pwrite(fd, slot, sizeof slot, (off_t)at * 272), (ssize_t)sizeof slot);
    };
    put(0, 1, "old 1");
    put(1, 2, "old 2");
    put(40, UINT64_MAX, "top");
    close(fd);
    EXPECT_EQ(show(0x710), "old 1\nold 2\ntop\n");

    /* one process a round, as the daemon across restarts */
    auto write_in_child = [&](int from, int to) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = from; i <= to; ++i)
                if (hil_errlog_set(handle(), 0x710, rec_of("new " + std::to_string(i)).data()) != 0)
                    _exit(1);
            _exit(0);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        ASSERT_EQ(status, 0);
    };
    write_in_child(1, 3);
    EXPECT_EQ(show(0x710), "old 1\nold 2\ntop\nnew 1\nnew 2\nnew 3\n");
    write_in_child(4, 5);
    EXPECT_EQ(show(0x710), "old 1\nold 2\ntop\nnew 1\nnew 2\nnew 3\nnew 4\nnew 5\n");
    write_in_child(6, 100);
    std::string expect;
    for (int i = 37; i <= 100; ++i)
        expect += "new " + std::to_string(i) + "\n";
    EXPECT_EQ(show(0x710), expect) << "the newest 64, oldest first";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 64 * 272);
    EXPECT_NE(access((path + ".renumber").c_str(), F_OK), 0) << "no file left beside the ring";
}

TEST(Seeprom, TextCutTo251GoesToTheFirstRingOfTheWalk)
{
    write_objects(table);
    SysModHandle = handle();
    dodarir_set_log_con(1);
    std::string s251(251, 'a'), s252 = std::string(251, 'b') + "c", s300(300, 'd');
    struct Case {
        const char *what;
        uint32_t oid;
        std::string text;
        bool truncated;         /* the diagnostic is printed */
        std::string at_chassis; /* what the chassis ring holds afterwards */
    } cases[] = {
        {"oid 0 writes nothing", 0, "zero", false, ""},
        {"oid 0, long text: still the diagnostic", 0, s300, true, ""},
        {"251 characters whole", 0x100, s251, false, s251 + "\n"},
        {"252 cut to 251", 0x100, s252, true, std::string(251, 'b') + "\n"},
        {"first write 0 is the only one", 0x100, "direct", false, "direct\n"},
        {"-2 ends the walk", 0x999, "unknown", false, ""},
        {"-1 walks on through the blade", 0x300, "from port", false, "from port\n"},
        {"-1 at the top of a chain", 0x400, "lost", false, ""},
        {"unknown container ends it", 0x500, "orphan", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        clear_ring(0x100);
        testing::internal::CaptureStdout();
        dodarir_seeprom(c.text.c_str(), c.oid);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("seeprom errlog trancated\n") != std::string::npos, c.truncated) << out;
        EXPECT_EQ(show(0x100), c.at_chassis);
    }
    dodarir_set_log_con(0);
}

/* A ring that cannot be written (-3) does not lose the record: the walk
 * takes it on to the container, as for an object without a SEEPROM. */
TEST(Seeprom, FailedRingWriteMovesOnToTheContainer)
{
    write_objects(table);
    SysModHandle = handle();
    clear_ring(0x100);
    clear_ring(0x900);
    dodarir_seeprom("own ring", 0x900);
    EXPECT_EQ(show(0x900), "own ring\n");
    EXPECT_EQ(show(0x100), "");

    setenv("DODARIR_FAIL", "hil_errlog_set@1", 1);
    plat::fault_reset();
    dodarir_seeprom("moved up", 0x900);
    unsetenv("DODARIR_FAIL");
    plat::fault_reset();
    EXPECT_EQ(show(0x900), "own ring\n");
    EXPECT_EQ(show(0x100), "moved up\n");
}

TEST(Seeprom, EmptyTextIs256ZeroBytes)
{
    write_objects(table);
    SysModHandle = handle();
    dodarir_seeprom("", 0x800);
    /* the first record of a ring is bytes 16..271 of its first slot */
    std::string raw = root->read(ring_file(0x800).substr(root->path().size() + 1));
    ASSERT_GE(raw.size(), 272u);
    EXPECT_EQ(raw.substr(16, 256), std::string(256, '\0'));
}

/* The ring file removed, replaced, or replaced by a link under the writer:
 * within a second the writer goes on in a new ring at the path, and never
 * writes through a link (its target keeps its bytes; the write fails, -3). */
TEST(SeepromRing, RemovedOrReplacedUnderTheWriterIsNoticed)
{
    write_objects("0x710 0 1\n");
    const std::string victim = root->file("victim");
    struct Case {
        const char *what;
        void (*act)(const std::string &ring, const std::string &victim);
        int rc; /* of the writes once the change is seen */
    };
    const Case cases[] = {
        {"removed", [](const std::string &p, const std::string &) { unlink(p.c_str()); }, 0},
        {"replaced",
         [](const std::string &p, const std::string &) {
             std::string tmp = p + ".new";
             close(open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
             rename(tmp.c_str(), p.c_str());
         },
         0},
        {"a link",
         [](const std::string &p, const std::string &v) {
             unlink(p.c_str());
             ASSERT_EQ(symlink(v.c_str(), p.c_str()), 0);
         },
         -3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        root->write("victim", "the victim's bytes\n");
        unlink(ring_file(0x710).c_str());
        ASSERT_EQ(hil_errlog_set(handle(), 0x710, rec_of("before").data()), 0);
        c.act(ring_file(0x710), victim);
        int n = 0;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(dtest::wait_until([&] {
            std::string t = "after " + std::to_string(++n);
            return hil_errlog_set(handle(), 0x710, rec_of(t).data()) == c.rc &&
                   (c.rc != 0 || show(0x710) == t + "\n");
        }));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("was removed or replaced"), std::string::npos) << err;
        EXPECT_EQ(root->read("victim"), "the victim's bytes\n");
    }
    unlink(ring_file(0x710).c_str());
}

/* The loop check is linear: a chain of 50,000 objects is read and walked at
 * once (a check per object of the whole chain took minutes), and a loop at
 * the far end of such a chain is still refused. */
TEST(HilObjects, LongChainIsCheckedInLinearTime)
{
    const uint32_t n = 50000;
    auto chain = [&](bool loop) {
        std::string text = "0x1 0 1\n";
        for (uint32_t i = 2; i <= n; ++i)
            text += std::to_string(i) + " " + std::to_string(i - 1) + " 0\n";
        if (loop) /* 2 now hangs off n, which hangs off n - 1 ... down to 2 */
            text.replace(text.find("\n2 1 0\n"), 7, "\n2 " + std::to_string(n) + " 0\n");
        return text;
    };
    auto r = rec_of("x");
    for (bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "a loop at the far end" : "a chain");
        write_objects(chain(loop));
        testing::internal::CaptureStderr();
        auto t0 = std::chrono::steady_clock::now();
        uint32_t next = 0;
        EXPECT_EQ(faboid_ns_cont(n, &next), loop ? -1 : 0);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_LT(s, 20.0) << "generous: well under a second on an ordinary machine";
        EXPECT_EQ(err.find("loops") != std::string::npos, loop) << err;
        if (!loop) {
            EXPECT_EQ(next, n - 1);
        }
    }
    unlink(root->file("etc/dodarir/objects").c_str());
}
