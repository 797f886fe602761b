/*
 * queue_bench.cpp - the message queue between two threads, with 48-byte
 * records as the daemon sends them:
 *   BM_SendReceive  one send on the benchmark thread and its receive on a peer
 *                   thread, which echoes the record back on a second queue;
 *                   one iteration is two send+receive hand-overs, each with a
 *                   wake-up of a waiting receiver (ns per hand-over = Time / 2;
 *                   items_per_second is hand-overs per second)
 *   BM_Stream       the benchmark thread sends while a peer thread drains the
 *                   queue (DODARIR_Q_DEPTH records deep): pipelined throughput
 *                   (ns per record; items_per_second is records per second)
 * Run: build/<dir>/bench/queue_bench --benchmark_repetitions=9
 *      --benchmark_report_aggregates_only=true   (the _median rows)
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "msgq.h"

namespace
{

constexpr int REC = 48;
constexpr int DEPTH = 4096;

void BM_SendReceive(benchmark::State &state)
{
    MSG_Q_ID ping = msgQCreate(DEPTH, REC, 0, "ping");
    MSG_Q_ID pong = msgQCreate(DEPTH, REC, 0, "pong");
    if (ping == nullptr || pong == nullptr) {
        state.SkipWithError("msgQCreate failed");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        unsigned char rec[REC];
        while (!stop.load(std::memory_order_relaxed))
            if (msgQReceive(ping, rec, REC, 50) == 0)
                while (msgQSend(pong, rec, REC, 0, 1) != 0)
                    std::this_thread::yield();
    });
    unsigned char rec[REC] = {};
    for (auto _ : state) {
        if (msgQSend(ping, rec, REC, 0, 1) != 0 || msgQReceive(pong, rec, REC, 1000) != 0) {
            state.SkipWithError("queue hand-over failed");
            break;
        }
    }
    stop = true;
    peer.join();
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_SendReceive)->UseRealTime();

void BM_Stream(benchmark::State &state)
{
    MSG_Q_ID q = msgQCreate(DEPTH, REC, 0, "stream");
    if (q == nullptr) {
        state.SkipWithError("msgQCreate failed");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        unsigned char rec[REC];
        for (;;) {
            int rc = msgQReceive(q, rec, REC, 10);
            if (rc != 0 && stop.load())
                break;
        }
    });
    unsigned char rec[REC] = {};
    for (auto _ : state)
        while (msgQSend(q, rec, REC, 0, 1) != 0)
            std::this_thread::yield(); /* full: let the receiver drain */
    stop = true;
    drain.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Stream)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
