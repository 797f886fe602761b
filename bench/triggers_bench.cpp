/*
 * triggers_bench.cpp - the cost of the trigger step, in ns per operation
 * (report the median of the repetitions):
 *   BM_ExpandMatchingEntry  building one command line from a template with a
 *                           string, two integers and a double (ns/expansion)
 *   BM_MatchAndCount        dodarir_support for a message whose one matching
 *                           entry is counted and expanded but runs no command
 *                           (its reference names a missing argument), with
 *                           159 other entries after it (ns/message)
 *   BM_NoMatchFullTable     dodarir_support for a message that matches none of
 *                           160 entries (ns/message)
 * Run: build/<dir>/bench/triggers_bench --benchmark_repetitions=9
 *      --benchmark_report_aggregates_only=true
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "diag.h"
#include "dodarir.h"
#include "harness.h"
#include "trigger_expand.h"
#include "triggers.h"

namespace
{

/* 160 entries for 0x50003 after one entry for 0x100001, loaded in the
 * harness's root. */
void load_table()
{
    std::string table = "0x100001 -1 [never runs %9]\n";
    for (int i = 1; i < DODARIR_MAX_TRIGGERS; i++)
        table += "0x50003 -1 [/usr/local/bin/collect --entry " + std::to_string(i) + " %1 %2]\n";
    dtest::process_root().write("etc/corvane/rastrigger.conf", table);
    dodarir_set_log_con(0);
    dodarir_support_init();
}

raslog_msg_t typical_msg(uint32_t id)
{
    raslog_msg_t m{};
    m.msg_id = id;
    memcpy(m.arg_data, "port-7/3", 9); /* slots 0..2 */
    int32_t port = 42, code = -7;
    memcpy(m.arg_data + 12, &port, 4);
    memcpy(m.arg_data + 16, &code, 4);
    uint64_t bits;
    double v = 71.25;
    memcpy(&bits, &v, 8);
    uint32_t hi = (uint32_t)(bits >> 32), lo = (uint32_t)bits;
    memcpy(m.arg_data + 20, &hi, 4);
    memcpy(m.arg_data + 24, &lo, 4);
    const uint8_t map[] = {0, 3, 4, 5};
    memcpy(m.arg_map, map, sizeof(map));
    m.msg_def.arg_types =
        RASLOG_ARG_STR | RASLOG_ARG_INT << 2 | RASLOG_ARG_INT2 << 4 | RASLOG_ARG_DOUBLE << 6;
    m.msg_def.arg_count = 4;
    return m;
}

void BM_ExpandMatchingEntry(benchmark::State &state)
{
    raslog_msg_t m = typical_msg(0x50003);
    char out[DODARIR_TRIGGER_CMD_LEN];
    int k;
    for (auto _ : state) {
        int rc = dodarir_support_expand("/usr/local/bin/collect --port %1 --n %2 --code %3 --t %4",
                                        &m, out, &k);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_ExpandMatchingEntry);

void BM_MatchAndCount(benchmark::State &state)
{
    raslog_msg_t m = typical_msg(0x100001);
    m.msg_def.arg_count = 0;
    for (auto _ : state)
        dodarir_support(&m);
}
BENCHMARK(BM_MatchAndCount);

void BM_NoMatchFullTable(benchmark::State &state)
{
    raslog_msg_t m = typical_msg(0x50002);
    for (auto _ : state)
        dodarir_support(&m);
}
BENCHMARK(BM_NoMatchFullTable);

} // namespace

int main(int argc, char **argv)
{
    load_table();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
