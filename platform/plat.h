/*
 * plat.h - what the platform services share and the daemon never sees: the
 * root directory, the platform's own directories, the fault switch of the
 * test build and the descriptor helpers. Private to platform/ (and to tests of the platform).
 */
#ifndef DODARIR_PLATFORM_PLAT_H
#define DODARIR_PLATFORM_PLAT_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace plat
{

/* The root directory from DODARIR_ROOT ("" stands for "/"), read once. */
const std::string &root();

/* <root><abs>, abs beginning with '/'. */
std::string path(const std::string &abs);

/* The paths of the platform's directories under the root: run/dodarir,
 * var/lib/dodarir, var/log/dodarir, etc/dodarir. Looking a path up never
 * creates anything (the tools look them up too); whoever writes a file there
 * creates its directory first with make_dirs. */
std::string run_dir();
std::string state_dir();
std::string log_dir();
std::string conf_dir();

/* The pieces of text between the sep characters, in order: "a,,b," gives
 * "a", "" and "b" (a sep at the end starts no further piece). */
std::vector<std::string> split(const std::string &text, char sep);

/* Renames the file at path aside, to "<path>.<tag>-N" with the lowest N from 1
 * that names nothing yet (an existing file is never replaced), and returns
 * the new path; "" when it cannot be renamed (errno says why). For a store
 * that finds a file it cannot use: the file is kept for the operator. */
std::string keep_aside(const std::string &path, const char *tag);

/* Starts fn on a detached thread named name (at most 15 characters, as
 * /proc/<pid>/task/<tid>/comm and ps show it; docs/threads.md lists them),
 * with SIGPIPE, SIGTERM, SIGINT and SIGHUP blocked (set before the thread
 * exists, so none of them ever lands on it: signals sent to the process reach
 * the main thread). false when it cannot start. */
bool start_thread(const char *name, std::function<void()> fn);

/* Opens the regular file at path with flags, O_NOFOLLOW and O_CLOEXEC added
 * (never through a symbolic link planted in its place), creating it with mode
 * when flags hold O_CREAT. The descriptor, with the file's status in *st when
 * st is not null; -1 with errno ELOOP for a link, EINVAL for a file of another
 * kind, else the open's own. */
int open_regular(const std::string &path, int flags, unsigned mode, struct stat *st = nullptr);

/* The reason an open_regular failed with err, for a message. */
const char *open_failure(int err);

/* Writes all len bytes of buf to fd, at offset off with pwrite or at the file
 * position when off is negative; interrupted and short writes are carried on.
 * false on any failure. */
bool write_all(int fd, const void *buf, size_t len, off_t off = -1);

/* mkdir -p with mode; true when the directory exists afterwards, else false
 * with errno saying why (ENOTDIR when something else is at the path). */
bool make_dirs(const std::string &dir, unsigned mode = 0755);

/* Creates the run directory when missing and checks it component by
 * component below the root: each a directory, none a symbolic link, so the
 * pid file and the sockets are never made through a link planted there.
 * true when it is so; false with errno ELOOP for a link, ENOTDIR for another
 * kind of file, else the mkdir's or lstat's own. */
bool make_run_dir();

/* The fault switch, which only the test build of the platform has
 * (DODARIR_FAULTS; tests/faults/fault_switch.cpp): DODARIR_FAIL is a
 * comma-separated list of service names, each optionally "@N" (fail the Nth
 * call only) or "@N+" (fail from the Nth call on); a bare name fails every
 * call. fault(name) counts one call of the service and tells whether this
 * call must fail. Thread-safe.
 * Every entry point of a service opens alike: its own fault(name), then the
 * refusal of its own bad arguments, each with its own result. They stay
 * written out in each entry rather than behind a macro, so that an entry
 * reads as what it checks. In the shipped build fault is false at compile
 * time: the check, the name and the variable are not in the program. */
#ifdef DODARIR_FAULTS
bool fault(const char *name);

/* Re-reads DODARIR_FAIL and resets the call counts (for tests in-process). */
void fault_reset();
#else
consteval bool fault(const char *)
{
    return false;
}
#endif

/* CRC-32 (IEEE, reflected, as zlib computes it) of len bytes, continuing from
 * crc (0 to start): crc32(b, n2, crc32(a, n1)) is the checksum of a then b. */
uint32_t crc32(const void *data, size_t len, uint32_t crc = 0);

/* The latency budget in µs (DODARIR_LATENCY_US, read once; default
 * LATENCY_US_DEFAULT, 0: no naps): the longest that any nap of the platform's
 * threads holds back a record that has come. Any thread. */
constexpr long LATENCY_US_DEFAULT = 150;
constexpr long LATENCY_US_MAX = 100000;
long latency_budget_us();

/* While one lives, the queue sends of this thread wake no receiver; its end
 * wakes each receiver a send would have woken, once. A drain that hands a
 * run of records to another thread so costs that thread one wake-up for the
 * run, and the two never meet on the queue's lock record by record. */
class queue_wake_batch
{
  public:
    queue_wake_batch();
    ~queue_wake_batch();
    queue_wake_batch(const queue_wake_batch &) = delete;
    queue_wake_batch &operator=(const queue_wake_batch &) = delete;
};

/* CLOCK_MONOTONIC in nanoseconds; 0 when the clock cannot be read. Any
 * thread, and signal handlers. */
uint64_t monotonic_ns();

/* The time-base rate in Hz from the "timebase" line of /proc/cpuinfo as
 * PowerPC kernels write it ("timebase\t: 512000000"); 0 when there is none
 * usable (the time base then counts monotonic-clock nanoseconds). */
uint64_t cpuinfo_timebase_hz(FILE *cpuinfo);

} // namespace plat

#endif
