/*
 * cflog_bench.cpp - the flash-log ring.
 *   BM_CflogAppend   raslogm_append_log of one record into the ring of the
 *                    default 1024 slots, wrapping (items_per_second: appends
 *                    per second; the kernel holds each append, no fsync)
 *   BM_Crc32Slot     the checksum of one 536-byte slot, as every append takes
 *                    it (bytes_per_second)
 * Runs in a temporary DODARIR_ROOT that it removes at the end.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "harness.h"
#include "plat.h"
#include "raslog.h"
#include "raslog_client.h"

namespace rc = raslog_client;

namespace
{

void BM_CflogAppend(benchmark::State &state)
{
    raslog_msg_t m;
    rc::build(0x100006, {rc::Arg::str("bench"), rc::Arg::num(1), rc::Arg::num(2), rc::Arg::dbl(3)},
              {}, &m);
    for (auto _ : state) {
        if (raslogm_append_log(&m) != RASLOG_SUCCESS) {
            state.SkipWithError("append failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CflogAppend);

void BM_Crc32Slot(benchmark::State &state)
{
    unsigned char slot[536];
    for (size_t i = 0; i < sizeof slot; ++i)
        slot[i] = (unsigned char)(i * 131 + 7);
    for (auto _ : state) {
        uint32_t c = plat::crc32(slot, sizeof slot);
        benchmark::DoNotOptimize(c);
        slot[0]++;
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)sizeof slot);
}
BENCHMARK(BM_Crc32Slot);

} // namespace

int main(int argc, char **argv)
{
    (void)dtest::process_root(); /* before any platform call; removed at exit */
    unsetenv("DODARIR_CFLOG_SLOTS");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
