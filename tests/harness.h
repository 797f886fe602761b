/*
 * harness.h - what the tests share: a temporary DODARIR_ROOT, the daemon
 * binary started in it with its standard output and error in files, the
 * tools run against it, and bounded polling. Nothing here depends on timing
 * beyond generous bounds.
 */
#ifndef DODARIR_TESTS_HARNESS_H
#define DODARIR_TESTS_HARNESS_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

/* Defined in a build under an address or thread sanitizer, whose runtime owns
 * malloc and keeps freed memory on purpose: tests that replace the allocator
 * or measure the memory given back leave that part out there. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DODARIR_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DODARIR_TEST_SANITIZED 1
#endif
#endif

namespace dtest
{

#ifdef DODARIR_TEST_SANITIZED
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

/* A built binary of this build tree: "dodarir", "dodarir-ctl", "dodarir-log". */
std::string bin(const std::string &name);

/* The command line that starts a built binary with args: on a cross build
 * whose binaries the kernel cannot start itself, the words of
 * DODARIR_TEST_EMULATOR (an absolute path and its options, separated by
 * spaces) come first. Every program the tests start goes through it. */
std::vector<std::string> command_line(const std::string &exe,
                                      const std::vector<std::string> &args = {});

/* Polls pred every step_ms until it holds or timeout_ms passes. */
bool wait_until(const std::function<bool()> &pred, int timeout_ms = 10000, int step_ms = 5);

/* The catalog directory under a root. */
constexpr const char *CATALOG_DIR = "usr/share/dodarir/catalog";

/* Forks a child that runs child and is killed (SIGKILL) when this test
 * binary ends, however it ends (a kill, an abort, a crash): its parent-death
 * signal, which the kernel sends when the thread that forked it ends, so a
 * child wanted beyond the calling thread (any but the main one) is forked by
 * a thread of the harness that lives as long as the process. child makes
 * system calls only (the parent may have threads) and ends in exec or
 * _exit. The pid, or -1 when fork failed. Every long-lived process a test
 * starts (the daemon, rsyslogd, a follower) starts here. */
pid_t spawn(const std::function<void()> &child);

/* In a child of spawn that changes its user or group ids (which clears the
 * parent-death signal): sets it again; false when the parent is gone. */
bool die_with_parent(pid_t parent);

/* A fresh root directory with etc/, etc/corvane/, config/ and the build
 * tree's catalogs in CATALOG_DIR, removed at the end, and by a watcher
 * process when the test binary ends any other way (a kill, an abort), so no
 * run leaves one behind. */
class TempRoot
{
  public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &rel) const { return path_ + "/" + rel; }
    void write(const std::string &rel, const std::string &content) const;
    /* write() to a temporary beside rel, renamed into place: a reader that
     * runs meanwhile finds the old content whole or the new content whole. */
    void replace(const std::string &rel, const std::string &content) const;
    std::string read(const std::string &rel) const; /* "" when missing */
    bool exists(const std::string &rel) const;

  private:
    std::string path_;
};

/* The one root of an in-process test binary: made on first use and exported
 * as DODARIR_ROOT (the platform reads it once, at its first call), so call it
 * before anything touches the platform. Removed at exit. */
const TempRoot &process_root();

/* The path of the running test binary, to run it again as a child. */
std::string self_exe();

/* How often needle occurs in text (overlapping occurrences count). */
size_t count(const std::string &text, const std::string &needle);

/* Reads fd to its end (a child's pipe), closes it and returns what came. */
std::string read_all(int fd);

/* Runs fn with standard output (descriptor 1) sent to a file of
 * process_root(), and returns what it printed. */
std::string capture_stdout(const std::function<void()> &fn);

/* Environment for a process run in root: DODARIR_ROOT set, systemd watchdog
 * variables and DODARIR_CATALOG_DIR removed (the root's own catalogs are
 * read), extra entries added (an empty value removes a variable). */
std::vector<std::string> make_env(const TempRoot &root,
                                  const std::map<std::string, std::string> &extra);

/* The daemon binary a test starts with env: "dodarir", the shipped daemon,
 * or, when env sets DODARIR_FAIL, "dodarir-faults", the same daemon over the
 * test build of the platform, the only one with the fault switch. */
std::string daemon_binary(const std::map<std::string, std::string> &env);

struct DaemonOptions {
    std::vector<std::string> args{"-l", "1"};
    std::map<std::string, std::string> env;
    /* The daemon's standard output instead of the output file (a pipe the
     * test holds, say); output() then reads nothing. */
    int stdout_fd = -1;
    /* The same for standard error; errors() then reads nothing. */
    int stderr_fd = -1;
    /* Descriptors among 0, 1 and 2 the daemon starts without. */
    std::vector<int> closed_fds{};
    /* RLIMIT_NOFILE the daemon starts with, soft and hard (-1: this
     * process's; a hard limit of -1 is the soft one). */
    long nofile = -1, nofile_hard = -1;
    /* A cgroup's process list (cgroup.procs) the daemon joins before it
     * runs, so that every page it takes is charged there; empty: none. */
    std::string cgroup_procs{};
};

/* The daemon binary running in a TempRoot (daemon_binary of opts.env). The
 * destructor ends it (SIGKILL). */
class Daemon
{
  public:
    explicit Daemon(const TempRoot &root, DaemonOptions opts = {});
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    bool start();
    /* start() and wait for "Dodarir running" (needs -l 1 or more) */
    bool start_running(int timeout_ms = 15000);
    pid_t pid() const { return pid_; }
    std::string output() const; /* standard output so far */
    std::string errors() const; /* standard error so far */
    bool wait_for_output(const std::string &needle, int timeout_ms = 15000) const;
    bool wait_for_errors(const std::string &needle, int timeout_ms = 15000) const;
    /* Exit status (0..255), 128 + signal when killed, -1 on time-out. */
    int wait_exit(int timeout_ms = 15000);
    bool running();
    /* SIGSTOP, then waits until every thread of the daemon has stopped, so
     * that it takes nothing more from its sockets; resume() is SIGCONT. */
    bool pause(int timeout_ms = 15000);
    bool resume();
    /* SIGTERM, then the exit status. The bound is generous: the thread
     * sanitizer defers signal delivery (about a second on an idle machine,
     * far more on a loaded one). */
    int stop(int timeout_ms = 30000);
    /* Processor time (user + system, ms) the daemon used over its whole
     * life, once it has ended and been waited for; -1 before. */
    long cpu_ms() const { return cpu_ms_; }

  private:
    /* waitpid with the daemon's resource use kept: true when it was reaped. */
    bool reap(int *st, int options);
    const TempRoot &root_;
    DaemonOptions opts_;
    pid_t pid_ = -1;
    int status_ = -1;
    long cpu_ms_ = -1;
    std::string out_path_, err_path_;
};

struct RunResult {
    int status = -1; /* exit status, 128 + signal when killed */
    std::string out, err;
};

/* Runs a binary with args in root's environment, stdin from input; waits. */
RunResult run(const std::string &exe, const std::vector<std::string> &args, const TempRoot &root,
              const std::map<std::string, std::string> &env = {}, const std::string &input = "");

/* run for a program of this machine, not of the build: never through the
 * cross build's emulator (DODARIR_TEST_EMULATOR). */
RunResult run_host(const std::string &exe, const std::vector<std::string> &args,
                   const TempRoot &root, const std::string &input = "");

/* Another user, for what a user who is neither root nor the daemon's meets:
 * as root, uid and gid 65534; without root, the first uid and gid of this
 * user's ranges in /etc/subuid and /etc/subgid, as root of a user namespace
 * of its own that newuidmap and newgidmap map to them, as an unprivileged
 * container runs. other_user tells whether there is one here, and why not. */
struct OtherUser {
    bool as_root = false;
    long subuid = -1, subgid = -1;
};
bool other_user(OtherUser *u, std::string *why);

/* Becoming the other user in a forked child, in two halves around fork:
 * the child calls enter (system calls only, the parent may have threads; false
 * when it could not) and the parent map (false when the ids could not be
 * mapped); both close what prepare made. */
struct OtherUserSwitch {
    OtherUser user;
    int ready[2] = {-1, -1}, go[2] = {-1, -1};
    bool prepare();
    bool enter();
    bool map(pid_t child);
};

/* As run, the child running as uid (its group the same number, no others),
 * or as the other user for OTHER_USER: for what another user meets. A uid
 * needs root; the binary and the root must be reachable for that user. */
constexpr uid_t OTHER_USER = (uid_t)-2;
RunResult run_as(uid_t uid, const std::string &exe, const std::vector<std::string> &args,
                 const TempRoot &root, const std::map<std::string, std::string> &env = {},
                 const std::string &input = "");

/* A datagram socket connected to the intake socket of the daemon on root
 * (close-on-exec, blocking), or -1 with errno saying why. */
int intake_connect(const TempRoot &root);

/* A sequenced-packet socket connected to the management socket of the daemon
 * on root (close-on-exec; non-blocking when asked, connect then failing with
 * EAGAIN while the listener's backlog is full), or -1 with errno saying why. */
int mgmt_connect(const TempRoot &root, bool nonblock = false);

/* Sends len bytes as one datagram to the intake socket of the daemon on
 * root: true when all of it went. */
bool intake_send(const TempRoot &root, const void *data, size_t len);

/* What became of a flood ("dodarir-log flood") into the flash log of the
 * daemon on root, once the queue has drained: a marker message sent after the
 * flood is waited for (it passes a full queue; once it is delivered the queue
 * is empty), then one more message, which comes after the notices of what was
 * dropped. settled is false, with why, when either was not sent or not seen
 * within 60 s. */
struct FloodTally {
    bool settled = false;
    std::string why;
    long delivered = 0; /* flood messages in the flash log */
    long reported = 0;  /* flood messages counted in drop notices */
};
FloodTally flood_tally(const TempRoot &root);

} // namespace dtest

#endif
