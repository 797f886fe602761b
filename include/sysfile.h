/*
 * sysfile.h - the file service: the file operations of the daemon's own
 * files (the settings file and its rewrite, the trigger file, the start-up
 * record), at the level the daemon uses them (platform/sysfile.cpp). Any
 * thread; nothing here keeps state between calls.
 *
 * Every call fails as the system call under it would, -1 (or NULL) with
 * errno saying why. Paths are used as given: the caller resolves them under
 * the root first (dodarir_root.h). Every descriptor and stream is
 * close-on-exec, so trigger commands inherit none.
 */
#ifndef DODARIR_SYSFILE_H
#define DODARIR_SYSFILE_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where the chain of symbolic links at path ends, into out (len bytes): path
 * itself when it is not a link or names nothing; a relative link is taken
 * from the directory of the link. 0, or -1 when a path does not fit (errno
 * ENAMETOOLONG) or the chain does not end within 40 links (ELOOP). */
int sysfile_resolve_links(const char *path, char *out, size_t len);

/* 0 when this process may write the file at path (its effective ids), else
 * -1 with errno: ENOENT when there is no such file, EACCES or EROFS when it
 * may not. */
int sysfile_writable(const char *path);

/* Creates a new file for reading and writing from tmpl, a path ending in
 * "XXXXXX", whose six X are replaced with letters and digits that make a name
 * no file has yet (a file or link already there is never opened), with mode
 * less the umask. The descriptor, with tmpl holding the name; -1 when no
 * free name was found or the directory refuses it. */
int sysfile_create_unique(char *tmpl, unsigned mode);

/* Gives the open file fd the permission bits of the file at path. 0, or -1
 * when there is no file at path or the mode cannot be set. */
int sysfile_copy_mode(int fd, const char *path);

/* Opens path for writing (created with 0666 less the umask, emptied when it
 * exists). The descriptor, or -1. */
int sysfile_open_write(const char *path);

/* Writes all len bytes of buf at the file position; interrupted and short
 * writes are carried on. 0, or -1 when the file takes no more. */
int sysfile_write(int fd, const void *buf, size_t len);

/* Forces what was written to fd to storage (fsync). 0, or -1. */
int sysfile_sync(int fd);

/* Closes fd. 0, or -1 when the close reports a failed write; the
 * descriptor is closed either way. */
int sysfile_close(int fd);

/* Renames from over to in one step: a reader finds the old file or the new
 * one whole. 0, or -1 with nothing changed. */
int sysfile_rename(const char *from, const char *to);

/* Removes the directory entry path (a link itself, never what it names).
 * 0, or -1. */
int sysfile_unlink(const char *path);

/* Forces the directory that holds path to storage, so that an entry renamed
 * into it survives a power cut. 0, or -1. */
int sysfile_sync_dir(const char *path);

/* Removes every entry of dir whose name match(ctx, name) takes (non-zero):
 * the entries only, a link is removed and never followed. The number
 * removed, or -1 when dir cannot be read. */
int sysfile_remove_entries(const char *dir, int (*match)(void *ctx, const char *name), void *ctx);

/* Makes the directory path with mode less the umask (its parent must
 * exist). 0, or -1 (EEXIST when something is there already). */
int sysfile_mkdir(const char *path, unsigned mode);

/* Opens path for reading as a stream, for a parser. The stream, or NULL. */
FILE *sysfile_open_read(const char *path);

#ifdef __cplusplus
}
#endif

#endif
