/*
 * raslog_cflog.cpp - the compact-flash log: <root>/var/log/dodarir/cflog, a
 * ring of fixed slots, each one whole record with its sequence number and
 * checksum (layout in docs/flash-log.md). raslogm_append_log runs on the
 * daemon's main thread (dispatch) and is serialised by its own lock; the
 * reader and the follower are for the tools and open the file on their
 * own. The appender writes through a shared mapping of the file, guarded
 * against a file shortened underneath it, and checks once a second that its
 * path still names the file it has open and that the header is whole. A file whose header is
 * damaged is recovered from the slots whose own checks hold; one with nothing to recover is kept
 * aside, never overwritten.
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
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "plat.h"
#include "raslog.h"
#include "raslog_client.h"
#include "thread_safety.h"

namespace
{

constexpr char FILE_MAGIC[8] = {'D', 'O', 'D', 'C', 'F', 'L', 'O', 'G'};
constexpr uint32_t FILE_VERSION = 1;
constexpr uint32_t SLOT_MAGIC = 0x4c534643u; /* "CFSL" read little-endian */
constexpr uint32_t DEFAULT_SLOTS = 1024;
constexpr uint32_t MAX_SLOTS = 65536;

/* A file whose newest sequence is at or above this is renumbered from 1 when
 * it is opened, so that appends never run out of numbers: from below it,
 * 2^63 appends would be needed to reach the end. */
constexpr uint64_t SEQ_RENUMBER = 1ull << 63;

/* How often the appender looks at its path and the header (milliseconds). */
constexpr int64_t CHECK_MS = 1000;

struct file_header {
    char magic[8];
    uint32_t version;
    uint32_t slots;     /* capacity, fixed when the file is created */
    uint32_t slot_size; /* sizeof(slot) */
    uint32_t reserved;
    uint32_t crc; /* of the bytes before it */
    uint32_t pad;
};
static_assert(sizeof(file_header) == 32, "flash-log header is 32 bytes");

struct slot {
    uint32_t magic;
    uint32_t crc; /* of seq and rec */
    uint64_t seq; /* 1, 2, ... in append order; 0 never written */
    raslog_msg_t rec;
};
static_assert(sizeof(slot) == 544, "flash-log slot is 544 bytes");

uint32_t slot_crc(const slot &s)
{
    uint32_t c = plat::crc32(&s.seq, sizeof s.seq);
    return plat::crc32(&s.rec, sizeof s.rec, c);
}

uint32_t header_crc(const file_header &h)
{
    return plat::crc32(&h, offsetof(file_header, crc));
}

bool header_valid(const file_header &h)
{
    return memcmp(h.magic, FILE_MAGIC, sizeof h.magic) == 0 && h.version == FILE_VERSION &&
           h.slots >= 1 && h.slots <= MAX_SLOTS && h.slot_size == sizeof(slot) &&
           h.crc == header_crc(h);
}

/* True when h is the header of a flash log written by a processor of the
 * other byte order: every word of it holds only byte-swapped. */
bool header_swapped(const file_header &h)
{
    uint32_t slots = __builtin_bswap32(h.slots);
    return memcmp(h.magic, FILE_MAGIC, sizeof h.magic) == 0 &&
           __builtin_bswap32(h.version) == FILE_VERSION && slots >= 1 && slots <= MAX_SLOTS &&
           __builtin_bswap32(h.slot_size) == sizeof(slot) &&
           __builtin_bswap32(h.crc) == header_crc(h);
}

file_header make_header(uint32_t slots)
{
    file_header h;
    memset(&h, 0, sizeof h);
    memcpy(h.magic, FILE_MAGIC, sizeof h.magic);
    h.version = FILE_VERSION;
    h.slots = slots;
    h.slot_size = sizeof(slot);
    h.crc = header_crc(h);
    return h;
}

off_t slot_offset(uint32_t i)
{
    return (off_t)sizeof(file_header) + (off_t)i * (off_t)sizeof(slot);
}

/* True when s is a written slot whose checksum holds. */
bool slot_valid(const slot &s)
{
    return s.magic == SLOT_MAGIC && s.seq != 0 && s.crc == slot_crc(s);
}

/* True when len bytes at p are all zero: a slot never written. */
bool all_zero(const void *p, size_t len)
{
    const unsigned char *b = (const unsigned char *)p;
    return len == 0 || (b[0] == 0 && memcmp(b, b + 1, len - 1) == 0);
}

/* pread of len bytes at off, to the end of the file; the bytes read, -1 on an
 * error. */
ssize_t pread_full(int fd, void *buf, size_t len, off_t off)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = pread(fd, (char *)buf + got, len - got, off + (off_t)got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += (size_t)n;
    }
    return (ssize_t)got;
}

/* What a scan of a file found. */
struct scan_result {
    off_t size = 0;
    bool header_ok = false; /* the file opens with a flash log's header */
    bool swapped = false;   /* ... of the other byte order (then nothing else is read) */
    file_header header{};   /* that header, when header_ok */
    uint32_t slots = 0;     /* slots looked at */
    uint32_t found = 0;     /* whole slots whose own check holds */
    uint32_t damaged = 0;   /* slots neither valid nor never written */
    bool cut = false;       /* the file ends inside a slot */
    uint64_t newest = 0;    /* the highest sequence found, 0 for none */
    uint32_t newest_at = 0; /* its slot */
};

/* Slots read per pread by the scans: 128 x 544 bytes. */
constexpr uint32_t SCAN_CHUNK = 128;

/* A reader's second look: a slot that fails its check, or is cut short by
 * the end of the file, may be one the appender is writing at that moment
 * (its thread can be preempted in the middle of the copy). Such slots are
 * read again after 1, 2, 4, ... 64 ms until their checks hold, at most
 * REREAD_SLOTS of them per read (more than that is damage, not an append),
 * so a read of a damaged file takes at most REREAD_WAIT_MS longer. */
constexpr size_t REREAD_SLOTS = 16;
constexpr int REREAD_ROUNDS = 7;
constexpr int REREAD_WAIT_MS = 127;

/* Reads the n slots at the indices in again[] anew, round after round, and
 * calls take(i, slot) for each whose check now holds; the slots still
 * failing stay, *n says how many. false on a read error. */
template <typename Take> bool reread_slots(int fd, uint32_t *again, size_t *n, Take take)
{
    long pause_ms = 1;
    for (int round = 0; round < REREAD_ROUNDS; ++round, pause_ms *= 2) {
        if (*n == 0)
            break;
        struct timespec pause = {0, pause_ms * 1000000L};
        nanosleep(&pause, nullptr);
        size_t still = 0;
        for (size_t k = 0; k < *n; ++k) {
            slot s;
            ssize_t got = pread_full(fd, &s, sizeof s, slot_offset(again[k]));
            if (got < 0)
                return false;
            if (got == (ssize_t)sizeof s && slot_valid(s))
                take(again[k], s);
            else if (got == 0 || !all_zero(&s, (size_t)got))
                again[still++] = again[k]; /* a never-written slot is no damage */
        }
        *n = still;
    }
    return true;
}
static_assert(REREAD_WAIT_MS == (1 << REREAD_ROUNDS) - 1, "the rounds' pauses add up");

/* Reads the header and the slots of the file on fd: the header's count of
 * slots, or without a valid header as many as the file holds (at most
 * max_slots, and a slot cut short by the end of the file among them). Calls
 * fn(i, slot) for every whole slot whose own check holds; with reread (a
 * reader beside the appender), slots that fail it get a second look. false
 * on a read error. */
template <typename Fn>
bool scan_file(int fd, uint32_t max_slots, scan_result *sc, Fn fn, bool reread = false)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    sc->size = st.st_size;
    file_header h;
    ssize_t hn = pread_full(fd, &h, sizeof h, 0);
    if (hn < 0)
        return false;
    sc->header_ok = hn == (ssize_t)sizeof h && header_valid(h);
    sc->swapped = !sc->header_ok && hn == (ssize_t)sizeof h && header_swapped(h);
    if (sc->swapped)
        return true;
    if (sc->header_ok) {
        sc->header = h;
        sc->slots = h.slots;
    } else {
        off_t body = sc->size - (off_t)sizeof h;
        off_t n = body > 0 ? (body + (off_t)sizeof(slot) - 1) / (off_t)sizeof(slot) : 0;
        sc->slots = (uint32_t)std::min<off_t>(n, max_slots);
    }
    auto take = [&](uint32_t i, const slot &s) {
        ++sc->found;
        if (s.seq > sc->newest) {
            sc->newest = s.seq;
            sc->newest_at = i;
        }
        fn(i, s);
    };
    uint32_t again[REREAD_SLOTS]; /* slots for a second look */
    size_t n_again = 0;
    auto bad = [&](uint32_t i) {
        if (reread && n_again < REREAD_SLOTS)
            again[n_again++] = i;
        else
            ++sc->damaged;
    };
    std::vector<slot> chunk(std::min(sc->slots, SCAN_CHUNK));
    for (uint32_t first = 0; first < sc->slots; first += SCAN_CHUNK) {
        uint32_t want = std::min(SCAN_CHUNK, sc->slots - first);
        size_t bytes = (size_t)want * sizeof(slot);
        ssize_t got = pread_full(fd, chunk.data(), bytes, slot_offset(first));
        if (got < 0)
            return false;
        uint32_t whole = (uint32_t)((size_t)got / sizeof(slot));
        for (uint32_t k = 0; k < whole; ++k) {
            const slot &s = chunk[k];
            if (slot_valid(s))
                take(first + k, s);
            else if (!all_zero(&s, sizeof s))
                bad(first + k);
        }
        size_t rest = (size_t)got % sizeof(slot);
        if (rest != 0) {
            sc->cut = true;
            if (!all_zero(&chunk[whole], rest))
                bad(first + whole);
        }
        if (whole < want)
            break;
    }
    if (!reread_slots(fd, again, &n_again, take))
        return false;
    sc->damaged += (uint32_t)n_again;
    return true;
}

uint32_t slots_from_env()
{
    const char *e = getenv("DODARIR_CFLOG_SLOTS");
    if (e == nullptr || *e == '\0')
        return DEFAULT_SLOTS;
    char *end = nullptr;
    unsigned long v = strtoul(e, &end, 10);
    if (*end != '\0' || v < 1 || v > MAX_SLOTS)
        return DEFAULT_SLOTS;
    return (uint32_t)v;
}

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
/* which slots hold a record whose check holds, and how many */
std::vector<bool> held GUARDED_BY(appender_lock);
uint32_t held_count GUARDED_BY(appender_lock);
int64_t last_check GUARDED_BY(appender_lock);    /* now_ms() of the last check */
int64_t retry_open_at GUARDED_BY(appender_lock); /* no open before this */
bool open_failure_told GUARDED_BY(appender_lock);
/* the whole file's extent, shared; null: pwrite instead */
unsigned char *log_map GUARDED_BY(appender_lock) PT_GUARDED_BY(appender_lock);
size_t log_map_len GUARDED_BY(appender_lock);
/* the MAP_CHUNK of the mapping the last append ended in */
size_t last_chunk GUARDED_BY(appender_lock);

/* The mapping is let go of behind the appender a chunk at a time, so that the
 * pages of the ring count in the daemon's resident memory only while they are
 * being written (the page cache keeps them, dirty data included). */
constexpr size_t MAP_CHUNK = 64 * 1024;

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
    struct stat st;
    if (fstat(log_fd, &st) != 0 || st.st_size > (off_t)log_map_len || !install_guard() ||
        posix_fallocate(log_fd, 0, (off_t)log_map_len) != 0)
        return;
    log_size = std::max(log_size, (off_t)log_map_len);
    void *m = mmap(nullptr, log_map_len, PROT_READ | PROT_WRITE, MAP_SHARED, log_fd, 0);
    if (m != MAP_FAILED)
        log_map = (unsigned char *)m;
}

/* Gives the valid slots sequences 1, 2, ... in their order, oldest first.
 * Going oldest first keeps the order at every step: a slot renumbered sorts
 * before every slot not yet renumbered. false on an I/O error. */
bool renumber(int fd, const char *path, uint32_t slots, uint64_t *newest, uint32_t *newest_at)
{
    std::vector<std::pair<uint64_t, uint32_t>> order;
    slot s;
    for (uint32_t i = 0; i < slots; ++i)
        if (pread_full(fd, &s, sizeof s, slot_offset(i)) == (ssize_t)sizeof s && slot_valid(s))
            order.emplace_back(s.seq, i);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    uint64_t n = 0;
    for (const auto &o : order) {
        if (pread_full(fd, &s, sizeof s, slot_offset(o.second)) != (ssize_t)sizeof s)
            return false;
        s.seq = ++n;
        s.crc = slot_crc(s);
        if (!plat::write_all(fd, &s, sizeof s, slot_offset(o.second)))
            return false;
    }
    *newest = n;
    *newest_at = order.empty() ? 0 : order.back().second;
    fprintf(stderr,
            "raslog: \"%s\": sequence numbers near their end; renumbered %llu records from 1\n",
            path, (unsigned long long)n);
    return true;
}

enum class took { ok, failed, foreign, other_order };

/* Takes the file open on fd as the appender's log: finds the newest whole
 * slot (the next append goes after it), recovers a damaged header from the
 * slots whose own checks hold, drops a slot cut short by the end of the file
 * (the zeros that the extension adds could otherwise complete it into a slot
 * that checks), renumbers sequences near their end, and maps the file.
 * Rebuilding (the appender's own file, damaged under it) keeps the ring's
 * capacity and numbering and says nothing itself; otherwise a non-empty file
 * with neither a header nor a valid slot is foreign, left untouched. */
took take_file(int fd, const std::string &path, bool rebuilding) REQUIRES(appender_lock)
{
    uint32_t want_slots = rebuilding ? log_slots : slots_from_env();
    std::vector<bool> valid;
    scan_result sc;
    if (!scan_file(fd, rebuilding ? log_slots : MAX_SLOTS, &sc, [&](uint32_t i, const slot &) {
            if (i >= valid.size())
                valid.resize(i + 1);
            valid[i] = true;
        }))
        return took::failed;
    if (sc.swapped && !rebuilding)
        return took::other_order;
    file_header h = sc.header;
    bool new_header = !sc.header_ok;
    if (new_header) {
        if (sc.found == 0 && sc.size > 0 && !rebuilding)
            return took::foreign;
        h = make_header(std::max(want_slots, rebuilding ? 0u : sc.slots));
        if (sc.found > 0 && !rebuilding)
            fprintf(stderr,
                    "raslog: \"%s\": the flash log's header is damaged; recovered %u records "
                    "and wrote the header anew\n",
                    path.c_str(), sc.found);
    }
    /* A slot cut short by the end of the file goes before the file is extended. */
    off_t body = sc.size - (off_t)sizeof h;
    if (sc.cut && body > 0 && sc.size < slot_offset(h.slots) &&
        ftruncate(fd, slot_offset((uint32_t)(body / (off_t)sizeof(slot)))) != 0)
        return took::failed;
    if (new_header && !plat::write_all(fd, &h, sizeof h, 0))
        return took::failed;
    uint64_t newest = sc.newest;
    uint32_t newest_at = sc.newest_at;
    if (newest >= SEQ_RENUMBER) {
        if (!renumber(fd, path.c_str(), h.slots, &newest, &newest_at))
            return took::failed;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        return took::failed;

    uint32_t prev_slot = next_slot;
    uint64_t prev_seq = next_seq;
    log_fd = fd;
    log_dev = st.st_dev;
    log_ino = st.st_ino;
    log_header = h;
    log_size = st.st_size;
    log_slots = h.slots;
    valid.resize(h.slots);
    held.swap(valid);
    held_count = (uint32_t)std::count(held.begin(), held.end(), true);
    if (newest > 0)
        next_slot = (newest_at + 1) % h.slots;
    else
        next_slot = rebuilding ? prev_slot % h.slots : 0;
    next_seq = std::max(newest + 1, rebuilding ? prev_seq : (uint64_t)1);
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
        int fd = plat::open_regular(path, flags, 0640);
        if (fd < 0) {
            if (!open_failure_told)
                fprintf(stderr, "raslog: cannot open the flash log \"%s\": %s\n", path.c_str(),
                        plat::open_failure(errno));
            open_failure_told = true;
            return false;
        }
        took t = take_file(fd, path, false);
        if (t == took::ok) {
            open_failure_told = false;
            if (!kept.empty())
                fprintf(stderr, "raslog: \"%s\" %s; kept it as \"%s\" and started a new one\n",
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
            if (!open_failure_told)
                fprintf(stderr,
                        "raslog: \"%s\" %s and cannot be renamed aside (%s); left as it is\n",
                        path.c_str(), why, strerror(errno));
            open_failure_told = true;
            return false;
        }
        flags |= O_EXCL;
    }
    if (!open_failure_told)
        fprintf(stderr, "raslog: cannot read the flash log \"%s\": %s\n", path.c_str(),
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
        fprintf(stderr, "raslog: the flash log \"%s\" was damaged and cannot be rebuilt: %s\n",
                path.c_str(), strerror(errno));
        log_fd = fd;
        close_log();
        return;
    }
    fprintf(stderr,
            "raslog: the flash log \"%s\" was cut short or overwritten; %u records lost; "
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
        fprintf(stderr,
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
        if (n > 0 && held[i]) { /* a torn slot: whatever it held is gone */
            held[i] = false;
            --held_count;
        }
        return wrote::failed;
    }
    if (!guarded_copy(log_map + off, s))
        return wrote::cut;
    size_t chunk = (size_t)(end - 1) / MAP_CHUNK;
    if (chunk != last_chunk) {
        size_t from = last_chunk * MAP_CHUNK;
        (void)madvise(log_map + from, std::min(MAP_CHUNK, log_map_len - from), MADV_DONTNEED);
        last_chunk = chunk;
#ifdef MADV_POPULATE_WRITE
        /* the chunk just entered is made writable in one call rather than a
         * fault per page (a kernel without it refuses, and faults do it) */
        size_t at = chunk * MAP_CHUNK;
        (void)madvise(log_map + at, std::min(MAP_CHUNK, log_map_len - at), MADV_POPULATE_WRITE);
#endif
    }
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
    if (plat::fault("raslogm_append_log"))
        return -1;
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
    if (w != wrote::ok)
        return -1;
    if (!held[next_slot]) {
        held[next_slot] = true;
        ++held_count;
    }
    next_slot = (next_slot + 1) % log_slots;
    ++next_seq;
    return RASLOG_SUCCESS;
}

namespace raslog_client
{

const char *host_order_name()
{
    return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? "little-endian" : "big-endian";
}

const char *other_order_name()
{
    return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? "big-endian" : "little-endian";
}

std::string cflog_path()
{
    return plat::path("/var/log/dodarir/cflog");
}

cflog_follower::~cflog_follower()
{
    if (fd_ >= 0)
        close(fd_);
}

/* Takes s as read from its slot: returned when it is newer than every record
 * returned before. */
static void take_entry(const slot &s, uint64_t *shown, std::vector<cflog_entry> *out)
{
    if (s.seq <= *shown)
        return;
    cflog_entry e;
    e.seq = s.seq;
    e.rec = s.rec;
    out->push_back(e);
    *shown = s.seq;
}

int cflog_follower::poll(std::vector<cflog_entry> *out, cflog_report *report)
{
    if (report != nullptr)
        *report = cflog_report{};
    std::string path = cflog_path();
    if (fd_ >= 0) {
        /* removed, or another file at the path: that one is read from its start */
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || (uint64_t)st.st_dev != dev_ ||
            (uint64_t)st.st_ino != ino_) {
            close(fd_);
            fd_ = -1;
            shown_ = 0;
            anchor_seq_ = 0;
        }
    }
    if (fd_ < 0) {
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            return errno == ENOENT ? 0 : RLC_EIO;
        struct stat st;
        if (fstat(fd_, &st) != 0) {
            int err = errno;
            close(fd_);
            fd_ = -1;
            errno = err;
            return RLC_EIO;
        }
        dev_ = (uint64_t)st.st_dev;
        ino_ = (uint64_t)st.st_ino;
        return read_whole(out, report);
    }

    /* the same file: read on from the newest record of the last read, unless
     * the file was cut or its header changed (rebuilt in place) */
    struct stat st;
    file_header h;
    memset(&h, 0, sizeof h);
    if (fstat(fd_, &st) != 0 || pread_full(fd_, &h, sizeof h, 0) < 0)
        return RLC_EIO;
    if (anchor_seq_ == 0 || slots_ == 0 || st.st_size < size_ ||
        memcmp(&h, header_.data(), sizeof h) != 0)
        return read_whole(out, report);
    size_ = st.st_size;
    uint32_t at = anchor_at_;
    uint64_t want = anchor_seq_; /* the sequence the slot at `at` must hold */
    uint32_t batch = 2;          /* between appends: the anchor and the slot after it */
    std::vector<slot> buf;
    for (uint32_t seen = 0; seen <= slots_;) {
        uint32_t n = std::min(batch, slots_ - at);
        buf.resize(n);
        ssize_t got = pread_full(fd_, buf.data(), (size_t)n * sizeof(slot), slot_offset(at));
        if (got < 0)
            return RLC_EIO;
        uint32_t whole = (uint32_t)((size_t)got / sizeof(slot));
        for (uint32_t k = 0; k < whole; ++k, ++seen) {
            const slot &s = buf[k];
            if (slot_valid(s) && s.seq == want) {
                if (want != anchor_seq_)
                    take_entry(s, &shown_, out);
                anchor_at_ = at + k;
                anchor_seq_ = want++;
                continue;
            }
            /* the anchor itself gone (the ring came round on it, or it is
             * being written), or a newer record than the next: records were
             * lost or moved */
            if (want == anchor_seq_ || (slot_valid(s) && s.seq > want))
                return read_whole(out, report);
            /* an older record, a slot never written, or the next one still
             * being written (the next poll takes it): nothing newer yet */
            return 0;
        }
        if (whole < n)
            return 0; /* the file ends here: nothing newer */
        at = (at + n) % slots_;
        batch = SCAN_CHUNK;
    }
    return 0;
}

static_assert(sizeof(file_header) == sizeof(cflog_follower::header_bytes),
              "the follower keeps a whole header");

int cflog_follower::read_whole(std::vector<cflog_entry> *out, cflog_report *report)
{
    std::vector<std::pair<slot, uint32_t>> found;
    scan_result sc;
    bool ok = scan_file(
        fd_, MAX_SLOTS, &sc, [&](uint32_t i, const slot &s) { found.emplace_back(s, i); }, true);
    if (!ok)
        return RLC_EIO;
    if (sc.swapped)
        return CFLOG_OTHER_ORDER;
    if (!sc.header_ok && sc.size > 0 && sc.found == 0)
        return RLC_ENOTLOG;
    if (report != nullptr) {
        report->header_damaged = !sc.header_ok && sc.size > 0;
        report->damaged_slots = sc.damaged;
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto &a, const auto &b) { return a.first.seq < b.first.seq; });
    bool first = true;
    for (const auto &f : found) {
        if (f.first.seq <= shown_)
            continue;
        /* the first record after those returned is not the next one */
        if (first && shown_ > 0 && f.first.seq > shown_ + 1)
            missed_ += f.first.seq - shown_ - 1;
        first = false;
        take_entry(f.first, &shown_, out);
    }
    size_ = sc.size;
    memcpy(header_.data(), &sc.header, sizeof sc.header);
    slots_ = sc.header_ok ? sc.header.slots : 0; /* no header: every poll reads it all */
    anchor_seq_ = sc.newest;
    anchor_at_ = sc.newest_at;
    return 0;
}

int cflog_read(std::vector<raslog_msg_t> *out, cflog_report *report)
{
    if (out == nullptr)
        return -1;
    out->clear();
    std::vector<cflog_entry> entries;
    int r = 0, err = 0;
    {
        cflog_follower reader;
        r = reader.poll(&entries, report);
        err = errno; /* kept across the reader's close */
    }
    if (r != 0) {
        errno = err;
        return r == RLC_ENOTLOG ? -2 : r == CFLOG_OTHER_ORDER ? CFLOG_OTHER_ORDER : -1;
    }
    for (const cflog_entry &e : entries)
        out->push_back(e.rec);
    return 0;
}

void cflog_close()
{
    dodarir_lock hold(appender_lock);
    close_log();
    retry_open_at = 0;
    open_failure_told = false;
}

} // namespace raslog_client
