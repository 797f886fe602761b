/*
 * seeprom.cpp - the SEEPROM error log: one message text, as a 256-byte
 * error-log record, written along the object chain that starts at the
 * message's errlog_oid. Runs on the main thread only, called by dispatch;
 * errlog_rec is touched by no other code.
 */
#include "seeprom.h"

#include <cstring>

#include "diag.h"

#include "hil.h"
#include "sysmod.h"
#include "totals.h"

sysmod_handle_t SysModHandle;

#define SEEPROM_TEXT_MAX (HIL_ERRLOG_REC_LEN - 5) /* 4 zero bytes, the text, its NUL */

static unsigned char errlog_rec[HIL_ERRLOG_REC_LEN]; /* rebuilt for every call */

/* Builds the record from text (cut to 251 characters, with a diagnostic) and
 * offers it, unchanged, to oid and then to each container in turn, until a
 * write succeeds (0), names an unknown object (-2), or the chain ends. A
 * record no object took after a ring write failed (-3) is counted lost; one
 * whose chain simply has no SEEPROM is not. */
bool dodarir_seeprom(const char *text, uint32_t oid)
{
    memset(errlog_rec, 0, sizeof errlog_rec);
    size_t n = strlen(text);
    if (n > SEEPROM_TEXT_MAX) {
        DIAG("seeprom errlog trancated\n");
        n = SEEPROM_TEXT_MAX;
    }
    memcpy(errlog_rec + 4, text, n);
    errlog_rec[4 + n] = '\0';

    /* the exit handler may clear the handle from another thread */
    sysmod_handle_t h = __atomic_load_n(&SysModHandle, __ATOMIC_ACQUIRE);
    uint32_t id = oid;
    bool write_failed = false;
    while (id != 0) {
        int rc = hil_errlog_set(h, id, errlog_rec);
        if (rc == 0)
            return true;
        if (rc == -2)
            break;
        if (rc == -3)
            write_failed = true;
        if (faboid_ns_cont(id, &id) != 0)
            break;
    }
    if (write_failed)
        dodarir_total_add(total_seeprom_failed);
    return false;
}
