/*
 * pidfile.h - the lock that keeps one daemon per root: the pid file
 * <root>/run/dodarir/dodarir.pid, held with flock for the life of the
 * process. Start-up takes it before any socket exists; the exit handler
 * removes it after the sockets.
 */
#ifndef DODARIR_PIDFILE_H
#define DODARIR_PIDFILE_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Takes the lock and writes this process's pid into the file. A file left by
 * a daemon that is gone holds no lock and is taken over. 0; -1 when another
 * process holds the lock, with its pid in *holder (0 when the file does not
 * name one); -2 when the file cannot be made or locked (errno says why). The
 * path goes to path (len bytes) in every case. */
int pidfile_lock(pid_t *holder, char *path, size_t len);

/* The pid that the file named when pidfile_lock took it over: the file of a
 * daemon that ended without removing it (killed, crashed, the power lost),
 * since every end through the exit handler removes it. 0 when the file was
 * new or named no pid. */
pid_t pidfile_previous(void);

/* Removes the pid file if it is still the one this process locked; the lock
 * itself goes with the process. Safe from any thread, and when nothing was
 * locked. */
void pidfile_remove(void);

#ifdef __cplusplus
}
#endif

#endif
