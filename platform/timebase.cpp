/*
 * timebase.cpp - the processor's time base and its rate. On PowerPC the
 * 64-bit time-base register, read half by half with mftbu/mftb, at the rate
 * /proc/cpuinfo gives as "timebase" (Hz); without that rate, and on other
 * processors, a 64-bit count of CLOCK_MONOTONIC nanoseconds instead. The
 * source is chosen once, before main. Safe from any thread and from signal
 * handlers (register reads, clock_gettime).
 */
#include "timebase.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plat.h"

/* Ticks per millisecond: one tick is one nanosecond of the monotonic clock,
 * unless the register's rate is known. */
uint32_t tb_ticks_p_msec = 1000000;

namespace plat
{

uint64_t cpuinfo_timebase_hz(FILE *cpuinfo)
{
    char line[256];
    while (fgets(line, sizeof line, cpuinfo) != nullptr) {
        /* "timebase\t: 512000000" */
        if (strncmp(line, "timebase", 8) != 0)
            continue;
        const char *p = line + 8;
        p += strspn(p, " \t");
        if (*p != ':')
            continue;
        char *end = nullptr;
        unsigned long long hz = strtoull(p + 1, &end, 10);
        if (end != p + 1 && (*end == '\n' || *end == '\0' || *end == ' ') && hz >= 1000 &&
            hz / 1000 <= UINT32_MAX)
            return hz;
    }
    return 0;
}

uint64_t monotonic_ns()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

} // namespace plat

namespace
{

#if defined(__powerpc__) || defined(__powerpc64__)
bool choose_register()
{
    FILE *f = fopen("/proc/cpuinfo", "re");
    if (f == nullptr)
        return false;
    uint64_t hz = plat::cpuinfo_timebase_hz(f);
    fclose(f);
    if (hz == 0)
        return false;
    tb_ticks_p_msec = (uint32_t)(hz / 1000);
    return true;
}
const bool from_register = choose_register();
#endif

} // namespace

/* Each half of the monotonic count comes from a fresh clock reading, as two
 * reads of the register would; the caller re-reads the upper half until it
 * holds still. */
uint32_t tb_read_upper(void)
{
#if defined(__powerpc__) || defined(__powerpc64__)
    if (from_register) {
        uint32_t v;
        __asm__ volatile("mftbu %0" : "=r"(v));
        return v;
    }
#endif
    return (uint32_t)(plat::monotonic_ns() >> 32);
}

uint32_t tb_read_lower(void)
{
#if defined(__powerpc__) || defined(__powerpc64__)
    if (from_register) {
        uint32_t v;
        __asm__ volatile("mftb %0" : "=r"(v));
        return v;
    }
#endif
    return (uint32_t)plat::monotonic_ns();
}
