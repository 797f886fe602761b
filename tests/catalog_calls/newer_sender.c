/*
 * newer_sender.c - a program built against a newer catalog than the
 * daemon's (newer.catalog): it logs DEMO-4 reworded, DEMO-6 and DEMO-13,
 * which the daemon's catalogs lack, through the typed calls of its generated
 * header and libraslog. argv[1] is DEMO-4's text. Exit 0 when each call
 * handed its message over; else the calls that failed on standard error.
 */
#include <newer_demo.h>

#include <stdio.h>

int main(int argc, char **argv)
{
    int rc[3], i, failed = 0;
    raslog_fields_t f = DEMO_13_FIELDS;

    f.sw_instance = 1;
    rc[0] = raslog_DEMO_4(NULL, argc > 1 ? argv[1] : "newer");
    rc[1] = raslog_DEMO_6(NULL, "eth1", 3, -7, 0.25);
    rc[2] = raslog_DEMO_13(&f, 2, 11.5);
    for (i = 0; i < 3; ++i) {
        if (rc[i] != 0) {
            fprintf(stderr, "newer_sender: call %d: %s\n", i + 1, raslog_strerror(rc[i]));
            failed = 1;
        }
    }
    return failed;
}
