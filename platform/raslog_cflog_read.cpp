/*
 * raslog_cflog_read.cpp - the flash log read back and followed, for the tools
 * and the tests: cflog_read takes every record whose slot checks, oldest
 * first; cflog_follower returns, poll after poll, the records appended since.
 * Both open the file on their own, read only, beside the daemon's appender,
 * and run on the caller's thread.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "raslog_cflog_file.h"
#include "raslog_client.h"

using cflog::file_header;
using cflog::MAX_SLOTS;
using cflog::pread_full;
using cflog::SCAN_CHUNK;
using cflog::scan_file;
using cflog::scan_result;
using cflog::slot;
using cflog::slot_offset;
using cflog::slot_valid;

namespace raslog_client
{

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

} // namespace raslog_client
