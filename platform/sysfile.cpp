/*
 * sysfile.cpp - the file service (sysfile.h): the daemon's own file
 * operations over the system's calls. Called from the main thread (the
 * settings rewrite, start-up) and the dispatcher thread (a reload); keeps no
 * state but the fallback count of sysfile_create_unique.
 *
 * In the test build each call fails under its own name through the fault
 * switch: -1 (NULL for the stream) with errno EIO, ENOSPC for a write.
 */
#include "sysfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "plat.h"

namespace
{

constexpr int MAX_LINKS = 40;        /* links followed to find a file, at most */
constexpr int UNIQUE_LEN = 6;        /* the X at the end of a template */
constexpr int UNIQUE_ATTEMPTS = 100; /* names tried before giving up */

std::atomic<unsigned> unique_count{0}; /* makes names differ without entropy */

/* Six characters for a new name: from the kernel's random source, or early in
 * boot, before it has entropy, from the clock, the pid and a count. */
void unique_chars(char *out)
{
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char rnd[UNIQUE_LEN];
    if (getrandom(rnd, sizeof rnd, GRND_NONBLOCK) != (ssize_t)sizeof rnd) {
        struct timespec t = {};
        if (clock_gettime(CLOCK_REALTIME, &t) != 0)
            t.tv_nsec = 0; /* the pid and the count still differ */
        unsigned long v =
            (unsigned long)t.tv_nsec ^ ((unsigned long)getpid() << 16) ^ ++unique_count;
        for (size_t i = 0; i < sizeof rnd; i++, v /= 61)
            rnd[i] = (unsigned char)(v + i * 7);
    }
    for (size_t i = 0; i < sizeof rnd; i++)
        out[i] = chars[rnd[i] % (sizeof chars - 1)];
}

} // namespace

int sysfile_resolve_links(const char *path, char *out, size_t len)
{
    if (plat::fault("sysfile_resolve_links")) {
        errno = EIO;
        return -1;
    }
    if (path == nullptr || out == nullptr) {
        errno = EINVAL;
        return -1;
    }
    size_t n = strlen(path);
    if (n >= len) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(out, path, n + 1);
    for (int hops = 0; hops < MAX_LINKS; hops++) {
        char link[PATH_MAX];
        ssize_t got = readlink(out, link, sizeof link - 1);
        if (got < 0)
            return 0; /* not a link (or missing): the file itself */
        link[got] = '\0';
        char next[PATH_MAX];
        const char *slash = strrchr(out, '/');
        int m;
        if (link[0] == '/' || slash == nullptr)
            m = snprintf(next, sizeof next, "%s", link);
        else
            m = snprintf(next, sizeof next, "%.*s/%s", (int)(slash - out), out, link);
        if (m < 0 || (size_t)m >= len || (size_t)m >= sizeof next) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(out, next, (size_t)m + 1);
    }
    errno = ELOOP;
    return -1;
}

int sysfile_writable(const char *path)
{
    if (plat::fault("sysfile_writable")) {
        errno = EIO;
        return -1;
    }
    return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS);
}

int sysfile_create_unique(char *tmpl, unsigned mode)
{
    if (plat::fault("sysfile_create_unique")) {
        errno = EIO;
        return -1;
    }
    size_t n = tmpl == nullptr ? 0 : strlen(tmpl);
    if (n < (size_t)UNIQUE_LEN || strcmp(tmpl + n - UNIQUE_LEN, "XXXXXX") != 0) {
        errno = EINVAL;
        return -1;
    }
    for (int attempt = 0; attempt < UNIQUE_ATTEMPTS; attempt++) {
        unique_chars(tmpl + n - UNIQUE_LEN);
        int fd = open(tmpl, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, (mode_t)mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

int sysfile_copy_mode(int fd, const char *path)
{
    if (plat::fault("sysfile_copy_mode")) {
        errno = EIO;
        return -1;
    }
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    return fchmod(fd, st.st_mode & 07777);
}

int sysfile_open_write(const char *path)
{
    if (plat::fault("sysfile_open_write")) {
        errno = EIO;
        return -1;
    }
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

int sysfile_write(int fd, const void *buf, size_t len)
{
    if (plat::fault("sysfile_write")) {
        errno = ENOSPC;
        return -1;
    }
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        done += (size_t)n;
    }
    return 0;
}

int sysfile_sync(int fd)
{
    if (plat::fault("sysfile_sync")) {
        errno = EIO;
        return -1;
    }
    return fsync(fd);
}

int sysfile_close(int fd)
{
    if (plat::fault("sysfile_close")) {
        (void)close(fd);
        errno = EIO;
        return -1;
    }
    return close(fd);
}

int sysfile_rename(const char *from, const char *to)
{
    if (plat::fault("sysfile_rename")) {
        errno = EIO;
        return -1;
    }
    return rename(from, to);
}

int sysfile_unlink(const char *path)
{
    if (plat::fault("sysfile_unlink")) {
        errno = EIO;
        return -1;
    }
    return unlink(path);
}

int sysfile_sync_dir(const char *path)
{
    if (plat::fault("sysfile_sync_dir")) {
        errno = EIO;
        return -1;
    }
    char dir[PATH_MAX];
    if (path == nullptr || snprintf(dir, sizeof dir, "%s", path) >= (int)sizeof dir) {
        errno = ENAMETOOLONG;
        return -1;
    }
    char *slash = strrchr(dir, '/');
    if (slash == nullptr)
        snprintf(dir, sizeof dir, ".");
    else if (slash == dir)
        dir[1] = '\0';
    else
        *slash = '\0';
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = fsync(fd);
    int saved = errno;
    close(fd);
    errno = saved;
    return rc;
}

int sysfile_remove_entries(const char *dir, int (*match)(void *ctx, const char *name), void *ctx)
{
    if (plat::fault("sysfile_remove_entries")) {
        errno = EIO;
        return -1;
    }
    DIR *d = opendir(dir);
    if (d == nullptr)
        return -1;
    int removed = 0;
    while (struct dirent *e = readdir(d))
        if (match(ctx, e->d_name) && unlinkat(dirfd(d), e->d_name, 0) == 0)
            removed++;
    closedir(d);
    return removed;
}

int sysfile_mkdir(const char *path, unsigned mode)
{
    if (plat::fault("sysfile_mkdir")) {
        errno = EIO;
        return -1;
    }
    return mkdir(path, (mode_t)mode);
}

FILE *sysfile_open_read(const char *path)
{
    if (plat::fault("sysfile_open_read")) {
        errno = EIO;
        return nullptr;
    }
    return fopen(path, "re");
}
