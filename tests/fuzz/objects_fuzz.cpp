/*
 * objects_fuzz.cpp - libFuzzer target: arbitrary bytes as the object table
 * <root>/etc/dodarir/objects, taken by the object-id walk and the table
 * listing. The listing always works, and a walk from any listed object ends
 * within as many steps as the table has objects (a table whose chains loop
 * is refused).
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_root.h"
#include "hil.h"
#include "plat.h"
#include "seeprom_store.h"

namespace
{

std::string objects_path;

void init()
{
    (void)fuzz_root();
    if (!plat::make_dirs(plat::conf_dir()))
        abort();
    objects_path = plat::conf_dir() + "/objects";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (init(), true);
    (void)ready;
    static time_t stamp = 1000000;

    FILE *f = fopen(objects_path.c_str(), "we");
    if (f == nullptr || (size > 0 && fwrite(data, 1, size, f) != size) || fclose(f) != 0)
        abort();
    /* a time stamp of its own, so that every input is read as a new file */
    struct timespec ts[2] = {{++stamp, 0}, {stamp, 0}};
    if (utimensat(AT_FDCWD, objects_path.c_str(), ts, 0) != 0)
        abort();

    char *text = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&text, &len);
    if (out == nullptr || seeprom_store::list_objects(out) != 0)
        abort();
    fclose(out);
    std::vector<uint32_t> listed;
    for (char *line = strchr(text, '\n'); line != nullptr; line = strchr(line + 1, '\n')) {
        unsigned oid;
        if (sscanf(line + 1, "0x%x", &oid) == 1)
            listed.push_back(oid);
    }
    free(text);
    /* a few walks: each step looks at the file again */
    for (size_t k = 0; k < listed.size() && k < 4; ++k) {
        uint32_t id = listed[k * (listed.size() - 1) / 3 % listed.size()];
        size_t steps = 0;
        uint32_t next;
        while (faboid_ns_cont(id, &next) == 0) {
            if (++steps > listed.size())
                abort();
            id = next;
        }
    }
    return 0;
}
