#include "LzmaBuffer.h"

#include <QtEndian>
#include <gtest/gtest.h>

#include <random>

namespace {

QByteArray sample(int n, unsigned seed)
{
    std::mt19937 r(seed);
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char((r() % 7 == 0) ? r() : 'a' + (i / 13) % 5);
    return b;
}

} // namespace

TEST(LzmaBuffer, HeadAndRoundTrip)
{
    for (int n : {0, 1, 13, 4096, 200000}) {
        SCOPED_TRACE(n);
        QByteArray raw = sample(n, unsigned(n));
        QByteArray packed;
        ASSERT_EQ(lzmaCompress(raw.constData(), raw.size(), packed), 0);
        ASSERT_GE(packed.size(), 13);
        EXPECT_EQ(packed.left(5), QByteArray("\x5D\x00\x00\x00\x02", 5));
        EXPECT_EQ(qFromLittleEndian<quint64>(packed.constData() + 5), quint64(n));
        QByteArray back("stale");
        ASSERT_EQ(lzmaDecompress(packed.constData(), packed.size(), back), 0);
        EXPECT_EQ(back, raw);
    }
}

TEST(LzmaBuffer, EmptyInputIsHeadAndFlush)
{
    QByteArray packed;
    ASSERT_EQ(lzmaCompress("", 0, packed), 0);
    EXPECT_EQ(packed.size(), 13 + 5);
}

TEST(LzmaBuffer, RefusedInputsLeaveOutputAlone)
{
    QByteArray raw = sample(10000, 3);
    QByteArray packed;
    ASSERT_EQ(lzmaCompress(raw.constData(), raw.size(), packed), 0);
    QByteArray magic = packed;
    magic.replace(0, 5, QByteArray("\xFF\x4C\x5A\x4D\x41", 5));
    QByteArray badProps = packed;
    badProps[0] = char(225);
    const QByteArray cases[] = {packed.left(12), magic, badProps, packed.left(packed.size() / 2)};
    for (const QByteArray& c : cases) {
        QByteArray out("keep");
        EXPECT_EQ(lzmaDecompress(c.constData(), c.size(), out), -1);
        EXPECT_EQ(out, QByteArray("keep"));
    }
}

// A narrower window keeps the head (32 MiB declared) and still decodes;
// a repeat farther back than the window is no longer found.
TEST(LzmaBuffer, WindowLimitsHowFarBackMatchesReach)
{
    std::mt19937 r(8);
    QByteArray unit(40000, '\0');
    for (char& c : unit)
        c = char(r());
    const QByteArray raw = unit + QByteArray(300000, 'z') + unit;
    QByteArray wide;
    QByteArray narrow;
    ASSERT_EQ(lzmaCompress(raw.constData(), raw.size(), wide), 0);
    ASSERT_EQ(lzmaCompress(raw.constData(), raw.size(), narrow, 1u << 16), 0);
    EXPECT_EQ(narrow.left(13), wide.left(13));
    EXPECT_LT(wide.size(), 50000);        // the second copy costs almost nothing
    EXPECT_GT(narrow.size(), 80000);      // it is out of reach: coded again
    QByteArray back;
    ASSERT_EQ(lzmaDecompress(narrow.constData(), narrow.size(), back), 0);
    EXPECT_EQ(back, raw);
}

// The output is sized once from the declared size: it holds no room beyond
// the data (a buffer doubling as it fills held up to twice the data), also
// for a run of one value, where few coded bytes declare a large size.
TEST(LzmaBuffer, OutputTakesTheDeclaredSizeOnce)
{
    const QByteArray cases[] = {sample(300000, 5), QByteArray(4 << 20, '\0')};
    for (const QByteArray& raw : cases) {
        SCOPED_TRACE(raw.size());
        QByteArray packed;
        ASSERT_EQ(lzmaCompress(raw.constData(), raw.size(), packed), 0);
        QByteArray back;
        ASSERT_EQ(lzmaDecompress(packed.constData(), packed.size(), back), 0);
        EXPECT_EQ(back, raw);
        EXPECT_EQ(back.capacity(), raw.size());
    }
}
