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

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dodarir_wire.h"
#include "ipc_client.h"

namespace
{

using clk = std::chrono::steady_clock;

constexpr const char *SERVICE = DODARIR_IPC_SERVICE;
constexpr int SETS_PER_RUN = 4000;

std::string root_dir;
pid_t daemon_pid = -1;

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void stop_daemon()
{
    if (daemon_pid > 0) {
        kill(daemon_pid, SIGKILL);
        int st;
        waitpid(daemon_pid, &st, 0);
        daemon_pid = -1;
    }
    std::error_code ec;
    std::filesystem::remove_all(root_dir, ec);
}

/* The daemon of this build tree in a root of our own, its console in
 * <root>/console, started once; true when it answers requests. */
bool start_daemon()
{
    static bool ok = [] {
        char dir[] = "/tmp/dodarir-bench-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            return false;
        root_dir = dir;
        setenv("DODARIR_ROOT", dir, 1);
        for (const char *d : {"/etc", "/etc/corvane", "/config"})
            mkdir((root_dir + d).c_str(), 0755);
        atexit(stop_daemon);
        daemon_pid = fork();
        if (daemon_pid < 0)
            return false;
        if (daemon_pid == 0) {
            int out = open((root_dir + "/console").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            execl(DODARIR_BUILD_DIR "/dodarir", "dodarir", "-l", "0", (char *)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 3000; i++) {
            ipc_client::Reply r;
            if (ipc_client::call(SERVICE, MGMT_GET_FACILITY, 0, nullptr, 0, &r) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }();
    return ok;
}

/* Waits (at most 120 s) until the daemon's queue is empty, asking for the
 * state dump and reading its "Outstanding msg queue=" line. */
void wait_queue_empty()
{
    const std::string console = root_dir + "/console";
    auto deadline = clk::now() + std::chrono::seconds(120);
    while (clk::now() < deadline) {
        int32_t req[2] = {MGMT_DEBUG_DUMP, 0};
        ipc_client::Reply r;
        ipc_client::call(SERVICE, MGMT_DEBUG, 0, req, sizeof req, &r);
        std::string out = slurp(console);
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
        std::string conf = root_dir;
        conf += "/etc/raslog.conf";
        auto deadline = clk::now() + std::chrono::seconds(120);
        while (slurp(conf).find(want) == std::string::npos && clk::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        double secs = std::chrono::duration<double>(clk::now() - set_start).count();
        state.counters["persisted_per_s"] =
            (double)state.iterations() * state.threads() / (secs > 0 ? secs : 1);
    }
}
BENCHMARK(BM_SetFilter)->Threads(1)->Iterations(SETS_PER_RUN)->UseRealTime();
BENCHMARK(BM_SetFilter)->Threads(8)->Iterations(SETS_PER_RUN / 8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
