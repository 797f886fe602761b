/*
 * cflog_fuzz.cpp - libFuzzer target: arbitrary bytes as the flash log, taken
 * by the appender (open, scan, recovery of a damaged header, a foreign file
 * kept aside), appended to and read back. The append must succeed on any
 * file; the new record reads back as the newest, whatever sequences the file
 * held; every other record read back was readable before, in the same order
 * (no slot the scan rejected comes back).
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_root.h"
#include "plat.h"
#include "raslog.h"
#include "raslog_client.h"

namespace rc = raslog_client;

namespace
{

std::string log_path;

void init()
{
    (void)fuzz_root();
    setenv("DODARIR_CFLOG_SLOTS", "16", 1);
    log_path = rc::cflog_path();
    if (!plat::make_dirs(plat::log_dir()))
        abort();
}

/* Files kept aside by earlier inputs: gone, so the directory stays small. */
void clear_kept()
{
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(plat::log_dir(), ec))
        if (e.path().string() != log_path)
            std::filesystem::remove(e.path(), ec);
}

bool same(const raslog_msg_t &a, const raslog_msg_t &b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (init(), true);
    (void)ready;
    static int32_t counter;

    /* A header's slot count decides the size the file is given: keep each
     * input's file small (the code is the same for every capacity). */
    uint32_t slots = 0;
    if (size >= 16)
        memcpy(&slots, data + 12, sizeof slots);
    if (slots > 256)
        return 0;

    rc::cflog_close();
    clear_kept();
    FILE *f = fopen(log_path.c_str(), "we");
    if (f == nullptr || (size > 0 && fwrite(data, 1, size, f) != size) || fclose(f) != 0)
        abort();

    std::vector<raslog_msg_t> before, after;
    int readable = rc::cflog_read(&before);

    raslog_msg_t m;
    if (rc::build(0x10000a, {rc::Arg::num(++counter)}, {}, &m) != 0)
        abort();
    m.seq = (uint32_t)counter;
    if (raslogm_append_log(&m) != RASLOG_SUCCESS)
        abort();
    rc::cflog_report rep;
    if (rc::cflog_read(&after, &rep) != 0 || after.empty() || !same(after.back(), m))
        abort();
    /* a foreign file was kept aside: the log holds the new record only */
    if (readable != 0 && after.size() != 1)
        abort();
    /* the rest, in order, was readable before */
    size_t j = 0;
    for (size_t i = 0; i + 1 < after.size(); ++i) {
        while (j < before.size() && !same(before[j], after[i]))
            ++j;
        if (j == before.size())
            abort();
        ++j;
    }
    return 0;
}
