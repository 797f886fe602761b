/* Placeholders (ipc) for platform services not built yet; each goes once its own source defines it. */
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

// Fails the ipc, giot and wt_exec calls at once: the int functions return -1 without reading an
// argument, so no callback is kept or run.
int ipcDebugLevel;
int giot_create(giot_t *) { return -1; }
int giot_register(giot_t, ioss_t) { return -1; }
// Returns immediately, so a thread started on it would end at once.
void *giot_run(void *) { return nullptr; }
int wt_exec(wt_fn_t, void *) { return -1; }
// Leaves the ioss_t unwritten; test the result before using it.
int ipc_ioss_create(ioss_t *, const char *, int, int, int) { return -1; }
int ipcRegisterCBlw(uint32_t, ipc_cb_t, void *) { return -1; }
int ipcSend(void *, uint32_t, const void *, int32_t, int) { return -1; }
void ipcExit(void) {}
int giot_watch(ioss *, int) { return -1; }
int giot_unwatch(ioss *, int) { return -1; }
