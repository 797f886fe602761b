/*
 * management_bench.cpp - management requests against the real daemon binary
 * (started once, in a temporary DODARIR_ROOT removed at the end), each client
 * thread on its own connection:
 *   BM_GetFilter/threads:T  get-filter round trips; items_per_second is
 *                           requests per second over all T clients,
 *                           median_us the median round trip (microseconds,
 *                           median of each client, averaged over clients)
 *   BM_SetFilter/threads:T  set-filter round trips, 4000 sets in all per run
 *                           (never more than the queue holds); items_per_second
 *                           and median_us as above for the request alone;
 *                           persisted_per_s is sets per second counted until
 *                           raslog.conf holds every one of them (the rewrites
 *                           they cause included); refused counts non-zero
 *                           results (expected 0)
 * T = 1 and 8. Figures only; nothing is judged.
 * Run: build/<dir>/bench/management_bench --benchmark_counters_tabular=true
 */
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dodarir_wire.h"
#include "harness.h"
#include "ipc_client.h"

namespace
{

using clk = std::chrono::steady_clock;

constexpr const char *SERVICE = DODARIR_IPC_SERVICE;
constexpr int SETS_PER_RUN = 4000;

/* The daemon of this build tree in the harness's root (log level 0, so its
 * output is the state dump alone), started once; null until then. */
dtest::Daemon *daemon_proc;

/* True when the daemon answers requests. */
bool start_daemon()
{
    static bool ok = [] {
        static dtest::Daemon d(dtest::process_root(), dtest::DaemonOptions{{"-l", "0"}, {}});
        daemon_proc = &d;
        if (!d.start())
            return false;
        return dtest::wait_until(
            [] {
                ipc_client::Reply r;
                return ipc_client::call(SERVICE, MGMT_GET_FACILITY, 0, nullptr, 0, &r) == 0;
            },
            15000);
    }();
    return ok;
}

/* Waits (at most 120 s) until the daemon's queue is empty, asking for the
 * state dump and reading its "Outstanding msg queue=" line. */
void wait_queue_empty()
{
    auto deadline = clk::now() + std::chrono::seconds(120);
    while (clk::now() < deadline) {
        int32_t req[2] = {MGMT_DEBUG_DUMP, 0};
        ipc_client::Reply r;
        ipc_client::call(SERVICE, MGMT_DEBUG, 0, req, sizeof req, &r);
        std::string out = daemon_proc->output();
        size_t at = out.rfind("Outstanding msg queue=");
        if (at != std::string::npos && atoi(out.c_str() + at + 22) == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

double median_us(std::vector<double> &v)
{
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + (long)v.size() / 2, v.end());
    return v[v.size() / 2];
}

void BM_GetFilter(benchmark::State &state)
{
    if (!start_daemon()) {
        state.SkipWithError("daemon did not start");
        return;
    }
    int fd = ipc_client::connect(SERVICE);
    if (fd < 0) {
        state.SkipWithError("connect failed");
        return;
    }
    int32_t req[4] = {1 + state.thread_index() % 4, 0, 0, 0};
    std::vector<double> rtt;
    rtt.reserve(1 << 16);
    for (auto _ : state) {
        ipc_client::Reply r;
        auto t0 = clk::now();
        int rc = ipc_client::request(fd, 1, 0, req, sizeof req, &r);
        rtt.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
        if (rc != 0 || r.status != 0) {
            state.SkipWithError("request failed");
            break;
        }
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
    state.counters["median_us"] =
        benchmark::Counter(median_us(rtt), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_GetFilter)->Threads(1)->Threads(8)->UseRealTime();

std::atomic<int32_t> marker{1001}; /* facility markers: 1, 2, ... mod 8; the file starts at 0 */
clk::time_point set_start;

void BM_SetFilter(benchmark::State &state)
{
    if (!start_daemon()) {
        state.SkipWithError("daemon did not start");
        return;
    }
    if (state.thread_index() == 0) {
        wait_queue_empty();
        set_start = clk::now();
    }
    int fd = ipc_client::connect(SERVICE);
    if (fd < 0) {
        state.SkipWithError("connect failed");
        return;
    }
    int32_t dest = state.thread_index() % 5;
    std::vector<double> rtt;
    rtt.reserve(SETS_PER_RUN);
    int32_t i = 0, refused = 0;
    for (auto _ : state) {
        int32_t req[4] = {dest, 4, state.thread_index(), i++};
        ipc_client::Reply r;
        auto t0 = clk::now();
        int rc = ipc_client::request(fd, 0, 0, req, sizeof req, &r);
        rtt.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
        if (rc != 0) {
            state.SkipWithError("request failed");
            break;
        }
        refused += r.status != 0;
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
    state.counters["median_us"] =
        benchmark::Counter(median_us(rtt), benchmark::Counter::kAvgThreads);
    state.counters["refused"] = refused;

    if (state.thread_index() == 0) {
        /* All clients are done (the loop ends together). A facility marker set
         * now is in the file only in a rewrite made after every set above. */
        int32_t fac = marker.fetch_add(1) % 8;
        ipc_client::Reply r;
        ipc_client::call(SERVICE, MGMT_SET_FACILITY, 0, &fac, sizeof fac, &r);
        char want[16];
        snprintf(want, sizeof want, "\n%d\n", (int)fac);
        dtest::wait_until(
            [&] {
                return dtest::process_root().read("etc/raslog.conf").find(want) !=
                       std::string::npos;
            },
            120000, 1);
        double secs = std::chrono::duration<double>(clk::now() - set_start).count();
        state.counters["persisted_per_s"] =
            (double)state.iterations() * state.threads() / (secs > 0 ? secs : 1);
    }
}
BENCHMARK(BM_SetFilter)->Threads(1)->Iterations(SETS_PER_RUN)->UseRealTime();
BENCHMARK(BM_SetFilter)->Threads(8)->Iterations(SETS_PER_RUN / 8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
