/*
 * console_bench.cpp - the cost of one console line on the thread that prints
 * it, standard output /dev/null (a console that takes everything at once):
 *   BM_PrintfLine   printf("%s%s%s\n") on a line-buffered stdout, as the
 *                   console destination wrote before the console writer
 *   BM_ConsoleLine  dodarir_console_line through the started console writer
 *                   (its own non-blocking description of standard output)
 * ns per line; the line is 100 characters of text between two 3-character
 * delimiters, one write per line either way. Run:
 * build/<dir>/bench/console_bench --benchmark_repetitions=9
 * --benchmark_report_aggregates_only=true   (the _median rows)
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "console.h"

namespace
{

const std::string text(100, 'x');

/* Runs fn with descriptor 1 on /dev/null; the report goes to the real
 * standard output again afterwards. */
template <class Fn> bool on_dev_null(Fn fn)
{
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0)
        return false;
    fflush(stdout);
    int saved = dup(1);
    dup2(null, 1);
    close(null);
    fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return true;
}

void BM_PrintfLine(benchmark::State &state)
{
    bool ok = on_dev_null([&] {
        setvbuf(stdout, nullptr, _IOLBF, 0);
        for (auto _ : state)
            printf("%s%s%s\n", "<<<", text.c_str(), ">>>");
    });
    if (!ok)
        state.SkipWithError("no /dev/null");
}

void BM_ConsoleLine(benchmark::State &state)
{
    static bool started = on_dev_null([] { dodarir_console_start(); });
    if (!started) {
        state.SkipWithError("no /dev/null");
        return;
    }
    for (auto _ : state)
        dodarir_console_line(LOG_INFO, "<<<", text.c_str(), ">>>");
}

} // namespace

BENCHMARK(BM_PrintfLine);
BENCHMARK(BM_ConsoleLine);

BENCHMARK_MAIN();
