#include "CrcFold.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace {

__attribute__((target("pclmul,sse4.1"))) inline __m128i load(const uchar* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

} // namespace

__attribute__((target("pclmul,sse4.1"))) quint32 crcFold(quint32 crc, const uchar* p, size_t length,
                                                          const CrcFoldConstants& k)
{
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(crc)));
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
    x1 = fold(x1, k34, x2);
    x1 = fold(x1, k34, x3);
    x1 = fold(x1, k34, x4);
    for (; length >= 16; p += 16, length -= 16)
        x1 = fold(x1, k34, load(p));
    // 128 to 64 bits, then 64 to 32, then Barrett's reduction.
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(k34, x1, 0x01));
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    __m128i x = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), _mm_set_epi64x(0, k.r5), 0x00);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), x);
    const __m128i barrett = _mm_set_epi64x(k.mu, k.poly);
    x = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), barrett, 0x10);
    x = _mm_clmulepi64_si128(_mm_and_si128(x, mask32), barrett, 0x00);
    x1 = _mm_xor_si128(x1, x);
    return quint32(_mm_extract_epi32(x1, 1));
}

bool crcFoldAvailable()
{
    static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return have;
}

#else

quint32 crcFold(quint32 crc, const uchar*, size_t, const CrcFoldConstants&)
{
    return crc;
}

bool crcFoldAvailable()
{
    return false;
}

#endif
