/*
 * switch_names.cpp - the switch-name service: the chassis name and the names
 * of switch instances 0 and 1. They come from <root>/etc/dodarir/switchnames
 * (three lines: chassis, instance 0, instance 1) when that file exists, else
 * from the host name. Read anew at every call; any thread; never throws.
 */
#include "em.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plat.h"

namespace
{

constexpr size_t NAME_MAX_CHARS = 15; /* the 16-byte field holds 15 and the NUL */

/* Line `index` (0-based) of the names file into out: up to its first NUL,
 * without its line end and trailing carriage returns, however long the line.
 * 1 when found, 0 when the file has no such line, -1 when there is no file. */
int file_line(int index, std::string &out)
{
    FILE *f = fopen(plat::path("/etc/dodarir/switchnames").c_str(), "re");
    if (f == nullptr)
        return -1;
    char *buf = nullptr;
    size_t cap = 0;
    int found = 0;
    for (int i = 0; i <= index; ++i) {
        ssize_t n = getline(&buf, &cap, f);
        if (n < 0)
            break;
        if (i == index) {
            std::string line(buf, strnlen(buf, (size_t)n));
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            out = line;
            found = 1;
        }
    }
    free(buf);
    fclose(f);
    return found;
}

} // namespace

/* instance -1 the chassis, 0 and 1 the switch instances. A names file line
 * that is missing or empty is a failure (-1); a longer name is cut to 15
 * characters. Without the file: "<host>", "<host>-0", "<host>-1", the host
 * part cut so that the whole name keeps within 15 characters. */
extern "C" int em_GetSwitchName(int instance, char *name)
{
    if (plat::fault("em_GetSwitchName"))
        return -1;
    if (name == nullptr || instance < -1 || instance > 1)
        return -1;
    try {
        std::string s;
        int rc = file_line(instance + 1, s);
        if (rc == 0 || (rc == 1 && s.empty()))
            return -1;
        if (rc < 0) {
            char host[256] = {0};
            if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
                return -1;
            s = host;
            if (instance >= 0) {
                s.resize(std::min(s.size(), NAME_MAX_CHARS - 2));
                s += instance == 0 ? "-0" : "-1";
            }
        }
        s.resize(std::min(s.size(), NAME_MAX_CHARS));
        memcpy(name, s.c_str(), s.size() + 1);
        return 0;
    } catch (...) {
        return -1;
    }
}
