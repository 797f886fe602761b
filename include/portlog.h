/*
 * portlog.h - the port log device: a small file under the platform's log
 * directory that the daemon keeps open.
 */
#ifndef DODARIR_PORTLOG_H
#define DODARIR_PORTLOG_H

#ifdef __cplusplus
extern "C" {
#endif

/* A non-negative descriptor on success, negative on failure. */
int portLogOpen(void);

/* 0, or -1 when the device is not open. */
int portLogClose(void);

#ifdef __cplusplus
}
#endif

#endif
