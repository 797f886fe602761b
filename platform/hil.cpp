/*
 * hil.cpp - the hardware interface's SEEPROM error log and the object-id walk:
 * the object table (built in, or <root>/etc/dodarir/objects) and one bounded
 * ring of 256-byte records per object with a SEEPROM, under
 * <root>/var/lib/dodarir/seeprom/. Called by the daemon's main thread (write,
 * walk) and by the tools (seeprom_store); safe from any thread. Never throws
 * across the extern "C" edge and never follows a container chain that loops.
 */
#include "hil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "plat.h"
#include "raslog_client.h"
#include "seeprom_store.h"
#include "syserr.h"
#include "thread_safety.h"

namespace
{

struct hw_object {
    uint32_t container; /* next object of the walk; 0 at the top */
    bool seeprom;       /* has an error log of its own */
};

/* The built-in hardware: a chassis with its SEEPROM at the top; blade 1
 * without a SEEPROM and blade 2 with one; a port in each blade; a fan tray
 * without a SEEPROM outside the chassis chain. */
const char builtin_table[] = "0x00010000 0x00000000 1\n"
                             "0x00020001 0x00010000 0\n"
                             "0x00020002 0x00010000 1\n"
                             "0x00030101 0x00020001 0\n"
                             "0x00030201 0x00020002 0\n"
                             "0x00040001 0x00000000 0\n";

/* Ring layout: RING_SLOTS slots of SLOT_LEN bytes, slot i at offset i * SLOT_LEN:
 *   0  u32 magic  4 u32 crc32 of bytes 8..271  8 u64 sequence (1, 2, ...)
 *   16 record (256 bytes)
 * The record with sequence s lives in slot (s - 1) % RING_SLOTS. A slot whose
 * magic or checksum does not match (never written, or torn by a crash) is
 * skipped by readers. */
constexpr uint32_t RING_MAGIC = 0x53454550; /* "SEEP" */
constexpr int RING_SLOTS = 64;
constexpr int SLOT_HDR = 16;
constexpr int SLOT_LEN = SLOT_HDR + HIL_ERRLOG_REC_LEN;

/* A ring whose newest sequence is at or above this is renumbered from 1 when
 * it is opened, so that appends never run out of numbers: from below it, 2^63
 * appends would be needed to reach the end. */
constexpr uint64_t SEQ_RENUMBER = 1ull << 63;

struct ring_file {
    int fd = -1;
    uint64_t next_seq = 1;
    dev_t dev = 0; /* the open file, to tell it from whatever the path names later */
    ino_t ino = 0;
    int64_t checked_ms = 0; /* when the path was last compared with it */
};

/* How often an open ring's path is compared with the file open (ms). */
constexpr int64_t RING_CHECK_MS = 1000;

int64_t now_ms()
{
    struct timespec t;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &t) != 0)
        return 0;
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* True when the path no longer names the ring's open file (removed, or
 * replaced by another file or a link). */
bool ring_gone(const ring_file &r, const std::string &path)
{
    struct stat open_st, path_st;
    if (fstat(r.fd, &open_st) != 0)
        return false;
    if (lstat(path.c_str(), &path_st) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    return open_st.st_nlink == 0 || path_st.st_dev != r.dev || path_st.st_ino != r.ino;
}

dodarir_mutex hil_mutex;
std::map<uint32_t, hw_object> objects GUARDED_BY(hil_mutex); /* the table in force */
bool objects_loaded GUARDED_BY(hil_mutex) = false;
bool file_present GUARDED_BY(hil_mutex) = false; /* the objects file existed at the last load */
struct timespec objects_mtime GUARDED_BY(hil_mutex) {
}; /* its time stamp and size then */
off_t objects_size GUARDED_BY(hil_mutex) = -1;
std::map<uint32_t, ring_file> rings GUARDED_BY(hil_mutex); /* open rings, by oid */

/* The rings' checksum: the platform's CRC-32 (crc32.cpp). */
uint32_t crc32(const unsigned char *p, size_t n)
{
    return plat::crc32(p, n);
}

std::string objects_path()
{
    return plat::path("/etc/dodarir/objects");
}

std::string ring_path(uint32_t oid)
{
    char name[16];
    snprintf(name, sizeof name, "%08x", oid);
    return plat::state_dir() + "/seeprom/" + name;
}

/* Parses a table text: one object per line, "oid container seeprom(0|1)",
 * numbers in C syntax, '#' to the end of a line a comment. False, with the
 * reason in why, on a malformed line, a duplicate or zero oid, or a container
 * chain that does not end (the walk must always end). */
bool parse_table(const std::string &text, std::map<uint32_t, hw_object> &out, std::string &why)
{
    out.clear();
    int lineno = 0;
    for (std::string &line : plat::split(text, '\n')) {
        ++lineno;
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        char a[32], b[32], c[32], extra[2];
        if (sscanf(line.c_str(), "%31s %31s %31s %1s", a, b, c, extra) != 3) {
            why = "line " + std::to_string(lineno) + ": expected \"oid container seeprom\"";
            return false;
        }
        char *end;
        errno = 0;
        unsigned long oid = strtoul(a, &end, 0);
        bool ok = *end == '\0' && errno == 0 && oid <= 0xffffffffUL && a[0] != '-';
        unsigned long cont = strtoul(b, &end, 0);
        ok = ok && *end == '\0' && errno == 0 && cont <= 0xffffffffUL && b[0] != '-';
        ok = ok && (strcmp(c, "0") == 0 || strcmp(c, "1") == 0);
        if (!ok || oid == 0) {
            why = "line " + std::to_string(lineno) + ": bad oid, container or seeprom flag";
            return false;
        }
        if (out.count((uint32_t)oid)) {
            why = "line " + std::to_string(lineno) + ": object listed twice";
            return false;
        }
        out[(uint32_t)oid] = hw_object{(uint32_t)cont, c[0] == '1'};
    }
    /* Every chain must reach 0 or an unknown object. Each object is walked
     * once: a walk stops at an object an earlier walk showed to end, so the
     * check is linear in the table's size. */
    enum : uint8_t { UNSEEN, ON_THIS_WALK, ENDS };
    std::unordered_map<uint32_t, uint8_t> state;
    state.reserve(out.size());
    std::vector<uint32_t> walk;
    for (const auto &entry : out) {
        uint32_t oid = entry.first;
        walk.clear();
        uint32_t id = oid;
        for (;;) {
            auto it = out.find(id);
            if (id == 0 || it == out.end())
                break;
            uint8_t &st = state[id];
            if (st == ENDS)
                break;
            if (st == ON_THIS_WALK) {
                char buf[64];
                snprintf(buf, sizeof buf, "the chain from 0x%08x loops", oid);
                why = buf;
                return false;
            }
            st = ON_THIS_WALK;
            walk.push_back(id);
            id = it->second.container;
        }
        for (uint32_t w : walk)
            state[w] = ENDS;
    }
    return true;
}

/* Brings the table in force up to date with the objects file: read again when
 * it appears, disappears or changes (time stamp or size); the built-in table
 * when it is missing or unusable (reported on standard error, once per
 * version of the file). */
void refresh_objects() REQUIRES(hil_mutex)
{
    struct stat st;
    std::string path = objects_path();
    bool present = stat(path.c_str(), &st) == 0;
    if (objects_loaded && present == file_present &&
        (!present || (st.st_size == objects_size && st.st_mtim.tv_sec == objects_mtime.tv_sec &&
                      st.st_mtim.tv_nsec == objects_mtime.tv_nsec)))
        return;
    objects_loaded = true;
    file_present = present;
    objects_mtime = present ? st.st_mtim : timespec{};
    objects_size = present ? st.st_size : -1;
    std::string why;
    if (present) {
        FILE *f = fopen(path.c_str(), "re");
        if (f != nullptr) {
            std::string text;
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0)
                text.append(buf, n);
            fclose(f);
            std::map<uint32_t, hw_object> t;
            if (parse_table(text, t, why)) {
                objects.swap(t);
                return;
            }
        } else {
            why = strerror(errno);
        }
        syserr_printf("hil: %s: %s; using the built-in object table\n", path.c_str(), why.c_str());
    }
    parse_table(builtin_table, objects, why);
}

/* Object oid of the table in force, brought up to date first; null when the
 * table does not list it. */
const hw_object *find_object(uint32_t oid) REQUIRES(hil_mutex)
{
    refresh_objects();
    auto it = objects.find(oid);
    return it == objects.end() ? nullptr : &it->second;
}

/* True when slot holds a whole record (its magic and checksum hold); its
 * sequence number goes to *seq. */
bool slot_valid(const unsigned char *slot, uint64_t *seq)
{
    uint32_t magic, crc;
    memcpy(&magic, slot, 4);
    memcpy(&crc, slot + 4, 4);
    memcpy(seq, slot + 8, 8);
    return magic == RING_MAGIC && crc == crc32(slot + 8, SLOT_LEN - 8);
}

/* True when slot holds a whole record written by a processor of the other
 * byte order: its magic and checksum hold once swapped. */
bool slot_swapped(const unsigned char *slot)
{
    uint32_t magic, crc;
    memcpy(&magic, slot, 4);
    memcpy(&crc, slot + 4, 4);
    return __builtin_bswap32(magic) == RING_MAGIC &&
           __builtin_bswap32(crc) == crc32(slot + 8, SLOT_LEN - 8);
}

/* A ring file is of the other byte order when it holds whole records of that
 * order and none of this one. */
bool ring_swapped(int fd)
{
    unsigned char slot[SLOT_LEN];
    bool other = false;
    for (int i = 0; i < RING_SLOTS; ++i) {
        if (pread(fd, slot, SLOT_LEN, (off_t)i * SLOT_LEN) != SLOT_LEN)
            break;
        uint64_t seq;
        if (slot_valid(slot, &seq))
            return false;
        other = other || slot_swapped(slot);
    }
    return other;
}

/* Opens the ring file at path for writing, creating it when missing; a ring
 * of the other byte order is renamed aside first (said on standard error)
 * and a new one made. -1 on failure, reported on standard error. */
int open_ring_file(const std::string &path, struct stat *st)
{
    int flags = O_RDWR | O_CREAT;
    for (int attempt = 0; attempt < 2; ++attempt) {
        /* never written through a link planted in its place */
        int fd = plat::open_regular(path, flags, 0644, st);
        if (fd < 0) {
            syserr_printf("hil: cannot open %s: %s\n", path.c_str(), plat::open_failure(errno));
            return -1;
        }
        if (attempt > 0 || !ring_swapped(fd))
            return fd;
        close(fd);
        const char *other = raslog_client::other_order_name();
        std::string kept = plat::keep_aside(path, other);
        if (kept.empty()) {
            syserr_printf(
                "hil: \"%s\" is a SEEPROM ring of the other byte order (%s) and cannot be "
                "renamed aside (%s); left as it is\n",
                path.c_str(), other, strerror(errno));
            return -1;
        }
        syserr_printf(
            "hil: \"%s\" is a SEEPROM ring of the other byte order (%s); kept it as \"%s\" "
            "and started a new one\n",
            path.c_str(), other, kept.c_str());
        flags |= O_EXCL;
    }
    return -1;
}

/* Rewrites ring r, whose newest sequence is near the end of the numbers, with
 * its whole records numbered 1, 2, ... in their order, record n in slot n - 1,
 * so that the next append goes after all of them and fills the free slots
 * before it overwrites the oldest. The new ring is written beside the old one
 * and renamed over it: a crash leaves one or the other, each in order. r then
 * holds the new file and *newest its newest sequence. false on failure,
 * reported on standard error; r is unchanged then. */
bool renumber(ring_file &r, const std::string &path, uint64_t *newest)
{
    std::vector<std::pair<uint64_t, std::vector<unsigned char>>> found;
    unsigned char slot[SLOT_LEN];
    for (int i = 0; i < RING_SLOTS; ++i) {
        if (pread(r.fd, slot, SLOT_LEN, (off_t)i * SLOT_LEN) != SLOT_LEN)
            break;
        uint64_t seq;
        if (slot_valid(slot, &seq))
            found.emplace_back(seq, std::vector<unsigned char>(slot, slot + SLOT_LEN));
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<unsigned char> ring((size_t)RING_SLOTS * SLOT_LEN, 0);
    uint64_t n = 0;
    for (auto &f : found) {
        unsigned char *s = ring.data() + n * SLOT_LEN;
        memcpy(s, f.second.data(), SLOT_LEN);
        ++n;
        memcpy(s + 8, &n, 8);
        uint32_t crc = crc32(s + 8, SLOT_LEN - 8);
        memcpy(s + 4, &crc, 4);
    }
    std::string tmp = path + ".renumber";
    unlink(tmp.c_str()); /* left by a crash during an earlier renumbering */
    struct stat st;
    int fd = plat::open_regular(tmp, O_RDWR | O_CREAT | O_EXCL, 0644, &st);
    bool ok = fd >= 0 && plat::write_all(fd, ring.data(), ring.size(), 0) &&
              rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        syserr_printf("hil: cannot renumber %s: %s\n", path.c_str(), strerror(errno));
        if (fd >= 0) {
            close(fd);
            unlink(tmp.c_str());
        }
        return false;
    }
    close(r.fd);
    r.fd = fd;
    r.dev = st.st_dev;
    r.ino = st.st_ino;
    *newest = n;
    syserr_printf("hil: %s: sequence numbers near their end; renumbered %llu records from 1\n",
                  path.c_str(), (unsigned long long)n);
    return true;
}

/* Opens oid's ring (creating it) and finds the next sequence number; a ring
 * of the other byte order is kept aside and a new one begun. Null on failure,
 * reported on standard error. */
ring_file *open_ring(uint32_t oid) REQUIRES(hil_mutex)
{
    std::string path = ring_path(oid);
    auto it = rings.find(oid);
    if (it != rings.end()) {
        ring_file &open_ring = it->second;
        int64_t now = now_ms();
        if (now - open_ring.checked_ms < RING_CHECK_MS)
            return &open_ring;
        open_ring.checked_ms = now;
        if (!ring_gone(open_ring, path))
            return &open_ring;
        syserr_printf("hil: %s was removed or replaced; going on in a new ring\n", path.c_str());
        close(open_ring.fd);
        rings.erase(it);
    }
    std::string dir = plat::state_dir() + "/seeprom";
    if (!plat::make_dirs(dir)) {
        syserr_printf("hil: cannot create %s: %s\n", dir.c_str(), strerror(errno));
        return nullptr;
    }
    struct stat st;
    int fd = open_ring_file(path, &st);
    if (fd < 0)
        return nullptr;
    ring_file r;
    r.fd = fd;
    r.dev = st.st_dev;
    r.ino = st.st_ino;
    r.checked_ms = now_ms();
    unsigned char slot[SLOT_LEN];
    uint64_t newest = 0;
    for (int i = 0; i < RING_SLOTS; ++i) {
        if (pread(fd, slot, SLOT_LEN, (off_t)i * SLOT_LEN) != SLOT_LEN)
            break;
        uint64_t seq;
        if (slot_valid(slot, &seq))
            newest = std::max(newest, seq);
    }
    if (newest >= SEQ_RENUMBER && !renumber(r, path, &newest)) {
        close(r.fd);
        return nullptr;
    }
    r.next_seq = newest + 1;
    return &(rings[oid] = r);
}

/* Appends rec to the ring as one whole-slot write: a crash leaves either the
 * old slot or the new one, or a slot that fails its checksum. */
bool append(ring_file &r, const void *rec) REQUIRES(hil_mutex)
{
    unsigned char slot[SLOT_LEN];
    uint32_t magic = RING_MAGIC;
    uint64_t seq = r.next_seq;
    memcpy(slot, &magic, 4);
    memcpy(slot + 8, &seq, 8);
    memcpy(slot + SLOT_HDR, rec, HIL_ERRLOG_REC_LEN);
    uint32_t crc = crc32(slot + 8, SLOT_LEN - 8);
    memcpy(slot + 4, &crc, 4);
    off_t at = (off_t)((seq - 1) % RING_SLOTS) * SLOT_LEN;
    if (pwrite(r.fd, slot, SLOT_LEN, at) != SLOT_LEN)
        return false;
    r.next_seq = seq + 1;
    return true;
}

/* The valid records of a ring file, oldest first, into *recs (none when the
 * object has no ring yet); *swapped tells whether the file is a ring of the
 * other byte order (and so gives none). false with errno set when the file is
 * there but cannot be opened. */
bool read_ring(uint32_t oid, std::vector<std::vector<unsigned char>> *recs, bool *swapped)
{
    std::vector<std::pair<uint64_t, std::vector<unsigned char>>> found;
    int fd = open(ring_path(oid).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT)
        return false;
    *swapped = fd >= 0 && ring_swapped(fd);
    if (fd >= 0) {
        unsigned char slot[SLOT_LEN];
        for (int i = 0; i < RING_SLOTS; ++i) {
            if (pread(fd, slot, SLOT_LEN, (off_t)i * SLOT_LEN) != SLOT_LEN)
                break;
            uint64_t seq;
            if (slot_valid(slot, &seq))
                found.emplace_back(seq,
                                   std::vector<unsigned char>(slot + SLOT_HDR, slot + SLOT_LEN));
        }
        close(fd);
    }
    std::sort(found.begin(), found.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    recs->clear();
    for (auto &f : found)
        recs->push_back(std::move(f.second));
    return true;
}

} // namespace

/* 0 written, -1 no SEEPROM, -2 unknown object (or no handle), -3 the ring
 * could not be written (the walk moves on, as for -1). */
extern "C" int hil_errlog_set(sysmod_handle_t h, uint32_t oid, const void *rec)
{
    if (plat::fault("hil_errlog_set"))
        return -3;
    if (h == nullptr || rec == nullptr)
        return -2;
    try {
        dodarir_lock hold(hil_mutex);
        const hw_object *o = find_object(oid);
        if (o == nullptr)
            return -2;
        if (!o->seeprom)
            return -1;
        ring_file *r = open_ring(oid);
        if (r == nullptr)
            return -3;
        if (!append(*r, rec)) {
            syserr_printf("hil: write to %s failed: %s\n", ring_path(oid).c_str(), strerror(errno));
            return -3;
        }
        return 0;
    } catch (...) {
        return -3;
    }
}

/* The container of a known object that has one; -1 for the top of a chain
 * and for an unknown object. */
extern "C" int faboid_ns_cont(uint32_t oid, uint32_t *next)
{
    if (plat::fault("faboid_ns_cont"))
        return -1;
    if (next == nullptr)
        return -1;
    try {
        dodarir_lock hold(hil_mutex);
        const hw_object *o = find_object(oid);
        if (o == nullptr || o->container == 0)
            return -1;
        *next = o->container;
        return 0;
    } catch (...) {
        return -1;
    }
}

namespace seeprom_store
{

int list_objects(FILE *out)
{
    if (out == nullptr)
        return -1;
    try {
        dodarir_lock hold(hil_mutex);
        refresh_objects();
        fprintf(out, "%-10s %-10s %s\n", "oid", "container", "seeprom");
        for (const auto &[oid, obj] : objects)
            fprintf(out, "0x%08x 0x%08x %s\n", oid, obj.container, obj.seeprom ? "yes" : "no");
        return 0;
    } catch (...) {
        return -1;
    }
}

std::string ring_file(uint32_t oid)
{
    return ring_path(oid);
}

int show(uint32_t oid, FILE *out)
{
    if (out == nullptr)
        return -1;
    try {
        {
            dodarir_lock hold(hil_mutex);
            const hw_object *o = find_object(oid);
            if (o == nullptr || !o->seeprom)
                return -1;
        }
        std::vector<std::vector<unsigned char>> recs;
        bool swapped = false;
        if (!read_ring(oid, &recs, &swapped))
            return -2;
        if (swapped)
            return SEEPROM_OTHER_ORDER;
        for (const auto &rec : recs) {
            /* the text runs from byte 4 to its NUL, at most 251 characters
             * (a record written without the NUL is cut there); control
             * characters would break the one-line-per-record view */
            std::string text;
            size_t end = std::min(rec.size(), (size_t)4 + 251);
            for (size_t i = 4; i < end && rec[i] != 0; ++i)
                text += (rec[i] < 0x20 || rec[i] == 0x7f) ? '.' : (char)rec[i];
            fprintf(out, "%s\n", text.c_str());
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

} // namespace seeprom_store
