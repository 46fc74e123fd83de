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
// "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ"), or 256
// bytes a step with the 512-bit form where the processor has it. The
// 16-bit polynomial times x^16 is a 32-bit one whose reflected remainder
// holds the CRC-16 in its low half with the high half zero, so the 32-bit
// method runs unchanged with these constants for x^32 + x^31 + x^18 + x^16:
// reflected (x^n mod P) << 1 for n = 4*128+32, 4*128-32, 128+32, 128-32, 64,
// then P and floor(x^64 / P) reflected; and for the wide steps n =
// 4*512+32, 4*512-32.
namespace {
constexpr long long kR1 = 0x1b0c2, kR2 = 0xbffa, kR3 = 0x1d0c2, kR4 = 0x18cc2, kR5 = 0x1bc02;
constexpr long long kW1 = 0x1bcc2, kW2 = 0x1d99e;
constexpr long long kPoly = 0x14003, kMu = 0x1cfffbfffLL;

__attribute__((target("pclmul,sse4.1"))) inline __m128i load16(const unsigned char* q)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// 128 bits of folded state and the rest (a multiple of 16 bytes) to the
// CRC: 16 bytes a step, then 128 to 64 bits, 64 to 32, Barrett's reduction.
__attribute__((target("pclmul,sse4.1"))) quint16 finishFold(__m128i x1, const unsigned char* p, size_t length)
{
    const __m128i k34 = _mm_set_epi64x(kR4, kR3);
    for (; length >= 16; p += 16, length -= 16)
        x1 = fold(x1, k34, load16(p));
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

// length: at least 64, a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) quint16 foldCrc16(quint16 crc, const unsigned char* p, size_t length)
{
    __m128i x1 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(crc));
    __m128i x2 = load16(p + 16), x3 = load16(p + 32), x4 = load16(p + 48);
    p += 64;
    length -= 64;
    const __m128i k12 = _mm_set_epi64x(kR2, kR1);
    while (length >= 64) {
        x1 = fold(x1, k12, load16(p));
        x2 = fold(x2, k12, load16(p + 16));
        x3 = fold(x3, k12, load16(p + 32));
        x4 = fold(x4, k12, load16(p + 48));
        p += 64;
        length -= 64;
    }
    const __m128i k34 = _mm_set_epi64x(kR4, kR3);
    x1 = fold(x1, k34, x2);
    x1 = fold(x1, k34, x3);
    x1 = fold(x1, k34, x4);
    return finishFold(x1, p, length);
}

#define KORVEX_WIDE_TARGET target("avx512f,avx512vl,vpclmulqdq,pclmul,sse4.1")

__attribute__((KORVEX_WIDE_TARGET)) inline __m512i load(const unsigned char* q)
{
    return _mm512_loadu_si512(q);
}

__attribute__((KORVEX_WIDE_TARGET)) inline __m512i fold512(__m512i x, __m512i k, __m512i next)
{
    // Both products and the next bytes in one three-way exclusive or.
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11),
                                     next, 0x96);
}

// Four lanes of four 128-bit pieces each, every piece folded as the narrow
// form folds one. length: at least 256, a multiple of 16.
__attribute__((KORVEX_WIDE_TARGET)) quint16 foldCrc16Wide(quint16 crc, const unsigned char* p, size_t length)
{
    __m512i z0 = _mm512_xor_si512(load(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(crc)));
    __m512i z1 = load(p + 64), z2 = load(p + 128), z3 = load(p + 192);
    p += 256;
    length -= 256;
    const __m512i k2048 = _mm512_broadcast_i32x4(_mm_set_epi64x(kW2, kW1));
    while (length >= 256) {
        z0 = fold512(z0, k2048, load(p));
        z1 = fold512(z1, k2048, load(p + 64));
        z2 = fold512(z2, k2048, load(p + 128));
        z3 = fold512(z3, k2048, load(p + 192));
        p += 256;
        length -= 256;
    }
    const __m512i k512 = _mm512_broadcast_i32x4(_mm_set_epi64x(kR2, kR1));
    z0 = fold512(z0, k512, z1);
    z0 = fold512(z0, k512, z2);
    z0 = fold512(z0, k512, z3);
    for (; length >= 64; p += 64, length -= 64)
        z0 = fold512(z0, k512, load(p));
    const __m128i k34 = _mm_set_epi64x(kR4, kR3);
    __m128i x1 = _mm512_extracti32x4_epi32(z0, 0);
    x1 = fold(x1, k34, _mm512_extracti32x4_epi32(z0, 1));
    x1 = fold(x1, k34, _mm512_extracti32x4_epi32(z0, 2));
    x1 = fold(x1, k34, _mm512_extracti32x4_epi32(z0, 3));
    return finishFold(x1, p, length);
}
} // namespace
#endif

namespace {

quint16 tableUpdate(quint16 crc, const unsigned char* p, size_t length)
{
    const auto& t = tables().t;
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

Crc16Method bestMethod()
{
#ifdef KORVEX_CRC16_CLMUL
    static const Crc16Method best = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")) {
            if (__builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx512f") &&
                __builtin_cpu_supports("avx512vl"))
                return Crc16Method::WideClmul;
            return Crc16Method::Clmul;
        }
        return Crc16Method::Table;
    }();
    return best;
#else
    return Crc16Method::Table;
#endif
}

} // namespace

bool crc16Supports(Crc16Method method)
{
    return int(method) <= int(bestMethod());
}

quint16 crc16UpdateBy(Crc16Method method, quint16 crc, const void* data, size_t length)
{
    const auto* p = static_cast<const unsigned char*>(data);
    if (!crc16Supports(method))
        method = bestMethod();
#ifdef KORVEX_CRC16_CLMUL
    if (method == Crc16Method::WideClmul && length >= 256) {
        const size_t folded = length & ~size_t(15);
        crc = foldCrc16Wide(crc, p, folded);
        p += folded;
        length -= folded;
    } else if (method != Crc16Method::Table && length >= 64) {
        const size_t folded = length & ~size_t(15);
        crc = foldCrc16(crc, p, folded);
        p += folded;
        length -= folded;
    }
#endif
    return tableUpdate(crc, p, length);
}

quint16 crc16Update(quint16 crc, const void* data, size_t length)
{
    return crc16UpdateBy(bestMethod(), crc, data, length);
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
