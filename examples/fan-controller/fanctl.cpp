/*
 * fanctl.cpp - an example of a program that logs through the RAS log
 * library: a fan controller, made up, that reports what it finds in its fan
 * trays through the typed calls generated from its own catalog, fan.catalog
 * (<dodarir/catalog/fan.h>). It runs once through a short story of its trays
 * and exits: 0 when every message was handed to the daemon, 1 when one was
 * not (each failure named on standard error).
 *
 * Built against the installed library only: CMakeLists.txt
 * (find_package(raslog)) or Makefile (pkg-config raslog).
 */
#include <cstdio>
#include <cstdlib>

#include <dodarir/catalog/fan.h>
#include <dodarir/raslog.h>

namespace
{

int failures = 0;

/* A call's result: said on standard error when the message did not go. */
void check(const char *what, int rc)
{
    if (rc == 0)
        return;
    std::fprintf(stderr, "fanctl: %s not logged: %s\n", what, raslog_strerror(rc));
    failures++;
}

} // namespace

int main(int argc, char **argv)
{
    int trays = argc > 1 ? std::atoi(argv[1]) : 4;
    if (trays < 1 || trays > 16) {
        std::fprintf(stderr, "usage: fanctl [TRAYS]   (1 to 16, default 4)\n");
        return 2;
    }
    raslog_set_ident("fanctl");

    check("FAN-1", raslog_FAN_1(nullptr, trays));
    check("FAN-2", raslog_FAN_2(nullptr, 2, 900, 1200));

    /* switch-scoped: the tray cools switch instance 0 */
    raslog_fields_t on_sw0 = FAN_3_FIELDS;
    on_sw0.sw_instance = 0;
    check("FAN-3", raslog_FAN_3(&on_sw0, trays, "bearing seized"));

    check("FAN-4", raslog_FAN_4(nullptr, 41.5, "inlet-left"));
    check("FAN-5", raslog_FAN_5(nullptr, 1, 90.0, 7));

    if (raslog_lost_count() != 0)
        std::fprintf(stderr, "fanctl: %llu messages lost\n",
                     (unsigned long long)raslog_lost_count());
    return failures == 0 ? 0 : 1;
}
