#include "Crc32.h"

#include "CrcFold.h"

#include <zlib.h>

namespace {
struct Table {
    quint32 t[256];
    constexpr Table() : t()
    {
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
    }
};
constexpr Table kTable;
} // namespace

const quint32 crc32Table[256] = {
#define R(i) kTable.t[i]
#define R4(i) R(i), R(i + 1), R(i + 2), R(i + 3)
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
#undef R
};

namespace {

quint32 tableUpdate(quint32 crc, const void* data, size_t length)
{
    // The polynomial is zlib's, whose crc32 inverts the register on the way
    // in and out; undoing both gives the bare register for every variant.
    if (length == 0)
        return crc;
    return ~quint32(crc32_z(~uLong(crc) & 0xFFFFFFFFu, static_cast<const Bytef*>(data), z_size_t(length)));
}

// x^32 + x^26 + x^23 + x^22 + x^16 + x^12 + x^11 + x^10 + x^8 + x^7 + x^5 + x^4 + x^2 + x + 1.
constexpr CrcFoldConstants kCrc32Fold = {0x154442bd4LL, 0x1c6e41596LL, 0x1751997d0LL, 0x0ccaa009eLL,
                                         0x163cd6124LL, 0x1db710641LL, 0x1f7011641LL, 0x11542778aLL,
                                         0x1322d1430LL};
} // namespace

quint32 crc32UpdateBy(CrcMethod method, quint32 crc, const void* data, size_t length)
{
    const auto* p = static_cast<const uchar*>(data);
    const size_t folded = crcFold(crc, p, length, kCrc32Fold, crcSupports(method) ? method : crcBestMethod());
    return tableUpdate(crc, p + folded, length - folded);
}

quint32 crc32Update(quint32 crc, const void* data, size_t length)
{
    // Folding runs at several times the speed of zlib's table loop.
    return crc32UpdateBy(crcBestMethod(), crc, data, length);
}

quint32 crc32(const uchar* data, int length)
{
    if (length <= 0)
        return 0;
    return ~crc32Update(0xFFFFFFFFu, data, size_t(length));
}

quint32 crc32(const QByteArray& data)
{
    return crc32(reinterpret_cast<const uchar*>(data.constData()), data.size());
}

quint32 crc32Variant(const QByteArray& data)
{
    return crc32Update(0, data.constData(), size_t(data.size()));
}
