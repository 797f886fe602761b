/*
 * sysproc.h - the process service: the trigger step's shell commands and
 * the signals the daemon sends (platform/sysproc.cpp). The main thread
 * starts, waits for and reaps commands; the exit handler and the syslog
 * guard signal from their own threads.
 */
#ifndef DODARIR_SYSPROC_H
#define DODARIR_SYSPROC_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes room for need descriptors: a soft RLIMIT_NOFILE below need is raised
 * to need when the hard limit allows. 0 when there is room; -1 when there is
 * not, with the limits in *soft and *hard (0 for no bound). Start-up. */
int sysproc_fd_room(unsigned long need, unsigned long long *soft, unsigned long long *hard);

/* Starts "/bin/sh -c line" as the leader of a new process group, with this
 * process's environment and standard descriptors (every other descriptor is
 * close-on-exec), no signal blocked and SIGINT and SIGQUIT at their default.
 * The shell's pid, or -1 with errno set (EAGAIN, ENOMEM: no process now). */
pid_t sysproc_spawn_shell(const char *line);

/* Waits at most timeout_ms (>= 0) for the child pid to end, leaving it
 * unreaped. 1 when it has ended (or there is no such child left to wait
 * for), 0 when it still runs. */
int sysproc_wait_end(pid_t pid, int timeout_ms);

/* Reaps the child pid, waiting for it to end. Its wait status, or -1 when
 * there is no such child. */
int sysproc_reap(pid_t pid);

/* Makes this process the parent of every process that its commands leave
 * behind when their shell ends (a child subreaper), instead of the system's
 * first process: while one of them is this process's child, alive or ended
 * and not reaped, the number of its process group names no other group, so
 * the group can still be signalled. 0, or -1 with errno set. Start-up. */
int sysproc_adopt_orphans(void);

/* Whether this process has a child in the group pgid, ended or not: 1 yes,
 * 0 no. */
int sysproc_group_has_child(pid_t pgid);

/* Reaps, without waiting, every child that has ended. How many it reaped.
 * Only where no child is waited for by another means. */
int sysproc_reap_ended(void);

/* Sends SIGKILL to every process of the group pgid (pgid > 1). 0, or -1. */
int sysproc_kill_group(pid_t pgid);

/* Sends sig to the one process pid (pid > 0: never a group, never every
 * process). 0, or -1. */
int sysproc_signal(pid_t pid, int sig);

#ifdef __cplusplus
}
#endif

#endif
