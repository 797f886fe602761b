/*
 * client.h - dodarir-ctl's client of the management service, one request at
 * a time: its transport failures, the daemon's refusals and the reply's shape
 * said in the tool's words (client.cpp). Every command sends through it.
 */
#ifndef DODARIR_TOOLS_CLIENT_H
#define DODARIR_TOOLS_CLIENT_H

#include <cstddef>
#include <cstdint>

#include "ipc_client.h"

namespace dodarir_ctl
{

/* One run's client of the service: its options and the last reply. */
struct client {
    uint32_t companion = 0;
    int timeout_ms = 10000;
    ipc_client::Reply reply;

    /* Sends one request; an exit status for everything but result 0, which
     * gives -1 (the caller then prints the reply). */
    int call(uint32_t type, const void *payload, size_t len);

    /* The daemon's refusal; hint says what it accepts, for the callback's -1. */
    int refused(const char *hint = nullptr);

    /* The single reply packet of exactly size bytes, or nullptr (message given). */
    const uint8_t *packet(size_t size);

    /* A get-type request: the data of its single reply packet of exactly
     * size bytes, or nullptr with *status the exit status (message given). */
    const uint8_t *get(uint32_t type, const void *payload, size_t len, size_t size, int *status);

    /* A set-type request: no reply expected, result is everything. */
    int set(uint32_t type, const void *payload, size_t len, const char *hint = nullptr);
};

} // namespace dodarir_ctl

#endif
