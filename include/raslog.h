/*
 * raslog.h - the RAS log library as the daemon calls it: the subscription that
 * delivers messages, the message catalog, formatting, the filter check, the
 * compact-flash log, message-id text conversion and the destination names.
 */
#ifndef DODARIR_RASLOG_H
#define DODARIR_RASLOG_H

#include <stdint.h>

#include "giot.h"
#include "raslog_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Console diagnostic level: > 0 prints diagnostics, > 1 adds "fun:%s ln:%d ".
 * Written by one thread at a time; read with relaxed atomic loads. */
extern int log_con;

/* The message catalog handle given to rlmc_get_msg. */
extern void *msg_cat;

typedef void (*raslogm_cb_t)(const raslog_msg_t *msg);

/* Binds the intake socket and returns its service in *svc; once the service is
 * registered with a dispatcher, cb runs on the dispatcher thread for each
 * datagram of exactly 528 bytes that passes *filter (which must stay valid).
 * 0 on success, -1 on failure. */
int raslogm_ioss_create(ioss_t *svc, int flags, const raslog_filter_t *filter, raslogm_cb_t cb,
                        int nmsgs, const char *name);

/* Removes the intake socket's file at exit, if it is still the one svc bound;
 * the socket itself stays open until the process ends (the dispatcher may be
 * reading it). Safe from any thread; a null or unknown svc does nothing. */
void raslogm_ioss_unlink(ioss_t svc);

/* Stops the subscription taking messages: from now on a sender's datagram is
 * refused (EPIPE), and what the socket already holds is handed to the
 * callback on the dispatcher thread as usual. Waits at most timeout_ms for
 * that: 0 once everything the socket held has been handed over, -1 on a
 * time-out or a bad handle. Any thread but the dispatcher's; again after the
 * first call, it only waits. */
int raslogm_ioss_shutdown(ioss_t svc, int timeout_ms);

/* Shuts the subscription as raslogm_ioss_shutdown does and hands nothing more
 * to the callback: once the record being handed over (if any) has been taken,
 * every record the socket still holds is taken off it and counted, on this
 * thread or the dispatcher's, without waiting on the dispatcher. Returns how
 * many records of the right size that passed the filter were so taken since
 * it was created (0 for a null or foreign handle). Any thread but the
 * dispatcher's. */
unsigned long long raslogm_ioss_abandon(ioss_t svc);

/* How many records of the right size the subscription's filter has refused
 * (never shown to the callback) since it was created; 0 for a null or
 * foreign handle. Any thread. */
unsigned long long raslogm_ioss_refused(ioss_t svc);

/* The catalog's 160-byte definition of id, or NULL when the id is unknown. */
const rlmc_def_t *rlmc_get_msg(void *cat, uint32_t id);

/* Formats msg into buf (NUL-terminated within len bytes); returns the length
 * of the text, or -1 when buf is NULL or len < 1. Never reads outside msg. */
int raslogm_msg2str_full_int(const raslog_msg_t *msg, char *buf, int len, int a, int b);

/* Non-zero when msg passes the filter entry. */
int raslogm_filter_check(const raslog_msg_t *msg, const raslog_filter_t *entry);

/* Appends msg to the compact-flash log; RASLOG_SUCCESS (0) or negative. */
int raslogm_append_log(const raslog_msg_t *msg);

/* Opens the compact-flash log before the first append: creates it with its
 * whole extent allocated, maps it and sets aside the descriptor that a later
 * open of its path needs, so that neither the first append nor a process out
 * of descriptors meets the cost. RASLOG_SUCCESS, or negative when the log
 * cannot be opened now (appends try again). */
int raslogm_open_log(void);

/* Gives back the memory of the compact-flash log's mapping that appends made
 * resident, all but the part in use, once appends have paused for a moment.
 * -1 when nothing is left to give back; else the milliseconds after which a
 * call will give it back, if no append comes first. Any thread. */
int raslogm_trim_log(void);

/* Why the last failed raslogm_append_log or raslogm_open_log failed, in a
 * few words ("No space left on device", "it is not a regular file"); "" when
 * none has failed. Never NULL. */
const char *raslogm_append_log_failure(void);

/* The sequence number of the newest record in the compact-flash log into
 * *seq, 0 when it holds none; opens the log as an append would. RASLOG_SUCCESS
 * (0), or negative when there is no usable log. */
int raslogm_cflog_newest(uint64_t *seq);

/* Resolves a text id ("LOGD-1003") or a number in C syntax ("0x50003",
 * "327683") into *id; 0 when the catalog knows it, -1 otherwise. */
int raslogm_find_msg_id(const char *text, uint32_t *id);

/* Writes the text id of id into buf, at most RASLOG_ID_STR_LEN bytes with the
 * NUL; an unknown id is written as its number, "0x%x". 0, or -1 if unknown. */
#define RASLOG_ID_STR_LEN 32
int raslogm_find_msg_id_string(uint32_t id, char *buf);

/* Destination names, one 16-byte record per destination 0 to 4, the name
 * NUL-terminated in bytes 4 to 15. */
typedef struct raslog_dest {
    int32_t dest;
    char name[12];
} raslog_dest_t;
int dodarir_get_destinations(raslog_dest_t **table);

#ifdef __cplusplus
}
#endif

#endif
