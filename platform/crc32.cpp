/*
 * crc32.cpp - the platform's one CRC-32 (IEEE 802.3, reflected, as zlib and
 * the file formats of the flash log and the SEEPROM rings use it). Any thread;
 * the tables are built once, before main, and only read afterwards. Eight
 * bytes a step from eight tables ("slicing by 8"): the flash log checksums a
 * 536-byte slot per record on the main thread, so this is a hot path. On
 * x86-64 processors with carry-less multiplication, inputs of 64 bytes and
 * more are folded with it instead, about ten times as fast.
 */
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

namespace
{

/* The running (inverted) checksum c carried over len bytes at p, eight bytes
 * a step. */
uint32_t crc32_tables(const unsigned char *p, size_t len, uint32_t c)
{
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
    return c;
}

#if defined(__x86_64__)
/* The same checksum by carry-less multiplication: 64 bytes are folded at a
 * time into four 128-bit lanes, the lanes into one, and that is reduced to
 * 32 bits (Barrett). The constants are powers of x modulo the polynomial,
 * bit-reflected: x^(4*128+32) and x^(4*128-32) for the 64-byte fold,
 * x^(128+32) and x^(128-32) for the 16-byte fold, x^64, and the polynomial
 * itself with its Barrett quotient. At least 64 bytes; what is left under
 * 16 goes to the tables. */
__m128i load(const unsigned char *at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
}

/* A lane carried on by the bytes of k's power, plus the next data. */
__attribute__((target("pclmul"))) __m128i fold(__m128i lane, __m128i k, __m128i next)
{
    __m128i lo = _mm_clmulepi64_si128(lane, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(lane, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_clmul(const unsigned char *p, size_t len,
                                                              uint32_t c)
{
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128((int)c));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    len -= 64;
    for (; len >= 64; p += 64, len -= 64) {
        x1 = fold(x1, k1k2, load(p));
        x2 = fold(x2, k1k2, load(p + 16));
        x3 = fold(x3, k1k2, load(p + 32));
        x4 = fold(x4, k1k2, load(p + 48));
    }
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    for (; len >= 16; p += 16, len -= 16)
        x1 = fold(x1, k3k4, load(p));

    /* 128 bits to 64, to 32 */
    x2 = _mm_clmulepi64_si128(x1, k3k4, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00), x2);
    /* Barrett */
    x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
    x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, low32), poly, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    c = (uint32_t)_mm_extract_epi32(x1, 1);
    return crc32_tables(p, len, c);
}

/* read before main: the processor's features are looked up first */
const bool have_clmul = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}();
#endif

} // namespace

uint32_t crc32(const void *data, size_t len, uint32_t crc)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
#if defined(__x86_64__)
    if (len >= 64 && have_clmul)
        return ~crc32_clmul(p, len, ~crc);
#endif
    return ~crc32_tables(p, len, ~crc);
}

} // namespace plat
