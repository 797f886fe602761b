/*
 * raslog_cflog_file.h - the flash log's file as the appender (raslog_cflog.cpp),
 * the scan and recovery (raslog_cflog_recover.cpp) and the reader and follower
 * (raslog_cflog_read.cpp) all know it: the header and slot records, their
 * checks, and the scan of a whole file. Private to platform/; the layout is
 * docs/flash-log.md's.
 */
#ifndef DODARIR_PLATFORM_RASLOG_CFLOG_FILE_H
#define DODARIR_PLATFORM_RASLOG_CFLOG_FILE_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "plat.h"
#include "raslog_msg.h"

namespace cflog
{

constexpr uint32_t SLOT_MAGIC = 0x4c534643u; /* "CFSL" read little-endian */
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

inline uint32_t slot_crc(const slot &s)
{
    uint32_t c = plat::crc32(&s.seq, sizeof s.seq);
    return plat::crc32(&s.rec, sizeof s.rec, c);
}

inline off_t slot_offset(uint32_t i)
{
    return (off_t)sizeof(file_header) + (off_t)i * (off_t)sizeof(slot);
}

/* True when s is a written slot whose checksum holds. */
inline bool slot_valid(const slot &s)
{
    return s.magic == SLOT_MAGIC && s.seq != 0 && s.crc == slot_crc(s);
}

/* pread of len bytes at off, to the end of the file; the bytes read, -1 on an
 * error. */
ssize_t pread_full(int fd, void *buf, size_t len, off_t off);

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

/* Reads the header and the slots of the file on fd: the header's count of
 * slots, or without a valid header as many as the file holds (at most
 * max_slots, and a slot cut short by the end of the file among them). Calls
 * fn(i, slot) for every whole slot whose own check holds; with reread (a
 * reader beside the appender), slots that fail it get a second look. false
 * on a read error. */
bool scan_file(int fd, uint32_t max_slots, scan_result *sc,
               const std::function<void(uint32_t, const slot &)> &fn, bool reread = false);

/* How an open file was taken. */
enum class took { ok, failed, foreign, other_order };

/* A file made ready for appends by recover_file. */
struct recovered {
    file_header header;     /* as the file now holds it */
    std::vector<bool> held; /* the slots whose check holds, one a slot of the header */
    uint64_t newest = 0;    /* the highest sequence held, 0 for none */
    uint32_t newest_at = 0; /* its slot */
    dev_t dev = 0;          /* the file's device, inode and length once ready */
    ino_t ino = 0;
    off_t size = 0;
};

/* Makes the file open on fd ready for the appender (raslog_cflog_recover.cpp):
 * finds its whole slots, recovers a damaged header from those whose own
 * checks hold, drops a slot cut short by the end of the file, renumbers
 * sequences near their end. Rebuilding keeps ring_slots as the capacity and
 * says nothing itself; otherwise a non-empty file with neither a header nor a
 * valid slot is foreign, and a flash log of the other byte order is neither
 * read nor changed. took::ok with *out filled, or why not. */
took recover_file(int fd, const std::string &path, bool rebuilding, uint32_t ring_slots,
                  recovered *out);

} // namespace cflog

#endif
