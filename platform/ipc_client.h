/*
 * ipc_client.h - the client side of the IPC service, for the operator tools
 * and the tests: connect to a named service under the root, send one request
 * (function type, companion, payload) and collect its reply packets up to the
 * status packet. C++ API; not used by the daemon.
 */
#ifndef DODARIR_PLATFORM_IPC_CLIENT_H
#define DODARIR_PLATFORM_IPC_CLIENT_H

#include <cstdint>
#include <string>
#include <vector>

namespace ipc_client
{

/* Transport failures, distinct from any status a service returns. */
constexpr int IPC_CLIENT_ECONNECT = -1000; /* no such service, refused */
constexpr int IPC_CLIENT_EIO = -1001;      /* send/receive failed, connection closed */
constexpr int IPC_CLIENT_ETIMEDOUT = -1002;

struct Reply {
    std::vector<std::vector<uint8_t>> packets; /* data of each reply packet, in order */
    int32_t status = 0;                        /* the status packet's result */
};

/* Connects to <root>/run/dodarir/<service>.sock; a descriptor (close-on-exec)
 * or IPC_CLIENT_ECONNECT with errno saying why (EACCES, ENOENT, ECONNREFUSED,
 * ...). Creates nothing. A transport failure of the calls below leaves errno
 * saying why as well (ECONNRESET when the service hung up, EPROTO for a
 * packet that is not the service's). */
int connect(const std::string &service);

/* Sends one request on fd and reads packets until the status packet. 0 with
 * *out filled, or a transport failure. timeout_ms < 0 waits for ever. */
int request(int fd, uint32_t type, uint32_t companion, const void *payload, size_t len, Reply *out,
            int timeout_ms = 10000);

/* Sends raw bytes as one packet (for malformed-request tests); then as request. */
int request_raw(int fd, const void *packet, size_t len, Reply *out, int timeout_ms = 10000);

/* connect + request + close. */
int call(const std::string &service, uint32_t type, uint32_t companion, const void *payload,
         size_t len, Reply *out, int timeout_ms = 10000);

} // namespace ipc_client

#endif
