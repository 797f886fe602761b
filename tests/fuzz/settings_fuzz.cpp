/*
 * settings_fuzz.cpp - libFuzzer target: arbitrary bytes as raslog.conf, read
 * by dodarir_get_cfg in a temporary root. Every read must leave both
 * delimiters NUL-terminated inside their fields, and a rewrite followed by a
 * second read must give back exactly what the first read stored.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "diag.h"
#include "dodarir.h"
#include "fuzz/fuzz_root.h"
#include "settings.h"

namespace
{

std::string conf_path;

void init()
{
    conf_path = fuzz_root() + "/etc/raslog.conf";
    /* every diagnostic is formatted, with its prefix, and thrown away */
    dodarir_set_log_con(2);
}

struct snapshot {
    raslog_filter_t filter[5];
    int32_t facility;
    dodarir_delim_block delims;
};

snapshot take()
{
    snapshot s;
    dodarir_lock hold(settings_lock);
    memcpy(s.filter, filter_table, sizeof s.filter);
    s.facility = syslog_facility.load();
    s.delims = delims;
    return s;
}

bool same(const snapshot &a, const snapshot &b)
{
    return memcmp(a.filter, b.filter, sizeof a.filter) == 0 && a.facility == b.facility &&
           strcmp(a.delims.delim_begin, b.delims.delim_begin) == 0 &&
           strcmp(a.delims.delim_end, b.delims.delim_end) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (init(), true);
    (void)ready;

    FILE *f = fopen(conf_path.c_str(), "we");
    if (f == nullptr)
        abort();
    if (size > 0 && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);

    if (dodarir_get_cfg() != 0)
        abort();
    snapshot first = take();
    if (memchr(first.delims.delim_begin, '\0', DODARIR_DELIM_LEN) == nullptr ||
        memchr(first.delims.delim_end, '\0', DODARIR_DELIM_LEN) == nullptr)
        abort();

    /* What was read survives the daemon's own rewrite and a second read. */
    if (dodarir_update_cfg() != 0 || dodarir_get_cfg() != 0)
        abort();
    if (!same(first, take()))
        abort();
    return 0;
}
