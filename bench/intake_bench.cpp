/*
 * intake_bench.cpp - the cost of message intake.
 *   BM_MsgCb            one dodarir_msg_cb call into a real queue (ns per call;
 *                       --benchmark_repetitions gives the median)
 *   BM_IntakeRate/P     messages per second (items_per_second) from P sender
 *                       processes through the real intake socket, the
 *                       subscription on its dispatcher thread and
 *                       dodarir_msg_cb into the queue, with a thread standing
 *                       in for the event loop taking each record off and
 *                       freeing it; P = 1 and 4
 * Runs in a temporary DODARIR_ROOT that it removes at the end.
 */
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "dodarir.h"
#include "giot.h"
#include "harness.h"
#include "intake.h"
#include "msgq.h"
#include "queue.h"
#include "raslog.h"
#include "raslog_client.h"

namespace rc = raslog_client;

namespace
{

std::atomic<long> taken{0};    /* sent messages the loop stand-in took off the queue */
std::atomic<long> reported{0}; /* drops the second overload notices reported */

/* Sent messages accounted for: taken, reported dropped, or dropped and not yet
 * reported (intake resets its count once the notices are queued). */
long accounted()
{
    return taken.load() + reported.load() + (long)dropped_count.load();
}

void ensure_queue()
{
    if (dodarir_q != nullptr)
        return;
    dodarir_q = msgQCreate(DODARIR_Q_DEPTH, (int)sizeof(qmsg), 0, "dodarir_q");
    memcpy(&notice_def_1, rlmc_get_msg(msg_cat, DODARIR_MSG_DROPPED_BEGIN), sizeof notice_def_1);
    memcpy(&notice_def_2, rlmc_get_msg(msg_cat, DODARIR_MSG_DROPPED_COUNT), sizeof notice_def_2);
    notice_defs_valid = 1;
}

void drain_now()
{
    qmsg q;
    while (msgQReceive(dodarir_q, &q, (int)sizeof q, 0) == 0)
        dodarir_release_copy(q.msg);
}

void BM_MsgCb(benchmark::State &state)
{
    ensure_queue();
    raslog_msg_t m;
    rc::build(0x100004, {rc::Arg::str("bench")}, {}, &m);
    int since_drain = 0;
    for (auto _ : state) {
        dodarir_msg_cb(&m);
        if (++since_drain == 1000) {
            state.PauseTiming();
            drain_now();
            since_drain = 0;
            state.ResumeTiming();
        }
    }
    drain_now();
}
BENCHMARK(BM_MsgCb);

/* The subscription, its dispatcher thread and the loop stand-in, started
 * once for the process. */
void start_intake()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    ensure_queue();
    static raslog_filter_t filter{RASLOG_INFO, 0, -1};
    ioss_t svc;
    giot_t g;
    if (raslogm_ioss_create(&svc, 0, &filter, dodarir_msg_cb, 1, "bench") != 0 ||
        giot_create(&g) != 0 || giot_register(g, svc) != 0 || wt_exec(giot_run, g) != 0) {
        fprintf(stderr, "intake_bench: cannot start the subscription\n");
        exit(1);
    }
    std::thread([] {
        qmsg q;
        for (;;)
            if (msgQReceive(dodarir_q, &q, (int)sizeof q, -1) == 0) {
                uint32_t id = q.msg->msg_id;
                if (id == DODARIR_MSG_DROPPED_COUNT) {
                    uint32_t count;
                    memcpy(&count, q.msg->arg_data + 4, sizeof count);
                    reported.fetch_add(count, std::memory_order_relaxed);
                } else if (id != DODARIR_MSG_DROPPED_BEGIN) {
                    taken.fetch_add(1, std::memory_order_relaxed);
                }
                dodarir_release_copy(q.msg);
            }
    }).detach();
}

void BM_IntakeRate(benchmark::State &state)
{
    start_intake();
    const int procs = (int)state.range(0);
    const long per_proc = 20000 / procs;
    const long total = per_proc * procs;
    for (auto _ : state) {
        long start = accounted();
        for (int p = 0; p < procs; ++p) {
            pid_t pid = fork();
            if (pid == 0) {
                rc::Sender s;
                raslog_msg_t m;
                for (long k = 0; k < per_proc; ++k) {
                    rc::build(0x10000a, {rc::Arg::num((int32_t)k)}, {}, &m);
                    if (s.send(m) != 0)
                        _exit(1);
                }
                _exit(0);
            }
        }
        /* every message either taken by the loop or counted as dropped; the
         * wait is bounded so a lost message cannot hang the run */
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (accounted() - start < total && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        for (int p = 0; p < procs; ++p) {
            int ws;
            wait(&ws);
        }
    }
    state.SetItemsProcessed(state.iterations() * total);
    state.counters["dropped"] = (double)(reported.load() + (long)dropped_count.load());
}
BENCHMARK(BM_IntakeRate)
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    (void)dtest::process_root(); /* before any platform call; removed at exit */
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
