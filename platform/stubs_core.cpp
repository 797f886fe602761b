/* Placeholders (core) for platform services not built yet; each goes once its own source defines it. */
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

int sysModInit(sysmod_handle_t *) { return -1; }
int sysModClose(sysmod_handle_t *) { return -1; }
int sysCtrlGetCpSlot(sysmod_handle_t, uint32_t *) { return -1; }
int cvn_sigdefaults(const char *) { return -1; }
int portLogOpen(void) { return -1; }
int portLogClose(void) { return -1; }
int updateSyslogdConf(int) { return -1; }
int configSave(const config_save_req_t *) { return -1; }
