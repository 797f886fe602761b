/*
 * ipc_bench.cpp - the IPC round trip, with the service in-process on a
 * dispatcher thread (wt_exec + giot_run, as in the daemon) and the client in
 * the benchmark thread:
 *   BM_RoundTrip16  one 16-byte request, its 16-byte reply packet and the
 *                   status packet, on one open connection (ns/round trip;
 *                   items_per_second is round trips per second)
 *   BM_CallConnect  the same with a fresh connection per request, as the
 *                   operator tool makes it (ns/call)
 * Run: build/<dir>/bench/ipc_bench --benchmark_repetitions=9
 *      --benchmark_report_aggregates_only=true
 */
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "giot.h"
#include "harness.h"
#include "ipc.h"
#include "ipc_client.h"

namespace
{

constexpr uint32_t BENCH_TYPE = 1;
constexpr const char *BENCH_SERVICE = "BENCH_IPC";

/* Replies with the 16 bytes it was given. */
int echo16(void *req, uint32_t companion, void *buf, int32_t len, void *)
{
    if (len != 16 + 8)
        return -1;
    return ipcSend(req, companion, static_cast<uint8_t *>(buf) + 4, 16, 0);
}

/* Closes the service at the end of the run (the harness removes the root). */
void cleanup()
{
    ipcExit();
}

/* The service in the harness's root, started once for the whole binary. */
bool start_service()
{
    static bool ok = [] {
        (void)dtest::process_root(); /* before any platform call */
        atexit(cleanup);
        giot_t g = nullptr;
        ioss_t svc = nullptr;
        return giot_create(&g) == 0 && ipc_ioss_create(&svc, BENCH_SERVICE, 0, 3072, 10) == 0 &&
               giot_register(g, svc) == 0 && ipcRegisterCBlw(BENCH_TYPE, echo16, nullptr) == 0 &&
               wt_exec(giot_run, g) == 0;
    }();
    return ok;
}

void BM_RoundTrip16(benchmark::State &state)
{
    int fd = start_service() ? ipc_client::connect(BENCH_SERVICE) : -1;
    if (fd < 0) {
        state.SkipWithError("IPC service not reachable");
        return;
    }
    uint8_t payload[16];
    memset(payload, 0x5a, sizeof payload);
    ipc_client::Reply r;
    uint32_t companion = 0;
    for (auto _ : state) {
        if (ipc_client::request(fd, BENCH_TYPE, ++companion, payload, sizeof payload, &r) != 0 ||
            r.status != 0 || r.packets.size() != 1 || r.packets[0].size() != 16) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    close(fd);
}
BENCHMARK(BM_RoundTrip16)->UseRealTime();

void BM_CallConnect(benchmark::State &state)
{
    if (!start_service()) {
        state.SkipWithError("IPC service not reachable");
        return;
    }
    uint8_t payload[16] = {};
    ipc_client::Reply r;
    for (auto _ : state) {
        if (ipc_client::call(BENCH_SERVICE, BENCH_TYPE, 1, payload, sizeof payload, &r) != 0 ||
            r.status != 0) {
            state.SkipWithError("call failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallConnect)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
