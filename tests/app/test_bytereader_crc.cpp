#include "ByteReader.h"
#include "ByteWriter.h"
#include "Crc32.h"
#include "CrcFold.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

TEST(ByteReader, StringWithoutNulIsDropped)
{
    QByteArray d("ab");
    ByteReader r(d);
    EXPECT_EQ(r.readString(), "");
    EXPECT_EQ(r.pos, 2u);
    EXPECT_TRUE(r.readRest().isEmpty());
}

TEST(ByteReader, StringThenRest)
{
    QByteArray d("ab\0cd", 5);
    ByteReader r(d);
    EXPECT_EQ(r.readString(), "ab");
    EXPECT_EQ(r.readRest(), QByteArray("cd"));
    EXPECT_EQ(r.readString(), "");
}

TEST(ByteReader, U32PastEndGivesZeroAndAdvances)
{
    QByteArray d("\x01\x02\x03\x04\x05\x06", 6);
    ByteReader r(d);
    EXPECT_EQ(r.readU32(), 0x04030201u);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.readU32(), 0u);
    EXPECT_EQ(r.pos, 8u);
    EXPECT_FALSE(r.ok());
}

TEST(ByteReader, BoundedReads)
{
    QByteArray d("\x12\x34\x56\x78\x9a", 5);
    ByteReader r(d);
    EXPECT_EQ(r.readU16BE(), 0x1234);
    EXPECT_EQ(r.readU16(), 0x7856);
    EXPECT_TRUE(r.readBytes(2).isEmpty());
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.pos, 4u);
    EXPECT_EQ(r.readU8(), 0x9a);
    EXPECT_EQ(r.readU64(), 0u);
    EXPECT_FALSE(r.seek(6));
    EXPECT_TRUE(r.seek(5));
    EXPECT_EQ(r.remaining(), 0u);
    // A huge count must not wrap the bound check.
    r.seek(1);
    EXPECT_FALSE(r.skip(0xFFFFFFFFu));
}

// Field reads at an offset stay inside the array: a field that reaches
// past the end, or starts before it, reads as 0.
TEST(ByteReader, FieldsAtOffsets)
{
    const QByteArray d("\x01\x02\x03\x04\x05", 5);
    struct Case {
        qint64 at;
        quint16 u16;
        quint32 u32;
    };
    const Case cases[] = {
        {0, 0x0201, 0x04030201u}, {1, 0x0302, 0x05040302u}, {2, 0x0403, 0},
        {3, 0x0504, 0},           {4, 0, 0},                {5, 0, 0},
        {-1, 0, 0},               {0x7FFFFFFF, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ByteReader::u16At(d, c.at), c.u16) << c.at;
        EXPECT_EQ(ByteReader::u32At(d, c.at), c.u32) << c.at;
    }
    EXPECT_EQ(ByteReader::u64At("\x01\x02\x03\x04\x05\x06\x07\x08"), 0x0807060504030201ull);
}

// What the writer appends or stores, the reader reads back, low byte first.
TEST(ByteWriter, AppendsAndStoresLittleEndian)
{
    QByteArray out("x");
    ByteWriter::appendU16(out, 0xBEEF);
    ByteWriter::appendU32(out, 0x12345678u);
    ByteWriter::appendU64(out, 0x0102030405060708ull);
    EXPECT_EQ(out.toHex(), QByteArray("78" "efbe" "78563412" "0807060504030201"));
    EXPECT_EQ(ByteReader::u16At(out, 1), 0xBEEF);
    EXPECT_EQ(ByteReader::u32At(out, 3), 0x12345678u);
    EXPECT_EQ(ByteReader::u64At(out.constData() + 7), 0x0102030405060708ull);

    QByteArray block(16, '\xAA');
    ByteWriter::putU16(block.data() + 1, 0x0102);
    ByteWriter::putU32(block.data() + 3, 0x03040506u);
    ByteWriter::putU64(block.data() + 7, 0x0708090A0B0C0D0Eull);
    EXPECT_EQ(block.toHex(), QByteArray("aa020106050403" "0e0d0c0b0a090807" "aa"));
}

TEST(Crc32, KnownValues)
{
    EXPECT_EQ(crc32Table[1], 0x77073096u);
    EXPECT_EQ(crc32Table[255], 0x2D02EF8Du);
    EXPECT_EQ(crc32(QByteArray("abc")), 0x352441C2u);
    EXPECT_EQ(crc32(QByteArray("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc32(QByteArray()), 0u);
    EXPECT_EQ(crc32Variant(QByteArray("abc")), 0xCA6598D0u);
    EXPECT_EQ(crc32Variant(QByteArray()), 0u);
}

// The sliced loop must agree with the plain byte loop at every length and
// split point.
TEST(Crc32, SlicedEqualsBytewise)
{
    std::mt19937 rng(7);
    QByteArray data(1000, 0);
    for (char& c : data)
        c = char(rng());
    for (int len : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 999, 1000}) {
        quint32 plain = 0xFFFFFFFFu;
        for (int i = 0; i < len; ++i)
            plain = crc32Table[(plain ^ uchar(data[i])) & 0xFF] ^ (plain >> 8);
        EXPECT_EQ(crc32(reinterpret_cast<const uchar*>(data.constData()), len), ~plain) << len;
        int half = len / 3;
        quint32 split = crc32Update(crc32Update(0xFFFFFFFFu, data.constData(), size_t(half)),
                                    data.constData() + half, size_t(len - half));
        EXPECT_EQ(~split, ~plain) << len;
    }
}

// The register runs piece by piece (lcrc reads a file in pieces): every cut,
// from any address, gives what one byte at a time gives, for both the
// standard start value and the variant's 0, and an empty piece changes
// nothing even without a buffer.
TEST(Crc32, PiecesAtAnyCutAndAlignment)
{
    std::mt19937 rng(11);
    QByteArray data(70001, 0);
    for (char& c : data)
        c = char(rng());
    const uchar* bytes = reinterpret_cast<const uchar*>(data.constData());
    for (quint32 start : {0xFFFFFFFFu, 0u}) {
        quint32 plain = start;
        for (uchar b : data)
            plain = crc32Table[(plain ^ b) & 0xFF] ^ (plain >> 8);
        EXPECT_EQ(crc32Update(start, bytes, size_t(data.size())), plain);
        for (int cut : {1, 3, 4095, 4096, 65535, 65536, 70000}) {
            const quint32 split = crc32Update(crc32Update(start, bytes, size_t(cut)), bytes + cut,
                                              size_t(data.size() - cut));
            EXPECT_EQ(split, plain) << start << " cut " << cut;
        }
        quint32 odd = start;
        for (int at = 0; at < data.size(); at += 7777)
            odd = crc32Update(odd, bytes + at, size_t(qMin(7777, data.size() - at)));
        EXPECT_EQ(odd, plain) << start;
        EXPECT_EQ(crc32Update(start, nullptr, 0), start);
    }
    EXPECT_EQ(crc32Variant(data), crc32Update(0, bytes, size_t(data.size())));
    EXPECT_EQ(crc32(data), ~crc32Update(0xFFFFFFFFu, bytes, size_t(data.size())));
}

// Every folding method the processor has and the table loop give the same
// register at every length up to 4096 from every address modulo 16, for
// the standard start value and the variant's 0.
TEST(Crc32, FoldingAgreesWithTable)
{
    std::mt19937 rng(17);
    std::vector<uchar> data(4096 + 16);
    for (uchar& c : data)
        c = uchar(rng());
    int methods = 0;
    for (CrcMethod method : {CrcMethod::Clmul, CrcMethod::WideClmul}) {
        if (!crcSupports(method))
            continue;
        ++methods;
        for (quint32 start : {0xFFFFFFFFu, 0u}) {
            for (size_t align = 0; align < 16; ++align) {
                const uchar* p = data.data() + align;
                for (size_t len = 0; len <= 4096; ++len)
                    ASSERT_EQ(crc32UpdateBy(method, start, p, len), crc32UpdateBy(CrcMethod::Table, start, p, len))
                        << "method " << int(method) << " start " << start << " address +" << align << " length "
                        << len;
            }
        }
        // Runs of one value are where a wrong folding constant would cancel out.
        for (uchar fill : {0x00, 0xFF}) {
            const std::vector<uchar> run(4096, fill);
            EXPECT_EQ(crc32UpdateBy(method, 0xFFFFFFFFu, run.data(), run.size()),
                      crc32UpdateBy(CrcMethod::Table, 0xFFFFFFFFu, run.data(), run.size()));
        }
    }
    if (methods == 0)
        GTEST_SKIP() << "this processor has no carry-less multiplication";
}

} // namespace
