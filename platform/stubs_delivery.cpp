/* Placeholders (delivery) for platform services not built yet; each goes once its own source defines it. */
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

int em_GetSwitchName(int, char *) { return -1; }
int hil_errlog_set(sysmod_handle_t, uint32_t, const void *) { return -2; }
int faboid_ns_cont(uint32_t, uint32_t *) { return -1; }
#include "seeprom_store.h"
int seeprom_store::list_objects(FILE *) { return -1; }
int seeprom_store::show(uint32_t, FILE *) { return -1; }
