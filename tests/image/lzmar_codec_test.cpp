/*
 * Tests the lzmar block codec at two levels: the stream functions, which split input into
 * fixed-size blocks and frame each one as a padded record, and the LzmarEncoder and LzmarDecoder,
 * which code a single block. The helpers below build reproducible inputs, walk a stream's records
 * by their packed sizes, and run the decoder on one coded block using a zero-padded area and a
 * token buffer. The tests check the byte layout field by field, round trips, refusals of bad sizes
 * and damaged streams, how encoder properties are clamped, and the token form the decoder reports.
 * Guard bytes and exactly sized inputs show that decoding never writes past the output block or
 * reads past its input.
 */
#include "LzmarCodec.h"
#include "LzmarDecoder.h"
#include "LzmarEncoder.h"

#include <QtEndian>
#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Uniform random bytes, reproducible from the seed. They barely compress, so they exercise
// literals and the output capacity.
QByteArray randomBytes(int n, unsigned seed)
{
    std::mt19937 r(seed);
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char(r() & 0xFF);
    return b;
}

// Text-like: words from a small vocabulary, so that matches of every length occur.
QByteArray wordsText(int n, unsigned seed)
{
    // There are twelve entries, matching the r() % 12 below. If the vocabulary grows without
    // changing that modulus, the new words are never picked.
    static const char* words[] = {"block ", "window ", "match ", "literal ", "coder ", "range ",
                                  "flash ", "image ", "sector ", "0x1000 ", "\n", "status "};
    std::mt19937 r(seed);
    QByteArray b;
    while (b.size() < n)
        b.append(words[r() % 12]);
    // Appending whole words can overshoot n by up to one word, so the tail is cut to give exactly
    // n bytes.
    b.truncate(n);
    return b;
}

// Reads four bytes at the given offset with no bounds check, so callers must keep at + 4 within
// the array.
quint32 u32(const QByteArray& b, int at) { return qFromLittleEndian<quint32>(b.constData() + at); }

void putU32(QByteArray& b, int at, quint32 v) { qToLittleEndian(v, b.data() + at); }

// Record offsets of a stream, from its packed sizes.
std::vector<int> recordOffsets(const QByteArray& stream)
{
    std::vector<int> offsets;
    // Records begin right after the 8-byte stream header.
    int pos = 8;
    while (pos + 8 <= stream.size()) {
        offsets.push_back(pos);
        // Each record is an 8-byte head (packed size, then byte sum) plus its coded bytes rounded
        // up to a multiple of 8. A packed size of 13 advances pos by 8 + 16 = 24. The loop stops
        // when fewer than 8 bytes remain, so a trailing partial head is never reported.
        pos += 8 + int((u32(stream, pos) + 7) & ~7u);
    }
    return offsets;
}

// The outcome of one decodeBlock call: the return code (0 when the tests expect acceptance, 1 when
// refused), the raw bytes, and the token buffer it filled.
struct DecodedBlock
{
    int result;
    QByteArray bytes;
    std::vector<quint32> tokens;
};

DecodedBlock decodeCoded(const std::vector<quint8>& coded, size_t packedSize, quint32 rawSize)
{
    const quint8 props[5] = {0, 0, 4, 0, 0};
    std::vector<quint8> area(coded);
    // The decoder is told that only packedSize bytes are coded. The area holds 16 more zero bytes
    // past them, so reads a little beyond the coded end land on zeros inside the vector.
    area.resize(packedSize + 16, 0);
    LzmarDecoder decoder(props, area.data(), quint32(packedSize));
    DecodedBlock d;
    d.tokens.assign(lzmar::kMaxTokens, 0);
    // The output is exactly rawSize bytes with no guard after it; the tests further down add
    // guards when they check for overruns.
    d.bytes = QByteArray(int(rawSize), '\0');
    d.result = decoder.decodeBlock(rawSize, reinterpret_cast<quint8*>(d.bytes.data()), d.tokens.data(),
                                   lzmar::kMaxTokens);
    return d;
}

std::vector<quint8> encodeWith(const LzmarEncoderProps& props, const QByteArray& input, int* result,
                               size_t capacity = 262144)
{
    LzmarEncoder encoder;
    // A refused property set is recorded as a test failure, but encoding still goes ahead with
    // whatever settings the encoder holds.
    EXPECT_EQ(encoder.setProperties(props), LzmarOk);
    std::vector<quint8> out(capacity);
    // size goes in as the capacity and comes back as the number of bytes written, and the vector
    // is shrunk to match. When the output does not fit, the caller gets the error in *result and
    // the bytes up to the capacity.
    size_t size = capacity;
    *result = encoder.encodeBuffer(out.data(), &size, reinterpret_cast<const quint8*>(input.constData()),
                                   size_t(input.size()));
    out.resize(size);
    return out;
}

} // namespace

TEST(LzmarCodec, StreamLayout)
{
    struct Case { int size; int blockSize; int records; };
    // The expected record count is ceil(size / blockSize). For example, 1025 bytes in 1024-byte
    // blocks need 2 records, and 100000 bytes in 4096-byte blocks need 25 (24 full blocks plus
    // 1696 bytes).
    const Case cases[] = {
        {1, 65536, 1}, {1024, 1024, 1}, {1025, 1024, 2}, {65536, 65536, 1}, {65537, 65536, 2}, {100000, 4096, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        QByteArray raw = wordsText(c.size, 7);
        QByteArray stream = lzmarCompress(raw, c.blockSize);
        ASSERT_FALSE(stream.isEmpty());
        EXPECT_EQ(u32(stream, 0), quint32(c.size));
        // The header stores the block size in KiB as 16 bits, so 65536 is stored as 64 and 1024 as
        // 1.
        EXPECT_EQ(qFromLittleEndian<quint16>(stream.constData() + 4), quint16(c.blockSize >> 10));
        EXPECT_EQ(stream[6], char(1));
        EXPECT_EQ(stream[7], char(0));
        std::vector<int> offsets = recordOffsets(stream);
        ASSERT_EQ(int(offsets.size()), c.records);
        int last = offsets.back();
        // The stream ends right after the last record's padding, with no trailer.
        EXPECT_EQ(stream.size(), last + 8 + int((u32(stream, last) + 7) & ~7u));
        for (int i = 0; i < c.records; ++i) {
            int off = offsets[size_t(i)];
            EXPECT_EQ(off % 8, 0);
            quint32 sum = 0;
            // The second word of each record head is the plain sum of the block's raw bytes,
            // modulo 2^32. The last block's range is clipped at c.size.
            for (int k = i * c.blockSize; k < qMin(c.size, (i + 1) * c.blockSize); ++k)
                sum += quint8(raw[k]);
            EXPECT_EQ(u32(stream, off + 4), sum);
            quint32 packed = u32(stream, off);
            // Every byte between packed and the next multiple of 8 must be zero.
            for (quint32 k = packed; k < ((packed + 7) & ~7u); ++k)
                EXPECT_EQ(stream[off + 8 + int(k)], char(0));
        }
        EXPECT_EQ(lzmarDecompress(stream), raw);
    }
}

TEST(LzmarCodec, OneByteStream)
{
    QByteArray stream = lzmarCompress(QByteArray("\x7f", 1), 65536);
    // The only record starts at offset 8, so its packed size is read from there. Even one input
    // byte takes at least five coded bytes.
    quint32 packed = u32(stream, 8);
    EXPECT_GE(packed, 5u);
    // The 16 is the 8 header bytes plus the 8 record-head bytes.
    EXPECT_EQ(stream.size(), 16 + int((packed + 7) & ~7u));
    EXPECT_EQ(lzmarDecompress(stream), QByteArray("\x7f", 1));
}

TEST(LzmarCodec, RoundTripsAcrossBlockSizes)
{
    const QByteArray inputs[] = {randomBytes(70000, 1), wordsText(150000, 2), QByteArray(90000, 'A'),
                                 randomBytes(300, 3).repeated(400)};
    // Every multiple of 1024 from 1024 to 65536 is accepted. The list covers both ends, powers of
    // two, and sizes that are not powers of two.
    for (int blockSize : {1024, 2048, 3072, 8192, 31744, 32768, 64512, 65536}) {
        for (const QByteArray& raw : inputs) {
            SCOPED_TRACE(blockSize);
            QByteArray stream = lzmarCompress(raw, blockSize);
            ASSERT_FALSE(stream.isEmpty());
            EXPECT_EQ(lzmarDecompress(stream), raw);
        }
    }
}

TEST(LzmarCodec, BlocksAreIndependent)
{
    QByteArray block = wordsText(4096, 9);
    // The first and third 4096-byte blocks hold the same bytes, with random data between them.
    QByteArray stream = lzmarCompress(block + randomBytes(4096, 4) + block, 4096);
    std::vector<int> offsets = recordOffsets(stream);
    ASSERT_EQ(offsets.size(), 3u);
    int size0 = 8 + int(u32(stream, offsets[0]));
    // The two records match head included, which shows the third block is coded with nothing
    // carried over from the earlier ones.
    EXPECT_EQ(stream.mid(offsets[0], size0), stream.mid(offsets[2], size0));
}

TEST(LzmarCodec, CompressRefusals)
{
    QByteArray raw = wordsText(5000, 1);
    // Block sizes that are zero, negative, not a multiple of 1024, or above 65536 all give an
    // empty stream.
    for (int blockSize : {0, -1024, 1000, 1536, 66560, 131072})
        EXPECT_TRUE(lzmarCompress(raw, blockSize).isEmpty()) << blockSize;
    EXPECT_TRUE(lzmarCompress(QByteArray(), 65536).isEmpty());
    // The pointer-and-length overload refuses a negative length.
    EXPECT_TRUE(lzmarCompress(raw.constData(), -5, 65536).isEmpty());
    EXPECT_TRUE(lzmarCompressPieces(QByteArray(), 65536, 65536).isEmpty());
    // The pieces form refuses a zero piece size and a block size that is not a multiple of 1024.
    EXPECT_TRUE(lzmarCompressPieces(raw, 0, 1024).isEmpty());
    EXPECT_TRUE(lzmarCompressPieces(raw, 2048, 1000).isEmpty());
}

TEST(LzmarCodec, FieldsTheReaderIgnores)
{
    QByteArray raw = wordsText(3000, 5);
    QByteArray stream = lzmarCompress(raw, 1024);
    QByteArray changed = stream;
    changed[6] = char(7);                         // format byte
    // The second record's byte sum is overwritten, so a pass here shows the reader never compares
    // it with the decoded bytes.
    putU32(changed, recordOffsets(changed)[1] + 4, 12345);   // byte sum
    EXPECT_EQ(lzmarDecompress(changed), raw);
    changed[7] = char(93);                        // properties byte sizes the table only
    EXPECT_EQ(lzmarDecompress(changed), raw);
}

TEST(LzmarCodec, DamagedStreamsGiveEmpty)
{
    QByteArray raw = wordsText(5000, 6);
    const QByteArray stream = lzmarCompress(raw, 2048);
    const std::vector<int> rec = recordOffsets(stream);
    struct Case { const char* name; QByteArray bytes; };
    std::vector<Case> cases;
    // Each patch starts from a fresh copy of the intact stream and overwrites one little-endian
    // word, so every case damages exactly one field.
    auto patch = [&](const char* name, int at, quint32 value) {
        QByteArray b = stream;
        putU32(b, at, value);
        cases.push_back({name, b});
    };
    cases.push_back({"empty", QByteArray()});
    cases.push_back({"short header", stream.left(7)});
    cases.push_back({"header only", stream.left(8)});
    // The cuts fall inside the second record's head, inside the third record's coded bytes, and in
    // the last 8 bytes of the final record.
    cases.push_back({"record header cut", stream.left(rec[1] + 4)});
    cases.push_back({"coded data cut", stream.left(rec[2] + 12)});
    cases.push_back({"last record cut", stream.left(stream.size() - 8)});
    patch("raw size 0", 0, 0);
    // 5000 bytes in 2048-byte blocks give three records. Declaring one block more makes the reader
    // look for a fourth record that is not there.
    patch("raw size one block more", 0, quint32(raw.size() + 2048));
    patch("raw size above 2 GiB", 0, 0x90000000u);
    patch("packed size below 5", rec[1], 4);
    // Changing the first packed size by 8 shifts where the second record seems to start by exactly
    // one padded unit, so the alignment still looks right; the reader must refuse anyway.
    patch("packed size grown", rec[0], u32(stream, rec[0]) + 8);
    patch("packed size shrunk", rec[0], u32(stream, rec[0]) - 8);
    patch("packed size above the area", rec[0], 262145);
    patch("packed size huge", rec[0], 0xFFFFFFF0u);
    {
        QByteArray b = stream;
        // These edits build on one copy, each replacing the last. The field is in KiB: 0 is
        // refused, 512 declares 512 KiB blocks, and 1 declares 1024-byte blocks for a stream that
        // was coded in 2048-byte blocks.
        qToLittleEndian(quint16(0), b.data() + 4);
        cases.push_back({"block size field 0", b});
        qToLittleEndian(quint16(512), b.data() + 4);
        cases.push_back({"block larger than the area", b});
        qToLittleEndian(quint16(1), b.data() + 4);
        cases.push_back({"block size changed", b});
    }
    for (const Case& c : cases)
        EXPECT_TRUE(lzmarDecompress(c.bytes).isEmpty()) << c.name;
}

TEST(LzmarCodec, Pieces)
{
    QByteArray raw = randomBytes(50000, 8) + wordsText(150000, 8);
    QList<QByteArray> pieces = lzmarCompressPieces(raw, 65536, 65536);
    // The input is 50000 + 150000 = 200000 bytes. In 65536-byte pieces that is three full pieces
    // plus 200000 - 196608 = 3392 bytes.
    ASSERT_EQ(pieces.size(), 4);
    const quint32 sizes[] = {65536, 65536, 65536, 3392};
    // Each piece is a complete stream whose header begins with that piece's raw size.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(u32(pieces[i], 0), sizes[i]);
    EXPECT_EQ(lzmarDecompressPieces(pieces), raw);

    QList<QByteArray> damaged = pieces;
    // Damaging one piece empties the whole result; the intact pieces are not returned.
    damaged[2] = damaged[2].left(20);
    EXPECT_TRUE(lzmarDecompressPieces(damaged).isEmpty());
    EXPECT_TRUE(lzmarDecompressPieces({}).isEmpty());
}

// One encoder kept for block after block codes each as a new one would:
// nothing of a block (its tables, models, prices, coder state) leaks into
// the next, whatever comes before it.
TEST(LzmarEncoder, AKeptEncoderCodesEachBlockAsANewOne)
{
    // The blocks vary in size and kind: runs of one value, a single byte, and a repeat of the
    // first block at the end. Any state left over from one block would change the output for the
    // next.
    const QByteArray blocks[] = {wordsText(65536, 3), QByteArray(65536, char(0xFF)), randomBytes(30000, 7),
                                 QByteArray(1, 'a'),
                                 wordsText(5000, 9), QByteArray(40000, '\0'), wordsText(65536, 3)};
    LzmarEncoder kept;
    ASSERT_EQ(kept.setProperties(LzmarEncoderProps()), LzmarOk);
    for (const QByteArray& block : blocks) {
        SCOPED_TRACE(block.size());
        int fresh = -1;
        // The expected bytes come from a fresh encoder built for this block alone.
        const std::vector<quint8> expected = encodeWith(LzmarEncoderProps(), block, &fresh);
        ASSERT_EQ(fresh, LzmarOk);
        std::vector<quint8> out(262144);
        size_t size = out.size();
        ASSERT_EQ(kept.encodeBuffer(out.data(), &size, reinterpret_cast<const quint8*>(block.constData()),
                                    size_t(block.size())),
                  LzmarOk);
        out.resize(size);
        EXPECT_EQ(out, expected);
    }
}

TEST(LzmarEncoder, Properties)
{
    LzmarEncoder encoder;
    for (auto setField : std::vector<void (*)(LzmarEncoderProps&)>{
             [](LzmarEncoderProps& p) { p.lc = 9; }, [](LzmarEncoderProps& p) { p.lp = 5; },
             [](LzmarEncoderProps& p) { p.pb = 5; }}) {
        LzmarEncoderProps p;
        setField(p);
        EXPECT_EQ(encoder.setProperties(p), LzmarErrorParam);
    }
    struct Case { qint32 fastBytes; quint32 expected; };
    // fastBytes is clamped: 3 becomes 5, 300 becomes 273, a negative value selects 32, and 100
    // stays as given.
    for (const Case& c : {Case{3, 5}, Case{300, 273}, Case{-1, 32}, Case{100, 100}}) {
        LzmarEncoderProps p;
        p.fastBytes = c.fastBytes;
        ASSERT_EQ(encoder.setProperties(p), LzmarOk);
        EXPECT_EQ(encoder.fastBytes(), c.expected);
    }
    // Whatever dictionary size is asked for, from 0 up to 1 GiB, the encoder keeps 1024.
    for (qint32 dict : {0, 4096, 1 << 20, 1 << 30}) {
        LzmarEncoderProps p;
        p.dictSize = dict;
        ASSERT_EQ(encoder.setProperties(p), LzmarOk);
        EXPECT_EQ(encoder.dictionarySize(), 1024u);
    }
    LzmarEncoderProps defaults;
    ASSERT_EQ(encoder.setProperties(defaults), LzmarOk);
    EXPECT_EQ(encoder.propertiesByte(), 0);
    EXPECT_EQ(encoder.cutValue(), 32u);
    EXPECT_FALSE(encoder.fastMode());
}

TEST(LzmarEncoder, EmptyInputIsFiveZeroBytes)
{
    int result;
    std::vector<quint8> out = encodeWith(LzmarEncoderProps(), QByteArray(), &result);
    EXPECT_EQ(result, LzmarOk);
    EXPECT_EQ(out, std::vector<quint8>(5, 0));
}

TEST(LzmarEncoder, OutputCapacity)
{
    QByteArray raw = randomBytes(65536, 11);
    int result;
    // Random 64 KiB barely compresses, so it cannot fit in 65536 output bytes. The encoder reports
    // LzmarErrorOutputEof with the whole capacity used.
    std::vector<quint8> out = encodeWith(LzmarEncoderProps(), raw, &result, 65536);
    EXPECT_EQ(result, LzmarErrorOutputEof);
    EXPECT_EQ(out.size(), 65536u);
    out = encodeWith(LzmarEncoderProps(), raw, &result);
    EXPECT_EQ(result, LzmarOk);
    // Given room, the coded size exceeds the input by less than 4096 bytes.
    EXPECT_GT(out.size(), 65536u);
    EXPECT_LT(out.size(), 65536u + 4096);
}

TEST(LzmarEncoder, IdenticalBytesBecomeRepeats)
{
    QByteArray raw(4096, '\x41');
    int result;
    std::vector<quint8> coded = encodeWith(LzmarEncoderProps(), raw, &result);
    ASSERT_EQ(result, LzmarOk);
    DecodedBlock d = decodeCoded(coded, coded.size(), 4096);
    ASSERT_EQ(d.result, 0);
    EXPECT_EQ(d.bytes, raw);
    // The first byte has nothing earlier to repeat, so it comes out as a literal token equal to
    // the byte value.
    EXPECT_EQ(d.tokens[0], 0x41u);
    quint32 produced = 1;
    // Every later token is a match, with the distance above bit 9 and the length in the low nine
    // bits; 513 is distance 1 with length 1. Since no length exceeds 273, the 4095 repeated bytes
    // need at least 15 matches (15 × 273 = 4095).
    for (size_t i = 1; produced < 4096; ++i) {
        quint32 t = d.tokens[i];
        ASSERT_GE(t, 513u);
        EXPECT_EQ(t >> 9, 1u);   // one byte back
        EXPECT_LE(t & 511, 273u);
        produced += t & 511;
    }
}

TEST(LzmarEncoder, ParserAndFinderVariantsRoundTrip)
{
    QByteArray raw = wordsText(30000, 12) + randomBytes(2000, 12) + QByteArray(3000, '\0');
    struct Case { const char* name; qint32 algo; qint32 btMode; qint32 hashBytes; qint32 fastBytes; };
    // The first case leaves every field at -1 and is named optimum bt4. The others cover both
    // parsers with binary-tree and hash-chain finders, hash widths 2 to 4, and fastBytes at 5 and
    // 273.
    const Case cases[] = {
        {"optimum bt4", -1, -1, -1, -1}, {"optimum bt2", 1, 1, 2, -1}, {"optimum bt3 fb 273", 1, 1, 3, 273},
        {"optimum hc4", 1, 0, -1, 64}, {"fast hc4", 0, 0, -1, -1}, {"fast bt4 fb 5", 0, 1, 4, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LzmarEncoderProps p;
        p.algo = c.algo;
        p.btMode = c.btMode;
        p.numHashBytes = c.hashBytes;
        p.fastBytes = c.fastBytes;
        int result;
        std::vector<quint8> coded = encodeWith(p, raw, &result);
        ASSERT_EQ(result, LzmarOk);
        DecodedBlock d = decodeCoded(coded, coded.size(), quint32(raw.size()));
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.bytes, raw);
    }
}

TEST(LzmarDecoder, EndMarkerRefused)
{
    QByteArray raw = wordsText(2000, 13);
    LzmarEncoderProps p;
    // With writeEndMark set, the coded data carries an end marker after the raw bytes.
    p.writeEndMark = 1;
    int result;
    std::vector<quint8> coded = encodeWith(p, raw, &result);
    ASSERT_EQ(result, LzmarOk);
    // Asked for one byte more, the decoder meets the marker and refuses it.
    EXPECT_EQ(decodeCoded(coded, coded.size(), quint32(raw.size()) + 1).result, 1);
}

TEST(LzmarDecoder, RawSizeMustMatch)
{
    QByteArray raw = wordsText(2000, 14);
    int result;
    std::vector<quint8> coded = encodeWith(LzmarEncoderProps(), raw, &result);
    ASSERT_EQ(result, LzmarOk);
    EXPECT_EQ(decodeCoded(coded, coded.size(), 2000).result, 0);
    // Asked for one byte less than was coded, the decoder refuses rather than stopping early with
    // coded data left over.
    EXPECT_EQ(decodeCoded(coded, coded.size(), 1999).result, 1);
    // Bytes beyond the coded data read as zeros; a block that needs many
    // more tokens than are coded runs out of data and is refused.
    EXPECT_EQ(decodeCoded(coded, coded.size(), 2100).result, 1);
    // Declaring three more coded bytes than were written is also refused, so the coded length must
    // be exact.
    EXPECT_EQ(decodeCoded(coded, coded.size() + 3, 2000).result, 1);
    // Too few tokens in the buffer: refused, never written past it.
    std::vector<quint8> area(coded);
    area.resize(coded.size() + 16, 0);
    const quint8 props[5] = {0, 0, 4, 0, 0};
    LzmarDecoder decoder(props, area.data(), quint32(coded.size()));
    // Ten tokens cannot hold a 2000-byte block of text.
    std::vector<quint32> tokens(10);
    QByteArray out(2000, '\0');
    EXPECT_EQ(decoder.decodeBlock(2000, reinterpret_cast<quint8*>(out.data()), tokens.data(), 10), 1);
}

// The decoder writes each match straight into the output, some of them
// eight bytes at a time: a block that ends in a match of any period must
// come out whole and leave every byte past its end alone.
TEST(LzmarDecoder, MatchesUpToTheBlockEndStayInside)
{
    struct Case { const char* name; int period; };
    const Case cases[] = {{"run", 1}, {"period 3", 3}, {"period 7", 7}, {"period 8", 8}, {"period 13", 13},
                          {"period 200", 200}};
    for (const Case& c : cases) {
        const QByteArray unit = randomBytes(c.period, unsigned(c.period));
        // The sizes sit on either side of 16, 64 and 4096, so a block can end either in the middle
        // or at the edge of an eight-byte copy.
        for (int size : {9, 15, 16, 17, 63, 64, 65, 1000, 4095, 4096, 4097}) {
            SCOPED_TRACE(std::string(c.name) + " size " + std::to_string(size));
            // Random head, then the repeating tail the encoder codes as matches.
            QByteArray raw = randomBytes(qMin(size / 3, 300), unsigned(size));
            while (raw.size() < size)
                raw.append(unit);
            raw.truncate(size);
            int result;
            std::vector<quint8> coded = encodeWith(LzmarEncoderProps(), raw, &result);
            ASSERT_EQ(result, LzmarOk);
            std::vector<quint8> area(coded);
            area.resize(coded.size() + 16, 0);
            const quint8 props[5] = {0, 0, 4, 0, 0};
            // The 32 bytes of 0x5A past the block act as a guard that must survive decoding.
            QByteArray out(size + 32, '\x5A');
            LzmarDecoder decoder(props, area.data(), quint32(coded.size()));
            // This overload takes only the token limit and no buffer for the tokens.
            ASSERT_EQ(decoder.decodeBlock(quint32(size), reinterpret_cast<quint8*>(out.data()), lzmar::kMaxTokens),
                      0);
            EXPECT_EQ(out.left(size), raw);
            EXPECT_EQ(out.mid(size), QByteArray(32, '\x5A'));
            // The form that keeps the tokens decodes the same.
            std::vector<quint32> tokens(lzmar::kMaxTokens);
            QByteArray again(size, '\0');
            LzmarDecoder second(props, area.data(), quint32(coded.size()));
            ASSERT_EQ(second.decodeBlock(quint32(size), reinterpret_cast<quint8*>(again.data()), tokens.data(),
                                         lzmar::kMaxTokens),
                      0);
            EXPECT_EQ(again, raw);
        }
    }
}

// The decoder reads the coded bytes without a check per byte while their
// end is far, and with one near it. Coded data cut anywhere in its last
// bytes, and noise, are read from buffers of exactly their size (a
// sanitizer build reports any read past one); nothing is written past the
// block, and a block still accepted comes out whole.
TEST(LzmarDecoder, CutOrNoisyCodedDataStaysInItsBuffers)
{
    const quint8 props[5] = {0, 0, 4, 0, 0};
    constexpr int kGuard = 64;
    // Each call decodes from a vector exactly as long as the coded length it passes. The guard is
    // checked before the output is cut back to rawSize, so an overrun shows up even when the block
    // is refused.
    auto decode = [&](const std::vector<quint8>& exact, int rawSize, QByteArray* out) {
        *out = QByteArray(rawSize + kGuard, '\x5A');
        LzmarDecoder decoder(props, exact.data(), quint32(exact.size()));
        const int rc = decoder.decodeBlock(quint32(rawSize), reinterpret_cast<quint8*>(out->data()),
                                           lzmar::kMaxTokens);
        EXPECT_EQ(out->mid(rawSize), QByteArray(kGuard, '\x5A'));
        out->truncate(rawSize);
        return rc;
    };

    // Also with an end marker, whose distance takes 26 direct bits: asked
    // for one byte more, the decoder reads the marker's token at the end.
    const QByteArray raw = wordsText(3000, 31) + randomBytes(1500, 31) + QByteArray(700, '\xFF');
    for (int endMark : {0, 1}) {
        LzmarEncoderProps props;
        props.writeEndMark = endMark;
        int result;
        const std::vector<quint8> coded = encodeWith(props, raw, &result);
        ASSERT_EQ(result, LzmarOk);
        // Cutting 0 to 150 bytes off the end moves the coded end through the region where reads
        // are checked.
        for (size_t cut = 0; cut <= 150; ++cut) {
            SCOPED_TRACE("end mark " + std::to_string(endMark) + " cut " + std::to_string(cut));
            QByteArray out;
            const int rc = decode(std::vector<quint8>(coded.begin(), coded.end() - long(cut)), raw.size() + endMark,
                                  &out);
            // With the marker, asking for one byte more is refused at every cut. Without it, only
            // the uncut data must succeed; a cut block may still be accepted, but then it must
            // match the input.
            if (endMark)
                EXPECT_EQ(rc, 1);
            else if (cut == 0)
                EXPECT_EQ(rc, 0);
            if (rc == 0)
                EXPECT_EQ(out, raw);
        }
    }

    std::mt19937 rng(5);
    // Noise sizes step by 1 up to 300, then by 37 up to 2000. The return code is ignored: only the
    // guard check and a sanitizer build can fail here.
    for (int size = 5; size <= 2000; size += (size < 300 ? 1 : 37)) {
        SCOPED_TRACE("noise " + std::to_string(size));
        std::vector<quint8> noise(size_t(size), 0);
        for (quint8& b : noise)
            b = quint8(rng());
        QByteArray out;
        decode(noise, 65536, &out);
    }
}

// Block by block: the sink sees every block in order, and nothing of a
// block that fails.
TEST(LzmarCodec, DecompressToHandsOverBlocks)
{
    const QByteArray raw = wordsText(5000, 21) + randomBytes(3000, 21);
    const QByteArray stream = lzmarCompress(raw, 2048);
    ASSERT_FALSE(stream.isEmpty());
    QList<QByteArray> blocks;
    auto collect = [&](const char* data, int n) {
        blocks.append(QByteArray(data, n));
        return true;
    };
    EXPECT_TRUE(lzmarDecompressTo(stream, collect));
    ASSERT_EQ(blocks.size(), 4);
    // 8000 bytes in 2048-byte blocks give three full blocks plus 8000 - 6144 = 1856 bytes.
    EXPECT_EQ(blocks.last().size(), 8000 - 3 * 2048);
    EXPECT_EQ(blocks.join(), raw);

    // The third block's coded bytes damaged: two blocks, then the failure.
    QByteArray bad = stream;
    const int third = recordOffsets(stream)[2];
    // Flips bits in the seventh coded byte of the third record, just past its 8-byte head.
    bad[third + 8 + 6] = char(bad[third + 8 + 6] ^ 0x55);
    blocks.clear();
    EXPECT_FALSE(lzmarDecompressTo(bad, collect));
    // The sink has already received the first two blocks when the failure comes, while
    // lzmarDecompress returns nothing for the same stream.
    EXPECT_EQ(blocks.size(), 2);
    EXPECT_EQ(blocks.join(), raw.left(2 * 2048));
    EXPECT_TRUE(lzmarDecompress(bad).isEmpty());

    // A sink that answers false ends the work at once.
    int calls = 0;
    // The first call returns true (1 < 2) and the second returns false, so there are exactly two
    // calls and the overall result is false.
    EXPECT_FALSE(lzmarDecompressTo(stream, [&](const char*, int) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
}
