/*
 * giot.h - the dispatcher: waits on every registered I/O service and runs
 * their callbacks one at a time on its own worker thread.
 */
#ifndef DODARIR_GIOT_H
#define DODARIR_GIOT_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct giot *giot_t; /* a dispatcher */
typedef struct ioss *ioss_t; /* an I/O service: the IPC service, a RAS log subscription */

/* Creates a dispatcher in *g. 0 on success, -1 on failure. */
int giot_create(giot_t *g);

/* Hands a service to the dispatcher. 0 on success, -1 on failure (null or
 * bad handle, service already registered elsewhere). */
int giot_register(giot_t g, ioss_t svc);

/* Stops serving svc: its descriptors leave the dispatcher's wait set and it
 * may add no more, so nothing of svc is read from now on; a callback under way
 * finishes. Any thread. 0, or -1 for a bad handle. */
int giot_stop(giot_t g, ioss_t svc);

/* Runs the dispatcher for ever; the argument is a giot_t. Returns NULL only
 * when given a bad handle. */
void *giot_run(void *g);

/* Starts fn(arg) on a new detached worker thread. 0 on success, -1 on failure. */
typedef void *(*wt_fn_t)(void *);
int wt_exec(wt_fn_t fn, void *arg);

#ifdef __cplusplus
}
#endif

#endif
