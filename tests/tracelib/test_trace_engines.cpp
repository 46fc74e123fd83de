// The printf engine of tools and the decoder of qvm_tools, called through
// their exported functions. Every input lives in a buffer of exactly its
// size so that the sanitizer build catches any read past it.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qvm_tools.h"
#include "tools.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian, the order the decoder and the engines read words in.
void appendU32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

void appendU16(Bytes &b, uint16_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

// zero=false gives text that must end with its block.
void appendText(Bytes &b, const std::string &s, bool zero = true)
{
    b.insert(b.end(), s.begin(), s.end());
    if (zero)
        b.push_back(0);
}

// Zero-pads to a multiple of 4, the alignment the packed layout expects after the format.
void pad4(Bytes &b)
{
    while (b.size() % 4)
        b.push_back(0);
}

// A record on the heap of exactly its size.
struct ExactRecord
{
    // At least one byte is allocated, so data is never null, while size keeps the real length,
    // even 0.
    explicit ExactRecord(const Bytes &b) : data(new char[b.size() ? b.size() : 1]), size(b.size())
    {
        if (size)
            std::memcpy(data, b.data(), size);
    }
    ~ExactRecord() { delete[] data; }
    char *data;
    size_t size;
};

std::string printfRecord(const Bytes &record, int packed, uint32_t *length = nullptr,
                         uint32_t outSize = 4096)
{
    ExactRecord r(record);
    // Prefilled with 0x7f, so only bytes the engine writes can end the string; with outSize 0 the
    // engine is given no room and the result is empty.
    std::vector<char> out(outSize ? outSize : 1, '\x7f');
    uint32_t n = QvmPrintf(r.data, uint32_t(r.size), out.data(), outSize, packed);
    if (length)
        *length = n;
    return outSize ? std::string(out.data()) : std::string();
}

// Each case runs with both layouts: packed pads the format to 4 before the arguments, plain puts
// them right after its zero byte.
TEST(QvmPrintfEngine, FormatsFromPackedAndPlainLayouts)
{
    struct Case
    {
        const char *format;
        Bytes args;
        const char *expected;
    };
    auto i32 = [](int32_t v) {
        Bytes b;
        appendU32(b, uint32_t(v));
        return b;
    };
    // Worked cases: width -6 from %* left-justifies "42" in 6 columns; the unknown "%k" is copied
    // as is and takes no argument, so 3 goes to %d.
    const Case cases[] = {
        {"%5d|%-5d|%05d|%+d", [&] {
             Bytes b;
             for (int32_t v : {42, 42, 42, 42})
                 appendU32(b, uint32_t(v));
             return b;
         }(), "   42|42   |00042|+42"},
        {"%d", i32(-7), "-7"},
        {"%#x %#X %#x", [&] {
             Bytes b;
             appendU32(b, 255);
             appendU32(b, 255);
             appendU32(b, 0);
             return b;
         }(), "0xff 0XFF 0"},
        {"%#o %p %p", [&] {
             Bytes b;
             appendU32(b, 8);
             appendU32(b, 0x1234);
             appendU32(b, 0);
             return b;
         }(), "010 0x1234 0"},
        {"%hd", Bytes{0xFF, 0xFF, 0x01, 0x00}, "-1"},
        {"%lu", Bytes{0x00, 0x00, 0x00, 0x80}, "2147483648"},
        {"%*d|", [&] {
             Bytes b;
             appendU32(b, uint32_t(-6));
             appendU32(b, 42);
             return b;
         }(), "42    |"},
        {"%k%d", i32(3), "%k3"},
        {"%.0d|%.3d|%-8.3x|", [&] {
             Bytes b;
             appendU32(b, 0);
             appendU32(b, 7);
             appendU32(b, 0xab);
             return b;
         }(), "0|007|0ab     |"},
        {"50%", {}, "50%"},
        {"%c%c", [&] {
             Bytes b;
             appendU32(b, 0x141); // only the low byte counts
             appendU32(b, 'z');
             return b;
         }(), "Az"},
    };
    for (const Case &c : cases) {
        for (int packed : {0, 1}) {
            Bytes record;
            appendText(record, c.format);
            if (packed)
                pad4(record);
            record.insert(record.end(), c.args.begin(), c.args.end());
            uint32_t n = 0;
            EXPECT_EQ(printfRecord(record, packed, &n), c.expected) << c.format << " packed " << packed;
            EXPECT_EQ(n, std::strlen(c.expected)) << c.format;
        }
    }
}

// String arguments follow one another in the block, each up to its zero byte; the last, with no
// zero byte, stops at the block end.
TEST(QvmPrintfEngine, StringsStopAtTheBlockEnd)
{
    Bytes record;
    appendText(record, "[%s][%.2s][%-4s][%s]");
    appendText(record, "abc");
    appendText(record, "xyz");
    appendText(record, "q");
    appendText(record, "tail", false); // no zero byte: ends with the block
    EXPECT_EQ(printfRecord(record, 0), "[abc][xy][q   ][tail]");

    Bytes empty;
    appendText(empty, "[%s][%s]");
    empty.push_back(0); // an empty string, then nothing left
    // An empty string and a missing one both print as "<NULL>".
    EXPECT_EQ(printfRecord(empty, 0), "[<NULL>][<NULL>]");
}

// One stray byte is not a whole argument, so each conversion reads 0, and %f gives 0.000000.
TEST(QvmPrintfEngine, MissingArgumentsReadAsZero)
{
    Bytes record;
    appendText(record, "%d %zu %f %x");
    record.push_back(9); // a partial word is not an argument
    EXPECT_EQ(printfRecord(record, 0), "0 0 0.000000 0");
}

// Each size keeps size - 1 characters plus the zero byte, yet the count is always the full 150; a
// null output with size 0 only counts.
TEST(QvmPrintfEngine, OutputIsBoundedButFullyCounted)
{
    std::string text;
    for (int i = 0; i < 150; ++i)
        text += char('a' + i % 26);
    Bytes record;
    appendText(record, text);
    for (uint32_t size : {1u, 2u, 10u, 63u, 64u, 65u, 66u, 128u, 129u, 150u, 151u, 200u}) {
        uint32_t n = 0;
        EXPECT_EQ(printfRecord(record, 1, &n, size), text.substr(0, size - 1)) << size;
        EXPECT_EQ(n, text.size()) << size;
    }
    ExactRecord r(record);
    EXPECT_EQ(QvmPrintf(r.data, uint32_t(r.size), nullptr, 0, 1), text.size());
}

// Each width past the limit, the literal 4000000000 and INT_MIN from %*, is cut to
// QVM_PRINTF_FIELD_MAX, and %.*s with precision 0x7fffffff still prints only "ab".
TEST(QvmPrintfEngine, HugeWidthsAreSaturated)
{
    Bytes record;
    appendText(record, "%4000000000d%*d%.*s");
    appendU32(record, 1);
    appendU32(record, 0x80000000u); // INT_MIN width
    appendU32(record, 2);
    appendU32(record, 0x7fffffffu);
    appendText(record, "ab");
    ExactRecord r(record);
    uint32_t n = QvmPrintf(r.data, uint32_t(r.size), nullptr, 0, 0);
    EXPECT_EQ(n, 2u * QVM_PRINTF_FIELD_MAX + 2u);
}

// Without a zero byte no format exists: the engine prints its message and copies the bytes raw,
// here cut to 3 by the output size, and counts all 4.
TEST(QvmPrintfEngine, RecordWithoutZeroByteIsCopiedRaw)
{
    Bytes record{'a', 'b', 'c', 'd'};
    testing::internal::CaptureStdout();
    uint32_t n = 0;
    ExactRecord r(record);
    std::vector<char> out(3, '.');
    n = QvmPrintf(r.data, uint32_t(r.size), out.data(), uint32_t(out.size()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "inline 4, fmtlen, 4\r\n");
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(out.data(), 3), "abc");
}

// qvm_tools

std::string trace(const std::string &format, const Bytes &args, bool packed = true)
{
    ExactRecord a(args);
    std::vector<char> out(QVM_TRACE_TEXT_MAX);
    int n = prvQvmTrace(format.c_str(), uint32_t(format.size()),
                        reinterpret_cast<const uint8_t *>(a.data), uint32_t(a.size), out.data(),
                        packed);
    // Only the count the call reports is kept; a negative count gives an empty string.
    return std::string(out.data(), size_t(n > 0 ? n : 0));
}

// %d reads 5; %s reads "xy" padded to 4; %*s reads the word 0x1000 and a 16-bit length 2, then
// dumps that many bytes in hex; %4c takes four characters, "TASK"; %% gives %.
TEST(QvmTrace, PackedArguments)
{
    Bytes args;
    appendU32(args, 5);
    appendText(args, "xy");
    pad4(args);
    appendU32(args, 0x1000);
    appendU16(args, 2);
    args.push_back(0xAB);
    args.push_back(0xCD);
    appendText(args, "TASK", false);
    EXPECT_EQ(trace("%d,%s,%*s|%4c|%%d", args), "5,xy,(0x00001000/2) AB CD |TASK|%d");
}

// Directives the C formatter would misread come out literally, and %lld needs 8 bytes where the
// block has 4, so it prints 0.
TEST(QvmTrace, TargetTextNeverReachesTheCFormatterAsWritten)
{
    Bytes args;
    appendU32(args, 7);
    struct Case
    {
        const char *format;
        const char *expected;
    };
    const Case cases[] = {
        {"50% now %d", "50% now 7"},
        {"%n%d", "%n7"},
        {"%*d|%d", "%*d|7"},
        {"%ls", "\a"}, // wide strings and characters are read as plain ones
        {"%lc", "\a"},
        {"%0000000000000000000000000000000000000000000000d", "%0000000000000000000000000000000000000000000000d"},
        {"%", "%"},
        {"%5", "%5"},
        {"%lld", "0"}, // needs 8 bytes, the block has 4
    };
    for (const Case &c : cases)
        EXPECT_EQ(trace(c.format, args), c.expected) << c.format;
}

// A width of 999999999 is cut to 127 characters, all spaces, so the digit is lost.
TEST(QvmTrace, ConversionsAreCutAtTheirArea)
{
    Bytes args;
    appendU32(args, 1);
    std::string text = trace("%999999999d", args);
    EXPECT_EQ(text.size(), 127u);
    EXPECT_EQ(text.back(), ' '); // right-justified: the digit lies beyond the cut
}

TEST(QvmTrace, ReadsStayInsideTheBlock)
{
    Bytes dump;
    appendU32(dump, 0x20);
    appendU16(dump, 100); // claims more bytes than there are
    dump.push_back(0x01);
    // The dump claims 100 bytes but finds one, and %d then finds no argument left, so it prints 0.
    EXPECT_EQ(trace("%*s%d", dump), "(0x00000020/100) 01 0");

    Bytes str{'a', 'b'};
    EXPECT_EQ(trace("%s|%s", str), "ab|");

    // A caller with no arguments may pass no block at all.
    std::vector<char> out(QVM_TRACE_TEXT_MAX);
    const int n = prvQvmTrace("%*s|%s|%d", 9, nullptr, 0, out.data(), 1);
    EXPECT_EQ(std::string(out.data(), size_t(n > 0 ? n : 0)), "(0x00000000/0) ||0");
    // Three bytes are no whole argument for either conversion.
    EXPECT_EQ(trace("%lld %f", Bytes{1, 0, 0}), "0 0.000000");
}

TEST(QvmTrace, TextIsBoundedToTheDocumentedMaximum)
{
    Bytes args;
    for (int i = 0; i < 200; ++i) {
        appendU32(args, 0);
        appendU16(args, 30);
        args.insert(args.end(), 30, 0x5A);
    }
    std::string format;
    for (int i = 0; i < 200; ++i)
        format += "%*s";
    // Exactly sized: the sanitizer build catches a write past the bound.
    std::vector<char> out(QVM_TRACE_TEXT_MAX);
    ExactRecord a(args);
    // 200 dumps of 30 bytes each far exceed the limit, and the count stops at exactly
    // QVM_TRACE_TEXT_MAX; the format length 0 is ignored.
    int n = prvQvmTrace(format.c_str(), 0, reinterpret_cast<const uint8_t *>(a.data),
                        uint32_t(a.size), out.data(), 1);
    EXPECT_EQ(n, QVM_TRACE_TEXT_MAX);
}

// The defaults are what stays visible when the decoder writes no output: a trace id of 0xEEEEEEEE
// and words of -1.
struct Analysis
{
    int result = 0;
    std::string text;
    std::string tag;
    uint32_t traceId = 0xEEEEEEEE;
    int first = -1;
    int second = -1;
    Bytes raw;
    std::string messages;
};

// Captures the messages printed during the call. Text is kept only for a positive result, and raw
// only for a negative one, as its first -result bytes; -1 means an error and keeps none.
Analysis analyze(const Bytes &bytes)
{
    Analysis a;
    ExactRecord in(bytes);
    std::vector<char> text(QVM_TRACE_TEXT_MAX);
    char tag[6] = {};
    std::vector<uint8_t> raw(QVM_TRACE_FRAME_MAX);
    testing::internal::CaptureStdout();
    a.result = pyQvmAnalyze(reinterpret_cast<const uint8_t *>(in.data), uint32_t(in.size),
                            text.data(), &a.second, &a.first, tag, &a.traceId, raw.data());
    a.messages = testing::internal::GetCapturedStdout();
    if (a.result > 0)
        a.text.assign(text.data(), size_t(a.result));
    if (a.result < 0)
        a.raw.assign(raw.begin(), raw.begin() + (-a.result > 1 ? -a.result : 0));
    a.tag.assign(tag, 6);
    return a;
}

// The inverse of the decoder's tag: four 7-bit characters in bits 0 to 27, the level from bit 28,
// and bit 31 when the format comes by id.
uint32_t descriptor(const char tag[4], unsigned level, bool byId)
{
    uint32_t d = 0;
    for (int i = 0; i < 4; ++i)
        d |= uint32_t(tag[i] & 0x7F) << (7 * i);
    return d | uint32_t(level) << 28 | (byId ? 0x80000000u : 0);
}

// The header: head byte, big-endian payload length without the header, flow byte.
Bytes frame(const Bytes &payload, uint8_t flow = 0x98)
{
    // Sized once: GCC 12 at -O3 sees an overread in inserting into a
    // vector that must grow.
    Bytes f(4 + payload.size());
    f[0] = 0xAD;
    f[1] = uint8_t(payload.size() >> 8);
    f[2] = uint8_t(payload.size());
    f[3] = flow;
    std::copy(payload.begin(), payload.end(), f.begin() + 4);
    return f;
}

// Markers 0x1111 and 0x2222 as the two words, level 4 by id, then the id and the arguments padded
// to 4.
Bytes idRecord(uint32_t traceId, const Bytes &args)
{
    Bytes p;
    appendU16(p, 0x1111);
    appendU16(p, 0x2222);
    appendU32(p, descriptor("SYS ", 4, true));
    appendU32(p, traceId);
    p.insert(p.end(), args.begin(), args.end());
    pad4(p);
    return p;
}

class QvmDecoder : public ::testing::Test
{
protected:
    // Each test starts with an empty database and a fresh stream buffer.
    void SetUp() override { pyQvmInitDB(); }
    void TearDown() override { pyQvmDeInitDB(); }
};

TEST_F(QvmDecoder, DecodesStoredItemsWithinTheirStoredLength)
{
    ASSERT_EQ(pyQvmAddDBSector(0x100, 4), 0);
    // Fills QVM_TRACE_ITEM_TEXT exactly, with no zero byte; "%d" becomes "9", so the text is one
    // character shorter.
    std::string full(QVM_TRACE_ITEM_TEXT, 'x');
    full.replace(0, 2, "%d");
    ASSERT_EQ(pyQvmAddDBItem(0x100, 0x101, full.data(), uint32_t(full.size())), 0);
    ASSERT_EQ(pyQvmAddDBItem(0x100, 0x102, "long text %d", 12), 0);
    ASSERT_EQ(pyQvmAddDBItem(0x100, 0x102, "v%d", 3), 0);

    Bytes args;
    appendU32(args, 9);
    Analysis a = analyze(frame(idRecord(0x101, args)));
    EXPECT_EQ(a.result, int(full.size()) - 1);
    EXPECT_EQ(a.text, "9" + full.substr(2));
    EXPECT_EQ(a.tag, "SYS /D");
    EXPECT_EQ(a.traceId, 0x101u);
    EXPECT_EQ(a.first, 0x1111);
    EXPECT_EQ(a.second, 0x2222);

    a = analyze(frame(idRecord(0x102, args)));
    EXPECT_EQ(a.text, "v9"); // not "v9g text ..." from the older text
}

TEST_F(QvmDecoder, SectorRangesDoNotWrap)
{
    ASSERT_EQ(pyQvmAddDBSector(0xFFFFFFF0u, 0x20), 0);
    ASSERT_EQ(pyQvmAddDBItem(0xFFFFFFF0u, 0xFFFFFFFFu, "top", 3), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(pyQvmAddDBItem(0xFFFFFFF0u, 0x5, "low", 3), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "no item fffffff0,5,32,21\r\n");

    EXPECT_EQ(analyze(frame(idRecord(0xFFFFFFFFu, {}))).text, "top");
    Analysis a = analyze(frame(idRecord(0x5, {})));
    // The payload of 12 plus the 4-byte header comes back raw, since no sector holds id 5.
    EXPECT_EQ(a.result, -16);
    EXPECT_EQ(a.messages, "qvm host data traceId 00000005\r\n");
}

TEST_F(QvmDecoder, ShortFramesAreHandedBackRaw)
{
    Bytes tiny{0x01, 0x02, 0x03, 0x04};
    Analysis a = analyze(frame(tiny));
    // Flow 0x98, but a length of 4 is under 8, so all 8 bytes go back; the next frame has 8, under
    // the 12 a by-id frame needs.
    EXPECT_EQ(a.result, -8);
    EXPECT_EQ(a.raw, frame(tiny));

    Bytes noId;
    appendU32(noId, 0);
    appendU32(noId, descriptor("ABCD", 1, true));
    a = analyze(frame(noId));
    EXPECT_EQ(a.result, -12);
}

TEST_F(QvmDecoder, InlineFormatWithoutZeroByteHasNoArguments)
{
    Bytes p;
    appendU32(p, 0);
    appendU32(p, descriptor("APP ", 3, false));
    appendText(p, "abc%d", false);
    p.resize(p.size() + 3, 'z'); // fill to a multiple of 4, still no zero
    Analysis a = analyze(frame(p));
    // With no zero byte there are no arguments, so %d reads 0 and the fill bytes remain part of
    // the format.
    EXPECT_EQ(a.text, "abc0zzz");
    EXPECT_EQ(a.traceId, 0u);
}

TEST_F(QvmDecoder, ReinitialisingReleasesTheOldDatabase)
{
    ASSERT_EQ(pyQvmAddDBSector(1, 1000), 0);
    ASSERT_EQ(pyQvmAddDBItem(1, 2, "x", 1), 0);
    Bytes half = frame(idRecord(2, {}));
    half.resize(6);
    // Six bytes of a 16-byte frame: 0, and the bytes stay buffered until the reinit below drops
    // them.
    EXPECT_EQ(analyze(half).result, 0);
    pyQvmInitDB(); // the leak checker of the sanitizer build sees the rest
    testing::internal::CaptureStdout();
    EXPECT_EQ(pyQvmAddDBItem(1, 2, "x", 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "no sector 1\r\n");
    Analysis a = analyze(frame(idRecord(2, {})));
    // Id 2 now has no sector, so the full frame goes back raw.
    EXPECT_EQ(a.result, -16); // decoded from a fresh buffer: the half frame is gone
}

Bytes inlineRecord(const std::string &format, uint32_t arg)
{
    Bytes p;
    appendU32(p, 0);
    appendU32(p, descriptor("APP ", 3, false));
    appendText(p, format);
    pad4(p);
    appendU32(p, arg);
    return p;
}

// The stream buffer keeps a read position, gives its front back now and then
// and grows by a factor: whatever the pieces, every frame comes out whole
// and in order (and the sanitizer build sees every move of the buffer).
TEST_F(QvmDecoder, FramesComeOutWholeWhateverThePieces)
{
    Bytes stream;
    std::vector<std::string> expected;
    for (uint32_t i = 0; i < 120; ++i) {
        // Mostly short frames, some of several KiB.
        std::string tail(i % 17 == 5 ? 3000 + 40 * i : i % 5, '.');
        Bytes f = frame(inlineRecord("%u" + tail, i));
        stream.insert(stream.end(), f.begin(), f.end());
        expected.push_back(std::to_string(i) + tail);
    }
    // With drained set, every piece is followed by calls with no bytes until nothing decodes;
    // otherwise frames pile up in the buffer and are drained only at the end.
    for (size_t piece : {size_t(7), size_t(64), size_t(1000), size_t(9000), stream.size()}) {
        for (bool drained : {true, false}) {
            pyQvmInitDB();
            std::vector<std::string> texts;
            auto take = [&](const Bytes &bytes) {
                Analysis a = analyze(bytes);
                if (a.result > 0)
                    texts.push_back(a.text);
                return a.result;
            };
            for (size_t at = 0; at < stream.size(); at += piece) {
                take(Bytes(stream.begin() + long(at), stream.begin() + long(std::min(stream.size(), at + piece))));
                while (drained && take({}) > 0) {
                }
            }
            while (take({}) > 0) {
            }
            EXPECT_EQ(texts, expected) << "pieces of " << piece << (drained ? ", each drained" : "");
        }
    }
}

// Sectors may overlap, and may be added while frames are decoded: an id
// decodes with the first sector of the list that holds it.
TEST_F(QvmDecoder, OverlappingSectorsDecodeWithTheFirstThatHoldsTheId)
{
    // Every id of the new sector gets the same text.
    auto addSector = [](uint32_t base, uint32_t count, const char *text) {
        ASSERT_EQ(pyQvmAddDBSector(base, count), 0);
        for (uint32_t id = base; id < base + count; ++id)
            ASSERT_EQ(pyQvmAddDBItem(base, id, text, uint32_t(std::strlen(text))), 0);
    };
    addSector(0x100, 16, "A");
    addSector(0x108, 16, "B");
    addSector(0x0F0, 64, "C");
    addSector(0x100, 4, "A2"); // same base as the first: found after it
    struct Case
    {
        uint32_t id;
        const char *text; // nullptr: no sector holds it
    };
    // A covers 0x100 to 0x10F, B then 0x110 to 0x117, and C the rest of 0x0F0 to 0x12F; the second
    // sector at 0x100 is never reached.
    const Case before[] = {{0x0EF, nullptr}, {0x0F0, "C"}, {0x100, "A"}, {0x10F, "A"}, {0x110, "B"},
                           {0x117, "B"},     {0x118, "C"}, {0x12F, "C"}, {0x130, nullptr}};
    const Case after[] = {{0x120, "C"}, {0x12F, "C"}, {0x130, "E"}, {0x137, "E"}, {0x138, nullptr}, {0x100, "A"}};
    for (const Case &c : before) {
        Analysis a = analyze(frame(idRecord(c.id, {})));
        EXPECT_EQ(a.result, c.text ? int(std::strlen(c.text)) : -16) << std::hex << c.id;
        EXPECT_EQ(a.text, c.text ? c.text : "") << std::hex << c.id;
    }
    // D lies after C in the list, so C shadows it; E reaches 0x137, so only 0x130 to 0x137 decode
    // as E.
    addSector(0x120, 8, "D"); // wholly inside C
    addSector(0x12C, 12, "E");
    for (const Case &c : after) {
        Analysis a = analyze(frame(idRecord(c.id, {})));
        EXPECT_EQ(a.text, c.text ? c.text : "") << std::hex << c.id;
    }
    // An item by base id goes to the first sector with that base.
    ASSERT_EQ(pyQvmAddDBItem(0x100, 0x101, "A'", 2), 0);
    EXPECT_EQ(analyze(frame(idRecord(0x101, {}))).text, "A'");
}

// Counts the positions among the first n where the two buffers differ; a zero or negative n gives
// 0.
TEST(PyDiff, CountsDifferingPositions)
{
    const uint8_t a[] = {1, 2, 3, 4};
    const uint8_t b[] = {1, 0, 3, 0};
    EXPECT_EQ(pyDiff(a, b, 4), 2);
    EXPECT_EQ(pyDiff(a, b, 2), 1);
    EXPECT_EQ(pyDiff(a, b, 0), 0);
    EXPECT_EQ(pyDiff(a, b, -5), 0);
}

} // namespace
