#pragma once

#include <QtGlobal>
#include <cstddef>

// Folding with carry-less multiplication for reflected CRCs of up to 32
// bits (the method of Intel's "Fast CRC Computation for Generic Polynomials
// Using PCLMULQDQ"): 64 bytes a step. A CRC of fewer bits runs as the
// 32-bit one of its polynomial times x^(32 - bits), whose remainder holds
// it in the low bits.
struct CrcFoldConstants
{
    // Reflected (x^n mod P) << 1 for n = 4*128+32, 4*128-32, 128+32,
    // 128-32 and 64, then P and floor(x^64 / P) reflected, P being the
    // 33-bit polynomial.
    long long r1, r2, r3, r4, r5, poly, mu;
};

// Whether this processor folds (checked once, at the first call).
bool crcFoldAvailable();

// The register `crc` (no inversion on either side) run over `length`
// bytes: at least 64 and a multiple of 16. Only when crcFoldAvailable().
quint32 crcFold(quint32 crc, const uchar* data, size_t length, const CrcFoldConstants& k);

// The part of `length` bytes that crcFold takes at the front, 0 when
// there is too little to fold; the rest goes byte by byte.
inline size_t crcFoldLength(size_t length)
{
    return length >= 64 ? length & ~size_t(15) : 0;
}
