/*
 * switch_names_fuzz.cpp - libFuzzer target: arbitrary bytes as the switch
 * names file <root>/etc/dodarir/switchnames, read by em_GetSwitchName for
 * the chassis and both instances. Each answer matches the file's line (up to
 * a NUL, trailing carriage returns dropped, at most 15 characters; an empty
 * or missing line fails) and is NUL-terminated inside its 16 bytes.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "em.h"
#include "fuzz/fuzz_root.h"
#include "plat.h"

namespace
{

std::string names_path;

void init()
{
    (void)fuzz_root();
    if (!plat::make_dirs(plat::conf_dir()))
        abort();
    names_path = plat::conf_dir() + "/switchnames";
}

/* What line `index` of the file must give: "" for a failure. */
std::string expected(const uint8_t *data, size_t size, int index)
{
    std::string text((const char *)data, size);
    size_t pos = 0;
    for (int i = 0; i < index; ++i) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            return "";
        pos = nl + 1;
    }
    if (pos >= text.size())
        return "";
    std::string line = text.substr(pos, text.find('\n', pos) - pos);
    line = line.substr(0, strnlen(line.c_str(), line.size()));
    while (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line.substr(0, 15);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (init(), true);
    (void)ready;
    FILE *f = fopen(names_path.c_str(), "we");
    if (f == nullptr || (size > 0 && fwrite(data, 1, size, f) != size) || fclose(f) != 0)
        abort();
    for (int instance = -1; instance <= 1; ++instance) {
        char name[16];
        memset(name, 0x5a, sizeof name);
        int rc = em_GetSwitchName(instance, name);
        std::string want = expected(data, size, instance + 1);
        if (rc != (want.empty() ? -1 : 0))
            abort();
        if (rc == 0 && (memchr(name, '\0', sizeof name) == nullptr || want != name))
            abort();
    }
    return 0;
}
