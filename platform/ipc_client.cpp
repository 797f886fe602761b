/*
 * ipc_client.cpp - the client side of the IPC service (ipc_client.h), for the
 * operator tools, the tests and the benchmarks: one request, then its reply
 * packets up to the status packet, within a time-out. Runs on the caller's
 * thread; never raises SIGPIPE; never throws.
 */
#include "ipc_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "dodarir_wire.h"
#include "plat.h"
#include "unix_socket.h"

namespace ipc_client
{

namespace
{

constexpr size_t MAX_PACKET =
    65536 + IPC_HDR_LEN; /* a larger reply packet is a transport failure */

/* Reads packets until the status packet; 0 with *out filled, or a failure. */
int collect(int fd, Reply *out, int timeout_ms, bool sent)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    /* One receive buffer per thread, sized once. */
    thread_local std::vector<uint8_t> buf;
    try {
        buf.resize(MAX_PACKET + 1);
    } catch (...) {
        return IPC_CLIENT_EIO;
    }
    Reply r;
    bool reset_seen = false;
    for (;;) {
        /* Read first, wait only when nothing is there: a status usually
         * follows its reply packets at once. */
        ssize_t n = recv(fd, buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            /* A service that refuses us closes at once; the reset can come
             * before the status it queued, which is still there to read. */
            if (errno == ECONNRESET && !reset_seen) {
                reset_seen = true;
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return IPC_CLIENT_EIO;
            int wait = -1;
            if (timeout_ms >= 0) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
                wait = left.count() > 0 ? (int)left.count() : 0;
            }
            pollfd p{fd, POLLIN, 0};
            int pr = poll(&p, 1, wait);
            if (pr < 0 && errno != EINTR)
                return IPC_CLIENT_EIO;
            if (pr == 0)
                return sent ? IPC_CLIENT_ETIMEDOUT : IPC_CLIENT_EIO;
            continue;
        }
        if (n == 0 || (size_t)n > MAX_PACKET || n < IPC_HDR_LEN) {
            errno = n == 0 ? ECONNRESET : EPROTO; /* hung up, or not a packet of the service */
            return IPC_CLIENT_EIO;
        }
        uint32_t type;
        memcpy(&type, buf.data(), 4);
        if (type == IPC_PKT_REPLY) {
            try {
                r.packets.emplace_back(buf.begin() + IPC_HDR_LEN, buf.begin() + n);
            } catch (...) {
                return IPC_CLIENT_EIO;
            }
        } else if (type == IPC_PKT_STATUS && n == IPC_HDR_LEN + 4) {
            memcpy(&r.status, buf.data() + IPC_HDR_LEN, 4);
            if (out != nullptr)
                *out = std::move(r);
            return 0;
        } else {
            errno = EPROTO;
            return IPC_CLIENT_EIO;
        }
    }
}

} // namespace

int connect(const std::string &service)
{
    sockaddr_un addr;
    std::string path;
    try {
        path = plat::run_dir() + "/" + service + IPC_SOCKET_SUFFIX;
    } catch (...) {
        return IPC_CLIENT_ECONNECT;
    }
    if (service.empty() || service.find('/') != std::string::npos) {
        errno = EINVAL;
        return IPC_CLIENT_ECONNECT;
    }
    if (!plat::unix_address(path, &addr))
        return IPC_CLIENT_ECONNECT; /* ENAMETOOLONG */
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return IPC_CLIENT_ECONNECT;
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno; /* the caller reports why */
        close(fd);
        errno = err;
        return IPC_CLIENT_ECONNECT;
    }
    return fd;
}

int request_raw(int fd, const void *packet, size_t len, Reply *out, int timeout_ms)
{
    if (fd < 0 || (packet == nullptr && len > 0))
        return IPC_CLIENT_EIO;
    ssize_t n;
    do {
        n = send(fd, packet, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    /* A refused peer finds its send failing; the service's status for it
     * may still be waiting to be read. */
    bool sent = n >= 0;
    int send_err = errno;
    int rc = collect(fd, out, sent ? timeout_ms : 0, sent);
    if (rc == IPC_CLIENT_EIO && !sent)
        errno = send_err; /* why the request did not go out */
    return rc;
}

int request(int fd, uint32_t type, uint32_t companion, const void *payload, size_t len, Reply *out,
            int timeout_ms)
{
    if (payload == nullptr && len > 0)
        return IPC_CLIENT_EIO;
    std::vector<uint8_t> pkt;
    try {
        pkt.resize(IPC_HDR_LEN + len);
    } catch (...) {
        return IPC_CLIENT_EIO;
    }
    memcpy(pkt.data(), &type, 4);
    memcpy(pkt.data() + 4, &companion, 4);
    if (len > 0)
        memcpy(pkt.data() + IPC_HDR_LEN, payload, len);
    return request_raw(fd, pkt.data(), pkt.size(), out, timeout_ms);
}

int call(const std::string &service, uint32_t type, uint32_t companion, const void *payload,
         size_t len, Reply *out, int timeout_ms)
{
    int fd = connect(service);
    if (fd < 0)
        return fd;
    int rc = request(fd, type, companion, payload, len, out, timeout_ms);
    int err = errno;
    close(fd);
    errno = err;
    return rc;
}

} // namespace ipc_client
