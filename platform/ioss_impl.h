/*
 * ioss_impl.h - how an I/O service plugs into the dispatcher. Private to
 * platform/. A service owns descriptors; the dispatcher waits on all of them
 * and calls the service's ready() for each that becomes readable, one call at
 * a time on the dispatcher thread.
 */
#ifndef DODARIR_PLATFORM_IOSS_IMPL_H
#define DODARIR_PLATFORM_IOSS_IMPL_H

#include <cstdint>

#include "giot.h"

struct ioss {
    const char *kind; /* "ipc", "raslog", ... for diagnostics */
    int fd;           /* the service's first descriptor (listening/bound socket) */
    giot_t owner;     /* set by giot_register */
    /* Called on the dispatcher thread when fd (the service's own or one it
     * added with giot_watch) has events (EPOLLIN, EPOLLHUP, ...). */
    void (*ready)(ioss *self, int fd, uint32_t events);
};

/* Adds or removes a further descriptor of svc (an accepted connection) on the
 * dispatcher that owns svc. 0, or -1 on failure. */
int giot_watch(ioss *svc, int fd);
int giot_unwatch(ioss *svc, int fd);

/* The events a watched descriptor of svc (its own included) is waited for:
 * GIOT_READABLE as giot_watch starts it, GIOT_WRITABLE, or 0 (only errors
 * and hang-ups). With GIOT_EDGE added, an event comes once as the state is
 * reached and again only at each further change (each time the peer frees
 * room, say), not for as long as it lasts. 0, or -1 when svc does not watch
 * fd. */
#define GIOT_READABLE 0x2001u /* EPOLLIN | EPOLLRDHUP */
#define GIOT_WRITABLE 0x0004u /* EPOLLOUT */
#define GIOT_EDGE 0x80000000u /* EPOLLET */
int giot_rewatch(ioss *svc, int fd, uint32_t events);

/* Called by ready() on the dispatcher thread: the dispatcher sleeps us
 * microseconds (the longest asked for) once this round of events is served,
 * then looks at every descriptor without waiting; a round in which nobody
 * asks lets it wait again. What arrives meanwhile is taken in one go. */
void giot_nap(ioss *svc, long us);

#endif
