#pragma once

#include <QtGlobal>
#include <cstddef>

// The ways a reflected CRC of up to 32 bits runs: byte tables, folding with
// carry-less multiplication on 128 bits (the method of Intel's "Fast CRC
// Computation for Generic Polynomials Using PCLMULQDQ", 64 bytes a step),
// and on 512 bits (256 bytes a step). Each gives the same register; a
// method includes those before it.
enum class CrcMethod { Table, Clmul, WideClmul };

// The best method this processor has (checked once).
CrcMethod crcBestMethod();
inline bool crcSupports(CrcMethod method)
{
    return int(method) <= int(crcBestMethod());
}

// A CRC of fewer bits runs as the 32-bit one of its polynomial times
// x^(32 - bits), whose remainder holds it in the low bits.
struct CrcFoldConstants
{
    // Reflected (x^n mod P) << 1 for n = 4*128+32, 4*128-32, 128+32,
    // 128-32 and 64, then P and floor(x^64 / P) reflected, P being the
    // 33-bit polynomial; then the same for n = 4*512+32 and 4*512-32, the
    // steps of the 512-bit form.
    long long r1, r2, r3, r4, r5, poly, mu, w1, w2;
};

// Runs the register `crc` (no inversion on either side) over the front of
// the `length` bytes at `data` with `method`, which the processor must
// have, and gives how many bytes it took: 0 for Table or too few bytes. The
// rest is left for the table.
size_t crcFold(quint32& crc, const uchar* data, size_t length, const CrcFoldConstants& k, CrcMethod method);
