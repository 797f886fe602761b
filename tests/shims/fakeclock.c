/*
 * fakeclock.c - an LD_PRELOAD shim that moves the wall clock of one process:
 * gettimeofday, time and clock_gettime(CLOCK_REALTIME) return the real time
 * plus the number of seconds written in the file named by DODARIR_FAKECLOCK
 * (re-read at every call, so a test can set the clock back and forward while
 * the process runs). Used to test the watchdog's one-minute wait without
 * waiting, and time stamps past 2038 and 2106.
 */
#define _GNU_SOURCE
/* The shim defines the C library's entry points by their own names: where
 * time_t is 32 bits by default (32-bit targets) a program built with 64-bit
 * time calls the __*64 ones instead, so both sets are served here, and this
 * file must see the declarations without their 64-bit redirection. */
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static int64_t offset_seconds(void)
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
    return strtoll(buf, NULL, 10);
}

/* The real function of that name, looked up on first use by whichever thread
 * calls first; each pointer is read and written atomically, as several
 * threads may do so at once. */
#define REAL(type, name)                                                                           \
    static __typeof__(type) real;                                                                  \
    __typeof__(type) fn = __atomic_load_n(&real, __ATOMIC_ACQUIRE);                                \
    if (fn == NULL) {                                                                              \
        fn = (type)dlsym(RTLD_NEXT, name);                                                         \
        __atomic_store_n(&real, fn, __ATOMIC_RELEASE);                                             \
    }

/* A seconds field of the width the caller's time_t has; a 32-bit one wraps
 * as the real clock's would. */
#define MOVE(secs, type) ((secs) = (type)((uint64_t)(secs) + (uint64_t)offset_seconds()))

int gettimeofday(struct timeval *tv, void *tz)
{
    REAL(int (*)(struct timeval *, void *), "gettimeofday")
    int rc = fn(tv, tz);
    if (rc == 0)
        MOVE(tv->tv_sec, time_t);
    return rc;
}

int clock_gettime(clockid_t id, struct timespec *ts)
{
    REAL(int (*)(clockid_t, struct timespec *), "clock_gettime")
    int rc = fn(id, ts);
    if (rc == 0 && id == CLOCK_REALTIME)
        MOVE(ts->tv_sec, time_t);
    return rc;
}

time_t time(time_t *out)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return (time_t)-1;
    if (out != NULL)
        *out = ts.tv_sec;
    return ts.tv_sec;
}

#if __TIMESIZE == 32
/* The 64-bit entry points. Only the leading 64-bit seconds field of their
 * records is touched, so these two stand for the C library's own. */
struct timeval64 {
    int64_t tv_sec;
    int64_t tv_usec;
};
struct timespec64 {
    int64_t tv_sec;
    int32_t rest[2];
};

int __gettimeofday64(struct timeval64 *tv, void *tz)
{
    REAL(int (*)(struct timeval64 *, void *), "__gettimeofday64")
    int rc = fn(tv, tz);
    if (rc == 0 && tv != NULL)
        MOVE(tv->tv_sec, int64_t);
    return rc;
}

int __clock_gettime64(clockid_t id, struct timespec64 *ts)
{
    REAL(int (*)(clockid_t, struct timespec64 *), "__clock_gettime64")
    int rc = fn(id, ts);
    if (rc == 0 && id == CLOCK_REALTIME)
        MOVE(ts->tv_sec, int64_t);
    return rc;
}

int64_t __time64(int64_t *out)
{
    struct timespec64 ts;
    if (__clock_gettime64(CLOCK_REALTIME, &ts) != 0)
        return -1;
    if (out != NULL)
        *out = ts.tv_sec;
    return ts.tv_sec;
}
#endif
