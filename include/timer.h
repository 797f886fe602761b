/*
 * timer.h - one-shot timers armed in milliseconds; each callback runs once per
 * expiry on the timer service's own thread.
 */
#ifndef DODARIR_TIMER_H
#define DODARIR_TIMER_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int timer_id_t; /* > 0 for a timer; -1 stands for none */
typedef void (*timer_cb_t)(void);

/* Creates a disarmed timer that calls cb when an armed period passes without a
 * cancel. Returns its id, or -1 on failure. */
timer_id_t createTimerCB(timer_cb_t cb, const char *name, int a, int b, int c);

/* Arms (or re-arms) id for ms milliseconds. 0, or -1 for a bad id. */
int timer_set_r(timer_id_t id, int ms);

/* Disarms id; a callback already running finishes. 0, or -1 for a bad id. */
int timer_cancel_r(timer_id_t id);

#ifdef __cplusplus
}
#endif

#endif
