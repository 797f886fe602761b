/*
 * fakeclock.c - an LD_PRELOAD shim that moves the wall clock of one process:
 * gettimeofday and clock_gettime(CLOCK_REALTIME) return the real time plus the
 * number of seconds written in the file named by DODARIR_FAKECLOCK (re-read
 * at every call, so a test can set the clock back and forward while the
 * process runs). Used to test the watchdog's one-minute wait without waiting.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static long offset_seconds(void)
{
    const char *path = getenv("DODARIR_FAKECLOCK");
    if (path == NULL)
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[32];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    return strtol(buf, NULL, 10);
}

/* The real functions are looked up on first use by whichever thread calls
 * first; the pointers are read and written atomically, as several threads may
 * do so at once. */
int gettimeofday(struct timeval *tv, void *tz)
{
    static int (*real)(struct timeval *, void *);
    int (*fn)(struct timeval *, void *) = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
    if (fn == NULL) {
        fn = (int (*)(struct timeval *, void *))dlsym(RTLD_NEXT, "gettimeofday");
        __atomic_store_n(&real, fn, __ATOMIC_RELEASE);
    }
    int rc = fn(tv, tz);
    if (rc == 0)
        tv->tv_sec += offset_seconds();
    return rc;
}

int clock_gettime(clockid_t id, struct timespec *ts)
{
    static int (*real)(clockid_t, struct timespec *);
    int (*fn)(clockid_t, struct timespec *) = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
    if (fn == NULL) {
        fn = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
        __atomic_store_n(&real, fn, __ATOMIC_RELEASE);
    }
    int rc = fn(id, ts);
    if (rc == 0 && id == CLOCK_REALTIME)
        ts->tv_sec += offset_seconds();
    return rc;
}
