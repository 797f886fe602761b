/*
 * seeprom_ring_fuzz.cpp - libFuzzer target: arbitrary bytes as the SEEPROM
 * ring of the built-in chassis, shown by seeprom_store::show. At most 64
 * records come out, one line each, every line at most 251 characters with no
 * control character in it; a ring of the other byte order shows nothing.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_root.h"
#include "plat.h"
#include "seeprom_store.h"

namespace
{

constexpr uint32_t CHASSIS = 0x00010000; /* the built-in table's, with a SEEPROM */
std::string ring_path;

void init()
{
    (void)fuzz_root();
    std::string dir = plat::state_dir() + "/seeprom";
    if (!plat::make_dirs(dir))
        abort();
    ring_path = dir + "/00010000";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (init(), true);
    (void)ready;
    FILE *f = fopen(ring_path.c_str(), "we");
    if (f == nullptr || (size > 0 && fwrite(data, 1, size, f) != size) || fclose(f) != 0)
        abort();

    char *text = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&text, &len);
    if (out == nullptr)
        abort();
    int rc = seeprom_store::show(CHASSIS, out);
    fclose(out);
    /* a ring of the other byte order is refused and shows nothing */
    if (rc == seeprom_store::SEEPROM_OTHER_ORDER && len == 0)
        rc = 0;
    if (rc != 0 && rc != -1)
        abort();
    size_t lines = 0, line_len = 0;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = (unsigned char)text[i];
        if (c == '\n') {
            ++lines;
            line_len = 0;
            continue;
        }
        if (c < 0x20 || c == 0x7f || ++line_len > 251)
            abort();
    }
    if (lines > 64 || (len > 0 && text[len - 1] != '\n'))
        abort();
    free(text);
    return 0;
}
