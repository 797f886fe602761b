/*
 * settings_race_test.cpp - a reload of the running daemon never undoes a
 * setting already acknowledged: after a set-filter reply and a reload, in
 * whichever order the daemon takes them, the filter in memory (get-filter)
 * and the settings file both hold the value set. Three ways to race them: a
 * SIGHUP right after the reply, a set-filter and a reload pipelined on one
 * connection, and two clients at once, one setting and one reloading.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dodarir_wire.h"
#include "harness.h"

namespace
{

/* Rounds of each race: enough that a window of a few microseconds is hit
 * (each race was hit in tens to hundreds of them before the fix); some
 * seconds in every build, the root being on memory-backed storage. */
constexpr int ROUNDS = 1000;

/* The filter entry the races set: the syslog destination's, its type field a
 * new number each round. */
constexpr int32_t DEST = 1;

bool send_request(int fd, uint32_t type, uint32_t companion, const void *payload, size_t len)
{
    std::vector<uint8_t> p(8 + len);
    memcpy(p.data(), &type, 4);
    memcpy(p.data() + 4, &companion, 4);
    if (len)
        memcpy(p.data() + 8, payload, len);
    return send(fd, p.data(), p.size(), MSG_NOSIGNAL) == (ssize_t)p.size();
}

/* Reads packets up to the status of companion; its result, with the data of
 * the last reply packet in *data. INT32_MIN on a failure or after 20 s. */
int32_t read_status(int fd, uint32_t companion, std::vector<uint8_t> *data = nullptr)
{
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1)
            return INT32_MIN;
        uint8_t buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 8)
            return INT32_MIN;
        uint32_t kind, comp;
        memcpy(&kind, buf, 4);
        memcpy(&comp, buf + 4, 4);
        if (comp != companion)
            return INT32_MIN;
        if (kind == IPC_PKT_STATUS && n == 12) {
            int32_t rc;
            memcpy(&rc, buf + 8, 4);
            return rc;
        }
        if (kind != IPC_PKT_REPLY)
            return INT32_MIN;
        if (data)
            data->assign(buf + 8, buf + n);
    }
}

bool send_set(int fd, uint32_t companion, int32_t type_field)
{
    int32_t w[4] = {DEST, 4, type_field, -1};
    return send_request(fd, MGMT_SET_FILTER, companion, w, sizeof w);
}

/* The type field of the entry in memory, INT32_MIN when it cannot be read. */
int32_t memory_value(int fd)
{
    int32_t w[4] = {DEST, 0, 0, 0};
    std::vector<uint8_t> data;
    if (!send_request(fd, MGMT_GET_FILTER, 77, w, sizeof w) || read_status(fd, 77, &data) != 0 ||
        data.size() != sizeof w)
        return INT32_MIN;
    memcpy(w, data.data(), sizeof w);
    return w[2];
}

/* The type field of the entry in the settings file, INT32_MIN when absent. */
int32_t file_value(const dtest::TempRoot &root)
{
    std::string text = root.read("etc/raslog.conf");
    size_t at = 0;
    for (int line = 0; line < 5 && at < text.size(); ++line) {
        int k, sev, type, sw;
        if (sscanf(text.c_str() + at, "%d %d %d %d", &k, &sev, &type, &sw) == 4 && k == DEST)
            return type;
        at = text.find('\n', at);
        if (at == std::string::npos)
            break;
        ++at;
    }
    return INT32_MIN;
}

/* Counts the lines with needle that the daemon's standard output (a file of
 * the test's) gains, read on from where the last call stopped. */
class OutputCounter
{
  public:
    explicit OutputCounter(const std::string &path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
    }
    ~OutputCounter()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    size_t count(const std::string &needle)
    {
        char buf[65536];
        ssize_t n;
        while (fd_ >= 0 && (n = read(fd_, buf, sizeof buf)) > 0) {
            pending_.append(buf, (size_t)n);
            size_t nl;
            while ((nl = pending_.find('\n')) != std::string::npos) {
                if (pending_.substr(0, nl).find(needle) != std::string::npos)
                    ++seen_;
                pending_.erase(0, nl + 1);
            }
        }
        return seen_;
    }

  private:
    int fd_;
    std::string pending_;
    size_t seen_ = 0;
};

/* A root on memory-backed storage where there is one: each round's rewrite
 * forces the file to storage, which a disk busy with other work makes cost
 * tens of milliseconds. */
std::unique_ptr<dtest::TempRoot> memory_backed_root()
{
    const char *old = getenv("TMPDIR");
    std::string saved = old ? old : "";
    bool shm = access("/dev/shm", W_OK | X_OK) == 0;
    if (shm)
        setenv("TMPDIR", "/dev/shm", 1);
    auto root = std::make_unique<dtest::TempRoot>();
    if (shm && old)
        setenv("TMPDIR", saved.c_str(), 1);
    else if (shm)
        unsetenv("TMPDIR");
    return root;
}

class SettingsRace : public ::testing::Test
{
  protected:
    SettingsRace() : owned_root_(memory_backed_root()), root_(*owned_root_) {}
    void SetUp() override
    {
        /* a file to reload from the first round on, before any set has
         * written one: a reload with none answers -1 */
        root_.write("etc/raslog.conf", "0 0 0 0\n1 0 0 0\n2 0 0 0\n3 0 0 0\n4 0 0 0\n0\n\n\n");
        out_path_ = root_.file("daemon.out");
        int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(out, 0);
        dtest::DaemonOptions opts;
        opts.stdout_fd = out;
        d_ = std::make_unique<dtest::Daemon>(root_, opts);
        bool started = d_->start();
        close(out);
        ASSERT_TRUE(started);
        OutputCounter running(out_path_);
        ASSERT_TRUE(dtest::wait_until([&] { return running.count("Dodarir running") > 0; }, 15000));
        fd_ = dtest::mgmt_connect(root_);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            close(fd_);
        d_.reset(); /* before its root goes */
    }

    /* After round i set the value i: memory holds it, and the file does or
     * will once the rewrite queued behind the set is done. */
    void check_round(int i, int *diverged)
    {
        int32_t mem = memory_value(fd_), file = INT32_MIN;
        if (mem == i)
            dtest::wait_until([&] { return (file = file_value(root_)) == i; }, 10000, 1);
        if (mem != i || file != i) {
            if (++*diverged <= 3)
                ADD_FAILURE() << "round " << i << ": memory " << mem << ", file " << file;
        }
    }

    std::unique_ptr<dtest::TempRoot> owned_root_;
    const dtest::TempRoot &root_;
    std::string out_path_;
    std::unique_ptr<dtest::Daemon> d_;
    int fd_ = -1;
};

} // namespace

TEST_F(SettingsRace, SighupRightAfterASetReply)
{
    OutputCounter out(out_path_);
    const int n = ROUNDS;
    int diverged = 0;
    for (int i = 1; i <= n; ++i) {
        ASSERT_TRUE(send_set(fd_, 1, i));
        ASSERT_EQ(read_status(fd_, 1), 0);
        ASSERT_EQ(kill(d_->pid(), SIGHUP), 0);
        /* the reload has begun on the dispatcher, so the request below is
         * answered once it is over */
        ASSERT_TRUE(dtest::wait_until([&] { return out.count("SIGHUP: reloading") >= (size_t)i; },
                                      20000, 1))
            << "round " << i;
        check_round(i, &diverged);
    }
    EXPECT_EQ(diverged, 0) << "diverged in " << diverged << " of " << n << " rounds";
}

TEST_F(SettingsRace, SetAndReloadPipelinedOnOneConnection)
{
    const int n = ROUNDS;
    int diverged = 0;
    for (int i = 1; i <= n; ++i) {
        ASSERT_TRUE(send_set(fd_, 1, i));
        ASSERT_TRUE(send_request(fd_, MGMT_RELOAD, 2, nullptr, 0));
        ASSERT_EQ(read_status(fd_, 1), 0);
        ASSERT_EQ(read_status(fd_, 2), 0);
        check_round(i, &diverged);
    }
    EXPECT_EQ(diverged, 0) << "diverged in " << diverged << " of " << n << " rounds";
}

TEST_F(SettingsRace, SetAndReloadFromTwoClientsAtOnce)
{
    int setter = dtest::mgmt_connect(root_), reloader = dtest::mgmt_connect(root_);
    ASSERT_GE(setter, 0);
    ASSERT_GE(reloader, 0);
    const int n = ROUNDS;
    int diverged = 0;
    for (int i = 1; i <= n; ++i) {
        int32_t set_rc = INT32_MIN, reload_rc = INT32_MIN;
        std::thread other([&] {
            if (send_request(reloader, MGMT_RELOAD, 2, nullptr, 0))
                reload_rc = read_status(reloader, 2);
        });
        if (send_set(setter, 1, i))
            set_rc = read_status(setter, 1);
        other.join();
        ASSERT_EQ(set_rc, 0);
        ASSERT_EQ(reload_rc, 0);
        check_round(i, &diverged);
    }
    close(setter);
    close(reloader);
    EXPECT_EQ(diverged, 0) << "diverged in " << diverged << " of " << n << " rounds";
}
