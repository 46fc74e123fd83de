/*
 * Runs a reflected CRC register over the front of a buffer by carry-less multiplication on x86,
 * choosing a 128-bit or 512-bit form by what the processor has. crcFold rounds the length down to
 * 16 bytes and passes it to foldWide or foldNarrow. Each of these folds parallel lanes forward,
 * merges them, and hands the state with any 16-byte pieces left to finish, which reduces it to 32
 * bits. Bytes past the rounded length, and inputs too short for either form, stay for the caller's
 * table; on other processors nothing is folded.
 */
#include "CrcFold.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace {

// Per-function targets let only these functions use the instructions; they may run only where
// crcBestMethod found them.
#define KORVEX_NARROW target("pclmul,sse4.1")
#define KORVEX_WIDE target("avx512f,avx512vl,vpclmulqdq,pclmul,sse4.1")

__attribute__((KORVEX_NARROW)) inline __m128i load(const uchar* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Carries 128 bits of state forward by k's distance: the low half times k's low, the high half
// times k's high, both added to the bytes found there.
__attribute__((KORVEX_NARROW)) inline __m128i fold(__m128i x, __m128i k, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// 128 bits of folded state and the rest (a multiple of 16 bytes) to the
// register: 16 bytes a step, then 128 to 64 bits, 64 to 32, Barrett's
// reduction.
__attribute__((KORVEX_NARROW)) quint32 finish(__m128i x1, const uchar* p, size_t length, const CrcFoldConstants& k)
{
    const __m128i k34 = _mm_set_epi64x(k.r4, k.r3);
    for (; length >= 16; p += 16, length -= 16)
        x1 = fold(x1, k34, load(p));
    // r4 times the low half is added to the high half shifted down, taking 128 bits to 64.
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(k34, x1, 0x01));
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    // r5 then carries the low 32 bits across, added to the rest shifted down four bytes.
    __m128i x = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), _mm_set_epi64x(0, k.r5), 0x00);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), x);
    // Barrett's step: the low 32 bits times mu, then that product's low 32 bits times the
    // polynomial; the remainder lands in bits 32 to 63, so element 1 is taken.
    const __m128i barrett = _mm_set_epi64x(k.mu, k.poly);
    x = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), barrett, 0x10);
    x = _mm_clmulepi64_si128(_mm_and_si128(x, mask32), barrett, 0x00);
    x1 = _mm_xor_si128(x1, x);
    return quint32(_mm_extract_epi32(x1, 1));
}

// length: at least 64, a multiple of 16.
__attribute__((KORVEX_NARROW)) quint32 foldNarrow(quint32 crc, const uchar* p, size_t length,
                                                  const CrcFoldConstants& k)
{
    // The starting register joins the first four bytes, which is how a reflected CRC takes its
    // initial value.
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(crc)));
    // Four independent lanes let the multiplications overlap; each pass moves every lane 64 bytes
    // ahead.
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    length -= 64;
    const __m128i k12 = _mm_set_epi64x(k.r2, k.r1);
    while (length >= 64) {
        x1 = fold(x1, k12, load(p));
        x2 = fold(x2, k12, load(p + 16));
        x3 = fold(x3, k12, load(p + 32));
        x4 = fold(x4, k12, load(p + 48));
        p += 64;
        length -= 64;
    }
    const __m128i k34 = _mm_set_epi64x(k.r4, k.r3);
    // x2, x3 and x4 follow x1 in this order in the data, so each merge is a 16-byte step.
    x1 = fold(x1, k34, x2);
    x1 = fold(x1, k34, x3);
    x1 = fold(x1, k34, x4);
    return finish(x1, p, length, k);
}

__attribute__((KORVEX_WIDE)) inline __m512i loadWide(const uchar* p)
{
    return _mm512_loadu_si512(p);
}

__attribute__((KORVEX_WIDE)) inline __m512i foldWide(__m512i x, __m512i k, __m512i next)
{
    // Both products and the next bytes in one three-way exclusive or.
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11),
                                     next, 0x96);
}

// Four lanes of four 128-bit pieces each, every piece folded as the narrow
// form folds one. length: at least 256, a multiple of 16.
__attribute__((KORVEX_WIDE)) quint32 foldWide(quint32 crc, const uchar* p, size_t length, const CrcFoldConstants& k)
{
    __m512i z0 = _mm512_xor_si512(loadWide(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(int(crc))));
    __m512i z1 = loadWide(p + 64), z2 = loadWide(p + 128), z3 = loadWide(p + 192);
    p += 256;
    length -= 256;
    // w1 and w2 step 256 bytes, and the same pair is placed in each 128-bit piece.
    const __m512i k2048 = _mm512_broadcast_i32x4(_mm_set_epi64x(k.w2, k.w1));
    while (length >= 256) {
        z0 = foldWide(z0, k2048, loadWide(p));
        z1 = foldWide(z1, k2048, loadWide(p + 64));
        z2 = foldWide(z2, k2048, loadWide(p + 128));
        z3 = foldWide(z3, k2048, loadWide(p + 192));
        p += 256;
        length -= 256;
    }
    // z1 to z3 lie 64 bytes apart, so r1 and r2 merge them; any whole 64-byte blocks left then
    // fold the same way.
    const __m512i k512 = _mm512_broadcast_i32x4(_mm_set_epi64x(k.r2, k.r1));
    z0 = foldWide(z0, k512, z1);
    z0 = foldWide(z0, k512, z2);
    z0 = foldWide(z0, k512, z3);
    for (; length >= 64; p += 64, length -= 64)
        z0 = foldWide(z0, k512, loadWide(p));
    const __m128i k34 = _mm_set_epi64x(k.r4, k.r3);
    // The four pieces of z0 are consecutive 16-byte spans, folded together in order.
    __m128i x1 = _mm512_extracti32x4_epi32(z0, 0);
    x1 = fold(x1, k34, _mm512_extracti32x4_epi32(z0, 1));
    x1 = fold(x1, k34, _mm512_extracti32x4_epi32(z0, 2));
    x1 = fold(x1, k34, _mm512_extracti32x4_epi32(z0, 3));
    return finish(x1, p, length, k);
}

} // namespace

CrcMethod crcBestMethod()
{
    // A function-local static, so the probe runs once even across threads.
    static const CrcMethod best = [] {
        __builtin_cpu_init();
        if (!__builtin_cpu_supports("pclmul") || !__builtin_cpu_supports("sse4.1"))
            return CrcMethod::Table;
        if (__builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx512f")
            && __builtin_cpu_supports("avx512vl"))
            return CrcMethod::WideClmul;
        return CrcMethod::Clmul;
    }();
    return best;
}

size_t crcFold(quint32& crc, const uchar* data, size_t length, const CrcFoldConstants& k, CrcMethod method)
{
    // Rounded down to a multiple of 16: 300 bytes give 288 to the wide form and leave 12, 100 give
    // 96 to the narrow form, and 40 fold nothing.
    const size_t folded = length & ~size_t(15);
    if (method == CrcMethod::WideClmul && length >= 256) {
        crc = foldWide(crc, data, folded, k);
        return folded;
    }
    if (method != CrcMethod::Table && length >= 64) {
        crc = foldNarrow(crc, data, folded, k);
        return folded;
    }
    return 0;
}

#else

CrcMethod crcBestMethod()
{
    return CrcMethod::Table;
}

size_t crcFold(quint32&, const uchar*, size_t, const CrcFoldConstants&, CrcMethod)
{
    return 0;
}

#endif
