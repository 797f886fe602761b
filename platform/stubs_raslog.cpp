/* Placeholders (raslog) for platform services not built yet; each goes once its own source defines it. */
#include <cstdint>
#include "config_save.h"
#include "cvn_signal.h"
#include "do_assert.h"
#include "dodarir_root.h"
#include "em.h"
#include "giot.h"
#include "hil.h"
#include "ipc.h"
#include "msgq.h"
#include "portlog.h"
#include "raslog.h"
#include "swd.h"
#include "syslogd_conf.h"
#include "sysmod.h"
#include "timebase.h"
#include "timer.h"
#include "plat.h"
#include "ioss_impl.h"

int raslogm_ioss_create(ioss_t *, int, const raslog_filter_t *, raslogm_cb_t, int, const char *) { return -1; }
int raslogm_msg2str_full_int(const raslog_msg_t *, char *buf, int len, int, int) { if (!buf || len < 1) return -1; buf[0] = 0; return 0; }
int raslogm_filter_check(const raslog_msg_t *, const raslog_filter_t *) { return 0; }
int raslogm_append_log(const raslog_msg_t *) { return -1; }
