#include "Crc32.h"

namespace {
struct Tables {
    quint32 t[16][256];
    constexpr Tables() : t()
    {
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (int s = 1; s < 16; ++s)
            for (quint32 i = 0; i < 256; ++i)
                t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
};
constexpr Tables kTables;
} // namespace

const quint32 crc32Table[256] = {
#define R(i) kTables.t[0][i]
#define R4(i) R(i), R(i + 1), R(i + 2), R(i + 3)
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
#undef R
};

quint32 crc32Update(quint32 crc, const void* data, size_t length)
{
    const uchar* p = static_cast<const uchar*>(data);
    const auto& t = kTables.t;
    // Slicing by 16: sixteen independent table lookups per sixteen bytes.
    auto word = [](const uchar* q) {
        return quint32(q[0]) | quint32(q[1]) << 8 | quint32(q[2]) << 16 | quint32(q[3]) << 24;
    };
    while (length >= 16) {
        quint32 a = crc ^ word(p);
        quint32 b = word(p + 4);
        quint32 c = word(p + 8);
        quint32 d = word(p + 12);
        crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24]
            ^ t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24]
            ^ t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24]
            ^ t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
        p += 16;
        length -= 16;
    }
    while (length--)
        crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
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
