/* Placeholders for the platform services until each has its own source. */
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

// Lets callers link and take their failure paths: most int services here return -1 at once. No
// function reads or changes the four globals, and no state passes between calls. Output arguments
// stay unwritten, apart from two text buffers that are set to an empty string.
int log_con;
void *msg_cat;
int ipcDebugLevel;
// One rather than zero, so dividing a tick count by it stays defined.
uint32_t tb_ticks_p_msec = 1;

int raslogm_ioss_create(ioss_t *, int, const raslog_filter_t *, raslogm_cb_t, int, const char *) { return -1; }
const rlmc_def_t *rlmc_get_msg(void *, uint32_t) { return nullptr; }
// Succeeds with an empty text: a len of 1 is enough, for the NUL alone.
int raslogm_msg2str_full_int(const raslog_msg_t *, char *buf, int len, int, int) { if (!buf || len < 1) return -1; buf[0] = 0; return 0; }
int raslogm_filter_check(const raslog_msg_t *, const raslog_filter_t *) { return 0; }
int raslogm_append_log(const raslog_msg_t *) { return -1; }
int raslogm_find_msg_id(const char *, uint32_t *) { return -1; }
// Fails, yet terminates buf, so printing it after the -1 shows an empty string.
int raslogm_find_msg_id_string(uint32_t, char *buf) { if (buf) buf[0] = 0; return -1; }
int dodarir_get_destinations(raslog_dest_t **) { return -1; }
int giot_create(giot_t *) { return -1; }
int giot_register(giot_t, ioss_t) { return -1; }
void *giot_run(void *) { return nullptr; }
int wt_exec(wt_fn_t, void *) { return -1; }
// No queue is made; send and receive below fail for any id, this null included.
MSG_Q_ID msgQCreate(int, int, int, const char *) { return nullptr; }
int msgQSend(MSG_Q_ID, const void *, int, int, int) { return -1; }
int msgQReceive(MSG_Q_ID, void *, int, int) { return -1; }
int swd_init(const char *) { return -1; }
int swd_register(const char *, int, int, int, int, int) { return -1; }
int swd_refresh_to(void) { return -1; }
// Returns to its caller, so the code after an assertion still runs.
int do_assert(const char *, const char *, uint32_t, ...) { return 0; }
// The callback is dropped and never runs; arming or cancelling the returned -1 fails too.
timer_id_t createTimerCB(timer_cb_t, const char *, int, int, int) { return -1; }
int timer_set_r(timer_id_t, int) { return -1; }
int timer_cancel_r(timer_id_t) { return -1; }
int ipc_ioss_create(ioss_t *, const char *, int, int, int) { return -1; }
int ipcRegisterCBlw(uint32_t, ipc_cb_t, void *) { return -1; }
int ipcSend(void *, uint32_t, const void *, int32_t, int) { return -1; }
void ipcExit(void) {}
int sysModInit(sysmod_handle_t *) { return -1; }
int sysModClose(sysmod_handle_t *) { return -1; }
int sysCtrlGetCpSlot(sysmod_handle_t, uint32_t *) { return -1; }
int cvn_sigdefaults(const char *) { return -1; }
int portLogOpen(void) { return -1; }
int portLogClose(void) { return -1; }
int updateSyslogdConf(int) { return -1; }
int configSave(const config_save_req_t *) { return -1; }
// Both halves stay 0, so a loop re-reading the upper half until it is steady ends, and measured
// intervals are 0.
uint32_t tb_read_upper(void) { return 0; }
uint32_t tb_read_lower(void) { return 0; }
int em_GetSwitchName(int, char *) { return -1; }
// Gives -2, which a comparison with -1 alone does not match.
int hil_errlog_set(sysmod_handle_t, uint32_t, const void *) { return -2; }
int faboid_ns_cont(uint32_t, uint32_t *) { return -1; }
// The buffer is not even terminated, so it must not be read after the -1.
int dodarir_root_path(const char *, char *, size_t) { return -1; }
int giot_watch(ioss *, int) { return -1; }
int giot_unwatch(ioss *, int) { return -1; }
