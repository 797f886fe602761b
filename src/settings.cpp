/*
 * settings.cpp - the settings file raslog.conf: its writer dodarir_update_cfg
 * (main thread, on every filter, delimiter or facility notice) and its reader
 * dodarir_get_cfg (main thread at start-up, dispatcher thread on a reload).
 *
 * The writer replaces the file atomically (temporary file, fsync, rename,
 * every step through the platform's file service), so a crash at any moment
 * leaves the old or the new file whole; it never holds settings_lock while
 * it does file I/O. The reader parses aside and publishes
 * the whole set under settings_lock in one step; its parse is also what
 * dodarir-ctl check-settings runs, so the check sees the file as the daemon
 * does. Start-up removes the temporaries of a rewrite that was killed
 * (dodarir_cfg_remove_temporaries).
 *
 * A reload (dodarir_reload_cfg) and a rewrite are ordered by cfg_file_lock:
 * a rewrite's snapshot and its file are one step, and a reload first writes
 * the changes that no rewrite has written yet, then reads. So a reload never
 * publishes a file older than a change already acknowledged, whichever of
 * the two threads gets there first.
 */
#include "settings.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "diag.h"
#include "dodarir.h"

#include "config_save.h"
#include "dodarir_root.h"
#include "sysfile.h"

/* The settings of dodarir.h: the dispatcher thread writes them (management
 * requests, reloads), the main thread reads them (dispatch, rewrites). */
dodarir_mutex settings_lock;
raslog_filter_t filter_table[DODARIR_FILTERS];
dodarir_delim_block delims;
std::atomic<int32_t> syslog_facility{0};

/* Changes of the persisted settings stored in memory (counted by the
 * dispatcher, after each store), and how many of them the file holds. */
static std::atomic<uint64_t> cfg_changes{0};
static dodarir_mutex cfg_file_lock;
static uint64_t cfg_written GUARDED_BY(cfg_file_lock) = 0;

void dodarir_cfg_changed(void)
{
    cfg_changes.fetch_add(1);
}

static int update_cfg_locked(void) REQUIRES(cfg_file_lock);

/* Longest resolved path of the settings file and of its temporary. */
#define CFG_PATH_MAX 4096
/* A rewrite's temporary is "<file>.tmp.XXXXXX" beside the file it replaces:
 * six characters of its own, created with O_EXCL, so that no file or link
 * under that name is ever opened. */
#define CFG_TMP_SUFFIX ".tmp"
#define CFG_TMP_UNIQUE 6
/* The longest text of the file: five groups of four numbers, the facility
 * and two delimiters, each on its line. */
#define CFG_TEXT_MAX (DODARIR_DESTS * 4 * 12 + 12 + 2 * DODARIR_DELIM_LEN + 8)

/* Resolves the settings file under the root into path, and into target the
 * file that a rewrite replaces: path itself, or where the chain of symbolic
 * links at path ends (the file the operator linked), so that the rename
 * writes through to it instead of replacing the link. 0, or -1 when a path
 * does not fit or the links do not end. */
static int cfg_paths(char *path, char *target)
{
    if (dodarir_root_path(DODARIR_CONF_PATH, path, CFG_PATH_MAX) != 0)
        return -1;
    return sysfile_resolve_links(path, target, CFG_PATH_MAX);
}

/* Creates the temporary beside target under a name no file has yet, mode
 * 0666 less the umask (as "w+" creates a file); its name goes to tmp. The
 * descriptor, or -1. Main thread, for the rewrite. */
static int cfg_create_temp(const char *target, char *tmp)
{
    int n = snprintf(tmp, CFG_PATH_MAX, "%s%s.XXXXXX", target, CFG_TMP_SUFFIX);
    if (n < 0 || n >= CFG_PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return sysfile_create_unique(tmp, 0666);
}

/* Whether name is one of the temporaries of the file whose "<file>.tmp"
 * prefix ctx holds: "<file>.tmp" itself, as older rewrites named it, or
 * "<file>.tmp.XXXXXX". */
static int is_temporary(void *ctx, const char *name)
{
    const char *prefix = static_cast<const char *>(ctx);
    size_t plen = strlen(prefix), len = strlen(name);
    return strncmp(name, prefix, plen) == 0 &&
           (len == plen || (len == plen + 1 + CFG_TMP_UNIQUE && name[plen] == '.'));
}

/* Removes the temporaries of file from its directory: the entries only,
 * never anything a link names. Start-up, main thread. */
static void remove_temporaries_of(const char *file)
{
    char dir[CFG_PATH_MAX];
    snprintf(dir, sizeof dir, "%s", file);
    char *slash = strrchr(dir, '/');
    if (slash == nullptr)
        return;
    *slash = '\0';
    char prefix[CFG_PATH_MAX];
    int plen = snprintf(prefix, sizeof prefix, "%s%s", slash + 1, CFG_TMP_SUFFIX);
    if (plen < 0 || plen >= CFG_PATH_MAX)
        return;
    (void)sysfile_remove_entries(dir[0] != '\0' ? dir : "/", is_temporary, prefix);
}

/* Start-up, before the first rewrite: the temporaries that a rewrite killed
 * half-way left beside the settings file (and beside the file it links to)
 * are removed. */
void dodarir_cfg_remove_temporaries(void)
{
    char path[CFG_PATH_MAX], target[CFG_PATH_MAX];
    if (cfg_paths(path, target) != 0)
        return;
    remove_temporaries_of(path);
    if (strcmp(path, target) != 0)
        remove_temporaries_of(target);
}

/* Rewrites the settings file whole from the settings in memory, then hands it
 * to configSave. The new content goes to a temporary of its own beside the
 * file, is flushed and forced to storage, and only then renamed over the file
 * (over the file a symbolic link at raslog.conf names, the link staying); a
 * file the daemon may not write is left as it is, with the open-failure
 * message, as an open for writing would. A failed write, fsync, close or
 * rename leaves the previous file in place (the temporary removed) and configSave
 * is not called. 0 when the file was replaced, -1 otherwise. Main thread
 * (the event loop, the exit handler); a reload on the dispatcher thread
 * runs the same rewrite, under the same lock. */
int dodarir_update_cfg(void)
{
    dodarir_lock hold(cfg_file_lock);
    return update_cfg_locked();
}

/* The rewrite itself; every change counted before its snapshot is in the file
 * once it returns 0. */
static int update_cfg_locked(void)
{
    /* counted after their store: all of them are in the snapshot below */
    uint64_t made = cfg_changes.load();
    char path[CFG_PATH_MAX], target[CFG_PATH_MAX], tmp[CFG_PATH_MAX];
    if (cfg_paths(path, target) != 0) {
        DIAG("failed to open dodarir config file %s ..\n", DODARIR_CONF_PATH);
        return -1;
    }

    /* A consistent snapshot; the file I/O below runs without the lock. */
    dodarir_cfg s;
    {
        dodarir_lock hold(settings_lock);
        memcpy(s.filter, filter_table, sizeof s.filter);
        s.delims = delims;
        s.facility = syslog_facility.load();
    }
    /* Both fields are kept NUL-terminated; bound them all the same. */
    s.delims.delim_begin[DODARIR_DELIM_LEN - 1] = '\0';
    s.delims.delim_end[DODARIR_DELIM_LEN - 1] = '\0';

    /* Mode as "w+" would leave it: a new file gets 0666 less the umask, an
     * existing one keeps its own mode (the rename must not reset it). */
    int fd = -1;
    if (sysfile_writable(target) == 0 || errno == ENOENT)
        fd = cfg_create_temp(target, tmp);
    if (fd < 0) {
        DIAG("failed to open dodarir config file %s ..\n", path);
        return -1;
    }
    (void)sysfile_copy_mode(fd, target);

    char text[CFG_TEXT_MAX];
    size_t len = 0;
    for (int k = 0; k < DODARIR_DESTS; k++) {
        const raslog_filter_t &e = s.filter[k];
        len += (size_t)snprintf(text + len, sizeof text - len, "%d %d %d %d\n", k, e.sev, e.type,
                                e.sw);
        DIAG("set dodarir filter: %d %d %d %d\n", k, e.sev, e.type, e.sw);
    }
    len += (size_t)snprintf(text + len, sizeof text - len, "%d\n", s.facility);
    DIAG("set dodarir syslog facility: %d\n", s.facility);
    len += (size_t)snprintf(text + len, sizeof text - len, "%s\n%s\n", s.delims.delim_begin,
                            s.delims.delim_end);
    DIAG("set dodarir delimiter: begin:%s end:%s\n", s.delims.delim_begin, s.delims.delim_end);

    /* A temporary that did not reach storage whole must never replace the
     * live file: that would lose the settings it holds. */
    bool complete = true;
    if (sysfile_write(fd, text, len) != 0) {
        DIAG("fflush failed. errno=%d", errno);
        complete = false;
    }
    if (sysfile_sync(fd) != 0) {
        DIAG("fdatasync failed. errno=%d", errno);
        complete = false;
    }
    if (sysfile_close(fd) != 0 && complete) {
        DIAG("fflush failed. errno=%d", errno);
        complete = false;
    }
    if (!complete) {
        (void)sysfile_unlink(tmp);
        return -1;
    }

    if (sysfile_rename(tmp, target) != 0) {
        int err = errno;
        (void)sysfile_unlink(tmp);
        DIAG("failed to replace dodarir config file %s errno=%d\n", path, err);
        return -1;
    }
    if (sysfile_sync_dir(target) != 0)
        DIAG("fdatasync failed. errno=%d", errno);

    if (made > cfg_written)
        cfg_written = made;
    config_save_req_t req = {DODARIR_CONF_PATH, 0};
    (void)configSave(&req);
    return 0;
}

/* Reads the rest of the current line (up to and including its line end) and
 * keeps at most DODARIR_DELIM_LEN - 1 of its characters in out, NUL-terminated;
 * longer lines lose their excess. At end of file out is empty. The length
 * before the cut, its line end not counted. */
static size_t read_delim_line(FILE *f, char *out)
{
    size_t n = 0, whole = 0;
    int c;
    while ((c = getc(f)) != EOF && c != '\n') {
        if (n < DODARIR_DELIM_LEN - 1)
            out[n++] = (char)c;
        whole++;
    }
    out[n] = '\0';
    return whole;
}

/* Skips white space and tells where the next field begins. */
static long field_at(FILE *f)
{
    (void)fscanf(f, " ");
    return ftell(f);
}

/* Parses the settings file: five groups of four numbers (the first of each only
 * for the diagnostic), the facility, then lines 7 and 8 whole as the
 * delimiters. Numbers follow formatted-input rules (any run of white space
 * separates them; a field that is not a number stops all later numeric reads,
 * and unread fields keep what cfg held, 0 for the facility). After the
 * facility the rest of the line where numeric reading stopped is skipped.
 * Skipping white space before a field is what each numeric read does anyway,
 * so telling the trace where a field begins changes nothing of the parse. */
void dodarir_cfg_parse(FILE *f, dodarir_cfg *cfg, dodarir_cfg_trace *trace)
{
    dodarir_cfg_trace t;
    memset(&t, 0, sizeof t);
    t.stop_at = -1;
    t.delim_at[0] = t.delim_at[1] = -1;
    t.rest_at = -1;

    int scratch = 0;
    for (int k = 0; k < DODARIR_DESTS; k++) {
        raslog_filter_t &e = cfg->filter[k];
        t.group_at[k] = field_at(f);
        int got = fscanf(f, "%d %d %d %d\n", &scratch, &e.sev, &e.type, &e.sw);
        t.group_read[k] = got < 0 ? 0 : got;
        cfg->first[k] = scratch;
        if (got != 4 && t.stop_at < 0 && !feof(f))
            t.stop_at = ftell(f);
    }

    cfg->facility = 0;
    /* No trailing white-space directive: it would swallow an empty line 7. */
    t.facility_at = field_at(f);
    t.facility_read = fscanf(f, "%d", &cfg->facility) == 1;
    if (!t.facility_read && t.stop_at < 0 && !feof(f))
        t.stop_at = ftell(f);

    memset(&cfg->delims, 0, sizeof cfg->delims);
    int c;
    while ((c = getc(f)) != EOF && c != '\n')
        ;
    if (c != EOF) {
        t.delim_at[0] = ftell(f);
        t.delim_len[0] = read_delim_line(f, cfg->delims.delim_begin);
        if (!feof(f)) {
            t.delim_at[1] = ftell(f);
            t.delim_len[1] = read_delim_line(f, cfg->delims.delim_end);
        }
    }
    if (trace != nullptr) {
        if (!feof(f)) {
            long at = field_at(f);
            if (getc(f) != EOF)
                t.rest_at = at;
        }
        *trace = t;
    }
}

/* Loads the settings file with dodarir_cfg_parse and publishes the whole set
 * under settings_lock at once. 0, or -1 when the file cannot be opened or
 * read (nothing changes). Main thread at start-up, dispatcher thread on a
 * reload. */
int dodarir_get_cfg(void)
{
    char path[CFG_PATH_MAX], target[CFG_PATH_MAX];
    if (cfg_paths(path, target) != 0) {
        DIAG("failed to open dodarir config file %s ..\n", DODARIR_CONF_PATH);
        return -1;
    }
    FILE *f = sysfile_open_read(path);
    if (f == nullptr) {
        DIAG("failed to open dodarir config file %s ..\n", path);
        return -1;
    }

    dodarir_cfg s;
    {
        /* Unread filter fields keep the values in effect. */
        dodarir_lock hold(settings_lock);
        memcpy(s.filter, filter_table, sizeof s.filter);
    }
    dodarir_cfg_parse(f, &s, nullptr);
    /* A read error (a directory in the file's place, an I/O error) ends the
     * parse as an end of file would, with the facility and delimiters
     * missing: publishing that would reset them, so nothing changes. */
    bool unreadable = ferror(f) != 0;
    fclose(f);
    if (unreadable) {
        DIAG("failed to read dodarir config file %s ..\n", path);
        return -1;
    }
    for (int k = 0; k < DODARIR_DESTS; k++) {
        const raslog_filter_t &e = s.filter[k];
        DIAG("dodarir filter: %d %d %d %d\n", s.first[k], e.sev, e.type, e.sw);
    }
    DIAG("dodarir syslog facility: %d\n", s.facility);
    DIAG("dodarir delimiter: %s %s\n", s.delims.delim_begin, s.delims.delim_end);

    dodarir_lock hold(settings_lock);
    memcpy(filter_table, s.filter, sizeof s.filter);
    delims = s.delims;
    syslog_facility.store(s.facility);
    return 0;
}

int dodarir_reload_cfg(void)
{
    dodarir_lock hold(cfg_file_lock);
    if (cfg_written != cfg_changes.load() && update_cfg_locked() != 0) {
        DIAG("settings changed since the last rewrite cannot be written; not reloaded\n");
        return -1;
    }
    return dodarir_get_cfg();
}
