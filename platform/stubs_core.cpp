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

uint32_t tb_ticks_p_msec = 1;
MSG_Q_ID msgQCreate(int, int, int, const char *) { return nullptr; }
int msgQSend(MSG_Q_ID, const void *, int, int, int) { return -1; }
int msgQReceive(MSG_Q_ID, void *, int, int) { return -1; }
int swd_init(const char *) { return -1; }
int swd_register(const char *, int, int, int, int, int) { return -1; }
int swd_refresh_to(void) { return -1; }
int do_assert(const char *, const char *, uint32_t, ...) { return 0; }
timer_id_t createTimerCB(timer_cb_t, const char *, int, int, int) { return -1; }
int timer_set_r(timer_id_t, int) { return -1; }
int timer_cancel_r(timer_id_t) { return -1; }
int sysModInit(sysmod_handle_t *) { return -1; }
int sysModClose(sysmod_handle_t *) { return -1; }
int sysCtrlGetCpSlot(sysmod_handle_t, uint32_t *) { return -1; }
int cvn_sigdefaults(const char *) { return -1; }
int portLogOpen(void) { return -1; }
int portLogClose(void) { return -1; }
int updateSyslogdConf(int) { return -1; }
int configSave(const config_save_req_t *) { return -1; }
uint32_t tb_read_upper(void) { return 0; }
uint32_t tb_read_lower(void) { return 0; }
