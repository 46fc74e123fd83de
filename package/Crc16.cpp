#include "Crc16.h"

#include <array>
#include <cstring>

namespace {

// Eight tables: the register advances eight bytes per step, which keeps the
// check of a large package well below the cost of reading it.
struct Crc16Tables {
    std::array<std::array<quint16, 256>, 8> t;
    Crc16Tables()
    {
        for (unsigned i = 0; i < 256; ++i) {
            quint16 c = quint16(i);
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? quint16((c >> 1) ^ 0xA001) : quint16(c >> 1);
            t[0][i] = c;
        }
        for (unsigned i = 0; i < 256; ++i)
            for (int s = 1; s < 8; ++s)
                t[s][i] = quint16((t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF]);
    }
};

const Crc16Tables& tables()
{
    static const Crc16Tables instance;
    return instance;
}

} // namespace

#if defined(__x86_64__) || defined(__i386__)
#define KORVEX_CRC16_CLMUL 1
#include <immintrin.h>

// Carry-less multiplication folds 64 bytes a step (the method of Intel's
// "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ"). The
// 16-bit polynomial times x^16 is a 32-bit one whose reflected remainder
// holds the CRC-16 in its low half with the high half zero, so the 32-bit
// method runs unchanged with these constants for x^32 + x^31 + x^18 + x^16:
// reflected (x^n mod P) << 1 for n = 4*128+32, 4*128-32, 128+32, 128-32, 64,
// then P and floor(x^64 / P) reflected.
namespace {
constexpr long long kR1 = 0x1b0c2, kR2 = 0xbffa, kR3 = 0x1d0c2, kR4 = 0x18cc2, kR5 = 0x1bc02;
constexpr long long kPoly = 0x14003, kMu = 0x1cfffbfffLL;

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// length: at least 64, a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) quint16 foldCrc16(quint16 crc, const unsigned char* p, size_t length)
{
    auto load = [](const unsigned char* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(crc));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    length -= 64;
    const __m128i k12 = _mm_set_epi64x(kR2, kR1);
    while (length >= 64) {
        x1 = fold(x1, k12, load(p));
        x2 = fold(x2, k12, load(p + 16));
        x3 = fold(x3, k12, load(p + 32));
        x4 = fold(x4, k12, load(p + 48));
        p += 64;
        length -= 64;
    }
    const __m128i k34 = _mm_set_epi64x(kR4, kR3);
    x1 = fold(x1, k34, x2);
    x1 = fold(x1, k34, x3);
    x1 = fold(x1, k34, x4);
    for (; length >= 16; p += 16, length -= 16)
        x1 = fold(x1, k34, load(p));
    // 128 to 64 bits, then 64 to 32, then Barrett's reduction.
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(k34, x1, 0x01));
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    __m128i x = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), _mm_set_epi64x(0, kR5), 0x00);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), x);
    const __m128i barrett = _mm_set_epi64x(kMu, kPoly);
    x = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), barrett, 0x10);
    x = _mm_clmulepi64_si128(_mm_and_si128(x, mask32), barrett, 0x00);
    x1 = _mm_xor_si128(x1, x);
    return quint16(_mm_extract_epi32(x1, 1));
}

bool haveClmul()
{
    static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return have;
}
} // namespace
#endif

quint16 crc16Update(quint16 crc, const void* data, size_t length)
{
    const auto& t = tables().t;
    const auto* p = static_cast<const unsigned char*>(data);
#ifdef KORVEX_CRC16_CLMUL
    if (length >= 64 && haveClmul()) {
        const size_t folded = length & ~size_t(15);
        crc = foldCrc16(crc, p, folded);
        p += folded;
        length -= folded;
    }
#endif
    while (length >= 8) {
        const quint32 lo = quint32(p[0] | (p[1] << 8) | (p[2] << 16)) | (quint32(p[3]) << 24);
        const quint32 x = lo ^ crc;
        crc = quint16(t[7][x & 0xFF] ^ t[6][(x >> 8) & 0xFF] ^ t[5][(x >> 16) & 0xFF] ^ t[4][x >> 24] ^
                      t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
        p += 8;
        length -= 8;
    }
    while (length--)
        crc = quint16((crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF]);
    return crc;
}

quint16 crc16(const void* data, size_t length)
{
    return crc16Update(0, data, length);
}

quint16 crc16(const QByteArray& data)
{
    return crc16Update(0, data.constData(), size_t(data.size()));
}

namespace {

// a times b modulo the polynomial, both reflected (bit 15 is x^0).
quint16 multiplyModP(quint16 a, quint16 b)
{
    quint16 product = 0;
    for (quint16 m = 0x8000; m != 0; m >>= 1) {
        if (a & m)
            product ^= b;
        b = (b & 1) ? quint16((b >> 1) ^ 0xA001) : quint16(b >> 1);
    }
    return product;
}

// x^(2^k) modulo the polynomial for k = 0..63, reflected.
struct PowerTable {
    std::array<quint16, 64> p;
    PowerTable()
    {
        p[0] = 0x4000;  // x^1
        for (size_t k = 1; k < p.size(); ++k)
            p[k] = multiplyModP(p[k - 1], p[k - 1]);
    }
};

} // namespace

quint16 crc16Combine(quint16 crcA, quint16 crcB, quint64 lengthB)
{
    // With no initial value and no final inversion, the register after A
    // and lengthB more bytes is crcA times x^(8 lengthB), plus B's own.
    static const PowerTable powers;
    quint16 shifted = crcA;
    for (size_t k = 3; lengthB != 0 && k < powers.p.size(); ++k, lengthB >>= 1)
        if (lengthB & 1)
            shifted = multiplyModP(powers.p[k], shifted);
    return quint16(shifted ^ crcB);
}
