/*
 * raslog_cflog.cpp - the compact-flash log: <root>/var/log/dodarir/cflog, a
 * ring of fixed slots, each one whole record with its sequence number and
 * checksum (layout in docs/flash-log.md). raslogm_append_log runs on the
 * daemon's main thread (dispatch) and is serialised by its own lock; the
 * reader is for the tools and opens the file on its own. The file never grows
 * past its header and slots, and a torn write spoils only the slot written.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "plat.h"
#include "raslog.h"
#include "raslog_client.h"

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

uint32_t crc32(const void *data, size_t len, uint32_t crc = 0)
{
    static uint32_t table[256];
    static std::once_flag once;
    std::call_once(once, [] {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    });
    const unsigned char *p = (const unsigned char *)data;
    crc = ~crc;
    for (size_t i = 0; i < len; ++i)
        crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

uint32_t slot_crc(const slot &s)
{
    uint32_t c = crc32(&s.seq, sizeof s.seq);
    return crc32(&s.rec, sizeof s.rec, c);
}

uint32_t header_crc(const file_header &h)
{
    return crc32(&h, offsetof(file_header, crc));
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

/* Reads slot i; true when it is whole and its checksum holds. */
bool read_slot(int fd, uint32_t i, slot *s)
{
    ssize_t n = pread(fd, s, sizeof *s, slot_offset(i));
    return n == (ssize_t)sizeof *s && s->magic == SLOT_MAGIC && s->seq != 0 &&
           s->crc == slot_crc(*s);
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

/* The appender's state; everything under appender_lock. */
std::mutex appender_lock;
int log_fd = -1;
uint32_t log_slots;
uint32_t next_slot;
uint64_t next_seq;

/* Opens (creating when missing or not a flash log) and scans the file for the
 * newest whole slot, after which the next append goes. */
bool open_log()
{
    std::string path = raslog_client::cflog_path();
    plat::log_dir();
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
    slot s;
    for (uint32_t i = 0; i < h.slots; ++i) {
        if (read_slot(fd, i, &s) && s.seq > newest) {
            newest = s.seq;
            newest_at = i;
        }
    }
    log_fd = fd;
    log_slots = h.slots;
    next_slot = (newest_at + 1) % h.slots;
    next_seq = newest + 1;
    return true;
}

} // namespace

/* One pwrite of one whole slot; the kernel holds it once this returns, so it
 * survives a crash of the daemon. */
int raslogm_append_log(const raslog_msg_t *msg)
{
    if (plat::fault("raslogm_append_log"))
        return -1;
    if (msg == nullptr)
        return -1;
    std::lock_guard<std::mutex> hold(appender_lock);
    if (log_fd < 0 && !open_log())
        return -1;
    slot s;
    memset(&s, 0, sizeof s);
    s.magic = SLOT_MAGIC;
    s.seq = next_seq;
    memcpy(&s.rec, msg, sizeof s.rec);
    s.crc = slot_crc(s);
    if (pwrite(log_fd, &s, sizeof s, slot_offset(next_slot)) != (ssize_t)sizeof s) {
        /* scan again next time: the slot may be half written */
        close(log_fd);
        log_fd = -1;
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
    slot s;
    for (uint32_t i = 0; i < h.slots; ++i)
        if (read_slot(fd, i, &s))
            found.push_back(s);
    close(fd);
    std::sort(found.begin(), found.end(),
              [](const slot &a, const slot &b) { return a.seq < b.seq; });
    for (const slot &f : found)
        out->push_back(f.rec);
    return 0;
}

void cflog_close()
{
    std::lock_guard<std::mutex> hold(appender_lock);
    if (log_fd >= 0)
        close(log_fd);
    log_fd = -1;
}

} // namespace raslog_client
