/*
 * raslog_cflog_recover.cpp - the flash log's file as a whole: its path, the
 * scan of every slot, and the recovery that makes a file ready for appends.
 * The appender runs it under its lock on the daemon's main thread; the reader
 * and the follower scan with it on the tools' threads. No state of its own.
 */
#include "raslog_cflog_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "plat.h"
#include "raslog_client.h"
#include "syserr.h"

namespace cflog
{

namespace
{

constexpr char FILE_MAGIC[8] = {'D', 'O', 'D', 'C', 'F', 'L', 'O', 'G'};
constexpr uint32_t FILE_VERSION = 1;
constexpr uint32_t DEFAULT_SLOTS = 1024;

/* A file whose newest sequence is at or above this is renumbered from 1 when
 * it is opened, so that appends never run out of numbers: from below it,
 * 2^63 appends would be needed to reach the end. */
constexpr uint64_t SEQ_RENUMBER = 1ull << 63;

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

/* True when len bytes at p are all zero: a slot never written. */
bool all_zero(const void *p, size_t len)
{
    const unsigned char *b = (const unsigned char *)p;
    return len == 0 || (b[0] == 0 && memcmp(b, b + 1, len - 1) == 0);
}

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

/* The slots DODARIR_CFLOG_SLOTS asks for; DEFAULT_SLOTS, and *given false,
 * when it is unset or not a count from 1 to MAX_SLOTS. */
uint32_t slots_from_env(bool *given = nullptr)
{
    if (given)
        *given = false;
    const char *e = getenv("DODARIR_CFLOG_SLOTS");
    if (e == nullptr || *e == '\0')
        return DEFAULT_SLOTS;
    char *end = nullptr;
    unsigned long v = strtoul(e, &end, 10);
    if (*end != '\0' || v < 1 || v > MAX_SLOTS)
        return DEFAULT_SLOTS;
    if (given)
        *given = true;
    return (uint32_t)v;
}

/* Rewrites the flash log open on fd, of old_slots slots, with slots slots:
 * its newest records, as many as fit, keep their sequences and go oldest
 * first from slot 0. The new file is written beside it, forced to storage
 * and renamed over it, so a crash leaves the one or the other whole; fd then
 * names the new file. false, with the file as it was and a line that says
 * why, when that cannot be done. */
bool resize_file(int fd, const std::string &path, uint32_t old_slots, uint32_t slots)
{
    std::vector<std::pair<uint64_t, uint32_t>> order;
    slot s;
    for (uint32_t i = 0; i < old_slots; ++i)
        if (pread_full(fd, &s, sizeof s, slot_offset(i)) == (ssize_t)sizeof s && slot_valid(s))
            order.emplace_back(s.seq, i);
    std::sort(order.begin(), order.end());
    size_t keep = std::min(order.size(), (size_t)slots);
    std::string next = path + ".resize";
    int nfd = plat::open_regular(next, O_RDWR | O_CREAT | O_TRUNC, 0640);
    bool ok = nfd >= 0;
    file_header h = make_header(slots);
    ok = ok && plat::write_all(nfd, &h, sizeof h, 0);
    uint32_t at = 0;
    for (size_t k = order.size() - keep; ok && k < order.size(); ++k) {
        if (pread_full(fd, &s, sizeof s, slot_offset(order[k].second)) != (ssize_t)sizeof s ||
            !slot_valid(s))
            continue;
        ok = plat::write_all(nfd, &s, sizeof s, slot_offset(at++));
    }
    ok = ok && fsync(nfd) == 0 && rename(next.c_str(), path.c_str()) == 0;
    if (!ok) {
        int err = errno;
        if (nfd >= 0) {
            close(nfd);
            unlink(next.c_str());
        }
        syserr_printf("raslog: \"%s\": cannot give the flash log %u slots (%s); it keeps its %u\n",
                      path.c_str(), slots, strerror(err), old_slots);
        errno = err;
        return false;
    }
    std::string dir = path.substr(0, path.rfind('/') + 1);
    int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)fsync(dfd); /* the rename itself on storage */
        close(dfd);
    }
    int moved = dup3(nfd, fd, O_CLOEXEC);
    close(nfd);
    if (moved < 0)
        return false; /* the appender's check finds the new file at the path */
    syserr_printf("raslog: \"%s\": the flash log now has %u slots (it had %u); kept the newest %u "
                  "of its %zu records\n",
                  path.c_str(), slots, old_slots, at, order.size());
    return true;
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
    syserr_printf(
        "raslog: \"%s\": sequence numbers near their end; renumbered %llu records from 1\n", path,
        (unsigned long long)n);
    return true;
}

} // namespace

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

bool scan_file(int fd, uint32_t max_slots, scan_result *sc,
               const std::function<void(uint32_t, const slot &)> &fn, bool reread)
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

/* Takes the file open on fd for the appender: finds the newest whole slot
 * (the next append goes after it), recovers a damaged header from the slots
 * whose own checks hold, drops a slot cut short by the end of the file (the
 * zeros that the extension adds could otherwise complete it into a slot that
 * checks) and renumbers sequences near their end. Rebuilding (the appender's
 * own file, damaged under it) keeps the ring's capacity and numbering and
 * says nothing itself; otherwise a non-empty file with neither a header nor a
 * valid slot is foreign, left untouched. */
took recover_file(int fd, const std::string &path, bool rebuilding, uint32_t ring_slots,
                  recovered *out)
{
    bool asked = false;
    uint32_t want_slots = rebuilding ? ring_slots : slots_from_env(&asked);
    std::vector<bool> valid;
    scan_result sc;
    if (!scan_file(fd, rebuilding ? ring_slots : MAX_SLOTS, &sc, [&](uint32_t i, const slot &) {
            if (i >= valid.size())
                valid.resize(i + 1);
            valid[i] = true;
        }))
        return took::failed;
    if (sc.swapped && !rebuilding)
        return took::other_order;
    /* A size asked for that the file does not have: the file grows or
     * shrinks to it, its newest records kept, and is taken afresh. */
    if (!rebuilding && asked && sc.header_ok && sc.header.slots != want_slots &&
        resize_file(fd, path, sc.header.slots, want_slots))
        return recover_file(fd, path, false, ring_slots, out);
    file_header h = sc.header;
    bool new_header = !sc.header_ok;
    if (new_header) {
        if (sc.found == 0 && sc.size > 0 && !rebuilding)
            return took::foreign;
        h = make_header(std::max(want_slots, rebuilding ? 0u : sc.slots));
        if (sc.found > 0 && !rebuilding)
            syserr_printf("raslog: \"%s\": the flash log's header is damaged; recovered %u records "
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
    out->header = h;
    out->held.swap(valid);
    out->held.resize(h.slots);
    out->newest = newest;
    out->newest_at = newest_at;
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    out->size = st.st_size;
    return took::ok;
}

} // namespace cflog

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

} // namespace raslog_client
