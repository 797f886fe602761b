/*
 * timebase.h - the processor's 64-bit time base, read as two 32-bit halves,
 * and its rate. Where there is no such register the platform derives it from
 * the monotonic clock.
 */
#ifndef DODARIR_TIMEBASE_H
#define DODARIR_TIMEBASE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Time-base ticks per millisecond. */
extern uint32_t tb_ticks_p_msec;

uint32_t tb_read_upper(void);
uint32_t tb_read_lower(void);

#ifdef __cplusplus
}
#endif

#endif
