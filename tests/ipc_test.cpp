/*
 * ipc_test.cpp - the IPC service in-process: a real service on a real
 * dispatcher thread, driven over its socket by the client API and by raw
 * packets where the bytes themselves are checked. Each test has its own
 * service (named after the test) and closes the library at its end.
 */
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "dodarir_wire.h"
#include "giot.h"
#include "harness.h"
#include "ioss_impl.h"
#include "ipc.h"
#include "ipc_client.h"
#include "plat.h"

namespace
{

/* The root is read once per process: set it before the first platform call. */
[[maybe_unused]] const dtest::TempRoot &root_at_start = dtest::process_root();

/* One dispatcher thread for the whole binary, as in the daemon. */
giot_t dispatcher()
{
    static giot_t g = [] {
        giot_t d = nullptr;
        EXPECT_EQ(giot_create(&d), 0);
        EXPECT_EQ(wt_exec(giot_run, d), 0);
        return d;
    }();
    return g;
}

/* What a callback saw. */
struct Call {
    uintptr_t requester;
    uint32_t companion;
    std::vector<uint8_t> buf;
    int32_t len;
    void *ctx;
};

std::mutex calls_mu;
std::vector<Call> calls; /* under calls_mu; written on the dispatcher thread */
std::atomic<uintptr_t> last_requester{0};

void clear_calls()
{
    std::lock_guard<std::mutex> hold(calls_mu);
    calls.clear();
}

std::vector<Call> seen()
{
    std::lock_guard<std::mutex> hold(calls_mu);
    return calls;
}

/* Records the call, replies with the payload and returns its size. */
int echo_cb(void *req, uint32_t companion, void *buf, int32_t len, void *ctx)
{
    auto *b = static_cast<uint8_t *>(buf);
    {
        std::lock_guard<std::mutex> hold(calls_mu);
        calls.push_back(Call{reinterpret_cast<uintptr_t>(req), companion,
                             std::vector<uint8_t>(b, b + len), len, ctx});
    }
    last_requester = reinterpret_cast<uintptr_t>(req);
    ipcSend(req, companion, b + 4, len - 8, 0);
    return len - 8;
}

/* Two reply packets ("one", "two") and result -5. */
int two_replies_cb(void *req, uint32_t companion, void *, int32_t, void *)
{
    ipcSend(req, companion, "one", 3, 0);
    ipcSend(req, companion, "two", 3, 0);
    return -5;
}

constexpr uint32_t ECHO = 7;
constexpr uint32_t TWO = 0x80000001u;
int echo_ctx; /* its address is the registered context */

struct Packet {
    uint32_t type, companion;
    std::vector<uint8_t> data;
};

/* Reads raw packets from fd up to and including a status packet. */
std::vector<Packet> read_packets(int fd)
{
    std::vector<Packet> out;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            return out;
        uint8_t b[4096];
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n < 8)
            return out;
        Packet k;
        memcpy(&k.type, b, 4);
        memcpy(&k.companion, b + 4, 4);
        k.data.assign(b + 8, b + n);
        out.push_back(k);
        if (k.type == IPC_PKT_STATUS)
            return out;
    }
}

std::vector<uint8_t> packet(uint32_t type, uint32_t companion, size_t payload, uint8_t fill = 'p')
{
    std::vector<uint8_t> p(8 + payload, fill);
    memcpy(p.data(), &type, 4);
    memcpy(p.data() + 4, &companion, 4);
    return p;
}

int32_t status_of(const Packet &k)
{
    int32_t v = 0;
    if (k.data.size() == 4)
        memcpy(&v, k.data.data(), 4);
    return v;
}

class Ipc : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(ipc_ioss_create(&svc_, name_.c_str(), 0, 3072, 10), 0);
        ASSERT_EQ(giot_register(dispatcher(), svc_), 0);
        ASSERT_EQ(ipcRegisterCBlw(ECHO, echo_cb, &echo_ctx), 0);
        ASSERT_EQ(ipcRegisterCBlw(TWO, two_replies_cb, nullptr), 0);
        clear_calls();
    }
    void TearDown() override { ipcExit(); }

    int connect() const { return ipc_client::connect(name_); }
    std::string sock() const { return plat::run_dir() + "/" + name_ + ".sock"; }

    std::string name_;
    ioss_t svc_ = nullptr;
};

TEST_F(Ipc, CallbackSeesHeaderPayloadAndFourZeroBytes)
{
    /* payload sizes: none, one byte, a record, the largest a 3072-byte request holds */
    for (size_t size : {0, 1, 16, 3064}) {
        SCOPED_TRACE(size);
        clear_calls();
        std::vector<uint8_t> payload(size);
        for (size_t i = 0; i < size; ++i)
            payload[i] = (uint8_t)(i * 7 + 1);
        ipc_client::Reply r;
        ASSERT_EQ(ipc_client::call(name_, ECHO, 0xC0FFEE, payload.data(), size, &r), 0);
        EXPECT_EQ(r.status, (int32_t)size);
        ASSERT_EQ(r.packets.size(), 1u);
        EXPECT_EQ(r.packets[0], payload);

        auto c = seen();
        ASSERT_EQ(c.size(), 1u);
        EXPECT_NE(c[0].requester, 0u);
        EXPECT_EQ(c[0].companion, 0xC0FFEEu);
        EXPECT_EQ(c[0].ctx, &echo_ctx);
        ASSERT_EQ(c[0].len, (int32_t)size + 8);
        uint32_t hdr;
        memcpy(&hdr, c[0].buf.data(), 4);
        EXPECT_EQ(hdr, ECHO);
        EXPECT_EQ(std::vector<uint8_t>(c[0].buf.begin() + 4, c[0].buf.begin() + 4 + size), payload);
        EXPECT_EQ(std::vector<uint8_t>(c[0].buf.end() - 4, c[0].buf.end()),
                  std::vector<uint8_t>(4, 0));
    }
}

TEST_F(Ipc, ReplyAndStatusPacketsCarryTheCompanion)
{
    int fd = connect();
    ASSERT_GE(fd, 0);
    auto req = packet(TWO, 0xDEADBEEF, 5);
    ASSERT_EQ(send(fd, req.data(), req.size(), 0), (ssize_t)req.size());
    auto got = read_packets(fd);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].type, IPC_PKT_REPLY);
    EXPECT_EQ(got[0].companion, 0xDEADBEEFu);
    EXPECT_EQ(std::string(got[0].data.begin(), got[0].data.end()), "one");
    EXPECT_EQ(got[1].type, IPC_PKT_REPLY);
    EXPECT_EQ(std::string(got[1].data.begin(), got[1].data.end()), "two");
    EXPECT_EQ(got[2].type, IPC_PKT_STATUS);
    EXPECT_EQ(got[2].companion, 0xDEADBEEFu);
    ASSERT_EQ(got[2].data.size(), 4u);
    EXPECT_EQ(status_of(got[2]), -5);
    close(fd);
}

/* Requests the service answers itself, without a callback. */
TEST_F(Ipc, MalformedOrUnknownRequestsGetTheServiceStatus)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> pkt;
        int32_t status;
        uint32_t companion;
    };
    std::vector<uint8_t> four = {1, 0, 0, 0};
    const Case cases[] = {
        {"unregistered type", packet(99, 42, 4), IPC_ST_NOCB, 42},
        {"type 4, never registered", packet(4, 43, 0), IPC_ST_NOCB, 43},
        {"one byte over 3072", packet(ECHO, 44, 3072 - 8 + 1), IPC_ST_TOOBIG, 44},
        {"far over, truncated on receive", packet(ECHO, 45, 60000), IPC_ST_TOOBIG, 45},
        {"shorter than the header", four, IPC_ST_SHORT, 0},
        {"empty packet", {}, IPC_ST_SHORT, 0},
    };
    int fd = connect();
    ASSERT_GE(fd, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(send(fd, c.pkt.data(), c.pkt.size(), 0), (ssize_t)c.pkt.size());
        auto got = read_packets(fd);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, IPC_PKT_STATUS);
        EXPECT_EQ(got[0].companion, c.companion);
        EXPECT_EQ(status_of(got[0]), c.status);
    }
    EXPECT_TRUE(seen().empty());
    /* the connection still serves a good request afterwards */
    ipc_client::Reply r;
    EXPECT_EQ(ipc_client::request(fd, ECHO, 1, "ok", 2, &r), 0);
    EXPECT_EQ(r.status, 2);
    close(fd);
}

TEST_F(Ipc, SocketIsPrivateToItsUser)
{
    struct stat sb;
    ASSERT_EQ(lstat(sock().c_str(), &sb), 0);
    EXPECT_TRUE(S_ISSOCK(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
    EXPECT_EQ(sb.st_uid, geteuid());
}

/* A peer of another user (dtest::OtherUser: 65534 as root, else a
 * subordinate uid): status -13, closed, and no callback. The socket is opened
 * up for the test so the peer can reach the credential check at all. */
TEST_F(Ipc, PeerOfAnotherUidRefusedWithoutCallback)
{
    dtest::OtherUserSwitch other;
    std::string why;
    if (!dtest::other_user(&other.user, &why))
        GTEST_SKIP() << why;
    ASSERT_TRUE(other.prepare());
    ASSERT_EQ(chmod(sock().c_str(), 0666), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock().c_str());
    auto req = packet(ECHO, 77, 4);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        /* Only system calls from here on: the parent has other threads. */
        close(pipefd[0]);
        if (!other.enter())
            _exit(2);
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (fd < 0 || ::connect(fd, (sockaddr *)&addr, sizeof addr) != 0)
            _exit(3);
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        uint8_t b[64];
        ssize_t n = -1;
        for (int tries = 0; tries < 2 && n < 0; ++tries) /* a reset may come first */
            n = recv(fd, b, sizeof b, 0);
        if (n > 0 && write(pipefd[1], b, n) != n)
            _exit(4);
        n = recv(fd, b, sizeof b, 0); /* then the end of the connection */
        _exit(n == 0 ? 0 : 5);
    }
    close(pipefd[1]);
    EXPECT_TRUE(other.map(pid)) << "newuidmap/newgidmap " << other.user.subuid << " "
                                << other.user.subgid;
    uint8_t b[64];
    ssize_t n = read(pipefd[0], b, sizeof b);
    close(pipefd[0]);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    ASSERT_EQ(n, 12);
    uint32_t type, companion;
    int32_t result;
    memcpy(&type, b, 4);
    memcpy(&companion, b + 4, 4);
    memcpy(&result, b + 8, 4);
    EXPECT_EQ(type, IPC_PKT_STATUS);
    EXPECT_EQ(companion, 0u);
    EXPECT_EQ(result, IPC_ST_REFUSED);
    EXPECT_TRUE(seen().empty());
}

TEST_F(Ipc, ManyClientsAtOnceEachGetTheirOwnReplies)
{
    constexpr int CLIENTS = 8, REQUESTS = 50;
    std::atomic<int> good{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < CLIENTS; ++t) {
        ts.emplace_back([&, t] {
            int fd = connect();
            if (fd < 0)
                return;
            for (int i = 0; i < REQUESTS; ++i) {
                uint32_t word = (uint32_t)(t << 16 | i);
                ipc_client::Reply r;
                if (ipc_client::request(fd, ECHO, word, &word, 4, &r) == 0 && r.status == 4 &&
                    r.packets.size() == 1 && r.packets[0].size() == 4 &&
                    memcmp(r.packets[0].data(), &word, 4) == 0)
                    ++good;
            }
            close(fd);
        });
    }
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(good.load(), CLIENTS * REQUESTS);
}

TEST_F(Ipc, RequestsOnOneConnectionServedInOrder)
{
    constexpr uint32_t N = 20;
    int fd = connect();
    ASSERT_GE(fd, 0);
    for (uint32_t i = 0; i < N; ++i) { /* all sent before any answer is read */
        auto req = packet(ECHO, i, 4);
        memcpy(req.data() + 8, &i, 4);
        ASSERT_EQ(send(fd, req.data(), req.size(), 0), (ssize_t)req.size());
    }
    for (uint32_t i = 0; i < N; ++i) {
        auto got = read_packets(fd);
        ASSERT_EQ(got.size(), 2u) << "request " << i;
        EXPECT_EQ(got[0].companion, i);
        EXPECT_EQ(got[1].companion, i);
        uint32_t echoed;
        memcpy(&echoed, got[0].data.data(), 4);
        EXPECT_EQ(echoed, i);
    }
    auto c = seen();
    ASSERT_EQ(c.size(), N);
    for (uint32_t i = 0; i < N; ++i)
        EXPECT_EQ(c[i].companion, i);
    close(fd);
}

// A client that sends far more than its socket holds before it reads: the
// service stops reading its requests while their answers wait and goes on
// once the client reads, so every answer arrives, in order, none lost.
TEST_F(Ipc, LateReaderGetsEveryAnswerInOrder)
{
    constexpr uint32_t N = 300;
    int fd = connect();
    ASSERT_GE(fd, 0);
    std::atomic<bool> blocked{false};
    std::thread sender([&] {
        for (uint32_t i = 0; i < N; ++i) {
            auto req = packet(ECHO, i, 3000);
            memcpy(req.data() + 8, &i, 4);
            while (send(fd, req.data(), req.size(), MSG_DONTWAIT) < 0) {
                if (errno != EAGAIN)
                    return;
                blocked = true;
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, 100);
            }
        }
    });
    ASSERT_TRUE(dtest::wait_until([&] { return blocked.load(); })) << "the socket never filled";
    for (uint32_t i = 0; i < N; ++i) {
        auto got = read_packets(fd);
        ASSERT_EQ(got.size(), 2u) << "request " << i;
        uint32_t echoed;
        memcpy(&echoed, got[0].data.data(), 4);
        EXPECT_EQ(echoed, i);
        EXPECT_EQ(got[1].companion, i);
        EXPECT_EQ(status_of(got[1]), 3000);
    }
    sender.join();
    close(fd);
}

/* 1000 replies of 2 KiB each (index first), then result 0: more than a
 * peer's socket and its queue at the service hold together. */
int flood_cb(void *req, uint32_t companion, void *, int32_t, void *)
{
    std::vector<uint8_t> data(2048, 'f');
    for (uint32_t i = 0; i < 1000; ++i) {
        memcpy(data.data(), &i, 4);
        ipcSend(req, companion, data.data(), (int32_t)data.size(), 0);
    }
    return 0;
}

// The answers a peer does not read wait in a bounded queue; once it is full
// the connection is dropped. Others are served meanwhile, and the dropped
// peer still finds the answers queued before the overflow, in order.
TEST_F(Ipc, PeerWhoseQueueOverflowsIsDropped)
{
    constexpr uint32_t FLOOD = 9;
    ASSERT_EQ(ipcRegisterCBlw(FLOOD, flood_cb, nullptr), 0);
    int slow = connect();
    ASSERT_GE(slow, 0);
    auto req = packet(FLOOD, 5, 0);
    ASSERT_EQ(send(slow, req.data(), req.size(), 0), (ssize_t)req.size());

    ipc_client::Reply r;
    ASSERT_EQ(ipc_client::call(name_, ECHO, 1, "x", 1, &r), 0);
    EXPECT_EQ(r.status, 1);

    uint32_t next = 0;
    for (;;) {
        pollfd p{slow, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        uint8_t b[4096];
        ssize_t n = recv(slow, b, sizeof b, 0);
        if (n == 0)
            break; /* dropped */
        ASSERT_EQ(n, 8 + 2048) << "only replies, never the status";
        uint32_t index;
        memcpy(&index, b + 8, 4);
        ASSERT_EQ(index, next);
        next++;
    }
    EXPECT_GT(next, 0u);
    EXPECT_LT(next, 1000u);
    close(slow);
}

/* 24 replies of 2 KiB (index first), then result 0: all but the first wait
 * in the connection's queue (48 KiB of its 64) until the peer reads. */
constexpr uint32_t STALL_REPLIES = 24;
std::atomic<int> stall_calls{0};
int stall_cb(void *req, uint32_t companion, void *, int32_t, void *)
{
    std::vector<uint8_t> data(2048, 's');
    for (uint32_t i = 0; i < STALL_REPLIES; ++i) {
        memcpy(data.data(), &i, 4);
        ipcSend(req, companion, data.data(), (int32_t)data.size(), 0);
    }
    stall_calls++;
    return 0;
}
constexpr uint32_t STALL = 10;

/* Reads fd up to a status or its end: the replies' count, whether a status
 * came, and whether the connection was closed (false on a time-out). */
struct Drained {
    int replies = 0;
    bool status = false, closed = false;
};
Drained drain(int fd)
{
    Drained d;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            return d;
        uint8_t b[4096];
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0) {
            d.closed = true;
            return d;
        }
        uint32_t type;
        memcpy(&type, b, 4);
        if (type == IPC_PKT_STATUS) {
            d.status = true;
            return d;
        }
        d.replies++;
    }
}

/* A connection made and served once (so admitted, and active now). */
int served_connection(const std::string &name)
{
    int fd = ipc_client::connect(name);
    ipc_client::Reply r;
    if (fd < 0 || ipc_client::request(fd, ECHO, 1, "x", 1, &r) != 0 || r.status != 1) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// A service keeps at most 128 connections: one more closes the connection
// whose peer has not read its answers for longest, and when every peer
// reads, the one idle longest; the newcomer is served.
TEST_F(Ipc, ConnectionLimitShedsTheStalledFirstThenTheOldestIdle)
{
    ASSERT_EQ(ipcRegisterCBlw(STALL, stall_cb, nullptr), 0);
    std::vector<int> fds;
    int oldest_idle = served_connection(name_);
    ASSERT_GE(oldest_idle, 0);
    int stalled = connect();
    ASSERT_GE(stalled, 0);
    stall_calls = 0;
    auto req = packet(STALL, 3, 0);
    ASSERT_EQ(send(stalled, req.data(), req.size(), 0), (ssize_t)req.size());
    ASSERT_TRUE(dtest::wait_until([] { return stall_calls == 1; }));
    for (int i = 2; i < 128; ++i) {
        int fd = served_connection(name_);
        ASSERT_GE(fd, 0) << "connection " << i;
        fds.push_back(fd);
    }

    int newcomer = served_connection(name_);
    ASSERT_GE(newcomer, 0) << "served at the limit";
    fds.push_back(newcomer);
    Drained d = drain(stalled);
    EXPECT_TRUE(d.closed && !d.status)
        << "the stalled peer is closed first, its queue discarded (" << d.replies << " replies)";
    EXPECT_LT(d.replies, (int)STALL_REPLIES);

    newcomer = served_connection(name_);
    ASSERT_GE(newcomer, 0);
    fds.push_back(newcomer);
    d = drain(oldest_idle);
    EXPECT_TRUE(d.closed) << "then the one idle longest";
    /* the rest are all still served */
    for (size_t i = 0; i < fds.size(); ++i) {
        ipc_client::Reply r;
        ASSERT_EQ(ipc_client::request(fds[i], ECHO, 1, "y", 1, &r), 0) << "connection " << i;
    }
    for (int fd : fds)
        close(fd);
    close(stalled);
    close(oldest_idle);
}

// The answers waiting in all connections together stay under 1 MiB: peers
// that never read are closed, the longest stalled first, to make room, and
// a peer that reads gets its whole answer. A peer that never reads has been
// sent one packet: what its socket holds, charged to the sender, is that.
TEST_F(Ipc, AnswersWaitingInAllConnectionsStayBounded)
{
    ASSERT_EQ(ipcRegisterCBlw(STALL, stall_cb, nullptr), 0);
    constexpr int PEERS = 60; /* each leaves some 46 KiB waiting */
    std::vector<int> fds;
    stall_calls = 0;
    auto req = packet(STALL, 4, 0);
    for (int i = 0; i < PEERS; ++i) {
        int fd = connect();
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        ASSERT_EQ(send(fd, req.data(), req.size(), 0), (ssize_t)req.size());
        ASSERT_TRUE(dtest::wait_until([&] { return stall_calls == i + 1; })) << "peer " << i;
    }
    Drained first = drain(fds.front());
    EXPECT_TRUE(first.closed && !first.status) << first.replies << " replies";
    EXPECT_EQ(first.replies, 1) << "a peer that does not read is sent one packet, no more";
    Drained last = drain(fds.back());
    EXPECT_EQ(last.replies, (int)STALL_REPLIES);
    EXPECT_TRUE(last.status);
    ipc_client::Reply r;
    EXPECT_EQ(ipc_client::request(fds.back(), ECHO, 1, "z", 1, &r), 0)
        << "the peer that reads keeps its connection";
    for (int fd : fds)
        close(fd);
}

TEST_F(Ipc, SendToClosedOrBogusRequesterFails)
{
    ipc_client::Reply r;
    ASSERT_EQ(ipc_client::call(name_, ECHO, 1, "x", 1, &r), 0); /* connects, closes */
    void *gone = reinterpret_cast<void *>(last_requester.load());
    ASSERT_NE(gone, nullptr);
    /* the service drops the connection once it sees the hang-up */
    EXPECT_TRUE(dtest::wait_until([&] { return ipcSend(gone, 1, "x", 1, 0) == -1; }));
    int local;
    EXPECT_EQ(ipcSend(nullptr, 1, "x", 1, 0), -1);
    EXPECT_EQ(ipcSend(&local, 1, "x", 1, 0), -1);
    EXPECT_EQ(ipcSend(reinterpret_cast<void *>(~uintptr_t{0}), 1, "x", 1, 0), -1);
}

TEST_F(Ipc, ExitClosesConnectionsAndRemovesTheSocket)
{
    int fd = connect();
    ASSERT_GE(fd, 0);
    ipc_client::Reply r;
    ASSERT_EQ(ipc_client::request(fd, ECHO, 1, "x", 1, &r), 0);
    ipcExit();
    uint8_t b[16];
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_EQ(recv(fd, b, sizeof b, 0), 0);
    close(fd);
    EXPECT_NE(access(sock().c_str(), F_OK), 0);
    EXPECT_EQ(ipc_client::connect(name_), ipc_client::IPC_CLIENT_ECONNECT);
    EXPECT_EQ(giot_register(dispatcher(), svc_), -1); /* a closed service stays closed */

    /* the library opens again: the same name, callbacks registered anew */
    ioss_t again = nullptr;
    ASSERT_EQ(ipc_ioss_create(&again, name_.c_str(), 0, 3072, 10), 0);
    ASSERT_EQ(giot_register(dispatcher(), again), 0);
    EXPECT_EQ(ipc_client::call(name_, ECHO, 1, "x", 1, &r), 0);
    EXPECT_EQ(r.status, IPC_ST_NOCB);
    ASSERT_EQ(ipcRegisterCBlw(ECHO, echo_cb, nullptr), 0);
    EXPECT_EQ(ipc_client::call(name_, ECHO, 1, "x", 1, &r), 0);
    EXPECT_EQ(r.status, 1);
}

TEST_F(Ipc, CreateRefusesBadArguments)
{
    ioss_t s = nullptr;
    std::string long_name(200, 'n');
    EXPECT_EQ(ipc_ioss_create(nullptr, "X", 0, 3072, 10), -1);
    EXPECT_EQ(ipc_ioss_create(&s, nullptr, 0, 3072, 10), -1);
    EXPECT_EQ(ipc_ioss_create(&s, "", 0, 3072, 10), -1);
    EXPECT_EQ(ipc_ioss_create(&s, "../escape", 0, 3072, 10), -1);
    EXPECT_EQ(ipc_ioss_create(&s, long_name.c_str(), 0, 3072, 10), -1);
    EXPECT_EQ(ipc_ioss_create(&s, "X", 0, 7, 10), -1);
    EXPECT_EQ(ipc_ioss_create(&s, name_.c_str(), 0, 3072, 10), -1); /* served already */
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(ipcRegisterCBlw(1, nullptr, nullptr), -1);
    /* the live service kept its socket */
    ipc_client::Reply r;
    EXPECT_EQ(ipc_client::call(name_, ECHO, 1, "x", 1, &r), 0);
}

/* A stale socket file from an earlier run is replaced; another file is not. */
TEST_F(Ipc, CreateReplacesStaleSocketOnly)
{
    std::string stale = plat::run_dir() + "/Stale.sock";
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", stale.c_str());
    ASSERT_EQ(bind(fd, (sockaddr *)&addr, sizeof addr), 0);
    close(fd); /* the file stays, nobody listens */
    ioss_t s = nullptr;
    ASSERT_EQ(ipc_ioss_create(&s, "Stale", 0, 3072, 10), 0);
    ASSERT_EQ(giot_register(dispatcher(), s), 0);
    ipc_client::Reply r;
    EXPECT_EQ(ipc_client::call("Stale", ECHO, 3, "abc", 3, &r), 0);
    EXPECT_EQ(r.status, 3);

    std::string plain = plat::run_dir() + "/Plain.sock";
    int pf = open(plain.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(pf, 0);
    close(pf);
    EXPECT_EQ(ipc_ioss_create(&s, "Plain", 0, 3072, 10), -1);
    struct stat sb;
    ASSERT_EQ(lstat(plain.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
}

/* The fault switch: a named call fails, or only its Nth call. */
TEST_F(Ipc, FaultSwitchFailsNamedCalls)
{
    ioss_t s = nullptr;
    setenv("DODARIR_FAIL", "ipc_ioss_create,ipcRegisterCBlw@2", 1);
    plat::fault_reset();
    EXPECT_EQ(ipc_ioss_create(&s, "Faulty", 0, 3072, 10), -1);
    EXPECT_EQ(ipcRegisterCBlw(1, echo_cb, nullptr), 0);
    EXPECT_EQ(ipcRegisterCBlw(2, echo_cb, nullptr), -1);
    EXPECT_EQ(ipcRegisterCBlw(3, echo_cb, nullptr), 0);
    unsetenv("DODARIR_FAIL");
    plat::fault_reset();
    ipc_client::Reply r;
    EXPECT_EQ(ipc_client::call(name_, 2, 1, nullptr, 0, &r), 0);
    EXPECT_EQ(r.status, IPC_ST_NOCB); /* the failed registration left no callback */
}

/* Sets ipcDebugLevel on the dispatcher thread, as the daemon's debug control does. */
int set_debug_cb(void *, uint32_t, void *buf, int32_t len, void *)
{
    if (len < 12)
        return -1;
    memcpy(&ipcDebugLevel, static_cast<uint8_t *>(buf) + 4, 4);
    return 0;
}

TEST_F(Ipc, DebugLevelPrintsOneLinePerRequest)
{
    ASSERT_EQ(ipcRegisterCBlw(6, set_debug_cb, nullptr), 0);
    int on = 1, off = 0;
    ipc_client::Reply r;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ipc_client::call(name_, 6, 1, &on, 4, &r), 0);
    EXPECT_EQ(ipc_client::call(name_, ECHO, 9, "ab", 2, &r), 0);
    EXPECT_EQ(ipc_client::call(name_, 99, 10, nullptr, 0, &r), 0);
    EXPECT_EQ(ipc_client::call(name_, 6, 2, &off, 4, &r), 0);
    EXPECT_EQ(ipc_client::call(name_, ECHO, 11, "ab", 2, &r), 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("type 7 companion 9 length 10 callback result 2\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("type 99 companion 10 length 8 service result -2\n"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("companion 11"), std::string::npos) << err;
}

TEST(IpcClient, NoSuchServiceIsConnectFailure)
{
    ipc_client::Reply r;
    EXPECT_EQ(ipc_client::connect("NoSuchService"), ipc_client::IPC_CLIENT_ECONNECT);
    EXPECT_EQ(ipc_client::call("NoSuchService", 1, 1, nullptr, 0, &r),
              ipc_client::IPC_CLIENT_ECONNECT);
}

std::atomic<bool> release_hold{false};

/* A callback that holds its request until the test releases it (bounded). */
int hold_cb(void *, uint32_t, void *, int32_t, void *)
{
    dtest::wait_until([] { return release_hold.load(); }, 10000, 1);
    return 0;
}

TEST_F(Ipc, ClientTimesOutWaitingForStatus)
{
    release_hold = false;
    ASSERT_EQ(ipcRegisterCBlw(8, hold_cb, nullptr), 0);
    int fd = connect();
    ASSERT_GE(fd, 0);
    ipc_client::Reply r;
    EXPECT_EQ(ipc_client::request(fd, 8, 1, nullptr, 0, &r, 20), ipc_client::IPC_CLIENT_ETIMEDOUT);
    release_hold = true;
    close(fd);
}

} // namespace
