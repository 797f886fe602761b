/* Placeholder (ipc client) until platform/ipc_client.cpp is built. */
#include "ipc_client.h"
// Fails each client operation without opening a socket or filling the Reply: connect and call
// report IPC_CLIENT_ECONNECT, request and request_raw IPC_CLIENT_EIO.
int ipc_client::connect(const std::string &) { return IPC_CLIENT_ECONNECT; }
int ipc_client::request(int, uint32_t, uint32_t, const void *, size_t, Reply *, int) { return IPC_CLIENT_EIO; }
int ipc_client::request_raw(int, const void *, size_t, Reply *, int) { return IPC_CLIENT_EIO; }
int ipc_client::call(const std::string &, uint32_t, uint32_t, const void *, size_t, Reply *, int) { return IPC_CLIENT_ECONNECT; }
