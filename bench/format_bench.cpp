/*
 * format_bench.cpp - the message line of one record, as dispatch builds it
 * once per message:
 *   BM_MessageLine           raslogm_msg2str_full_int, records one second
 *                            apart every 64 (the date text is kept per second)
 *   BM_MessageLineReference  the same line by the tests' reference: whole
 *                            strings, gmtime_r and strftime per record
 *                            (tests/message_line_reference.h), for scale
 */
#include <benchmark/benchmark.h>

#include "raslog.h"
#include "raslog_client.h"

#include "message_line_reference.h"

namespace rc = raslog_client;

namespace
{

raslog_msg_t record()
{
    raslog_msg_t m;
    uint32_t id = 0;
    raslogm_find_msg_id("DEMO-6", &id);
    rc::build(id, {rc::Arg::str("port7"), rc::Arg::num(-3), rc::Arg::num(16), rc::Arg::dbl(2.5)},
              rc::Fields{}, &m);
    m.tv_sec = 1700000000;
    m.seq = 123456;
    return m;
}

void BM_MessageLine(benchmark::State &state)
{
    raslog_msg_t m = record();
    char buf[512];
    uint32_t k = 0;
    for (auto _ : state) {
        m.tv_sec = 1700000000 + (++k >> 6);
        m.tv_usec = k;
        benchmark::DoNotOptimize(raslogm_msg2str_full_int(&m, buf, sizeof buf, 0, 0));
    }
}

void BM_MessageLineReference(benchmark::State &state)
{
    raslog_msg_t m = record();
    uint32_t k = 0;
    for (auto _ : state) {
        m.tv_sec = 1700000000 + (++k >> 6);
        m.tv_usec = k;
        benchmark::DoNotOptimize(line_reference::line(m, 512));
    }
}

} // namespace

BENCHMARK(BM_MessageLine);
BENCHMARK(BM_MessageLineReference);

BENCHMARK_MAIN();
