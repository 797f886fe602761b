/*
 * dodarir_root.h - resolution of the system's absolute paths under the
 * directory named by DODARIR_ROOT (unset or empty: "/").
 */
#ifndef DODARIR_ROOT_H
#define DODARIR_ROOT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes <root><abs_path> into out (len bytes); 0, or -1 when it does not fit.
 * abs_path must begin with '/'. */
int dodarir_root_path(const char *abs_path, char *out, size_t len);

#ifdef __cplusplus
}
#endif

#endif
