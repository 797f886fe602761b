/*
 * config_save.h - the configuration-saving service: keeps a copy of a
 * configuration file under <root>/var/lib/dodarir/saved/, replaced atomically.
 */
#ifndef DODARIR_CONFIG_SAVE_H
#define DODARIR_CONFIG_SAVE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Two words: the path of the file to save (as the daemon names it, before
 * root resolution, e.g. "/etc/raslog.conf") and a zero word. */
typedef struct config_save_req {
    const char *path;
    uintptr_t zero;
} config_save_req_t;

/* 0 on success, -1 on failure. */
int configSave(const config_save_req_t *req);

#ifdef __cplusplus
}
#endif

#endif
