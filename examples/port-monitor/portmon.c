/*
 * portmon.c - an example in plain C (C99) of a program that logs through
 * the RAS log library: a port monitor, made up, that reports two link
 * events through the typed calls generated from its catalog, port.catalog
 * (<dodarir/catalog/port.h>). Exits 0 when both messages were handed to the
 * daemon, 1 when one was not.
 *
 * Built against the installed library only: CMakeLists.txt
 * (find_package(raslog), the shared library) or Makefile (pkg-config raslog,
 * the static library).
 */
#include <stdio.h>

#include <dodarir/catalog/port.h>
#include <dodarir/raslog.h>

int main(void)
{
    int failures = 0;
    int rc;
    raslog_fields_t sw1 = PORT_1_FIELDS;

    sw1.sw_instance = 1;
    raslog_set_ident("portmon");
    /* a monitor must never stall on its log: no waiting at all */
    raslog_set_wait_ms(0);

    rc = raslog_PORT_1(&sw1, 7, 10000);
    if (rc != 0) {
        fprintf(stderr, "portmon: PORT-1 not logged: %s\n", raslog_strerror(rc));
        failures++;
    }
    rc = raslog_PORT_2(&sw1, 7, "uplink-7", 12, 30.0);
    if (rc != 0) {
        fprintf(stderr, "portmon: PORT-2 not logged: %s\n", raslog_strerror(rc));
        failures++;
    }
    return failures == 0 ? 0 : 1;
}
