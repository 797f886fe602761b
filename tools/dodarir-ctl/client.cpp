/*
 * client.cpp - dodarir-ctl's request to the daemon's service "DODARIR_IPC"
 * under DODARIR_ROOT: one call with the run's companion word and time-out,
 * each failure said once on standard error with the exit status it gives.
 * Runs on the tool's one thread.
 */
#include "client.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ctl.h"
#include "dodarir_wire.h"
#include "ipc_client.h"
#include "plat.h"

namespace dodarir_ctl
{

namespace
{

constexpr const char *SERVICE = DODARIR_IPC_SERVICE;

std::string socket_path()
{
    return plat::run_dir() + "/" + SERVICE + IPC_SOCKET_SUFFIX;
}

/* What a status the service itself gives means. */
const char *status_reason(int32_t status)
{
    switch (status) {
    case IPC_ST_NOCB:
        return "the daemon offers no such function type";
    case IPC_ST_TOOBIG:
        return "the request is too long";
    case IPC_ST_REFUSED:
        return "only root and the daemon's own user may use its management service";
    case IPC_ST_SHORT:
        return "the request is shorter than its header";
    default:
        return nullptr;
    }
}

} // namespace

int client::call(uint32_t type, const void *payload, size_t len)
{
    errno = 0;
    int rc = ipc_client::call(SERVICE, type, companion, payload, len, &reply, timeout_ms);
    int err = errno;
    if (rc == ipc_client::IPC_CLIENT_ECONNECT) {
        bool absent = err == ENOENT || err == ECONNREFUSED || err == ENOTDIR;
        fprintf(stderr, "dodarir-ctl: cannot reach the daemon at \"%s\": %s%s\n",
                socket_path().c_str(), err != 0 ? strerror(err) : "cannot connect",
                absent ? " (is dodarir running under this DODARIR_ROOT?)" : "");
        return EXIT_UNREACHABLE;
    }
    if (rc == ipc_client::IPC_CLIENT_ETIMEDOUT) {
        fprintf(stderr, "dodarir-ctl: no answer from the daemon within %d ms\n", timeout_ms);
        return EXIT_TRANSPORT;
    }
    if (rc != 0) {
        fprintf(stderr, "dodarir-ctl: request failed in transport: %s\n",
                err != 0 ? strerror(err) : "connection lost");
        return EXIT_TRANSPORT;
    }
    return -1;
}

int client::refused(const char *hint)
{
    const char *why = status_reason(reply.status);
    if (why == nullptr && reply.status == -1)
        why = hint;
    fprintf(stderr, "dodarir-ctl: the daemon refused the request: status %d%s%s%s\n",
            (int)reply.status, why ? " (" : "", why ? why : "", why ? ")" : "");
    return EXIT_REFUSED;
}

const uint8_t *client::packet(size_t size)
{
    if (reply.packets.size() != 1 || reply.packets[0].size() != size) {
        fprintf(stderr,
                "dodarir-ctl: malformed reply (%zu packets, expected one of %zu "
                "bytes)\n",
                reply.packets.size(), size);
        return nullptr;
    }
    return reply.packets[0].data();
}

const uint8_t *client::get(uint32_t type, const void *payload, size_t len, size_t size, int *status)
{
    int rc = call(type, payload, len);
    if (rc >= 0) {
        *status = rc;
        return nullptr;
    }
    if (reply.status != 0) {
        *status = refused();
        return nullptr;
    }
    const uint8_t *p = packet(size);
    if (p == nullptr)
        *status = EXIT_TRANSPORT;
    return p;
}

int client::set(uint32_t type, const void *payload, size_t len, const char *hint)
{
    int rc = call(type, payload, len);
    if (rc >= 0)
        return rc;
    return reply.status == 0 ? EXIT_OK : refused(hint);
}

} // namespace dodarir_ctl
