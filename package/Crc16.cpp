#include "Crc16.h"

#include "CrcFold.h"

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

// The 16-bit polynomial times x^16 is a 32-bit one whose reflected
// remainder holds the CRC-16 in its low half with the high half zero, so
// the 32-bit folding runs unchanged with the constants of
// x^32 + x^31 + x^18 + x^16.
constexpr CrcFoldConstants kCrc16Fold = {0x1b0c2, 0xbffa, 0x1d0c2, 0x18cc2, 0x1bc02,
                                         0x14003, 0x1cfffbfffLL, 0x1bcc2, 0x1d99e};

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

} // namespace

quint16 crc16UpdateBy(CrcMethod method, quint16 crc, const void* data, size_t length)
{
    const auto* p = static_cast<const unsigned char*>(data);
    quint32 reg = crc;
    const size_t folded = crcFold(reg, p, length, kCrc16Fold, crcSupports(method) ? method : crcBestMethod());
    return tableUpdate(quint16(reg), p + folded, length - folded);
}

quint16 crc16Update(quint16 crc, const void* data, size_t length)
{
    return crc16UpdateBy(crcBestMethod(), crc, data, length);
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
