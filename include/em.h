/*
 * em.h - the switch-name service: the chassis name and the names of switch
 * instances 0 and 1, from <root>/etc/dodarir/switchnames when present, else
 * derived from the host name.
 */
#ifndef DODARIR_EM_H
#define DODARIR_EM_H

#ifdef __cplusplus
extern "C" {
#endif

/* instance -1 is the chassis, 0 and 1 the switch instances. On 0 the 16-byte
 * name holds a NUL-terminated name of at most 15 characters; non-zero on
 * failure (unknown instance, null name). */
int em_GetSwitchName(int instance, char *name);

#ifdef __cplusplus
}
#endif

#endif
