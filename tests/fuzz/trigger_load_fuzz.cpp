/*
 * trigger_load_fuzz.cpp - libFuzzer target: arbitrary bytes as the trigger
 * file, loaded by dodarir_support_init in a temporary root. Every load must
 * leave a table of at most 160 entries, each command NUL-terminated inside
 * its field and free of the characters that end a command, the rest zero.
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
#include "triggers.h"

namespace
{

std::string trigger_path;

void init()
{
    trigger_path = fuzz_root() + "/etc/corvane/rastrigger.conf";
    dodarir_set_log_con(2); /* every diagnostic formatted, with its prefix */
}

void check_table()
{
    dodarir_lock g(trigger_lock);
    if (support_entries < 0 || support_entries > DODARIR_MAX_TRIGGERS)
        abort();
    static const trigger_entry zero{};
    for (int i = 0; i < DODARIR_MAX_TRIGGERS; i++) {
        const trigger_entry &e = trigger_table[i];
        if (i >= support_entries) {
            if (memcmp(&e, &zero, sizeof(e)) != 0)
                abort();
            continue;
        }
        const char *nul = (const char *)memchr(e.command, '\0', sizeof(e.command));
        size_t len = nul ? (size_t)(nul - e.command) : sizeof(e.command);
        if (nul == nullptr || len == 0 || len > 253 || memchr(e.command, '\n', len) ||
            memchr(e.command, ']', len) || memchr(e.command, '#', len))
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (init(), true);
    (void)ready;
    FILE *fp = fopen(trigger_path.c_str(), "we");
    if (fp == nullptr)
        abort();
    if (size > 0 && fwrite(data, 1, size, fp) != size)
        abort();
    fclose(fp);
    if (dodarir_support_init() != 0)
        abort();
    check_table();
    return 0;
}
