/*
 * syslogd_conf.h - the system syslog daemon's configuration, written as a
 * small file under the platform's run directory.
 */
#ifndef DODARIR_SYSLOGD_CONF_H
#define DODARIR_SYSLOGD_CONF_H

#ifdef __cplusplus
extern "C" {
#endif

/* 0 on success, -1 on failure. */
int updateSyslogdConf(int flags);

#ifdef __cplusplus
}
#endif

#endif
