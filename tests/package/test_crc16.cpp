#include "Crc16.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Bit by bit from the polynomial, sharing nothing with the table code.
quint16 referenceCrc16(const QByteArray& data)
{
    quint16 crc = 0;
    for (char ch : data) {
        crc ^= quint8(ch);
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
    }
    return crc;
}

} // namespace

TEST(Crc16, CheckValueAndEmptyRange)
{
    EXPECT_EQ(crc16(QByteArray("123456789")), 0xBB3D);
    EXPECT_EQ(crc16(QByteArray()), 0);
    EXPECT_EQ(crc16(nullptr, 0), 0);
}

TEST(Crc16, EveryLengthAndSplitMatchesTheReference)
{
    std::mt19937 gen(7);
    QByteArray data(300, '\0');
    for (char& c : data)
        c = char(gen());
    for (int len = 0; len <= data.size(); len += (len < 40 ? 1 : 37)) {
        const QByteArray part = data.left(len);
        ASSERT_EQ(crc16(part), referenceCrc16(part)) << len;
        for (int split : {0, 1, 3, 8, len / 2, len}) {
            if (split > len)
                continue;
            quint16 c = crc16Update(0, part.constData(), size_t(split));
            c = crc16Update(c, part.constData() + split, size_t(len - split));
            ASSERT_EQ(c, referenceCrc16(part)) << len << " " << split;
        }
    }
}
