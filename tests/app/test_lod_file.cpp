// LodFile: the text it writes (flash window chunks and padding, checksum),
// what it reads back, and the packet rules.
#include "LodFile.h"
#include "LogCapture.h"

#include <QFile>
#include <cstdio>
#include <functional>
#include <random>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

namespace {

// Builds count little-endian 32-bit words whose values step by 0x01010101 from first and wrap at
// 32 bits. For example, words(0xDEADBEEF, 2) gives DEADBEEF then DFAEBFF0, so neighbouring words
// always differ and a dropped or swapped word shows up.
QByteArray words(quint32 first, int count)
{
    // The buffer starts zeroed at four bytes per word, and the loop then overwrites every slot.
    QByteArray out(count * 4, '\0');
    for (int i = 0; i < count; ++i)
        qToLittleEndian(quint32(first + quint32(i) * 0x01010101u), out.data() + 4 * i);
    return out;
}

QList<QByteArray> textLines(const LodFile& lod, bool upper = false)
{
    // text() ends each line with a newline, so splitting leaves one empty element after the last
    // line.
    QList<QByteArray> lines = lod.text(upper).split('\n');
    EXPECT_TRUE(lines.last().isEmpty());   // every line ends with a newline
    // Drops that empty element so callers see only the written lines, in their order.
    lines.removeLast();
    return lines;
}

// Independent reading of saved text: address lines, word count and the sum
// of every word line.
struct TextSummary
{
    // Hex value of each '@' line, in the order the lines appear.
    QList<quint32> addresses;
    // One count per address line: the word lines after it up to the next address line, padding
    // words included.
    QList<int> wordsPerAddress;
    // Wrapping 32-bit sum of every word line, used to check the file's own checksum line.
    quint32 sum = 0;
    quint32 checksum = 0;
    // Word lines equal to ffffffff in either case; a data word of that value would count here as
    // well.
    int padding = 0;
};

TextSummary summarize(const QList<QByteArray>& lines)
{
    TextSummary s;
    for (const QByteArray& line : lines) {
        // An address line opens a new count at zero. Any later line that is not a parameter,
        // address or checksum line is a word, so the text must have an address line before its
        // first word for wordsPerAddress.last() to exist.
        if (line.startsWith('@')) {
            s.addresses.append(line.mid(1).toUInt(nullptr, 16));
            s.wordsPerAddress.append(0);
        } else if (line.startsWith("#checksum=")) {
            // Skips the ten characters of "#checksum=" and reads the rest as hex.
            s.checksum = line.mid(10).toUInt(nullptr, 16);
        } else if (!line.startsWith("#$")) {
            s.sum += line.toUInt(nullptr, 16);
            s.wordsPerAddress.last()++;
            // toLower makes upper-case output count the same as lower-case.
            if (line.toLower() == "ffffffff")
                s.padding++;
        }
    }
    return s;
}

// Writes the bytes as given, NULs and CRs included. The file closes when f leaves scope, before
// the caller loads it.
void writeText(const QString& path, const QByteArray& text)
{
    QFile f(path);
    // A fatal assertion in a void helper ends only this helper; the calling test goes on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
}

} // namespace

// Checks how one packet is cut into address lines and padded, and that the checksum covers the
// padding.
TEST(LodFileTest, FlashWindowChunksAndPadding)
{
    std::shared_ptr<QStringList> log;
    struct Case {
        const char* what;
        quint32 address;
        int size;
        QList<quint32> addresses;
        QList<int> wordsPerAddress;   // padding included
        // 6000 bytes are 1500 words: 1024 go at the window start and 476 at 0x08001000, padded
        // with 548 ffffffff words to 1024. 0x18000 bytes at a 64 KiB boundary give one 0x4000-word
        // chunk and eight of 1024. From 0x08001000, fifteen 4 KiB chunks reach 0x08010000 before a
        // 64 KiB chunk fits. 8 bytes are 2 words, padded by 1022.
        int padding;
    } cases[] = {
        {"6000 bytes at a window start", 0x08000000, 6000, {0x08000000, 0x08001000}, {1024, 1024}, 548},
        {"64 KiB chunk then 4 KiB chunks", 0x08010000, 0x18000,
         {0x08010000, 0x08020000, 0x08021000, 0x08022000, 0x08023000, 0x08024000, 0x08025000, 0x08026000, 0x08027000},
         {0x4000, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024}, 0},
        {"64 KiB needs a 64 KiB aligned chunk", 0x08001000, 0x1F000,
         {0x08001000, 0x08002000, 0x08003000, 0x08004000, 0x08005000, 0x08006000, 0x08007000, 0x08008000,
          0x08009000, 0x0800A000, 0x0800B000, 0x0800C000, 0x0800D000, 0x0800E000, 0x0800F000, 0x08010000},
         {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 0x4000}, 0},
        {"short packet padded to 4 KiB", 0x18003000, 8, {0x18003000}, {1024}, 1022},
        {"not a window: low bits set", 0x08000004, 6000, {0x08000004}, {1500}, 0},
        {"not a window: bit 27 clear", 0x00100000, 6000, {0x00100000}, {1500}, 0},
    };
    for (const Case& c : cases) {
        // A fresh LodFile per case, so no packet from an earlier case enters the text.
        LodFile lod(capturingLogger(log));
        // Whole words only; every size in the cases is a multiple of four.
        QByteArray data = words(0x10203040, c.size / 4);
        ASSERT_TRUE(lod.addPacket(c.address, data));
        quint32 checksum = 0;
        // Only the checksum out-parameter is used here; the text itself is read again through
        // textLines.
        lod.text(false, &checksum);
        const TextSummary s = summarize(textLines(lod));
        EXPECT_EQ(s.addresses, c.addresses) << c.what;
        EXPECT_EQ(s.wordsPerAddress, c.wordsPerAddress) << c.what;
        EXPECT_EQ(s.padding, c.padding) << c.what;
        // The checksum line covers the padding words as well as the data words.
        EXPECT_EQ(s.sum, s.checksum) << c.what;
        EXPECT_EQ(checksum, s.checksum) << c.what;
        quint32 dataSum = 0;
        for (int i = 0; i < data.size(); i += 4)
            dataSum += qFromLittleEndian<quint32>(data.constData() + i);
        // Each padding word adds 0xFFFFFFFF, which is -1 modulo 2^32. With 548 padding words, the
        // checksum is the data sum minus 548.
        EXPECT_EQ(s.checksum, quint32(dataSum + quint32(c.padding) * 0xFFFFFFFFu)) << c.what;
    }
}

// Checks the exact lines text() writes: parameters first, then address and word lines, then the
// checksum, in lower or upper case.
TEST(LodFileTest, TextLayoutAndCase)
{
    std::shared_ptr<QStringList> log;
    LodFile lod(capturingLogger(log));
    // The parameters are inserted out of key order, yet the expected text lists ALPHA,
    // BOOT_SECTOR, ZETA. So they come out sorted by name as "#$NAME=VALUE", with any '=' or blank
    // in the value kept.
    lod.params.insert("ZETA", "last");
    lod.params.insert("ALPHA", "a=b c");
    lod.params.insert("BOOT_SECTOR", "0xab");
    // Added before the packet at 0x10, yet the expected text lists 0x10 first. So packets come out
    // in address order, each address as eight hex digits.
    ASSERT_TRUE(lod.addPacket(0x0000ABC0, words(0xDEADBEEF, 2)));
    ASSERT_TRUE(lod.addPacket(0x00000010, words(0x0A0B0C0D, 1)));
    const QList<QByteArray> lower = textLines(lod);
    // The second word of words(0xDEADBEEF, 2) is 0xDFAEBFF0. The checksum is the wrapping sum of
    // the three words, zero-padded to eight digits.
    const QList<QByteArray> expectedLower = {
        "#$ALPHA=a=b c", "#$BOOT_SECTOR=0xab", "#$ZETA=last",
        "@00000010", "0a0b0c0d",
        "@0000abc0", "deadbeef", "dfaebff0",
        "#checksum=" + QByteArray::number(quint32(0x0A0B0C0Du + 0xDEADBEEFu + 0xDFAEBFF0u), 16).rightJustified(8, '0'),
    };
    EXPECT_EQ(lower, expectedLower);
    const QList<QByteArray> upper = textLines(lod, true);
    ASSERT_EQ(upper.size(), expectedLower.size());
    for (int i = 0; i < upper.size(); ++i) {
        // Upper case changes every line but the parameters, and the "#checksum=" keyword stays
        // lower case; only the hex digits change.
        const QByteArray want = expectedLower[i].startsWith("#$") ? expectedLower[i] : expectedLower[i].toUpper()
                                                                                          .replace("#CHECKSUM=", "#checksum=");
        EXPECT_EQ(upper[i], want);
    }
    // No packets: parameters and a zero checksum.
    LodFile empty(capturingLogger(log));
    empty.params.insert("A", "1");
    // With no packets, no address line is written and the checksum is eight zeros.
    EXPECT_EQ(empty.text(false), QByteArray("#$A=1\n#checksum=00000000\n"));
}

// Saves, loads back, merges and saves again in each case, expecting the same parameters, packets
// and bytes.
TEST(LodFileTest, SaveLoadRoundTrip)
{
    QTemporaryDir tmp;
    std::shared_ptr<QStringList> log;
    LodFile lod(capturingLogger(log));
    lod.params.insert("NAME", "fixture");
    lod.params.insert("BOOT_SECTOR", "0x08000000");
    // 1500 words at a window address gain 548 padding words on save, which brings the data up to a
    // 4 KiB boundary.
    ASSERT_TRUE(lod.addPacket(0x08000000, words(1, 1500)));   // window, padded
    // Bit 27 of 0x20000000 is clear, so this packet is written as one run with no padding.
    ASSERT_TRUE(lod.addPacket(0x20000000, words(0x55AA55AA, 7)));
    // 0x5000 words are 80 KiB: one 64 KiB chunk and four full 4 KiB chunks, so no padding.
    ASSERT_TRUE(lod.addPacket(0x08010000, words(9, 0x5000)));   // 64 KiB + 4 KiB chunks
    for (bool upper : {false, true}) {
        // Four distinct names, so each pass writes files of its own.
        const QString first = tmp.filePath(upper ? "a.lod" : "b.lod");
        const QString second = tmp.filePath(upper ? "c.lod" : "d.lod");
        ASSERT_TRUE(lod.save(first, upper));
        LodFile back(capturingLogger(log));
        // Loading gives one packet per address line, so the chunks come back apart.
        ASSERT_TRUE(back.load(first));
        EXPECT_EQ(back.params, lod.params);
        // Joins the chunks that touch, so the map can be compared with the packets first added.
        back.mergePackets();
        // The padding words now belong to the image.
        QMap<uint, QByteArray> expected = lod.packets;
        // 6000 % 4096 is 1904, so 2192 bytes (548 words) of 0xff follow the first packet's data.
        expected[0x08000000].append(QByteArray(4096 - 6000 % 4096, '\xff'));
        EXPECT_EQ(back.packets, expected);
        ASSERT_TRUE(back.save(second, upper));
        QFile a(first), b(second);
        ASSERT_TRUE(a.open(QIODevice::ReadOnly));
        ASSERT_TRUE(b.open(QIODevice::ReadOnly));
        // The reloaded image saves to the same bytes. Its first packet now ends on a 4 KiB
        // boundary, so no further padding is added.
        EXPECT_EQ(a.readAll(), b.readAll());
    }
    // No step of either pass logs a message.
    EXPECT_TRUE(log->isEmpty());
}

// Texts that load() accepts, each with the packets and parameters it should give.
TEST(LodFileTest, LoadRules)
{
    QTemporaryDir tmp;
    std::shared_ptr<QStringList> log;
    struct Case {
        const char* what;
        QByteArray text;
        // Expected packets by address, with data as little-endian words.
        QMap<uint, QByteArray> packets;
        // Keys and values keep their blanks: "#$K = x" splits at the first '=' into key "K " and
        // value " x". In the wrapping checksum case, ffffffff + 2 gives 1 and 1 + 0xA gives 0xB,
        // the sum of all words so far.
        QMap<QString, QString> params;
    } cases[] = {
        {"CR LF and blanks around lines", "#$A=1\r\n  @00000100 \r\n\t00000001\r\n00000002\r\n",
         {{0x100, words(1, 1) + words(2, 1)}}, {{"A", "1"}}},
        {"blank line inside a run is no word", "@100\n00000001\n\n   \n00000002\n#checksum=00000003\n",
         {{0x100, words(1, 1) + words(2, 1)}}, {}},
        {"blank line after the checksum keeps the packet", "@100\n00000001\n#checksum=00000001\n\n",
         {{0x100, words(1, 1)}}, {}},
        {"words after a parameter replace the packet at the address", "@100\n00000001\n00000002\n#$B=2\n00000009\n",
         {{0x100, words(9, 1)}}, {{"B", "2"}}},
        {"later parameter wins, blanks kept", "#$K = x\n#$K=y\n#$E=\n", {}, {{"K ", " x"}, {"K", "y"}, {"E", ""}}},
        {"words before any address go to 0", "00000005\n@10\n00000006", {{0, words(5, 1)}, {0x10, words(6, 1)}}, {}},
        {"hex of either case, short words", "@0\nAbCdEf01\nff\n", {{0, words(0xABCDEF01u, 1) + words(0xFF, 1)}}, {}},
        {"words up to the text's end", "@0\nFFFFFFFF\r\n12345678", {{0, words(0xFFFFFFFFu, 1) + words(0x12345678, 1)}},
         {}},
        {"leading zeros past eight digits", "@000000100\n000000012\n#checksum=0000000012\n",
         {{0x100, words(0x12, 1)}}, {}},
        {"checksum of either case, the sum of every word before it, wrapping at 32 bits",
         "@0\nffffffff\n00000002\n#checksum=00000001\n@10\n0000000a\r\n#checksum=0000000B\r\n",
         {{0, words(0xFFFFFFFFu, 1) + words(2, 1)}, {0x10, words(0xA, 1)}}, {}},
        {"boot sector in C notation, blanks around it, or empty",
         "#$BOOT_SECTOR= 0X8000 \n#$BOOT_SECTOR=010\n#$BOOT_SECTOR=\n#$BOOT_SECTOR =x\n", {},
         {{"BOOT_SECTOR", ""}, {"BOOT_SECTOR ", "x"}}},
        {"boot sector with a tab and a sign", "#$BOOT_SECTOR=\t+0x8000\n", {}, {{"BOOT_SECTOR", "\t+0x8000"}}},
        // Base-16 conversion takes a 0x prefix and a sign on words,
        // addresses and checksums, and blanks after the '@' or '='.
        {"0x prefix and signs in base 16", "@0x0800a000\n0x11223344\n+12\n0X0000000a\n#checksum=0x11223360\n",
         {{0x0800A000, words(0x11223344, 1) + words(0x12, 1) + words(0xA, 1)}}, {}},
        {"blanks after @ and =", "@ 100\n00000001\n#checksum= +00000001\t\n", {{0x100, words(1, 1)}}, {}},
        // Two lod files joined: each checksum is the sum of its own part.
        {"checksum per part", "@0\n00000001\n#checksum=00000001\n@10\n00000002\n#checksum=00000002\n",
         {{0, words(1, 1)}, {0x10, words(2, 1)}}, {}},
        {"checksum of all or of the part alike",
         "@0\n00000001\n#checksum=00000001\n@10\n00000002\n#checksum=00000003\n@20\n00000004\n"
         "#checksum=00000004\n",
         {{0, words(1, 1)}, {0x10, words(2, 1)}, {0x20, words(4, 1)}}, {}},
        // An empty checksum is as a missing one: nothing to check.
        {"empty checksum", "@0\n00000001\n#checksum=\n00000002\n#checksum=00000002\n",
         {{0, words(2, 1)}}, {}},
    };
    for (const Case& c : cases) {
        const QString path = tmp.filePath("in.lod");
        // Each case overwrites the same file.
        writeText(path, c.text);
        // A fresh LodFile, so the expected maps hold only this text's packets and parameters.
        LodFile lod(capturingLogger(log));
        ASSERT_TRUE(lod.load(path)) << c.what;
        EXPECT_EQ(lod.packets, c.packets) << c.what;
        EXPECT_EQ(lod.params, c.params) << c.what;
    }
    // None of the accepted texts logs anything, the BOOT_SECTOR and checksum lines included.
    EXPECT_TRUE(log->isEmpty());
}

// Texts that load() refuses, with the exact log lines, and the message when the file cannot be
// opened.
TEST(LodFileTest, LoadFailures)
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath("bad.lod");
    struct Case {
        // Written to the file as is; NUL bytes count because QByteArray keeps its length.
        QByteArray text;
        QString message;   // %1: the path; lines apart by |
    } cases[] = {
        // What is wrong, by file and line, before the reader's own line.
        {"#$A=1\n@0\n00000001\n#$B=1=2\n", "%1:4: #$B: a second \"=\", #$NAME=VALUE expected|invalid line 4"},
        {"#$A=1\n\n#$NOVALUE\n", "%1:3: #$NOVALUE: no \"=\", #$NAME=VALUE expected|invalid line 3"},
        // Words may fill the address space to its last byte, not one past.
        {"#$A=1\n@fffffff8\n00000001\n00000002\n00000003\n", "%1:5: lod packet runs past 0xffffffff"},
        {"#$A=1\n@fffffffc\n00000001\n\n00000002\n", "%1:5: lod packet runs past 0xffffffff"},
        // A number that is not whole hexadecimal in 32 bits is refused by
        // file, line and field, never read as 0.
        {"#$A=1\n@0\n5555555G\n", "%1:3: invalid word 5555555G, a number expected"},
        {"#$A=1\n@0\n0000000g\r\n", "%1:3: invalid word 0000000g, a number expected"},
        {"#$A=1\n@0\n100000000\n", "%1:3: invalid word 100000000, a 32-bit number expected"},
        {"#$A=1\n@0\n0x1G\n", "%1:3: invalid word 0x1G, a number expected"},
        {"#$A=1\n@0\n-12\n", "%1:3: invalid word -12, a number expected"},
        {"#$A=1\n@0\n0x\n", "%1:3: invalid word 0x, a number expected"},
        {"#$A=1\n@0\n1234 5678\n", "%1:3: invalid word 1234 5678, a number expected"},
        {"#$A=1\n@0\n12345678h\n", "%1:3: invalid word 12345678h, a number expected"},
        {"#$A=1\n@0\n# a comment\n", "%1:3: invalid word # a comment, a number expected"},
        {"#$A=1\n@0010000G\n00000001\n", "%1:2: invalid address 0010000G, a number expected"},
        {"#$A=1\n@\n", "%1:2: invalid address , a number expected"},
        {"#$A=1\n@+ 100\n", "%1:2: invalid address + 100, a number expected"},
        {"#$A=1\n@0x0x100\n", "%1:2: invalid address 0x0x100, a number expected"},
        {"#$A=1\n@100000000\n", "%1:2: invalid address 100000000, a 32-bit number expected"},
        {"#$A=1\n#$BOOT_SECTOR=0x8000100G\n", "%1:2: invalid BOOT_SECTOR 0x8000100G, a number expected"},
        {"#$A=1\n#$BOOT_SECTOR=0x100000000\n", "%1:2: invalid BOOT_SECTOR 0x100000000, a 32-bit number expected"},
        {"#$A=1\n@0\n00000001\n#checksum=0000000x\n", "%1:4: invalid checksum 0000000x, a number expected"},
        // A NUL ends no field: what follows it is part of it, and the NUL
        // shows as an escape.
        {QByteArray("#$A=1\n@0\n12345678") + '\0' + "zzzz\n",
         "%1:3: invalid word 12345678\\x00zzzz, a number expected"},
        {QByteArray("#$A=1\n@0\n12345678") + '\0' + "\n", "%1:3: invalid word 12345678\\x00, a number expected"},
        {QByteArray("#$A=1\n@00000010") + '\0' + "zz\n", "%1:2: invalid address 00000010\\x00zz, a number expected"},
        {QByteArray("#$A=1\n@0\n00000001\n#checksum=00000001") + '\0' + "junk\n",
         "%1:4: invalid checksum 00000001\\x00junk, a number expected"},
        {QByteArray("#$A=1\n#$BOOT_SECTOR=0x8000") + '\0' + "x\n",
         "%1:2: invalid BOOT_SECTOR 0x8000\\x00x, a number expected"},
        // A word edited after the checksum was written.
        {"#$A=1\n@0\n00000001\n00000003\n#checksum=00000003\n",
         "%1:5: bad checksum 00000003, the words sum to 00000004"},
        // Neither the sum of all words nor that of the words since the
        // previous checksum line.
        {"#$A=1\n@0\nffffffff\n#checksum=ffffffff\n00000001\n#checksum=ffffffff\n",
         "%1:6: bad checksum ffffffff, the words sum to 00000000, 00000001 since the previous checksum"},
        {"#$A=1\n@0\n00000001\n#checksum=00000001\n@10\n00000002\n#checksum=00000004\n",
         "%1:7: bad checksum 00000004, the words sum to 00000003, 00000002 since the previous checksum"},
    };
    for (const Case& c : cases) {
        writeText(path, c.text);
        std::shared_ptr<QStringList> log;
        // A fresh LodFile per case, so "A" can only come from this text's first line.
        LodFile lod(capturingLogger(log));
        EXPECT_FALSE(lod.load(path)) << c.text.constData();
        // Each part of c.message is one log entry. Parameter errors give two: the located message,
        // then "invalid line N".
        EXPECT_EQ(*log, QString(c.message).arg(path).split('|')) << c.text.constData();
        EXPECT_EQ(lod.params.value("A"), "1");   // what was read stays
    }
    // A new log, so the open failure's message is its only entry.
    std::shared_ptr<QStringList> log;
    LodFile lod(capturingLogger(log));
    const QString missing = tmp.filePath("missing.lod");
    EXPECT_FALSE(lod.load(missing));
    // The path is quoted here, and the system's reason follows in lower case.
    EXPECT_EQ(*log, QStringList{"failed to open \"" + missing + "\" for read: no such file or directory"});
}

// loadMerged() gives what load() and mergePackets() give, packets joined as
// they are read where that is the same: packets out of order, replaced or
// overlapping, packets held before, failures and their messages.
TEST(LodFileTest, LoadMergedIsLoadThenMerge)
{
    // Each case loads the same file twice, once per reader.
    QTemporaryDir tmp;
    const QString path = tmp.filePath("in.lod");
    // A shuffled image: packets of one to three words at addresses that
    // repeat, touch and overlap.
    QByteArray shuffled;
    // A fixed seed makes the shuffled text the same on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 400; ++i) {
        // Addresses are multiples of four below 256, so packets often repeat, touch and overlap.
        shuffled += "@" + QByteArray::number(quint32(rng() % 64) * 4, 16) + "\n";
        // Each packet gets one to three random words.
        for (int k = 0, count = 1 + int(rng() % 3); k < count; ++k)
            shuffled += QByteArray::number(quint32(rng()), 16) + "\n";
        // About one packet in eight gets a parameter line and then one word, the decimal digits of
        // i read as hex, which replaces that packet.
        if (rng() % 8 == 0)
            shuffled += "#$P" + QByteArray::number(i % 3) + "=" + QByteArray::number(i) + "\n" +
                        QByteArray::number(i) + "\n";
    }
    QByteArray ascending;
    // One-word packets at 0x1000 + 4i, with eight bytes more from each hundredth on. Packet 99
    // sits at 0x118C and packet 100 at 0x1198, leaving a two-word gap.
    for (int i = 0; i < 1000; ++i)
        ascending += "@" + QByteArray::number(0x1000 + 4 * i + 8 * (i / 100), 16) + "\n" +
                     QByteArray::number(i, 16) + "\n";
    // An empty map for cases that start with nothing held.
    const QMap<uint, QByteArray> none;
    struct Case {
        const char* what;
        QByteArray text;
        // Packets in the map before loading. Both readers start from this same map, since loading
        // adds to it.
        QMap<uint, QByteArray> held;
    } cases[] = {
        {"packets that follow each other", "@0\n1\n@4\n2\n3\n@c\n4\n", none},
        {"a gap", "@0\n1\n@10\n2\n", none},
        {"a checksum between parts", "@0\n1\n#checksum=1\n@4\n2\n#checksum=2\n", none},
        {"words before any address", "5\n@4\n6\n", none},
        {"empty packets", "@0\n@4\n@8\n1\n@c\n", none},
        {"descending", "@8\n3\n@4\n2\n@0\n1\n", none},
        {"one address twice", "@0\n1\n@0\n2\n", none},
        {"words after a parameter replace the packet", "@100\n1\n2\n#$B=2\n9\n", none},
        {"words after a checksum replace the packet", "@100\n1\n#checksum=1\n9\n", none},
        {"a packet joined to the one before, then replaced", "@0\n1\n@4\n2\n@4\n3\n", none},
        {"a joined packet replaced after its checksum", "@0\n1\n@4\n2\n#checksum=3\n9\n", none},
        {"a joined packet replaced later", "@4\n2\n@8\n3\n@0\n1\n@4\n5\n", none},
        {"a later packet inside an earlier one", "@0\n1\n2\n@4\n3\n@8\n4\n", none},
        {"up to the top of the address space", "@fffffff8\n1\n@fffffffc\n2\n", none},
        {"past the top, joined", "@fffffff8\n1\n@fffffffc\n2\n3\n", none},
        {"an invalid word in a joined packet", "#$A=1\n@0\n1\n@4\nzz\n", none},
        {"an invalid line after the disorder", "@4\n1\n@0\n2\n#$B\n", none},
        {"joining packets held", "@8\n2\n@c\n3\n", {{0, words(1, 2)}}},
        {"below packets held", "@0\n2\n", {{0x10, words(1, 1)}}},
        {"at a packet held", "@10\n2\n", {{0x10, words(1, 2)}}},
        {"held packets overlapping", "@20\n2\n", {{0, words(1, 4)}, {4, words(1, 7)}, {0x18, words(1, 1)}}},
        {"ascending, a gap every hundred packets", ascending, none},
        {"shuffled", shuffled, none},
    };
    for (const Case& c : cases) {
        writeText(path, c.text);
        std::shared_ptr<QStringList> plainLog, mergedLog;
        LodFile plain(capturingLogger(plainLog));
        LodFile merged(capturingLogger(mergedLog));
        plain.packets = c.held;
        merged.packets = c.held;
        const bool ok = plain.load(path);
        // Both readers must succeed or fail together and log the same lines.
        EXPECT_EQ(merged.loadMerged(path), ok) << c.what;
        EXPECT_EQ(*mergedLog, *plainLog) << c.what;
        // After a failure only the results and messages are compared, not the maps.
        if (!ok)
            continue;
        // Merging the plainly loaded map gives what loadMerged() should already hold.
        plain.mergePackets();
        EXPECT_EQ(merged.packets, plain.packets) << c.what;
        EXPECT_EQ(merged.params, plain.params) << c.what;
    }
}

// The room a packet takes while it is read grows with its words, whatever
// text follows it: a file of many packets takes about its words' bytes, where
// room for the whole rest of the text at each packet took the text's size
// again for each.
TEST(LodFileTest, ReadingTakesRoomInProportionToTheWords)
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath("in.lod");
    struct Case {
        const char* what;
        int packets;
        int words;   // per packet
        int step;    // from one packet's address to the next, in words
    } cases[] = {
        {"one word each, with gaps", 3000, 1, 2},
        {"one word each, following each other", 3000, 1, 1},
        {"ten words each, in descending order", 300, 10, -10},
        {"one packet", 1, 30000, 0},
    };
    for (const Case& c : cases) {
        QByteArray text;
        for (int p = 0; p < c.packets; ++p) {
            // A negative step counts addresses from the far end. With step -10 and 300 packets,
            // packet 0 sits at 0x100000 + 12000 and packet 299 at 0x100000 + 40; each is 40 bytes,
            // so each touches its neighbour. Step 2 with one word leaves a word's gap between
            // packets.
            text += "@" + QByteArray::number(0x100000 + 4 * c.step * (c.step < 0 ? p - c.packets : p), 16) + "\n";
            for (int w = 0; w < c.words; ++w)
                text += QByteArray::number(p * c.words + w, 16).rightJustified(8, '0') + "\n";
        }
        writeText(path, text);
        // Data bytes all packets together should hold: four per word.
        const quint64 bytes = 4 * quint64(c.packets) * quint64(c.words);
        for (bool merged : {false, true}) {
            std::shared_ptr<QStringList> log;
            LodFile lod(capturingLogger(log));
            // Each case reads the same file both ways.
            ASSERT_TRUE(merged ? lod.loadMerged(path) : lod.load(path)) << c.what;
            quint64 held = 0;
            for (const QByteArray& data : lod.packets)
                held += quint64(data.size());
            // Addresses never repeat here, so every word read is kept.
            EXPECT_EQ(held, bytes) << c.what;
            // Doubling from one word: under twice the last room, itself under
            // twice the packet; a merged read may read it all twice.
            EXPECT_LE(lod.roomTaken(), (merged ? 8 : 4) * bytes) << c.what << (merged ? ", merged" : "");
            // Each packet's room comes from its own text, up to the next
            // address line, at once: no copy at each doubling.
            if (!merged)
                EXPECT_EQ(lod.roomTaken(), bytes) << c.what;
        }
    }
}

// load() does not clear what is held: the packet [0, 8) stays beside the loaded one at 8. The two
// touch, yet load leaves them apart.
TEST(LodFileTest, LoadAddsToWhatIsHeld)
{
    QTemporaryDir tmp;
    std::shared_ptr<QStringList> log;
    const QString path = tmp.filePath("in.lod");
    writeText(path, "@8\n00000002\n");
    LodFile lod(capturingLogger(log));
    lod.packets.insert(0, words(1, 2));
    ASSERT_TRUE(lod.load(path));
    EXPECT_EQ(lod.packets.size(), 2);
}

TEST(LodFileTest, AddPacketRules)
{
    struct Case {
        const char* what;
        quint32 address;
        int size;
        bool ok;
        const char* message;
    } cases[] = {
        {"touches below", 0x100, 8, true, nullptr},
        {"touches above", 0x110, 4, true, nullptr},
        {"overlaps the start", 0x104, 8, false, "lod packet overlap"},
        {"overlaps the end", 0x10C, 8, false, "lod packet overlap"},
        {"inside", 0x108, 4, false, "lod packet overlap"},
        {"encloses", 0x100, 0x20, false, "lod packet overlap"},
        {"unaligned address", 0x102, 4, false, "lod packet address should be word aligned"},
        {"unaligned size", 0x200, 6, false, "lod packet size should be word aligned"},
        {"empty data", 0x103, 0, true, nullptr},
        {"top of the address space", 0xFFFFFFF8, 8, true, nullptr},
        {"one word past 0xffffffff", 0xFFFFFFF8, 12, false, "lod packet runs past 0xffffffff"},
    };
    for (const Case& c : cases) {
        std::shared_ptr<QStringList> log;
        LodFile lod(capturingLogger(log));
        // The packet every case meets: [0x108, 0x110).
        ASSERT_TRUE(lod.addPacket(0x108, words(7, 2)));   // [0x108, 0x110)
        // [0x104, 0x10C) and [0x10C, 0x114) each share four bytes with it. 0xFFFFFFF8 plus 8 bytes
        // ends exactly at 2^32 and is taken; plus 12 bytes runs one word past.
        EXPECT_EQ(lod.addPacket(c.address, QByteArray(c.size, '\x5a')), c.ok) << c.what;
        if (c.message)
            EXPECT_EQ(*log, QStringList{c.message}) << c.what;
        else
            EXPECT_TRUE(log->isEmpty()) << c.what;
        // An accepted empty packet adds nothing to the map, even at an unaligned address.
        EXPECT_EQ(lod.packets.size(), c.ok && c.size ? 2 : 1) << c.what;
    }
    // A packet far below that reaches up is found too (loaded files may
    // hold packets that overlap each other).
    std::shared_ptr<QStringList> log;
    LodFile lod(capturingLogger(log));
    // [0, 0x400) reaches over the packet at 0x100 and over 0x200.
    lod.packets.insert(0x000, QByteArray(0x400, '\0'));
    lod.packets.insert(0x100, QByteArray(4, '\0'));
    // Refused even though the nearest packet below, at 0x100, ends at 0x104; the packet at 0
    // covers 0x200.
    EXPECT_FALSE(lod.addPacket(0x200, QByteArray(4, '\0')));
}

// The overlap test sees what the map holds however it got there: changes the
// commands make to the map directly, loads and merges between two packets.
TEST(LodFileTest, AddPacketSeesEveryChangeOfTheMap)
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath("in.lod");
    // The file used by the two load cases holds [0x200, 0x208).
    writeText(path, "@200\n00000001\n00000002\n");
    struct Case {
        const char* what;
        std::function<void(LodFile&)> change;   // after a packet at [0x100, 0x108)
        quint32 address;
        int size;
        // The packet put in covers [0x200, 0x210) and the grown one [0x100, 0x110). The merge also
        // leaves one packet over [0x100, 0x110), so each new word in these cases lands on data.
        bool ok;
    } cases[] = {
        {"nothing changed", [](LodFile&) {}, 0x104, 4, false},
        {"a packet put in", [](LodFile& l) { l.packets.insert(0x200, QByteArray(0x10, 'x')); }, 0x20C, 4, false},
        {"a packet grown in place", [](LodFile& l) { l.packets[0x100].append(QByteArray(8, 'x')); }, 0x10C, 4, false},
        {"a packet taken out", [](LodFile& l) { l.packets.remove(0x100); }, 0x104, 4, true},
        {"the map cleared", [](LodFile& l) { l.packets.clear(); }, 0x100, 8, true},
        {"the map replaced", [](LodFile& l) { l.packets = {{0x300, QByteArray(8, 'x')}}; }, 0x304, 4, false},
        {"the map replaced, the old range free", [](LodFile& l) { l.packets = {{0x300, QByteArray(8, 'x')}}; }, 0x104,
         4, true},
        {"an empty packet where the new one goes", [](LodFile& l) { l.packets.insert(0x200, QByteArray()); }, 0x200,
         4, true},
        {"merged with a packet after it",
         [](LodFile& l) {
             // A fatal assertion in the lambda ends only the lambda.
             ASSERT_TRUE(l.addPacket(0x108, QByteArray(8, 'x')));
             // Joins [0x100, 0x108) and [0x108, 0x110) into one packet at 0x100.
             l.mergePackets();
         },
         0x10C, 4, false},
        {"loaded", [&](LodFile& l) { ASSERT_TRUE(l.load(path)); }, 0x204, 4, false},
        {"loaded, then a packet beside", [&](LodFile& l) { ASSERT_TRUE(l.load(path)); }, 0x208, 4, true},
        {"a copy changed, not this one",
         [](LodFile& l) {
             // The test expects a change made through the copy to leave l's map and its overlap
             // test as they were, so 0x104 is still refused on l.
             LodFile copy = l;
             copy.packets.remove(0x100);
             ASSERT_TRUE(copy.addPacket(0x100, QByteArray(4, 'x')));
         },
         0x104, 4, false},
        // Loaded files may hold packets that overlap each other: one far
        // below may reach past the ones between.
        {"overlapping packets reaching up",
         [](LodFile& l) {
             l.packets.insert(0x000, QByteArray(0x400, '\0'));
             l.packets.insert(0x200, QByteArray(4, '\0'));
         },
         0x300, 4, false},
        {"overlapping packets, above them all",
         [](LodFile& l) {
             l.packets.insert(0x000, QByteArray(0x400, '\0'));
             l.packets.insert(0x200, QByteArray(4, '\0'));
         },
         0x400, 4, true},
    };
    for (const Case& c : cases) {
        std::shared_ptr<QStringList> log;
        LodFile lod(capturingLogger(log));
        // The packet [0x100, 0x108) that every change starts from.
        ASSERT_TRUE(lod.addPacket(0x100, words(1, 2)));
        c.change(lod);
        EXPECT_EQ(lod.addPacket(c.address, QByteArray(c.size, 'n')), c.ok) << c.what;
        // A refusal logs exactly one line, "lod packet overlap"; an acceptance logs nothing.
        EXPECT_EQ(log->join('|').toStdString(), c.ok ? "" : "lod packet overlap") << c.what;
        if (c.ok)
            EXPECT_EQ(lod.packets.value(c.address), QByteArray(c.size, 'n')) << c.what;
    }
}

// Each packet is tested against an index of the ranges the map covers: n
// packets cost a step or two each, where a walk from the first packet took
// up to n each. The index is built once for a map changed other than by
// addPacket (here: packets loaded, some overlapping each other).
TEST(LodFileTest, AddPacketTestsOverlapInProportionToThePackets)
{
    // Offers per case.
    const int n = 3000;
    struct Case {
        const char* what;
        int held;   // packets in the map before, overlapping in pairs
        std::function<quint32(int)> address;
        bool twice;   // each packet offered again, and refused
    } cases[] = {
        {"ascending, with gaps", 0, [](int i) { return quint32(16 * i); }, false},
        {"descending", 0, [=](int i) { return quint32(16 * (n - i)); }, false},
        {"ascending, each twice", 0, [](int i) { return quint32(16 * i); }, true},
        {"above packets held", 2 * n, [=](int i) { return quint32(64 * n + 16 * i); }, false},
        {"between packets held", 2 * n, [](int i) { return quint32(32 * i + 8); }, true},
    };
    for (const Case& c : cases) {
        std::shared_ptr<QStringList> log;
        LodFile lod(capturingLogger(log));
        // i takes the even values below held, so held = 2n gives n pairs, 2n packets in all. Each
        // pair is [16i, 16i+8) and [16i+4, 16i+8), overlapping, and all lie below 32n.
        for (int i = 0; i < c.held; i += 2) {
            lod.packets.insert(quint32(16 * i), QByteArray(8, 'h'));
            lod.packets.insert(quint32(16 * i + 4), QByteArray(4, 'h'));
        }
        int refused = 0;
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(lod.addPacket(c.address(i), words(quint32(i), 1))) << c.what << " " << i;
            // Rounding down to a multiple of 8 leaves 16i and 32i+8 unchanged, so the two-word
            // packet covers the word just added and must be refused. ADD_FAILURE lets the loop run
            // on.
            if (c.twice && lod.addPacket(c.address(i) & ~7u, words(0, 2)))
                ADD_FAILURE() << c.what << ": overlap at " << i << " taken";
            // A true flag adds one expected refusal.
            refused += c.twice;
        }
        // Refused packets are not inserted.
        EXPECT_EQ(lod.packets.size(), c.held + n) << c.what;
        // One log line per refusal.
        EXPECT_EQ(log->size(), refused) << c.what;
        // At most two overlap steps per packet held or offered. For "between", each new word
        // [32i+8, 32i+12) starts where a held pair ends, and the next pair starts at 32i+32.
        EXPECT_LE(lod.overlapSteps(), quint64(2 * (c.held + n + refused))) << c.what;
    }
}

// Packets that touch are joined, an empty one is dropped, and a gap keeps packets apart.
TEST(LodFileTest, MergePackets)
{
    std::shared_ptr<QStringList> log;
    LodFile lod(capturingLogger(log));
    lod.packets.insert(0x0, words(1, 2));
    lod.packets.insert(0x8, words(3, 1));
    lod.packets.insert(0x10, words(4, 1));
    lod.packets.insert(0x20, QByteArray());
    // Inserted after 0x20, but the map orders by address, so it still follows 0x10.
    lod.packets.insert(0x14, words(5, 1));
    // The last word of the address space, after a gap, stays alone.
    lod.packets.insert(0xFFFFFFFC, words(6, 1));
    lod.mergePackets();
    // [0, 8) and [8, 0xC) join. 0xC to 0x10 is a gap, so 0x10 starts a packet that takes in 0x14,
    // and the empty packet at 0x20 is gone.
    QMap<uint, QByteArray> expected = {
        {0x0, words(1, 2) + words(3, 1)},
        {0x10, words(4, 1) + words(5, 1)},
        {0xFFFFFFFC, words(6, 1)},
    };
    EXPECT_EQ(lod.packets, expected);
}

TEST(LodFileTest, PatchBootSector)
{
    // The four bytes expected in the first word of the matched packet.
    const QByteArray magic("\x45\x00\xef\xd9", 4);
    struct Case {
        const char* what;
        QString bootSector;   // empty: parameter absent
        QList<uint> addresses;
        int patched;   // index into addresses, -1 none
    } cases[] = {
        {"low 24 bits, first in address order", "0x80001000", {0x00001000, 0x08001000}, 0},
        {"flash view", "0x80001000", {0x08001000, 0x09000000}, 0},
        {"decimal", "4096", {0x00000000, 0x00001000}, 1},
        {"blanks and a sign around it", " +0x80001000\t", {0x00001000, 0x08001000}, 0},
        {"blanks only: none named", "  ", {0x00000000}, -1},
        {"no packet there", "0x2000", {0x1000}, -1},
        {"absent", "", {0x1000}, -1},
    };
    for (const Case& c : cases) {
        std::shared_ptr<QStringList> log;
        LodFile lod(capturingLogger(log));
        // Only non-empty values are inserted, so "  " is a parameter present that names nothing,
        // even with a packet at 0.
        if (!c.bootSector.isEmpty())
            lod.params.insert("BOOT_SECTOR", c.bootSector);
        for (uint a : c.addresses)
            lod.packets.insert(a, words(0x11111111, 2));
        // 0x80001000 has 0x001000 in its low 24 bits, matched by both 0x00001000 and 0x08001000,
        // and the lower address is patched. 0x09000000 has low bits 0, so the flash view case
        // picks 0x08001000. Decimal 4096 is 0x1000.
        lod.patchBootSector();
        for (int i = 0; i < c.addresses.size(); ++i) {
            const QByteArray& data = lod.packets[c.addresses[i]];
            EXPECT_EQ(data.left(4), i == c.patched ? magic : words(0x11111111, 1)) << c.what;
            // The second word, 0x11111111 + 0x01010101, is never touched.
            EXPECT_EQ(data.mid(4), words(0x12121212, 1)) << c.what;
        }
        if (c.patched >= 0)
            EXPECT_EQ(*log, QStringList{"lod find boot sector at 0x" +
                                        QString::number(c.bootSector.toUInt(nullptr, 0), 16)});
        else
            EXPECT_TRUE(log->isEmpty());
    }
}

// save() fails when the directory does not exist. Unlike load(), the message gives the path
// without quotes.
TEST(LodFileTest, SaveFailureIsReported)
{
    QTemporaryDir tmp;
    std::shared_ptr<QStringList> log;
    LodFile lod(capturingLogger(log));
    ASSERT_TRUE(lod.addPacket(0, words(1, 1)));
    EXPECT_FALSE(lod.save(tmp.filePath("no/such/dir/out.lod"), false));
    EXPECT_EQ(*log, QStringList{"failed to open " + tmp.filePath("no/such/dir/out.lod") +
                                " for write: no such file or directory"});
}

// Formats one value as snprintf does. The 32-byte buffer holds the longest format used:
// "#checksum=", eight digits and a newline, 19 bytes.
QByteArray printed(const char* format, quint32 value)
{
    char line[32];
    const int n = snprintf(line, sizeof line, format, value);
    // n counts the characters written, not the terminating NUL.
    return QByteArray(line, n);
}

// Large packets go out in pieces of about 1 MiB: the pieces join into the
// same text, words are formatted as printf would, and save() writes them.
TEST(LodFileTest, LargeTextInPieces)
{
    QTemporaryDir tmp;
    std::shared_ptr<QStringList> log;
    LodFile lod(capturingLogger(log));
    lod.params.insert("NAME", "big");
    // 300000 words at nine bytes a line are 2.7 MB of text, more than two pieces of 1 MiB.
    const QByteArray first = words(0x89ABCDEF, 300000);   // 2.7 MB of text
    const QByteArray second = words(0x00F00D01, 1000);
    // Bit 27 is clear at both addresses, so neither packet gets padding and the expected text
    // holds only data words.
    ASSERT_TRUE(lod.addPacket(0x00100000, first));
    ASSERT_TRUE(lod.addPacket(0x00400000, second));
    for (bool upper : {false, true}) {
        const char* format = upper ? "%08X\n" : "%08x\n";
        QByteArray expected = "#$NAME=big\n";
        quint32 sum = 0;
        // Builds the expected text word by word in address order, summing as it goes.
        for (const auto& [address, data] : {std::make_pair(0x00100000u, first), std::make_pair(0x00400000u, second)}) {
            expected += printed(upper ? "@%08X\n" : "@%08x\n", address);
            for (int i = 0; i < data.size(); i += 4) {
                const quint32 word = qFromLittleEndian<quint32>(data.constData() + i);
                sum += word;
                expected += printed(format, word);
            }
        }
        // The checksum keyword stays lower case in upper-case output; only the format of the
        // digits changes.
        expected += printed(upper ? "#checksum=%08X\n" : "#checksum=%08x\n", sum);

        QList<QByteArray> pieces;
        // writeText() hands each piece to the callback in order and returns the checksum.
        EXPECT_EQ(lod.writeText(upper, [&](const QByteArray& p) { pieces.append(p); }), sum);
        EXPECT_GE(pieces.size(), 3);
        for (const QByteArray& p : pieces)
            EXPECT_LE(p.size(), (1 << 20) + 64);
        EXPECT_EQ(pieces.join(), expected);
        quint32 checksum = 0;
        // text() gives the same bytes as the joined pieces, and the same checksum.
        EXPECT_EQ(lod.text(upper, &checksum), expected);
        EXPECT_EQ(checksum, sum);
        const QString path = tmp.filePath(upper ? "upper.lod" : "lower.lod");
        ASSERT_TRUE(lod.save(path, upper));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        // save() writes exactly the expected text.
        EXPECT_EQ(f.readAll(), expected);
    }
    EXPECT_TRUE(log->isEmpty());
}
