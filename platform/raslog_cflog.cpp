/*
 * raslog_cflog.cpp - the compact-flash log: <root>/var/log/dodarir/cflog, a
 * ring of fixed slots, each one whole record with its sequence number and
 * checksum (layout in docs/flash-log.md). raslogm_append_log runs on the
 * daemon's main thread (dispatch) and is serialised by its own lock; the
 * reader is for the tools and opens the file on its own. The appender writes
 * through a shared mapping of the file (the page cache, as a pwrite would);
 * the file never grows past its header and slots, and a torn write spoils
 * only the slot written.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

off_t slot_offset(uint32_t i)
{
    return (off_t)sizeof(file_header) + (off_t)i * (off_t)sizeof(slot);
}

/* True when s is a written slot whose checksum holds. */
bool slot_valid(const slot &s)
{
    return s.magic == SLOT_MAGIC && s.seq != 0 && s.crc == slot_crc(s);
}

/* Slots read per pread by the scans: 128 x 544 bytes. */
constexpr uint32_t SCAN_CHUNK = 128;

/* Calls fn(i, slot) for every whole, valid slot of a log of `slots` slots,
 * reading the file in chunks of SCAN_CHUNK slots; a slot cut short by the end
 * of the file is not whole. false on a read error. */
template <typename Fn> bool scan_slots(int fd, uint32_t slots, Fn fn)
{
    std::vector<slot> chunk(std::min(slots, SCAN_CHUNK));
    for (uint32_t first = 0; first < slots; first += SCAN_CHUNK) {
        uint32_t want = std::min(SCAN_CHUNK, slots - first);
        size_t bytes = (size_t)want * sizeof(slot);
        size_t got = 0;
        while (got < bytes) {
            ssize_t n =
                pread(fd, (char *)chunk.data() + got, bytes - got, slot_offset(first) + (off_t)got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if (n == 0)
                break; /* end of file */
            got += (size_t)n;
        }
        uint32_t whole = (uint32_t)(got / sizeof(slot));
        for (uint32_t k = 0; k < whole; ++k)
            if (slot_valid(chunk[k]))
                fn(first + k, chunk[k]);
        if (whole < want)
            break;
    }
    return true;
}

bool read_header(int fd, file_header *h)
{
    return pread(fd, h, sizeof *h, 0) == (ssize_t)sizeof *h && header_valid(*h);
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

/* The appender's state. */
dodarir_mutex appender_lock;
int log_fd GUARDED_BY(appender_lock) = -1;
uint32_t log_slots GUARDED_BY(appender_lock);
uint32_t next_slot GUARDED_BY(appender_lock);
uint64_t next_seq GUARDED_BY(appender_lock);
/* the whole file's extent, shared; null: pwrite instead */
unsigned char *log_map GUARDED_BY(appender_lock) PT_GUARDED_BY(appender_lock);
size_t log_map_len GUARDED_BY(appender_lock);
/* the MAP_CHUNK of the mapping the last append ended in */
size_t last_chunk GUARDED_BY(appender_lock);

/* The mapping is let go of behind the appender a chunk at a time, so that the
 * pages of the ring count in the daemon's resident memory only while they are
 * being written (the page cache keeps them, dirty data included). */
constexpr size_t MAP_CHUNK = 64 * 1024;

void close_log() REQUIRES(appender_lock)
{
    if (log_map != nullptr)
        munmap(log_map, log_map_len);
    log_map = nullptr;
    if (log_fd >= 0)
        close(log_fd);
    log_fd = -1;
}

/* Opens (creating when missing or not a flash log) and scans the file for the
 * newest whole slot, after which the next append goes. Then gives the file its
 * full extent with every block allocated, and maps it: a full disk fails here,
 * never a store into the mapping. When either step fails the appender writes
 * each slot with pwrite instead. */
bool open_log() REQUIRES(appender_lock)
{
    std::string path = raslog_client::cflog_path();
    (void)plat::make_dirs(plat::log_dir()); /* the open says what fails */
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0)
        return false;
    file_header h;
    if (!read_header(fd, &h)) {
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_size > 0)
            fprintf(stderr, "raslog: \"%s\" is not a flash log; starting it anew\n", path.c_str());
        memset(&h, 0, sizeof h);
        memcpy(h.magic, FILE_MAGIC, sizeof h.magic);
        h.version = FILE_VERSION;
        h.slots = slots_from_env();
        h.slot_size = sizeof(slot);
        h.crc = header_crc(h);
        if (ftruncate(fd, 0) != 0 || pwrite(fd, &h, sizeof h, 0) != (ssize_t)sizeof h) {
            close(fd);
            return false;
        }
    }
    uint64_t newest = 0;
    uint32_t newest_at = h.slots - 1; /* none yet: the first append goes to slot 0 */
    if (!scan_slots(fd, h.slots, [&](uint32_t i, const slot &s) {
            if (s.seq > newest) {
                newest = s.seq;
                newest_at = i;
            }
        })) {
        close(fd);
        return false;
    }
    log_fd = fd;
    log_slots = h.slots;
    next_slot = (newest_at + 1) % h.slots;
    next_seq = newest + 1;
    log_map_len = (size_t)slot_offset(h.slots);
    log_map = nullptr;
    last_chunk = (size_t)(slot_offset(next_slot) / (off_t)MAP_CHUNK);
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size <= (off_t)log_map_len &&
        posix_fallocate(fd, 0, (off_t)log_map_len) == 0) {
        void *m = mmap(nullptr, log_map_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m != MAP_FAILED)
            log_map = (unsigned char *)m;
    }
    return true;
}

/* Puts s into slot i: a copy into the mapping, or one pwrite. false when the
 * slot could not be written. */
bool write_slot(uint32_t i, const slot &s) REQUIRES(appender_lock)
{
    off_t off = slot_offset(i);
    off_t end = off + (off_t)sizeof s;
    if (log_map == nullptr)
        return pwrite(log_fd, &s, sizeof s, off) == (ssize_t)sizeof s;
    memcpy(log_map + off, &s, sizeof s);
    size_t chunk = (size_t)(end - 1) / MAP_CHUNK;
    if (chunk != last_chunk) {
        size_t from = last_chunk * MAP_CHUNK;
        (void)madvise(log_map + from, std::min(MAP_CHUNK, log_map_len - from), MADV_DONTNEED);
        last_chunk = chunk;
    }
    return true;
}

} // namespace

/* One whole slot written into the file's pages (mapping or pwrite); the
 * kernel holds it once this returns, so it survives a crash of the daemon. */
int raslogm_append_log(const raslog_msg_t *msg)
{
    if (plat::fault("raslogm_append_log"))
        return -1;
    if (msg == nullptr)
        return -1;
    dodarir_lock hold(appender_lock);
    if (log_fd < 0 && !open_log())
        return -1;
    slot s;
    memset(&s, 0, sizeof s);
    s.magic = SLOT_MAGIC;
    s.seq = next_seq;
    memcpy(&s.rec, msg, sizeof s.rec);
    s.crc = slot_crc(s);
    if (!write_slot(next_slot, s)) {
        /* scan again next time: the slot may be half written */
        close_log();
        return -1;
    }
    next_slot = (next_slot + 1) % log_slots;
    ++next_seq;
    return RASLOG_SUCCESS;
}

namespace raslog_client
{

std::string cflog_path()
{
    return plat::path("/var/log/dodarir/cflog");
}

int cflog_read(std::vector<raslog_msg_t> *out)
{
    if (out == nullptr)
        return -1;
    out->clear();
    int fd = open(cflog_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    file_header h;
    if (!read_header(fd, &h)) {
        close(fd);
        return -1;
    }
    std::vector<slot> found;
    bool ok = scan_slots(fd, h.slots, [&](uint32_t, const slot &s) { found.push_back(s); });
    close(fd);
    if (!ok)
        return -1;
    std::sort(found.begin(), found.end(),
              [](const slot &a, const slot &b) { return a.seq < b.seq; });
    for (const slot &f : found)
        out->push_back(f.rec);
    return 0;
}

void cflog_close()
{
    dodarir_lock hold(appender_lock);
    close_log();
}

} // namespace raslog_client
