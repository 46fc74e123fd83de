#include "Crc16.h"

#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <vector>

namespace {

// Bit by bit from the polynomial, sharing nothing with the table code.
quint16 referenceCrc16From(quint16 crc, const QByteArray& data)
{
    for (char ch : data) {
        crc ^= quint8(ch);
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
    }
    return crc;
}

quint16 referenceCrc16(const QByteArray& data)
{
    return referenceCrc16From(0, data);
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

// Long runs take the folding path (64 bytes a step, then 16, then bytes):
// any length, start address and running value gives what the bit-by-bit
// reference gives.
TEST(Crc16, LongRunsAtAnyOffsetAndLength)
{
    std::mt19937 gen(99);
    QByteArray data(200003, '\0');
    for (char& c : data)
        c = char(gen());
    const quint16 whole = referenceCrc16(data);
    EXPECT_EQ(crc16(data), whole);
    for (int start : {0, 1, 3, 8, 15, 17}) {
        for (int len : {63, 64, 65, 79, 80, 127, 128, 129, 4096, 65535, 100001}) {
            const QByteArray part = data.mid(start, len);
            ASSERT_EQ(crc16(part.constData(), size_t(part.size())), referenceCrc16(part)) << start << " " << len;
        }
    }
    // Pieces of awkward sizes, each carrying the running value on.
    quint16 c = 0;
    int at = 0;
    for (int piece : {70, 1, 4000, 63, 64, 100, 9999, 300000}) {
        const int n = qMin(piece, data.size() - at);
        c = crc16Update(c, data.constData() + at, size_t(n));
        at += n;
    }
    EXPECT_EQ(at, data.size());
    EXPECT_EQ(c, whole);
    // Runs of one value, where a fold that drops a term would still agree
    // with itself but not with the reference.
    for (char fill : {'\0', '\xFF', '\x5A'}) {
        const QByteArray same(1000, fill);
        EXPECT_EQ(crc16(same), referenceCrc16(same)) << int(fill);
    }
}

// The check of two pieces joined follows from the pieces' checks and the
// second one's length, for lengths around every folding step and far past.
TEST(Crc16, CombinedPiecesGiveTheCheckOfTheWhole)
{
    std::mt19937 gen(3);
    QByteArray data(300000, '\0');
    for (char& c : data)
        c = char(gen());
    for (int first : {0, 1, 7, 64, 1000}) {
        for (int second : {0, 1, 2, 15, 16, 63, 64, 65, 255, 4096, 100003, 299000}) {
            const QByteArray a = data.left(first), b = data.mid(first, second);
            EXPECT_EQ(crc16Combine(referenceCrc16(a), referenceCrc16(b), quint64(b.size())),
                      referenceCrc16(a + b)) << first << " " << second;
        }
    }
}

// Every method the processor has gives the reference's result at every
// length up to past two wide steps and far beyond, at any start, and from
// any running value.
TEST(Crc16, EveryMethodAgreesWithTheReference)
{
    std::mt19937 gen(11);
    QByteArray data(70000, '\0');
    for (char& c : data)
        c = char(gen());
    std::vector<int> lengths;
    for (int len = 0; len <= 600; ++len)
        lengths.push_back(len);
    for (int len : {1023, 1024, 1025, 4096 + 48, 65536 + 255})
        lengths.push_back(len);
    for (CrcMethod method : {CrcMethod::Table, CrcMethod::Clmul, CrcMethod::WideClmul}) {
        if (!crcSupports(method)) {
            std::cout << "method " << int(method) << " not on this processor\n";
            continue;
        }
        for (int start : {0, 1, 5, 16, 63}) {
            for (int len : lengths) {
                const QByteArray part = data.mid(start, len);
                const quint16 running = quint16(len * 2654435761u);
                ASSERT_EQ(crc16UpdateBy(method, running, part.constData(), size_t(part.size())),
                          referenceCrc16From(running, part)) << int(method) << " " << start << " " << len;
            }
        }
    }
}
