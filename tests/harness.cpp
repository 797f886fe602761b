/* harness.cpp - the shared test harness (see harness.h). */
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

// Gives a test a throwaway root directory, runs the daemon or a tool inside it and hands back exit
// status and captured text. A TempRoot supplies the paths, make_env and command_line turn it and
// the arguments into what execve needs, and spawn forks a child that dies with this process.
// Daemon leaves its child running and polls its output files through wait_until, whereas run_as
// waits for the end and deletes its files. The socket helpers reach a running daemon by fixed
// paths under the same root. Creation and removal of a root are also reported to a watcher
// process, so cleanup does not depend on destructors alone.
extern char **environ;

namespace dtest
{

/* The build tree's catalog directory (in_process_catalogs.cpp points the
 * test binaries' own platform at it). */
static const std::string build_catalogs = std::string(DODARIR_BUILD_DIR) + "/catalog";

std::string bin(const std::string &name)
{
    return std::string(DODARIR_BUILD_DIR) + "/" + name;
}

// Splits the emulator setting on whitespace, without any quoting. With "/opt/emu -L /lib" and exe
// "/b/dodarir" the result starts {"/opt/emu", "-L", "/lib", "/b/dodarir"}; unset or blank, it
// starts with exe. The first word goes to execve, which does not search PATH.
std::vector<std::string> command_line(const std::string &exe, const std::vector<std::string> &args)
{
    std::vector<std::string> argv;
    const char *emu = getenv("DODARIR_TEST_EMULATOR");
    std::istringstream words(emu ? emu : "");
    for (std::string w; words >> w;)
        argv.push_back(w);
    argv.push_back(exe);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

bool wait_until(const std::function<bool()> &pred, int timeout_ms, int step_ms)
{
    // The steady clock keeps the bound right when the system time is changed during a wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (pred())
            return true;
        // pred gets one last try after the deadline, so a condition that came true during the
        // final sleep still counts. With a timeout of 0 it is therefore still tested. The time
        // pred itself takes is not bounded.
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
}

// Arms the signal first and compares the parent second: a parent ending between the two steps is
// then caught by the signal. The other order would leave a gap. parent must be a pid read before
// the fork.
bool die_with_parent(pid_t parent)
{
    /* a parent that ended before this call sent nothing: getppid tells */
    return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent;
}

namespace
{

pid_t fork_bound(const std::function<void()> &child)
{
    // Read before the fork, because in the child getpid would give the child's own pid.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        if (!die_with_parent(parent))
            _exit(126);
        child();
        // Reached when child returns instead of calling exec. _exit, not exit, because exit would
        // run the static destructors in the child, and the one in process_root would remove the
        // root the parent still uses.
        _exit(127);
    }
    return pid;
}

/* The thread that forks for every thread but the main one. It never ends,
 * so what it forks ends only with the process. One per process: a forked
 * child that spawns from a thread of its own makes its own. */
struct Spawner {
    // Held by a caller from setting job until it has read result. Without it a second caller could
    // set job again before the first one woke, and the first would go on waiting and then read the
    // wrong pid.
    std::mutex busy; /* one request at a time */
    std::mutex m;
    std::condition_variable cv;
    // Points at the caller's own function object, which stays alive because spawn blocks until
    // this is null again.
    const std::function<void()> *job = nullptr; /* under m: set by a caller, cleared once forked */
    pid_t result = -1;                          /* under m: the fork's pid for that caller */

    // Gives m up only inside wait, so the fork happens with m held and the child's copy of m stays
    // locked. A child must not use this object again; spawner gives it a new one.
    void run()
    {
        std::unique_lock<std::mutex> hold(m);
        for (;;) {
            cv.wait(hold, [&] { return job != nullptr; });
            result = fork_bound(*job);
            job = nullptr;
            // One condition variable serves both directions, a new job for this thread and a
            // finished one for the caller; hence notify_all.
            cv.notify_all();
        }
    }
};

Spawner *spawner()
{
    static std::mutex guard;
    static pid_t owner = -1;
    static Spawner *s = nullptr;
    std::lock_guard<std::mutex> hold(guard);
    // A forked child inherits s and owner but not the thread behind them. Its pid differs from
    // owner, so it starts a Spawner of its own rather than waiting on a thread that does not exist
    // there.
    if (owner != getpid()) {
        owner = getpid();
        s = new Spawner; /* never freed: its thread runs to the end */
        std::thread([p = s] { p->run(); }).detach();
    }
    return s;
}

/* The watcher of the temporary roots: a shell outside this process's tree
 * (forked twice, in a session of its own, deaf to the terminal's signals) that
 * reads "+path" and "-path" lines on a socket of which only this process and
 * its children hold the other end. When the last of them ends, however it
 * ends, it removes every root still named (again while a killed daemon in it
 * is still going away). -1 when it could not be started: the roots are then
 * removed only by their destructors. */
int watcher_fd()
{
    // Runs once, on the first call; later calls return the same descriptor, and so does a forked
    // child, which inherits it.
    static const int fd = [] {
        int sv[2];
        // Close-on-exec matters on both ends. A program started by exec does not keep the writing
        // end open, and neither does the watcher's own shell, which would otherwise never see the
        // end of its input.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return -1;
        pid_t pid = fork();
        if (pid == 0) {
            setsid();
            // The middle process ends at once, so the watcher is reparented and is no child that a
            // test could wait for by accident.
            if (fork() != 0)
                _exit(0);
            // Ignored signals stay ignored across exec, so the shell and the programs it starts
            // inherit this.
            signal(SIGINT, SIG_IGN);
            signal(SIGTERM, SIG_IGN);
            signal(SIGHUP, SIG_IGN);
            int null = open("/dev/null", O_RDWR);
            // The copy on descriptor 0 does not carry close-on-exec, so the shell can read it
            // after execl.
            dup2(sv[0], 0);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
            // awk prints nothing until its input ends. Lines "+/a", "+/b", "-/a" leave just /b to
            // remove. The loop tries up to 50 times with 0.2 s between, about 10 s of waiting for
            // one root, because a process still ending may create files while rm runs.
            execl("/bin/sh", "sh", "-c",
                  R"(awk '{ p = substr($0, 2) } /^\+/ { live[p] = 1 } /^-/ { delete live[p] }
                          END { for (p in live) print p }' |
                     while IFS= read -r d; do
                       n=0
                       while [ -e "$d" ] && [ $n -lt 50 ]; do
                         rm -rf -- "$d"; n=$((n + 1)); [ -e "$d" ] && sleep 0.2
                       done
                     done)",
                  (char *)nullptr);
            _exit(127);
        }
        close(sv[0]);
        if (pid < 0) {
            close(sv[1]);
            return -1;
        }
        int st;
        // Collects the middle process, which ends right after its fork, so this wait is short and
        // no zombie stays behind.
        waitpid(pid, &st, 0);
        /* non-blocking, as every socket of a test process is (some tests
         * check theirs so); its buffer holds far more lines than a run sends
         * before the watcher reads them */
        fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
        return sv[1];
    }();
    return fd;
}

// The result of send is ignored: without the watcher a root still has its destructor. MSG_NOSIGNAL
// keeps a watcher that has gone from killing the test with SIGPIPE.
void tell_watcher(char what, const std::string &path)
{
    int fd = watcher_fd();
    std::string line = what + path + "\n";
    if (fd >= 0)
        (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL);
}

} // namespace

// On Linux the main thread's id equals the process id, which is how the two cases are told apart.
// Other threads hand child to the Spawner and block until it has forked, so to them the call looks
// like a plain fork.
pid_t spawn(const std::function<void()> &child)
{
    /* the main thread lives as long as the process */
    if (syscall(SYS_gettid) == getpid())
        return fork_bound(child);
    Spawner *s = spawner();
    // Lock order is busy, then m. busy stays held to the return, so result still belongs to this
    // request when it is read.
    std::lock_guard<std::mutex> one(s->busy);
    std::unique_lock<std::mutex> hold(s->m);
    s->job = &child;
    s->cv.notify_all();
    // Waiting releases m, which the Spawner's thread needs in order to take the job.
    s->cv.wait(hold, [&] { return s->job == nullptr; });
    return s->result;
}

// Reads until the stream ends instead of asking for the file size, so it also works on /proc
// files, whose size is given as 0. A file that cannot be opened gives "".
static std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TempRoot::TempRoot()
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/dodarir-test-XXXXXX";
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable, null-terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        abort();
    path_ = buf.data();
    // Reported before the root is filled, so a test killed during the copying below still leaves
    // nothing behind.
    tell_watcher('+', path_);
    // mkdtemp makes the directory with mode 0700; the wider mode lets a child running as another
    // user pass through it.
    chmod(path_.c_str(), 0755);
    // Parents come before their children here, since mkdir makes one level at a time.
    for (const char *d : {"etc", "etc/corvane", "config"})
        mkdir(file(d).c_str(), 0755);
    /* the root's catalog directory holds the build tree's catalogs, as an
     * installed root holds the installed ones */
    std::error_code ec;
    std::filesystem::create_directories(file(CATALOG_DIR), ec);
    // If the build tree has no catalog directory, the iterator starts at its end and the root's
    // directory stays empty.
    for (const auto &e : std::filesystem::directory_iterator(build_catalogs, ec))
        std::filesystem::copy_file(e.path(), file(CATALOG_DIR) + "/" + e.path().filename().string(),
                                   ec);
}

TempRoot::~TempRoot()
{
    std::error_code ec;
    // Removal comes before the "-" line: should the process die halfway through, the watcher still
    // knows the root and finishes the job.
    std::filesystem::remove_all(path_, ec);
    tell_watcher('-', path_);
}

void TempRoot::write(const std::string &rel, const std::string &content) const
{
    // Missing parent directories are made first, so rel may name a new subtree. This overload
    // throws when it cannot make them.
    std::filesystem::create_directories(std::filesystem::path(file(rel)).parent_path());
    std::ofstream out(file(rel), std::ios::binary | std::ios::trunc);
    out << content;
}

void TempRoot::replace(const std::string &rel, const std::string &content) const
{
    // "etc/a" is written as "etc/a.next". Being in the same directory keeps both names on one file
    // system, which rename needs to replace the target in one step.
    std::string next = rel + ".next";
    write(next, content);
    // A failed rename fails the test without stopping it, and rel keeps its old content.
    if (rename(file(next).c_str(), file(rel).c_str()) != 0)
        ADD_FAILURE() << "rename " << file(next) << ": " << strerror(errno);
}

std::string TempRoot::read(const std::string &rel) const
{
    return slurp(file(rel));
}

bool TempRoot::exists(const std::string &rel) const
{
    return access(file(rel).c_str(), F_OK) == 0;
}

const TempRoot &process_root()
{
    static TempRoot r;
    // A static so that setenv runs once. It is initialised after r, whose path it needs.
    static bool exported = setenv("DODARIR_ROOT", r.path().c_str(), 1) == 0;
    (void)exported;
    return r;
}

std::string self_exe()
{
    char buf[4096];
    // readlink adds no terminator, so the string is built from the returned length. A failure
    // gives "".
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

size_t count(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    // Moves on by one character, not by the needle's length: "aa" in "aaaa" is found at 0, 1 and 2
    // and counts 3.
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        n++;
    return n;
}

/* A socket of type connected to the daemon's socket at path, or -1 with
 * errno saying why. */
static int connect_unix(const std::string &path, int type)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path and its terminator must both fit: with the 108 bytes Linux gives sun_path, 107
    // characters pass and 108 are refused instead of being cut short.
    if (path.size() >= sizeof sa.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
        // close may change errno, so the reason connect gave is kept across it.
        int err = errno;
        close(fd);
        errno = err;
        fd = -1;
    }
    return fd;
}

int intake_connect(const TempRoot &root)
{
    return connect_unix(root.file("run/dodarir/raslog.sock"), SOCK_DGRAM);
}

int mgmt_connect(const TempRoot &root, bool nonblock)
{
    return connect_unix(root.file("run/dodarir/DODARIR_IPC.sock"),
                        SOCK_SEQPACKET | (nonblock ? SOCK_NONBLOCK : 0));
}

// Opens and closes a socket for one datagram. False covers a failed connect as well as a failed or
// short send.
bool intake_send(const TempRoot &root, const void *data, size_t len)
{
    int fd = intake_connect(root);
    if (fd < 0)
        return false;
    bool ok = send(fd, data, len, 0) == (ssize_t)len;
    close(fd);
    return ok;
}

std::string read_all(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    // An interrupted read is repeated and adds nothing. Any other error ends the loop as the end
    // of the data would, and what came so far is returned.
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, (size_t)n);
    close(fd);
    return out;
}

// Swaps descriptor 1 itself, so output written around stdio is caught too, as is that of other
// threads. The capture file has one fixed name, so calls must not nest or overlap.
std::string capture_stdout(const std::function<void()> &fn)
{
    // Text already buffered belongs to the real output; unflushed, it would land in the capture
    // file.
    fflush(stdout);
    std::string path = process_root().file("stdout.capture");
    int saved = dup(1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(fd, 1);
    close(fd);
    fn();
    // Flushed while descriptor 1 still points at the file, otherwise the tail of fn's output would
    // go to the restored one.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out = slurp(path);
    unlink(path.c_str());
    return out;
}

// Works in three layers, where a later one wins: this process's environment, the fixed removals
// and DODARIR_ROOT, then extra. A test can thus set a removed variable again, or even replace
// DODARIR_ROOT.
std::vector<std::string> make_env(const TempRoot &root,
                                  const std::map<std::string, std::string> &extra)
{
    std::map<std::string, std::string> env;
    for (char **e = environ; *e; ++e) {
        // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c". An entry
        // without '=' is dropped.
        const char *eq = strchr(*e, '=');
        if (eq)
            env[std::string(*e, (size_t)(eq - *e))] = eq + 1;
    }
    env.erase("NOTIFY_SOCKET");
    env.erase("WATCHDOG_USEC");
    env.erase("WATCHDOG_PID");
    env.erase("DODARIR_FAIL");
    env.erase("DODARIR_ASSERT");
    env.erase("DODARIR_SWD_PERIOD_MS");
    env.erase("DODARIR_CATALOG_DIR");
    env["DODARIR_ROOT"] = root.path();
    for (const auto &[k, v] : extra) {
        if (v.empty())
            env.erase(k);
        else
            env[k] = v;
    }
    std::vector<std::string> out;
    for (const auto &[k, v] : env)
        out.push_back(k + "=" + v);
    return out;
}

std::string daemon_binary(const std::map<std::string, std::string> &env)
{
    // Looks at the given map, not at this process's environment, which matches make_env: an
    // inherited DODARIR_FAIL does not reach the daemon either. An empty value counts as unset.
    auto fail = env.find("DODARIR_FAIL");
    return fail != env.end() && !fail->second.empty() ? "dodarir-faults" : "dodarir";
}

// Builds the null-terminated array execve wants. The pointers lead into v's strings, so v must
// outlive the result and stay unchanged. Callers build it before the fork, because the child must
// not allocate.
static std::vector<char *> cstrings(std::vector<std::string> &v)
{
    std::vector<char *> out;
    for (auto &s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Exit code 3 gives 3 and death by SIGKILL (9) gives 137. No ended process gives a negative value,
// so Daemon can use status_ < 0 for "not reaped yet".
static int decode_status(int st)
{
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

// Keeps a reference to root, which must outlive the daemon. The pid and a running number, as in
// "daemon-4711-0.out", keep several daemons in one root from sharing files.
Daemon::Daemon(const TempRoot &root, DaemonOptions opts) : root_(root), opts_(std::move(opts))
{
    static int seq = 0;
    std::string tag = std::to_string(getpid()) + "-" + std::to_string(seq++);
    out_path_ = root_.file("daemon-" + tag + ".out");
    err_path_ = root_.file("daemon-" + tag + ".err");
}

Daemon::~Daemon()
{
    // A status that is set means the process has been reaped and its pid may belong to another one
    // by now, so no signal is sent then.
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
    }
    // A sanitizer report in the daemon fails the test that ran it, even when
    // the daemon itself went on.
    if (pid_ > 0) {
        // Read after the process has ended, so a report written on its way out is included.
        std::string err = errors();
        for (const char *marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                   "WARNING: ThreadSanitizer", "runtime error:"}) {
            if (err.find(marker) != std::string::npos) {
                ADD_FAILURE() << "the daemon reported \"" << marker << "\":\n" << err;
                break;
            }
        }
    }
}

bool Daemon::start()
{
    std::vector<std::string> argv = command_line(bin(daemon_binary(opts_.env)), opts_.args);
    std::vector<std::string> env = make_env(root_, opts_.env);
    auto cargv = cstrings(argv);
    auto cenv = cstrings(env);
    // The child runs on a copy of this memory, so capturing by reference is enough. Its exit codes
    // tell the stages apart: 125 for the cgroup, 126 for the limit or a lost parent, 127 for chdir
    // or execve.
    pid_ = spawn([&] {
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // The copies made by dup2 lack close-on-exec and survive execve, while the originals close
        // there.
        dup2(in, 0);
        dup2(opts_.stdout_fd >= 0 ? opts_.stdout_fd : out, 1);
        dup2(opts_.stderr_fd >= 0 ? opts_.stderr_fd : err, 2);
        // Must follow the dup2 calls, which would open these descriptors again.
        for (int fd : opts_.closed_fds)
            close(fd);
        // Set after the files are open, so a very low limit cannot stop this child from opening
        // them. With nofile 64 and nofile_hard -1, both limits become 64.
        if (opts_.nofile >= 0) {
            struct rlimit lim = {
                (rlim_t)opts_.nofile,
                (rlim_t)(opts_.nofile_hard >= 0 ? opts_.nofile_hard : opts_.nofile)};
            if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
                _exit(126);
        }
        if (!opts_.cgroup_procs.empty()) {
            /* "0" is the writer itself, in both cgroup versions */
            int cg = open(opts_.cgroup_procs.c_str(), O_WRONLY | O_CLOEXEC);
            if (cg < 0 || write(cg, "0", 1) != 1)
                _exit(125);
            close(cg);
        }
        if (chdir(root_.path().c_str()) != 0)
            _exit(127);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    });
    // True means that the fork worked. A failed execve shows later, as exit status 127.
    if (pid_ < 0)
        return false;
    status_ = -1;
    return true;
}

// Looks at the output file alone: a daemon that ends early, or writes to stdout_fd instead, makes
// this wait the full time-out and return false.
bool Daemon::start_running(int timeout_ms)
{
    return start() && wait_for_output("Dodarir running", timeout_ms);
}

std::string Daemon::output() const
{
    return slurp(out_path_);
}
std::string Daemon::errors() const
{
    return slurp(err_path_);
}

// Reads the whole file again at each poll, so a needle that arrives in several writes is still
// found.
bool Daemon::wait_for_output(const std::string &needle, int timeout_ms) const
{
    return wait_until([&] { return output().find(needle) != std::string::npos; }, timeout_ms);
}

bool Daemon::wait_for_errors(const std::string &needle, int timeout_ms) const
{
    return wait_until([&] { return errors().find(needle) != std::string::npos; }, timeout_ms);
}

int Daemon::wait_exit(int timeout_ms)
{
    // A process can be reaped once, so the status is kept and later calls return it.
    if (status_ >= 0)
        return status_;
    if (pid_ <= 0)
        return -1;
    int st = 0;
    bool done = wait_until([&] { return reap(&st, WNOHANG); }, timeout_ms);
    // After a time-out the daemon is left running and the call may be repeated.
    if (!done)
        return -1;
    status_ = decode_status(st);
    return status_;
}

bool Daemon::reap(int *st, int options)
{
    struct rusage ru;
    // False covers both "still running" and an error; cpu_ms_ is then unchanged.
    if (wait4(pid_, st, options, &ru) != pid_)
        return false;
    // Microseconds are added before the division, so the carry is not lost: 1.25 s of user and 0.9
    // s of system time give 1000 + 1150000 / 1000 = 2150.
    cpu_ms_ = (long)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000 +
              (long)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000;
    return true;
}

// Not a pure query: a daemon found ended is reaped here and its status stored, for wait_exit to
// return later.
bool Daemon::running()
{
    if (pid_ <= 0 || status_ >= 0)
        return false;
    int st;
    if (reap(&st, WNOHANG)) {
        status_ = decode_status(st);
        return false;
    }
    return true;
}

/* What each thread of pid is doing: name, state, kernel wait channel and
 * system call, for the report of a daemon that did not end. */
static std::string thread_states(pid_t pid)
{
    std::string out;
    std::error_code ec;
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    for (const auto &t : std::filesystem::directory_iterator(task, ec)) {
        std::string d = t.path().string();
        auto field = [&](const char *f) {
            std::string v = slurp(d + "/" + f);
            while (!v.empty() && (v.back() == '\n' || v.back() == '\0'))
                v.pop_back();
            return v;
        };
        // These masks show whether a signal such as SIGTERM is still pending for the thread or the
        // process, or is blocked.
        std::string sig;
        std::stringstream status(slurp(d + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigPnd", 0) == 0 || line.rfind("ShdPnd", 0) == 0 ||
                line.rfind("SigBlk", 0) == 0)
                sig += " " + line;
        out += t.path().filename().string() + " " + field("comm") + " wchan=" + field("wchan") +
               " syscall=" + field("syscall") + sig + "\n";
    }
    return out;
}

bool Daemon::pause(int timeout_ms)
{
    if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0)
        return false;
    std::string task = "/proc/" + std::to_string(pid_) + "/task";
    // kill returns before the threads have stopped, so their states are polled.
    return wait_until(
        [&] {
            std::error_code ec;
            int threads = 0;
            for (const auto &t : std::filesystem::directory_iterator(task, ec)) {
                /* the state is the field after the parenthesised name */
                std::string stat = slurp(t.path().string() + "/stat");
                // The name may itself hold parentheses, so the last one counts: in "12 (a) b) T 1"
                // the state is two characters after it.
                size_t close = stat.rfind(')');
                if (close == std::string::npos || close + 2 >= stat.size() ||
                    stat[close + 2] != 'T')
                    return false;
                threads++;
            }
            // Without the count, a task directory that could not be read would pass as "all
            // stopped".
            return !ec && threads > 0;
        },
        timeout_ms);
}

bool Daemon::resume()
{
    return pid_ > 0 && kill(pid_, SIGCONT) == 0;
}

// A paused daemon keeps SIGTERM pending until resume, so resume it first or the time-out will
// pass.
int Daemon::stop(int timeout_ms)
{
    // running also reaps a daemon that has already ended, which keeps the signal from going to a
    // reused pid.
    if (running())
        kill(pid_, SIGTERM);
    int st = wait_exit(timeout_ms);
    // pid_ tells a daemon that timed out from one never started. The thread states are gathered
    // before SIGKILL, which would destroy them.
    if (st < 0 && pid_ > 0) {
        ADD_FAILURE() << "the daemon did not end within " << timeout_ms
                      << " ms of SIGTERM; its threads:\n"
                      << thread_states(pid_) << "standard error:\n"
                      << errors();
        kill(pid_, SIGKILL);
        st = wait_exit(timeout_ms);
    }
    return st;
}

RunResult run(const std::string &exe, const std::vector<std::string> &args, const TempRoot &root,
              const std::map<std::string, std::string> &env_extra, const std::string &input)
{
    // (uid_t)-1 stands for "keep this user"; run_as then skips the id change.
    return run_as((uid_t)-1, exe, args, root, env_extra, input);
}

// Takes the variable away for the length of the run. It belongs to the whole process, so another
// thread building a command line meanwhile would miss it too.
RunResult run_host(const std::string &exe, const std::vector<std::string> &args,
                   const TempRoot &root, const std::string &input)
{
    const char *emu = getenv("DODARIR_TEST_EMULATOR");
    // Copied, because the pointer from getenv may not be used once the variable is removed.
    std::string saved = emu != nullptr ? emu : "";
    unsetenv("DODARIR_TEST_EMULATOR");
    RunResult r = run(exe, args, root, {}, input);
    if (emu != nullptr)
        setenv("DODARIR_TEST_EMULATOR", saved.c_str(), 1);
    return r;
}

namespace
{

/* The first id of this user's range in file ("name:first:count" lines, by
 * name or number); -1 without one. */
long subordinate_id(const char *file)
{
    struct passwd *pw = getpwuid(geteuid());
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::string who = line.substr(0, line.find(':'));
        if (who != std::to_string(geteuid()) && (pw == nullptr || who != pw->pw_name))
            continue;
        long first = -1, count = 0;
        // For "tester:100000:65536" the scan starts at ":100000:65536" and returns 100000. A
        // malformed line or an empty range is passed over and the search goes on.
        if (sscanf(line.c_str() + who.size(), ":%ld:%ld", &first, &count) == 2 && count > 0)
            return first;
    }
    return -1;
}

/* newuidmap or newgidmap: inside pid's user namespace, 0 is id outside. */
bool map_zero(const char *tool, pid_t pid, long id)
{
    std::string p = std::to_string(pid), i = std::to_string(id);
    // The final "1" is the length of the range: for id 100000 just that one id is mapped, and
    // other ids have no counterpart in the namespace.
    const char *argv[] = {tool, p.c_str(), "0", i.c_str(), "1", nullptr};
    pid_t child;
    if (posix_spawnp(&child, tool, nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        return false;
    int st = 0;
    return waitpid(child, &st, 0) == child && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void close_pair(int fds[2])
{
    for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0) {
            close(fds[i]);
            // Marking it closed lets a second call do nothing, instead of closing a number since
            // reused.
            fds[i] = -1;
        }
}

/* The pipes the two halves of a switch talk through. */
bool open_pipes(OtherUserSwitch *s)
{
    // ready carries the child's "my namespace exists", go the parent's answer, 1 for mapped and 0
    // for not. Either both pipes are open on return or neither is.
    if (pipe2(s->ready, O_CLOEXEC) != 0)
        return false;
    if (pipe2(s->go, O_CLOEXEC) != 0) {
        close_pair(s->ready);
        return false;
    }
    return true;
}

/* Tries the switch once in a child that does nothing else: a kernel or a
 * container may refuse user namespaces, or newuidmap the range. "" when the
 * child became the other user, else why not. */
std::string probe_switch(const OtherUser &u)
{
    OtherUserSwitch s;
    s.user = u;
    if (!open_pipes(&s))
        return std::string("pipe2: ") + strerror(errno);
    pid_t pid = fork();
    if (pid < 0)
        return std::string("fork: ") + strerror(errno);
    if (pid == 0) {
        close(s.ready[0]);
        close(s.go[1]);
        // Carries errno out in the exit status: errno 1 becomes 101. The cap at 99 keeps the sum
        // at 199, within the 255 a status can hold.
        if (unshare(CLONE_NEWUSER) != 0)
            _exit(100 + (errno < 100 ? errno : 99));
        char c = 0;
        if (write(s.ready[1], &c, 1) != 1 || read(s.go[0], &c, 1) != 1 || c != 1)
            _exit(2);
        _exit(setgroups(0, nullptr) == 0 && setgid(0) == 0 && setuid(0) == 0 ? 0 : 3);
    }
    bool mapped = s.map(pid);
    int st = 0;
    waitpid(pid, &st, 0);
    int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    // Tested first, because a refused namespace also leaves mapped false and would otherwise be
    // reported as a mapping problem.
    if (code >= 100)
        return std::string("user namespaces are refused here: unshare(CLONE_NEWUSER): ") +
               strerror(code - 100);
    if (!mapped || code == 2)
        return "newuidmap " + std::to_string(u.subuid) + " / newgidmap " +
               std::to_string(u.subgid) + " could not map this user's range";
    if (code != 0)
        return "the other user's ids could not be taken in its namespace";
    return "";
}

} // namespace

bool other_user(OtherUser *u, std::string *why)
{
    *u = OtherUser{};
    if (geteuid() == 0) {
        u->as_root = true;
        return true;
    }
    u->subuid = subordinate_id("/etc/subuid");
    u->subgid = subordinate_id("/etc/subgid");
    if (u->subuid < 0 || u->subgid < 0 || access("/usr/bin/newuidmap", X_OK) != 0 ||
        access("/usr/bin/newgidmap", X_OK) != 0) {
        if (why)
            *why = "another user needs root, or newuidmap and newgidmap (package uidmap) and a "
                   "range for this user in /etc/subuid and /etc/subgid";
        return false;
    }
    /* tried once per process: the answer does not change while it runs */
    static const std::string refused = probe_switch(*u);
    if (!refused.empty()) {
        if (why)
            *why = refused;
        return false;
    }
    return true;
}

// Must run before the fork, so that the child inherits the pipes. As root no mapping is needed and
// the descriptors stay -1.
bool OtherUserSwitch::prepare()
{
    if (!other_user(&user, nullptr))
        return false;
    return user.as_root || open_pipes(this);
}

bool OtherUserSwitch::enter()
{
    uid_t id = 65534;
    if (!user.as_root) {
        char c = 0;
        // The child drops its copies of the parent's ends. If it kept go[1], its read below could
        // never see the parent's end of the pipe close.
        close(ready[0]);
        close(go[1]);
        // The order is a handshake: make the namespace, report it, then block until the ids are
        // mapped. Before that, id 0 does not exist inside and setuid would fail.
        if (unshare(CLONE_NEWUSER) != 0 || write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1 ||
            c != 1)
            return false;
        id = 0; /* root of its own namespace: the subordinate ids outside */
    }
    // Groups go first and the user id last: once the user id is given up, the right to change the
    // others is gone.
    return setgroups(0, nullptr) == 0 && setgid(id) == 0 && setuid(id) == 0;
}

bool OtherUserSwitch::map(pid_t child)
{
    if (user.as_root)
        return true;
    /* the child's ends: a child that dies early ends the reads below */
    close(ready[1]);
    ready[1] = -1;
    close(go[0]);
    go[0] = -1;
    char c = 0;
    bool asked = read(ready[0], &c, 1) == 1;
    // The maps can be written once the child's namespace exists, hence the wait for its byte. A
    // failed user map skips the group map.
    bool mapped = asked && map_zero("newuidmap", child, user.subuid) &&
                  map_zero("newgidmap", child, user.subgid);
    /* a child that never asked has ended (its namespace refused): nothing
     * reads the answer, and writing it would raise SIGPIPE here */
    bool told = true;
    if (asked) {
        c = mapped ? 1 : 0;
        told = write(go[1], &c, 1) == 1;
    }
    // Both pairs are closed whatever the outcome, so another switch needs prepare again.
    close_pair(ready);
    close_pair(go);
    return mapped && told;
}

// Standard input, output and error are files rather than pipes, so a child with much output cannot
// block while the parent waits. A status of -1 means it was never started.
RunResult run_as(uid_t uid, const std::string &exe, const std::vector<std::string> &args,
                 const TempRoot &root, const std::map<std::string, std::string> &env_extra,
                 const std::string &input)
{
    static int seq = 0;
    std::string tag = std::to_string(getpid()) + "-" + std::to_string(seq++);
    std::string in_path = root.file("run-" + tag + ".in");
    std::string out_path = root.file("run-" + tag + ".out");
    std::string err_path = root.file("run-" + tag + ".err");
    root.write("run-" + tag + ".in", input);

    std::vector<std::string> argv = command_line(exe, args);
    std::vector<std::string> env = make_env(root, env_extra);
    auto cargv = cstrings(argv);
    auto cenv = cstrings(env);
    RunResult res;
    OtherUserSwitch other;
    if (uid == OTHER_USER && !other.prepare())
        return res;
    pid_t parent = getpid();
    pid_t pid = spawn([&] {
        // Opened before the ids change, since the other user may have no right to create files in
        // the root.
        int in = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        /* Only system calls from here on: the parent has other threads. */
        if (uid == OTHER_USER) {
            if (!other.enter())
                _exit(126);
        } else if (uid != (uid_t)-1 &&
                   (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
            _exit(126);
        }
        // The id change has cleared the parent-death signal that spawn set, so it is armed again,
        // after the change and not before.
        if (uid != (uid_t)-1 && !die_with_parent(parent))
            _exit(126);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    });
    if (pid < 0)
        return res;
    // Must come before waitpid: the child blocks in enter until it is answered, and both sides
    // would wait forever.
    if (uid == OTHER_USER)
        (void)other.map(pid); /* a child left unmapped ends with 126 */
    int st = 0;
    waitpid(pid, &st, 0);
    res.status = decode_status(st);
    // The wait has no time-out. Once it is over the files are complete, and they are read before
    // being unlinked.
    res.out = slurp(out_path);
    res.err = slurp(err_path);
    unlink(in_path.c_str());
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return res;
}

FloodTally flood_tally(const TempRoot &root)
{
    FloodTally t;
    // Starts the log tool anew for each look, which is why the polling below uses 50 ms steps
    // instead of the default 5.
    auto cflog = [&] { return run(bin("dodarir-log"), {"cflog"}, root).out; };
    auto in_cflog = [&](const std::string &text) {
        return wait_until([&] { return cflog().find(text) != std::string::npos; }, 60000, 50);
    };
    const struct {
        const char *id, *text, *line;
    } steps[] = {{"LOGD-2", "marker", "Log daemon notice: marker"},
                 {"DEMO-4", "after", "Demo information: after"}};
    // One step is sent and seen before the next is sent; this order is what places the second
    // message after the drop notices.
    for (const auto &s : steps) {
        RunResult sent = run(bin("dodarir-log"), {s.id, s.text}, root);
        if (sent.status != 0) {
            t.why = std::string("dodarir-log ") + s.id + " failed: " + sent.out + sent.err;
            return t;
        }
        if (!in_cflog(s.line)) {
            t.why = std::string("not in the flash log within 60 s: ") + s.line;
            return t;
        }
    }
    std::istringstream lines(cflog());
    std::string line;
    std::regex drop("Log queue overload: ([0-9]+) messages dropped on queue dodarir_q");
    // Goes through the whole log, so floods sent earlier to the same daemon are counted too. A
    // notice of "12 messages dropped" adds 12 to reported, not 1.
    while (std::getline(lines, line)) {
        std::smatch m;
        if (line.find("Demo load message") != std::string::npos)
            t.delivered++;
        else if (std::regex_search(line, m, drop))
            t.reported += atol(m[1].str().c_str());
    }
    t.settled = true;
    return t;
}

} // namespace dtest
