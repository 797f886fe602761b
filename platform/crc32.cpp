/*
 * crc32.cpp - the platform's one CRC-32 (IEEE 802.3, reflected, as zlib and
 * the file formats of the flash log and the SEEPROM rings use it). Any thread;
 * the tables are built once, before main, and only read afterwards. Eight
 * bytes a step from eight tables ("slicing by 8"): the flash log checksums a
 * 536-byte slot per record on the main thread, so this is a hot path.
 */
#include <array>
#include <cstdint>
#include <cstring>

#include "plat.h"

namespace
{

using crc_tables = std::array<std::array<uint32_t, 256>, 8>;

/* t[0] is the byte-at-a-time table; t[k][i] is t[0][i] carried k bytes on. */
constexpr crc_tables make_tables()
{
    crc_tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (int k = 1; k < 8; ++k)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xffu];
    return t;
}

constexpr crc_tables tables = make_tables();

} // namespace

namespace plat
{

uint32_t crc32(const void *data, size_t len, uint32_t crc)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint32_t c = ~crc;
    while (len >= 8) {
        uint32_t lo, hi;
        memcpy(&lo, p, 4);
        memcpy(&hi, p + 4, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        lo = __builtin_bswap32(lo);
        hi = __builtin_bswap32(hi);
#endif
        lo ^= c;
        c = tables[7][lo & 0xffu] ^ tables[6][(lo >> 8) & 0xffu] ^ tables[5][(lo >> 16) & 0xffu] ^
            tables[4][lo >> 24] ^ tables[3][hi & 0xffu] ^ tables[2][(hi >> 8) & 0xffu] ^
            tables[1][(hi >> 16) & 0xffu] ^ tables[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    while (len-- > 0)
        c = tables[0][(c ^ *p++) & 0xffu] ^ (c >> 8);
    return ~c;
}

} // namespace plat
