/*
 * raslog_cflog.cpp - the compact-flash log's appender: raslogm_append_log puts
 * each record into the next slot of <root>/var/log/dodarir/cflog, a ring of
 * fixed slots (layout in docs/flash-log.md). It runs on the daemon's main
 * thread (dispatch) and is serialised by its own lock; the reader and the
 * follower (raslog_cflog_read.cpp) open the file on their own.
 *
 * The appender writes through a shared mapping of the file, guarded against a
 * file shortened underneath it, and checks once a second that its path still
 * names the file it has open and that the header is whole. A file is made
 * ready, and a damaged one recovered, by raslog_cflog_recover.cpp; one with
 * nothing to recover is kept aside here, never overwritten.
 */
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "plat.h"
#include "raslog.h"
#include "raslog_cflog_file.h"
#include "raslog_client.h"
#include "syserr.h"
#include "thread_safety.h"

using cflog::file_header;
using cflog::pread_full;
using cflog::recover_file;
using cflog::recovered;
using cflog::slot;
using cflog::slot_crc;
using cflog::SLOT_MAGIC;
using cflog::slot_offset;
using cflog::took;

namespace
{

/* How often the appender looks at its path and the header (milliseconds). */
constexpr int64_t CHECK_MS = 1000;

int64_t now_ms()
{
    struct timespec t;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &t) != 0)
        return 0;
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* The appender's state. */
dodarir_mutex appender_lock;
int log_fd GUARDED_BY(appender_lock) = -1;
dev_t log_dev GUARDED_BY(appender_lock);          /* the open file, to tell it from */
ino_t log_ino GUARDED_BY(appender_lock);          /* whatever its path names later */
file_header log_header GUARDED_BY(appender_lock); /* as the file must hold it */
off_t log_size GUARDED_BY(appender_lock);         /* the file is at least this long */
uint32_t log_slots GUARDED_BY(appender_lock);
uint32_t next_slot GUARDED_BY(appender_lock);
uint64_t next_seq GUARDED_BY(appender_lock);
/* which slots hold a record whose check holds, and how many; never
 * destroyed, since an end of the process on another thread (a signal during
 * start-up) may run the destructors while the main thread opens the log */
std::vector<bool> &held GUARDED_BY(appender_lock) = *new std::vector<bool>;
uint32_t held_count GUARDED_BY(appender_lock);
int64_t last_check GUARDED_BY(appender_lock);    /* now_ms() of the last check */
int64_t retry_open_at GUARDED_BY(appender_lock); /* no open before this */
bool open_failure_told GUARDED_BY(appender_lock);
/* A descriptor held for the next open of the path (the file removed or
 * replaced, or not there at start): given up just before it, so that a
 * process out of descriptors still opens its log. */
int spare_fd GUARDED_BY(appender_lock) = -1;
/* Why the last append failed: an errno value, NOT_REGULAR or CUT_SHORT.
 * Written under the lock, read by raslogm_append_log_failure without it. */
constexpr int NOT_REGULAR = -1;
constexpr int CUT_SHORT = -2;
std::atomic<int> last_failure{0};
/* the whole file's extent, shared; null: pwrite instead */
unsigned char *log_map GUARDED_BY(appender_lock) PT_GUARDED_BY(appender_lock);
size_t log_map_len GUARDED_BY(appender_lock);
/* the MAP_CHUNK of the mapping the last append ended in */
size_t last_chunk GUARDED_BY(appender_lock);
/* The chunks the appender has made resident: kept_chunks of them, the last
 * one last_chunk, counted back round the ring. */
size_t kept_chunks GUARDED_BY(appender_lock);
/* now_ms() of the newest append; no append since the mapping was let go of */
int64_t appended_at GUARDED_BY(appender_lock);
bool trimmed GUARDED_BY(appender_lock);

/* The mapping is made writable a chunk at a time as the appender reaches it.
 * What it has written stays mapped while a load lasts: the whole ring when it
 * is no larger than KEEP_WHOLE_BYTES (the default's 557 KiB is not), so that
 * it is never let go of while records come; a larger one up to KEEP_BYTES,
 * let go of in steps of that size rather than a chunk at a time, since each
 * letting go unmaps pages on every processor the daemon's threads ran on.
 * Once appends pause (raslogm_trim_log) the mapping is let go of, so the
 * ring counts in the daemon's resident memory only while it is written; the
 * page cache keeps the data, dirty data included. */
constexpr size_t MAP_CHUNK = 64 * 1024;
constexpr size_t KEEP_WHOLE_BYTES = 9 * MAP_CHUNK;
constexpr size_t KEEP_BYTES = 4 * MAP_CHUNK;
/* A pause this long in the appends lets the trim give the pages back. */
constexpr int64_t TRIM_IDLE_MS = 100;

/* The guard around a store into the mapping. A store into a page past the end
 * of the file (shortened by someone else: ": >", truncate, copytruncate)
 * raises SIGBUS; the handler sends the storing thread back to the guard,
 * which reports the store as cut. Any other SIGBUS gets the disposition from
 * before the guard was installed. Armed only by the thread that holds
 * appender_lock, around one copy: a fault on that thread while it is armed is
 * the copy's, since the copy is all the thread does then. The fault's address
 * is not compared with the slot's: a user-mode emulator reports it a page
 * off. */
sigjmp_buf guard_env;
volatile sig_atomic_t guard_armed;
pthread_t guard_thread;
struct sigaction guard_prev;
bool guard_installed GUARDED_BY(appender_lock);

void on_sigbus(int signo, siginfo_t *si, void *)
{
    if (guard_armed && si->si_code > 0 && pthread_equal(pthread_self(), guard_thread)) {
        guard_armed = 0;
        siglongjmp(guard_env, 1);
    }
    /* Not the appender's: a fault meets the old disposition when it repeats
     * on return; a sent signal is raised again. */
    sigaction(SIGBUS, &guard_prev, nullptr);
    if (si->si_code <= 0)
        raise(signo);
}

bool install_guard() REQUIRES(appender_lock)
{
    if (guard_installed)
        return true;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_sigbus;
    sigemptyset(&sa.sa_mask);
    /* SA_NODEFER: the jump out of the handler leaves SIGBUS unblocked */
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    guard_installed = sigaction(SIGBUS, &sa, &guard_prev) == 0;
    return guard_installed;
}

/* Copies a slot to `to` in the mapping; false when the copy met a page past
 * the end of the file (part of it may have landed). */
bool guarded_copy(unsigned char *to, const slot &from) REQUIRES(appender_lock)
{
    guard_thread = pthread_self();
    if (sigsetjmp(guard_env, 0) != 0) {
        /* the jump skips the handler's return: whatever ran it (a sanitizer's
         * wrapper) may have left SIGBUS blocked */
        sigset_t bus;
        sigemptyset(&bus);
        sigaddset(&bus, SIGBUS);
        pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
        return false;
    }
    guard_armed = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    memcpy(to, &from, sizeof from);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    guard_armed = 0;
    return true;
}

void unmap_log() REQUIRES(appender_lock)
{
    if (log_map != nullptr)
        munmap(log_map, log_map_len);
    log_map = nullptr;
}

/* Sets the spare descriptor aside once more (a no-op while it is held). */
void keep_spare() REQUIRES(appender_lock)
{
    if (spare_fd < 0)
        spare_fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

void use_spare() REQUIRES(appender_lock)
{
    if (spare_fd >= 0)
        close(spare_fd);
    spare_fd = -1;
}

void failed_with(int err)
{
    last_failure.store(err, std::memory_order_relaxed);
}

void close_log() REQUIRES(appender_lock)
{
    unmap_log();
    if (log_fd >= 0)
        close(log_fd);
    log_fd = -1;
}

/* Gives the file its full extent with every block allocated and maps it: a
 * full disk fails here, never a store into the mapping. Without it (no room,
 * no mapping) the appender writes each slot with pwrite. */
void map_log() REQUIRES(appender_lock)
{
    unmap_log();
    log_map_len = (size_t)slot_offset(log_slots);
    last_chunk = (size_t)(slot_offset(next_slot) / (off_t)MAP_CHUNK);
    kept_chunks = 1;
    trimmed = false;
    struct stat st;
    if (fstat(log_fd, &st) != 0 || st.st_size > (off_t)log_map_len || !install_guard() ||
        posix_fallocate(log_fd, 0, (off_t)log_map_len) != 0)
        return;
    log_size = std::max(log_size, (off_t)log_map_len);
    void *m = mmap(nullptr, log_map_len, PROT_READ | PROT_WRITE, MAP_SHARED, log_fd, 0);
    if (m != MAP_FAILED)
        log_map = (unsigned char *)m;
}

/* Takes the file open on fd as the appender's log once recover_file has made
 * it ready: the next append goes after its newest whole slot, with the next
 * sequence, and the file is mapped. Rebuilding (the appender's own file,
 * damaged under it) keeps the ring's capacity and numbering. */
took take_file(int fd, const std::string &path, bool rebuilding) REQUIRES(appender_lock)
{
    recovered r;
    took t = recover_file(fd, path, rebuilding, log_slots, &r);
    if (t != took::ok)
        return t;
    uint32_t prev_slot = next_slot;
    uint64_t prev_seq = next_seq;
    log_fd = fd;
    log_dev = r.dev;
    log_ino = r.ino;
    log_header = r.header;
    log_size = r.size;
    log_slots = r.header.slots;
    held.swap(r.held);
    held_count = (uint32_t)std::count(held.begin(), held.end(), true);
    if (r.newest > 0)
        next_slot = (r.newest_at + 1) % log_slots;
    else
        next_slot = rebuilding ? prev_slot % log_slots : 0;
    next_seq = std::max(r.newest + 1, rebuilding ? prev_seq : (uint64_t)1);
    map_log();
    last_check = now_ms();
    return took::ok;
}

/* Opens the file at the path (creating it when missing; never through a
 * symbolic link) and takes it; a foreign file, or a flash log of the other
 * byte order, is renamed aside first and a new one made. false when there is
 * no usable log (said once until an open succeeds again). */
bool open_log() REQUIRES(appender_lock)
{
    std::string path = raslog_client::cflog_path();
    (void)plat::make_dirs(plat::log_dir()); /* the open says what fails */
    int flags = O_RDWR | O_CREAT;
    std::string kept;
    const std::string other = std::string("is a flash log of the other byte order (") +
                              raslog_client::other_order_name() + ")";
    const char *why = "is not a flash log"; /* of the file kept aside */
    for (int attempt = 0; attempt < 2; ++attempt) {
        use_spare();
        int fd = plat::open_regular(path, flags, 0640);
        int err = errno;
        keep_spare();
        if (fd < 0) {
            /* open_regular's EINVAL: the path names something else than a file */
            failed_with(err == EINVAL ? NOT_REGULAR : err);
            errno = err;
            if (!open_failure_told)
                syserr_printf("raslog: cannot open the flash log \"%s\": %s\n", path.c_str(),
                              plat::open_failure(errno));
            open_failure_told = true;
            return false;
        }
        took t = take_file(fd, path, false);
        if (t == took::failed)
            failed_with(errno);
        if (t == took::ok) {
            open_failure_told = false;
            if (!kept.empty())
                syserr_printf("raslog: \"%s\" %s; kept it as \"%s\" and started a new one\n",
                              path.c_str(), why, kept.c_str());
            return true;
        }
        close(fd);
        if (t == took::failed || attempt > 0)
            break;
        if (t == took::other_order)
            why = other.c_str();
        kept = plat::keep_aside(path, t == took::other_order ? raslog_client::other_order_name()
                                                             : "damaged");
        if (kept.empty()) {
            failed_with(errno);
            if (!open_failure_told)
                syserr_printf("raslog: \"%s\" %s and cannot be renamed aside (%s); left as it is\n",
                              path.c_str(), why, strerror(errno));
            open_failure_told = true;
            return false;
        }
        flags |= O_EXCL;
    }
    if (!open_failure_told)
        syserr_printf("raslog: cannot read the flash log \"%s\": %s\n", path.c_str(),
                      strerror(errno));
    open_failure_told = true;
    return false;
}

/* The appender's own file, damaged under it (shortened or its header
 * overwritten): taken again in place; the records it held before and no
 * longer holds are counted in the one line that says so. */
void rebuild_log() REQUIRES(appender_lock)
{
    std::string path = raslog_client::cflog_path();
    uint32_t before = held_count;
    int fd = log_fd;
    unmap_log();
    if (take_file(fd, path, true) != took::ok) {
        failed_with(errno);
        syserr_printf("raslog: the flash log \"%s\" was damaged and cannot be rebuilt: %s\n",
                      path.c_str(), strerror(errno));
        log_fd = fd;
        close_log();
        return;
    }
    syserr_printf("raslog: the flash log \"%s\" was cut short or overwritten; %u records lost; "
                  "rebuilt it in place\n",
                  path.c_str(), before > held_count ? before - held_count : 0u);
}

/* Once a second: the path must still name the open file, the file must be as
 * long as the appender made it and its header as written. A file removed or
 * replaced is let go of (the records it held are counted) and the path opened
 * anew; a damaged one is rebuilt. A log written with pwrite tries to get its
 * blocks and mapping again. */
void check_log(int64_t now) REQUIRES(appender_lock)
{
    last_check = now;
    std::string path = raslog_client::cflog_path();
    struct stat open_st, path_st;
    if (fstat(log_fd, &open_st) != 0)
        return;
    int rc = lstat(path.c_str(), &path_st);
    bool gone = rc != 0 ? (errno == ENOENT || errno == ENOTDIR)
                        : (path_st.st_dev != log_dev || path_st.st_ino != log_ino);
    if (gone || open_st.st_nlink == 0) {
        uint32_t had = held_count;
        close_log();
        syserr_printf(
            "raslog: the flash log \"%s\" was removed or replaced; %u records stay in the "
            "file it had open; going on in a new one\n",
            path.c_str(), had);
        if (!open_log())
            retry_open_at = now + CHECK_MS;
        return;
    }
    file_header h;
    if (open_st.st_size < log_size || pread_full(log_fd, &h, sizeof h, 0) != (ssize_t)sizeof h ||
        memcmp(&h, &log_header, sizeof h) != 0) {
        rebuild_log();
        if (log_fd < 0)
            retry_open_at = now + CHECK_MS;
        return;
    }
    if (log_map == nullptr)
        map_log();
}

/* The chunks of the mapping, the last one short. */
size_t chunk_count() REQUIRES(appender_lock)
{
    return (log_map_len + MAP_CHUNK - 1) / MAP_CHUNK;
}

/* Lets go of the n kept chunks that end with chunk last, round the ring:
 * one call for a run, two where it wraps. */
void let_go(size_t last, size_t n) REQUIRES(appender_lock)
{
    size_t all = chunk_count();
    while (n > 0) {
        size_t first = last + 1 >= n ? last + 1 - n : 0; /* the run's start, before a wrap */
        size_t from = first * MAP_CHUNK, to = std::min((last + 1) * MAP_CHUNK, log_map_len);
        (void)madvise(log_map + from, to - from, MADV_DONTNEED);
        n -= last + 1 - first;
        last = all - 1;
    }
}

/* The appender has moved into chunk. The one after the last is added to the
 * kept ones, which are let go of once they would pass what is kept; a jump
 * (never made by appends in order) lets go of all of them. */
void enter_chunk(size_t chunk) REQUIRES(appender_lock)
{
    size_t all = chunk_count();
    size_t keep = all * MAP_CHUNK <= KEEP_WHOLE_BYTES ? KEEP_WHOLE_BYTES : KEEP_BYTES;
    bool next = chunk == (last_chunk + 1) % all;
    if (!next || (kept_chunks < all && (kept_chunks + 1) * MAP_CHUNK > keep)) {
        let_go(last_chunk, kept_chunks);
        kept_chunks = 0;
    }
    last_chunk = chunk;
    if (kept_chunks == all)
        return; /* the whole ring is resident already */
    ++kept_chunks;
#ifdef MADV_POPULATE_WRITE
    /* the chunk just entered is made writable in one call rather than a
     * fault per page (a kernel without it refuses, and faults do it) */
    size_t at = chunk * MAP_CHUNK;
    (void)madvise(log_map + at, std::min(MAP_CHUNK, log_map_len - at), MADV_POPULATE_WRITE);
#endif
}

enum class wrote { ok, failed, cut };

/* Puts s into slot i: a copy into the mapping, or one pwrite. */
wrote write_slot(uint32_t i, const slot &s) REQUIRES(appender_lock)
{
    off_t off = slot_offset(i);
    off_t end = off + (off_t)sizeof s;
    if (log_map == nullptr) {
        ssize_t n = pwrite(log_fd, &s, sizeof s, off);
        if (n == (ssize_t)sizeof s) {
            log_size = std::max(log_size, end);
            return wrote::ok;
        }
        failed_with(n < 0 ? errno : ENOSPC); /* a short write: no room for the rest */
        if (n > 0 && held[i]) {              /* a torn slot: whatever it held is gone */
            held[i] = false;
            --held_count;
        }
        return wrote::failed;
    }
    if (!guarded_copy(log_map + off, s))
        return wrote::cut;
    size_t chunk = (size_t)(end - 1) / MAP_CHUNK;
    if (chunk != last_chunk)
        enter_chunk(chunk);
    return wrote::ok;
}

} // namespace

/* One whole slot written into the file's pages (mapping or pwrite); the
 * kernel holds it once this returns, so it survives a crash of the daemon. A
 * failed append leaves the appender where it was: the next one tries the same
 * slot, and an open that failed is tried again at most once a second, so a
 * failure costs no more than an append. */
int raslogm_append_log(const raslog_msg_t *msg)
{
    if (plat::fault("raslogm_append_log")) {
        failed_with(EIO);
        return -1;
    }
    if (msg == nullptr)
        return -1;
    dodarir_lock hold(appender_lock);
    int64_t now = now_ms();
    if (log_fd < 0) {
        if (now < retry_open_at)
            return -1;
        if (!open_log()) {
            retry_open_at = now + CHECK_MS;
            return -1;
        }
    } else if (now - last_check >= CHECK_MS) {
        check_log(now);
        if (log_fd < 0)
            return -1;
    }
    slot s;
    memset(&s, 0, sizeof s);
    s.magic = SLOT_MAGIC;
    s.seq = next_seq;
    memcpy(&s.rec, msg, sizeof s.rec);
    s.crc = slot_crc(s);
    wrote w = write_slot(next_slot, s);
    if (w == wrote::cut) {
        /* the file was shortened under the appender */
        rebuild_log();
        if (log_fd < 0) {
            retry_open_at = now + CHECK_MS;
            return -1;
        }
        s.seq = next_seq;
        s.crc = slot_crc(s);
        w = write_slot(next_slot, s);
    }
    if (w == wrote::cut)
        failed_with(CUT_SHORT);
    if (w != wrote::ok)
        return -1;
    if (!held[next_slot]) {
        held[next_slot] = true;
        ++held_count;
    }
    next_slot = (next_slot + 1) % log_slots;
    ++next_seq;
    appended_at = now;
    trimmed = false;
    return RASLOG_SUCCESS;
}

/* Once appends have paused, every kept chunk of the mapping is let go of,
 * the one in use included. */
int raslogm_trim_log(void)
{
    dodarir_lock hold(appender_lock);
    if (log_map == nullptr || trimmed || kept_chunks == 0)
        return -1;
    int64_t idle = now_ms() - appended_at;
    if (idle < TRIM_IDLE_MS)
        return (int)(TRIM_IDLE_MS - idle);
    let_go(last_chunk, kept_chunks);
    kept_chunks = 1; /* the chunk in use, resident again as appends reach its pages */
    trimmed = true;
    return -1;
}

/* The log opened (created with its whole extent allocated, and mapped) and
 * the spare descriptor set aside, before the first record comes. */
int raslogm_open_log(void)
{
    if (plat::fault("raslogm_open_log")) {
        failed_with(EIO);
        return -1;
    }
    dodarir_lock hold(appender_lock);
    keep_spare();
    if (log_fd >= 0)
        return RASLOG_SUCCESS;
    if (!open_log()) {
        retry_open_at = now_ms() + CHECK_MS;
        return -1;
    }
    return RASLOG_SUCCESS;
}

const char *raslogm_append_log_failure(void)
{
    int err = last_failure.load(std::memory_order_relaxed);
    if (err == 0)
        return "";
    if (err == NOT_REGULAR)
        return "it is not a regular file";
    if (err == CUT_SHORT)
        return "the file was cut short under it";
    return plat::open_failure(err);
}

int raslogm_cflog_newest(uint64_t *seq)
{
    if (seq == nullptr)
        return -1;
    dodarir_lock hold(appender_lock);
    if (log_fd < 0 && !open_log()) {
        retry_open_at = now_ms() + CHECK_MS;
        return -1;
    }
    *seq = next_seq - 1;
    return RASLOG_SUCCESS;
}

namespace raslog_client
{

void cflog_close()
{
    dodarir_lock hold(appender_lock);
    close_log();
    use_spare();
    retry_open_at = 0;
    open_failure_told = false;
    failed_with(0);
}

} // namespace raslog_client
