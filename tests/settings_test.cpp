/*
 * settings_test.cpp - the settings file raslog.conf, driven in-process: the
 * writer's bytes, write-then-read round trips (delimiters read back as
 * written), the reader on files the writer never makes, the failure paths with
 * their messages (each step of the rewrite failed through the fault switch),
 * and a rewrite killed with SIGKILL at random moments, which
 * must leave the old or the new file whole. One temporary root serves the
 * whole binary (the platform reads DODARIR_ROOT once per process).
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diag.h"
#include "dodarir.h"
#include "harness.h"
#include "plat.h"
#include "settings.h"

namespace
{

const dtest::TempRoot &root()
{
    return dtest::process_root();
}

const char CONF[] = "etc/raslog.conf";

struct Settings {
    raslog_filter_t filter[5];
    int32_t facility;
    std::string begin, end;
};

void store(const Settings &s)
{
    dodarir_lock hold(settings_lock);
    memcpy(filter_table, s.filter, sizeof s.filter);
    memset(&delims, 0, sizeof delims);
    memcpy(delims.delim_begin, s.begin.data(), s.begin.size());
    memcpy(delims.delim_end, s.end.data(), s.end.size());
    syslog_facility.store(s.facility);
}

Settings load()
{
    dodarir_lock hold(settings_lock);
    Settings s;
    memcpy(s.filter, filter_table, sizeof s.filter);
    s.facility = syslog_facility.load();
    s.begin.assign(delims.delim_begin, strnlen(delims.delim_begin, DODARIR_DELIM_LEN));
    s.end.assign(delims.delim_end, strnlen(delims.delim_end, DODARIR_DELIM_LEN));
    return s;
}

void expect_same(const Settings &want, const Settings &got)
{
    for (int k = 0; k < 5; k++) {
        EXPECT_EQ(want.filter[k].sev, got.filter[k].sev) << "entry " << k;
        EXPECT_EQ(want.filter[k].type, got.filter[k].type) << "entry " << k;
        EXPECT_EQ(want.filter[k].sw, got.filter[k].sw) << "entry " << k;
    }
    EXPECT_EQ(want.facility, got.facility);
    EXPECT_EQ(want.begin, got.begin);
    EXPECT_EQ(want.end, got.end);
}

const Settings SAMPLE = {
    {{0, 0, 0}, {4, 0, -1}, {2, 3, 0}, {1, -7, 1}, {3, 16, -1}}, 5, "<<", ">>"};

using dtest::capture_stdout;

/* The rewrite's temporaries left in etc/: raslog.conf.tmp and raslog.conf.tmp.*. */
std::vector<std::string> temporaries()
{
    std::vector<std::string> found;
    for (const auto &e : std::filesystem::directory_iterator(root().file("etc")))
        if (e.path().filename().string().rfind("raslog.conf.tmp", 0) == 0)
            found.push_back(e.path().filename().string());
    return found;
}

class SettingsFile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        root();
        unlink(root().file(CONF).c_str());
        for (const std::string &t : temporaries())
            unlink(root().file("etc/" + t).c_str());
        store(Settings{{}, 0, "", ""});
        dodarir_set_log_con(0);
    }
    void TearDown() override { dodarir_set_log_con(0); }
};

TEST_F(SettingsFile, WriterOutputByteForByte)
{
    store(SAMPLE);
    dodarir_set_log_con(1);
    std::string out = capture_stdout([] { EXPECT_EQ(0, dodarir_update_cfg()); });
    EXPECT_EQ("0 0 0 0\n"
              "1 4 0 -1\n"
              "2 2 3 0\n"
              "3 1 -7 1\n"
              "4 3 16 -1\n"
              "5\n"
              "<<\n"
              ">>\n",
              root().read(CONF));
    EXPECT_TRUE(temporaries().empty());
    EXPECT_EQ("set dodarir filter: 0 0 0 0\n"
              "set dodarir filter: 1 4 0 -1\n"
              "set dodarir filter: 2 2 3 0\n"
              "set dodarir filter: 3 1 -7 1\n"
              "set dodarir filter: 4 3 16 -1\n"
              "set dodarir syslog facility: 5\n"
              "set dodarir delimiter: begin:<< end:>>\n",
              out);
}

/* A rewrite leaves the file's mode as rewriting it in place would: an existing
 * file keeps the mode it has, a new one gets 0666 less the umask. */
TEST_F(SettingsFile, RewriteKeepsTheFileMode)
{
    struct Case {
        int existing; /* -1: no file before */
        mode_t want;
    } cases[] = {{0600, 0600}, {0640, 0640}, {0604, 0604}, {-1, 0644}};
    mode_t old_mask = umask(022);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.existing);
        unlink(root().file(CONF).c_str());
        if (c.existing >= 0) {
            root().write(CONF, "old\n");
            ASSERT_EQ(0, chmod(root().file(CONF).c_str(), (mode_t)c.existing));
        }
        store(SAMPLE);
        ASSERT_EQ(0, dodarir_update_cfg());
        struct stat st;
        ASSERT_EQ(0, stat(root().file(CONF).c_str(), &st));
        EXPECT_EQ(c.want, st.st_mode & 07777);
        EXPECT_NE("old\n", root().read(CONF));
    }
    umask(old_mask);
}

/* Everything the writer can produce reads back as it was, delimiters included. */
TEST_F(SettingsFile, RoundTripRestoresEverySetting)
{
    struct Case {
        const char *what;
        const char *begin, *end;
        int32_t facility;
    } cases[] = {
        {"plain delimiters", "[", "]", 3},
        {"empty begin, end set", "", "END", 0},
        {"begin set, empty end", "BEGIN", "", 7},
        {"both empty", "", "", 1},
        {"blanks inside and around", " a b ", "c  d", 2},
        {"a tab", "\t", "x\ty", 4},
        {"ten characters each", "0123456789", "abcdefghij", 6},
        {"look like numbers", "12", "-3", 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Settings want = SAMPLE;
        want.begin = c.begin;
        want.end = c.end;
        want.facility = c.facility;
        store(want);
        ASSERT_EQ(0, dodarir_update_cfg());
        store(Settings{{{9, 9, 9}, {9, 9, 9}, {9, 9, 9}, {9, 9, 9}, {9, 9, 9}}, 9, "old", "old"});
        ASSERT_EQ(0, dodarir_get_cfg());
        expect_same(want, load());
    }
}

/* Files the writer never makes. Before each read the memory holds PRIOR. */
TEST_F(SettingsFile, ReaderTakesFilesTheWriterNeverMakes)
{
    const Settings PRIOR = {{{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 5}}, 6, "pb", "pe"};
    struct Case {
        const char *what;
        const char *file;
        Settings want;
    } cases[] = {
        {"empty file: filters kept, facility 0, delimiters empty",
         "",
         {{{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 5}}, 0, "", ""}},
        {"first column does not count 0 to 4",
         "7 1 0 -1\n7 2 0 -1\n-1 3 0 -1\n9 4 0 -1\n0 1 2 3\n2\n{\n}\n",
         {{{1, 0, -1}, {2, 0, -1}, {3, 0, -1}, {4, 0, -1}, {1, 2, 3}}, 2, "{", "}"}},
        {"numbers on fewer lines, several blanks",
         "0 1 0 -1   1 2 0 -1\n2  3 0 -1 3 4 0 -1 4 1 1 1\n  7  \nB\nE\n",
         {{{1, 0, -1}, {2, 0, -1}, {3, 0, -1}, {4, 0, -1}, {1, 1, 1}}, 7, "B", "E"}},
        {"a field that is not a number stops every later number",
         "0 1 0 -1\n1 x 0 -1\n2 3 0 -1\n3 4 0 -1\n4 1 1 1\n5\n<\n>\n",
         {{{1, 0, -1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 5}}, 0, "2 3 0 -1", "3 4 0 -1"}},
        {"ends after the facility",
         "0 1 1 1\n1 1 1 1\n2 1 1 1\n3 1 1 1\n4 1 1 1\n3\n",
         {{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, 3, "", ""}},
        {"ends after the facility, no line end",
         "0 1 1 1\n1 1 1 1\n2 1 1 1\n3 1 1 1\n4 1 1 1\n3",
         {{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, 3, "", ""}},
        {"ends after line 7",
         "0 1 1 1\n1 1 1 1\n2 1 1 1\n3 1 1 1\n4 1 1 1\n3\nonly",
         {{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, 3, "only", ""}},
        {"rest of the facility's line skipped, long delimiters cut, extra lines ignored",
         "0 1 1 1\n1 1 1 1\n2 1 1 1\n3 1 1 1\n4 1 1 1\n3 trailing words\n"
         "0123456789ABC\nabcdefghijkLMN\nextra\n",
         {{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, 3, "0123456789", "abcdefghij"}},
        {"facility out of range stored as it stands",
         "0 1 1 1\n1 1 1 1\n2 1 1 1\n3 1 1 1\n4 1 1 1\n-12\n\n\n",
         {{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, -12, "", ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        root().write(CONF, c.file);
        store(PRIOR);
        EXPECT_EQ(0, dodarir_get_cfg());
        expect_same(c.want, load());
    }
}

TEST_F(SettingsFile, ReaderMessagesAndMissingFile)
{
    store(SAMPLE);
    dodarir_set_log_con(1);
    std::string out = capture_stdout([] { EXPECT_EQ(-1, dodarir_get_cfg()); });
    EXPECT_EQ("failed to open dodarir config file " + root().file(CONF) + " ..\n", out);
    expect_same(SAMPLE, load());

    root().write(CONF, "0 1 2 3\n1 4 0 -1\n2 0 0 0\n3 0 0 0\n4 0 0 0\n6\n[a b]\n\n");
    dodarir_set_log_con(2);
    out = capture_stdout([] { EXPECT_EQ(0, dodarir_get_cfg()); });
    EXPECT_NE(std::string::npos, out.find("fun:dodarir_get_cfg ln:")) << out;
    for (const char *line : {"dodarir filter: 0 1 2 3\n", "dodarir filter: 1 4 0 -1\n",
                             "dodarir syslog facility: 6\n", "dodarir delimiter: [a b] \n"})
        EXPECT_NE(std::string::npos, out.find(line)) << line << " in\n" << out;
}

/* No etc/: the writer reports the path it used and the values stay in memory. */
TEST_F(SettingsFile, MissingEtcReportsPath)
{
    namespace fs = std::filesystem;
    fs::rename(root().file("etc"), root().file("etc.away"));
    store(SAMPLE);
    dodarir_set_log_con(1);
    std::string out = capture_stdout([] { EXPECT_EQ(-1, dodarir_update_cfg()); });
    fs::rename(root().file("etc.away"), root().file("etc"));
    EXPECT_EQ("failed to open dodarir config file " + root().file(CONF) + " ..\n", out);
    EXPECT_FALSE(root().exists(CONF));
    expect_same(SAMPLE, load());
}

/* A rewrite that cannot reach storage whole (here: the file-size limit makes
 * the flush fail) reports it and never replaces the good file. */
TEST_F(SettingsFile, FailedFlushKeepsPreviousFile)
{
    store(SAMPLE);
    ASSERT_EQ(0, dodarir_update_cfg());
    const std::string before = root().read(CONF);

    int out[2];
    ASSERT_EQ(0, pipe(out));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {16, 16};
        setrlimit(RLIMIT_FSIZE, &lim);
        Settings other = SAMPLE;
        other.facility = 1;
        store(other);
        dodarir_set_log_con(1);
        int rc = dodarir_update_cfg();
        fflush(stdout);
        _exit(rc == -1 ? 0 : 1);
    }
    close(out[1]);
    std::string printed = dtest::read_all(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << printed;
    EXPECT_NE(std::string::npos, printed.find("fflush failed. errno=27")) << printed;
    EXPECT_EQ(before, root().read(CONF));
    EXPECT_TRUE(temporaries().empty());
}

/* Sets DODARIR_FAIL (the test build's fault switch) for one scope. */
struct Faults {
    explicit Faults(const char *faults)
    {
        setenv("DODARIR_FAIL", faults, 1);
        plat::fault_reset();
    }
    ~Faults()
    {
        unsetenv("DODARIR_FAIL");
        plat::fault_reset();
    }
};

/* Each step of a rewrite failing in turn. Up to the rename the rewrite
 * reports the step, returns -1, leaves the previous file byte for byte and
 * no temporary, and does not hand the file to configSave (the saved copy
 * stays the old one): a temporary that did not reach storage whole never
 * replaces the file. The directory's sync comes after the rename: the new
 * file stands and is saved, and the failure is reported. */
TEST_F(SettingsFile, FailedStepKeepsPreviousFile)
{
    const std::string conf = root().file(CONF);
    struct Case {
        const char *fault;
        std::string message;
        bool replaced;
    } cases[] = {
        {"sysfile_writable", "failed to open dodarir config file " + conf + " ..\n", false},
        {"sysfile_create_unique", "failed to open dodarir config file " + conf + " ..\n", false},
        {"sysfile_write", "fflush failed. errno=28", false},  /* ENOSPC */
        {"sysfile_sync", "fdatasync failed. errno=5", false}, /* EIO */
        {"sysfile_close", "fflush failed. errno=5", false},
        {"sysfile_rename", "failed to replace dodarir config file " + conf + " errno=5\n", false},
        {"sysfile_sync_dir", "fdatasync failed. errno=5", true},
    };
    const char SAVED[] = "var/lib/dodarir/saved/raslog.conf";
    Settings other = SAMPLE;
    other.facility = 1;
    other.begin = "new";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        store(SAMPLE);
        ASSERT_EQ(0, dodarir_update_cfg());
        const std::string before = root().read(CONF);
        ASSERT_EQ(before, root().read(SAVED));

        store(other);
        dodarir_set_log_con(1);
        int rc = 0;
        std::string out = capture_stdout([&] {
            Faults f(c.fault);
            rc = dodarir_update_cfg();
        });
        dodarir_set_log_con(0);
        EXPECT_NE(std::string::npos, out.find(c.message)) << out;
        EXPECT_TRUE(temporaries().empty());
        if (c.replaced) {
            EXPECT_EQ(0, rc);
            EXPECT_NE(before, root().read(CONF));
            EXPECT_EQ(root().read(CONF), root().read(SAVED)) << "the new file is saved";
        } else {
            EXPECT_EQ(-1, rc) << "the rewrite reported success with " << c.fault << " failing";
            EXPECT_EQ(before, root().read(CONF)) << "the previous file was replaced";
            EXPECT_EQ(before, root().read(SAVED)) << "configSave got the failed rewrite";
        }
    }
}

/* A child rewrites the file over and over, alternating two settings sets, and
 * is killed at a random moment; whatever the moment, raslog.conf holds one of
 * the two files whole. */
TEST_F(SettingsFile, SigkillDuringRewriteLeavesOldOrNewWhole)
{
    Settings a = SAMPLE, b = SAMPLE;
    b.filter[2] = {4, 255, -1};
    b.facility = 7;
    b.begin = "0123456789";
    b.end = "";
    store(b);
    ASSERT_EQ(0, dodarir_update_cfg());
    const std::string text_b = root().read(CONF);
    store(a);
    ASSERT_EQ(0, dodarir_update_cfg());
    const std::string text_a = root().read(CONF);
    ASSERT_NE(text_a, text_b);

    /* Kill moments spread over a few rewrites, whatever this disk's fsync costs. */
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(0, dodarir_update_cfg());
    long per_write_us = (long)std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - t0)
                            .count() /
                        5;
    std::mt19937 rng(20261222);
    std::uniform_int_distribution<long> delay_us(0, 1000 + 4 * per_write_us);
    int seen_a = 0, seen_b = 0;
    const int ROUNDS = 200;
    for (int round = 0; round < ROUNDS; round++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < 100000; i++) {
                store(i % 2 ? a : b);
                dodarir_update_cfg();
            }
            _exit(0);
        }
        usleep((useconds_t)delay_us(rng));
        kill(pid, SIGKILL);
        int st = 0;
        waitpid(pid, &st, 0);
        std::string now = root().read(CONF);
        ASSERT_TRUE(now == text_a || now == text_b) << "round " << round << ":\n" << now;
        (now == text_a ? seen_a : seen_b)++;
    }
    /* Both outcomes occur, so kills did land during rewrites. */
    EXPECT_GT(seen_a, 0);
    EXPECT_GT(seen_b, 0);
    /* what the killed rewrites left, start-up removes */
    dodarir_cfg_remove_temporaries();
    EXPECT_TRUE(temporaries().empty());
}

/* Links and modes at the settings file: a link planted at a temporary's name
 * is never written through (its target keeps its bytes) and start-up removes
 * it; raslog.conf itself a link is written through to the file it names, the
 * link staying; a file the daemon may not write stays as it is, with the
 * open-failure message. */
TEST_F(SettingsFile, RewriteNeverWritesThroughALinkAndRespectsTheMode)
{
    const std::string victim = root().file("victim");
    root().write("victim", "the victim's bytes\n");
    store(SAMPLE);

    ASSERT_EQ(0, symlink(victim.c_str(), root().file("etc/raslog.conf.tmp").c_str()));
    ASSERT_EQ(0, dodarir_update_cfg());
    EXPECT_EQ("the victim's bytes\n", root().read("victim"));
    EXPECT_NE(root().read(CONF).find("4 3 16 -1\n"), std::string::npos);
    dodarir_cfg_remove_temporaries();
    EXPECT_TRUE(temporaries().empty());
    EXPECT_EQ("the victim's bytes\n", root().read("victim"));

    /* raslog.conf -> real.conf, relative */
    unlink(root().file(CONF).c_str());
    root().write("etc/real.conf", "old\n");
    ASSERT_EQ(0, symlink("real.conf", root().file(CONF).c_str()));
    ASSERT_EQ(0, dodarir_update_cfg());
    struct stat st;
    ASSERT_EQ(0, lstat(root().file(CONF).c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(root().read("etc/real.conf").find("4 3 16 -1\n"), std::string::npos);
    unlink(root().file(CONF).c_str());
    unlink(root().file("etc/real.conf").c_str());

    /* mode 0444, written by a daemon that is not root (here: a child that
     * gives up root for an ordinary user, where the test runs as root) */
    root().write(CONF, "read only\n");
    ASSERT_EQ(0, chmod(root().file(CONF).c_str(), 0444));
    int out[2];
    ASSERT_EQ(0, pipe(out));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        if (geteuid() == 0) {
            /* the ordinary user may write etc/ and reach it */
            chmod(root().path().c_str(), 0755);
            chmod(root().file("etc").c_str(), 0777);
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(2);
        }
        dodarir_set_log_con(1);
        int rc = dodarir_update_cfg();
        fflush(stdout);
        _exit(rc == -1 ? 0 : 1);
    }
    close(out[1]);
    std::string printed = dtest::read_all(out[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    chmod(root().file("etc").c_str(), 0755);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << printed;
    EXPECT_EQ("failed to open dodarir config file " + root().file(CONF) + " ..\n", printed);
    EXPECT_EQ("read only\n", root().read(CONF));
    ASSERT_EQ(0, stat(root().file(CONF).c_str(), &st));
    EXPECT_EQ(0444u, st.st_mode & 07777);
    EXPECT_TRUE(temporaries().empty());
}

} // namespace
