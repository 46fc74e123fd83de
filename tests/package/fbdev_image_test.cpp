/*
 * Checks the flash image generators and loaders against each other and against exact log output.
 * Geometry text is parsed and tagged; FbdevGenV1 and FbdevGenV2 must refuse bad geometries and
 * partitions with one exact log line each; and an image they build must probe as its own version
 * and load back to the expected logical blocks. RecordingLogger captures every line, so message
 * wording is part of what is checked. Each generator takes setGeometry before addPartition, and
 * the bytes from image() are what the loaders read.
 */
#include "FbdevGen.h"
#include "FbdevLoader.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

namespace {

// Start 0, 1 MiB of flash, 64 KiB EBs and 512-byte PBs, which makes 2048 PBs in 16 EBs.
const FlashGeometry kGeometry{0, 0x100000, 0x10000, 0x200};

// Block k starts at k * 13 + seed and byte i adds i % 7, so nearby blocks differ and a misplaced
// or stale block shows up in a comparison. For example, with size 500 and seed 1, byte 0 is 1 and
// byte 500 is 13 + 1 + 3 = 17.
QByteArray lbs(int count, int size, int seed)
{
    QByteArray b(count * size, '\0');
    for (int i = 0; i < b.size(); ++i)
        b[i] = char((i / size) * 13 + seed + (i % 7));
    return b;
}

} // namespace

TEST(FlashGeometry, TagAndText)
{
    // The CRC of the usual check string is pinned first, so a CRC fault is told apart from a tag
    // fault in the two lines below.
    EXPECT_EQ(crc8Rohc(reinterpret_cast<const uchar*>("123456789"), 9), 0xD0);
    EXPECT_EQ(geometryTag(kGeometry), 0x0C);
    EXPECT_EQ(geometryTag(FlashGeometry{0x200000, 0x80000, 0x8000, 0x800}), 0x86);

    RecordingLogger rec;
    FlashGeometry g;
    // C prefixes are honoured: "0X" reads as hex like "0x", and the leading zero of "010" makes it
    // octal, giving eb_size 8.
    ASSERT_TRUE(parseFlashGeometry(rec.logger, "--flash", "0x200000,0X80000,010,0x800", &g));
    EXPECT_EQ(g.phys_start, 0x200000u);
    EXPECT_EQ(g.phys_size, 0x80000u);
    EXPECT_EQ(g.eb_size, 8u);
    EXPECT_EQ(g.pb_size, 0x800u);
    // A successful parse logs nothing.
    EXPECT_TRUE(rec.lines->isEmpty());
    // Each refusal names the text and what was wrong with it.
    const struct {
        const char* text;
        const char* message;
    } bad[] = {
        {"1,2,3", "invalid --flash 1,2,3, start,size,eb_size,pb_size expected"},
        {"1,2,3,4,", "invalid --flash 1,2,3,4,, start,size,eb_size,pb_size expected"},
        {"0x200000,0X80000,010,zz", "invalid --flash pb_size zz, a number expected"},
        {"1,,3,4", "invalid --flash size , a number expected"},
        {"0x100000000,2,3,4", "invalid --flash start 0x100000000, a 32-bit number expected"},
    };
    // Clearing first leaves joined() holding only this case's message.
    for (const auto& c : bad) {
        rec.lines->clear();
        EXPECT_FALSE(parseFlashGeometry(rec.logger, "--flash", c.text, &g)) << c.text;
        EXPECT_EQ(rec.joined(), c.message) << c.text;
    }
}

TEST(FbdevGen, RefusedGeometries)
{
    struct Case {
        FlashGeometry g;
        int version;
        const char* message;
    };
    const Case cases[] = {
        {{0, 0, 0x10000, 0x200}, 2, "invalid physical size 0"},
        {{0, 0x100000, 0x10000, 0}, 2, "invalid eb size 0"},
        {{0, 0x100000, 0, 0x200}, 1, "invalid eb size 0"},
        {{0x200, 0x100000, 0x10000, 0x200}, 2, "invalid physical address 512 (eb size 65536)"},
        {{0, 0x108000, 0x10000, 0x200}, 1, "invalid physical size 1081344 (eb size 65536)"},
        {{0, 0x100000, 0x10000, 0x300}, 2, "invalid eb size 65536 (pb size 768)"},
        {{0, 0x10000, 0x10000, 0x200}, 2, "flash geometry leaves no logical block"},
        {{0, 0x20000, 0x10000, 0x8000}, 1, "flash geometry leaves no logical block"},
        {{0, 0x20000, 0x10000, 0x10000}, 2, "flash geometry leaves no logical block"},
        {{0, 0x100000, 0x1000, 0x8}, 2, "invalid pb size 8"},
        {{0, 0x100000, 0x10000, 0x80}, 1, "invalid pb size 128"},      // header table does not fit
        {{0, 0x400000, 0x20000, 0x20000 / 2}, 1, "invalid pb size 65536"}, // PB size over 16 bits
        {{0, 0x2000000, 0x10000, 0x100}, 2, "too many logical blocks 130815"},
        // Sizes and addresses past 2 GiB print as they are, not negative.
        {{0, 0x80000000, 0x10000, 0x200}, 2, "invalid physical size 2147483648"},
        {{0x80000200, 0x100000, 0x10000, 0x200}, 1, "invalid physical address 2147484160 (eb size 65536)"},
        {{0, 0xFFFF0000, 0x70000, 0x200}, 2, "invalid physical size 4294901760 (eb size 458752)"},
        {{0, 0x100000, 0x90000000, 0x30000000}, 2, "invalid physical size 1048576 (eb size 2415919104)"},
    };
    for (const Case& c : cases) {
        RecordingLogger cap;
        // Both versions run through the FbdevGen base class, so every case applies to either.
        std::unique_ptr<FbdevGen> gen(c.version == 1 ? static_cast<FbdevGen*>(new FbdevGenV1(cap.logger))
                                                     : new FbdevGenV2(cap.logger));
        EXPECT_FALSE(gen->setGeometry(c.g)) << c.message;
        EXPECT_EQ(*cap.lines, QStringList{c.message});
        // After a refused geometry the generator stays unusable: even an empty partition is
        // refused.
        EXPECT_FALSE(gen->addPartition(0, 0, QByteArray()));
    }
}

TEST(FbdevGen, PartitionChecks)
{
    RecordingLogger cap;
    FbdevGenV2 gen(cap.logger);
    ASSERT_TRUE(gen.setGeometry(kGeometry));
    // V2 turns kGeometry's 2048 PBs of 512 bytes into 1919 LBs of 500 bytes, and the log line
    // below reports both counts.
    EXPECT_EQ(gen.logicalBlockCount(), 1919u);
    EXPECT_EQ(gen.logicalBlockSize(), 500u);
    EXPECT_EQ(cap.lines->last(), "flash address 0x0, size 0x100000, EB 0x10000, PB 0x200, PB count 2048 LB,count 1919");
    struct Case {
        quint32 start, count;
        int bytes;
        const char* message;
    };
    // 1900 + 20 runs past LB 1919; 1500 bytes exceed two 500-byte LBs; 700 bytes is not a whole
    // number of LBs; and a start of 2147483648 prints unsigned.
    const Case cases[] = {
        {1900, 20, 0, "invalid partition start 1900, count 20"},
        {0, 2, 1500, "partition size 1500 is too large"},
        {0, 2, 700, "partition size 700 is not aligned"},
        {0, 2048, 0, "invalid partition start 0, count 2048"},
        {0x80000000, 1, 0, "invalid partition start 2147483648, count 1"},
    };
    for (const Case& c : cases) {
        cap.lines->clear();
        EXPECT_FALSE(gen.addPartition(c.start, c.count, QByteArray(c.bytes, 'x')));
        EXPECT_EQ(*cap.lines, QStringList{c.message});
    }
    // Partitions together may not hold more LBs than the image has PBs.
    ASSERT_TRUE(gen.addPartition(0, 1919, lbs(1919, 500, 1)));
    ASSERT_TRUE(gen.addPartition(0, 129, lbs(129, 500, 2)));
    cap.lines->clear();
    EXPECT_FALSE(gen.addPartition(0, 1, lbs(1, 500, 3)));
    EXPECT_EQ(*cap.lines, QStringList{"too many blocks"});

    FbdevGenV1 v1(cap.logger);
    ASSERT_TRUE(v1.setGeometry(kGeometry));
    ASSERT_TRUE(v1.addPartition(0, 1904, lbs(1904, 512, 1)));
    // The count is again 1904, but only 128 LBs of data are given, so the limit counts the data's
    // LBs and not the partition's count; 1904 + 128 = 2032 = 16 × 127 is where V1 stops.
    ASSERT_TRUE(v1.addPartition(0, 1904, lbs(16 * 127 - 1904, 512, 2)));
    cap.lines->clear();
    EXPECT_FALSE(v1.addPartition(0, 1, lbs(1, 512, 3)));
    EXPECT_EQ(*cap.lines, QStringList{"too many blocks"});
}

// Built images load back with the same geometry; LBs that no partition
// covers stay 0xFF; of two copies the later wins. A caller probes V1 first.
TEST(FbdevLoader, RoundTripAndProbe)
{
    for (int version : {1, 2}) {
        RecordingLogger cap;
        std::unique_ptr<FbdevGen> gen(version == 1 ? static_cast<FbdevGen*>(new FbdevGenV1(cap.logger))
                                                   : new FbdevGenV2(cap.logger));
        ASSERT_TRUE(gen->setGeometry(kGeometry));
        const int size = int(gen->logicalBlockSize());
        const QByteArray a = lbs(300, size, 1), b = lbs(3, size, 9);
        // The 300 LBs of data fill LBs 10..309 of a partition of 400.
        ASSERT_TRUE(gen->addPartition(10, 400, a));   // LBs 310..409 unwritten
        ASSERT_TRUE(gen->addPartition(11, 3, b));     // new copies of 11..13
        const QByteArray raw = gen->image();

        // The expected image: every LB is 0xFF, then a goes at LB 10 and b goes over LBs 11..13,
        // because the later copy wins.
        QByteArray want(int(gen->logicalBlockCount()) * size, char(0xFF));
        want.replace(10 * size, a.size(), a);
        want.replace(11 * size, b.size(), b);

        FbdevLoaderV1 v1(cap.logger);
        FbdevLoaderV2 v2(cap.logger);
        // V1 probes true with an all-zero geometry as well as with the real one; each version's
        // probe rejects the other version's image.
        EXPECT_EQ(v1.probe(raw, FlashGeometry()), version == 1);
        EXPECT_EQ(v1.probe(raw, kGeometry), version == 1);
        EXPECT_EQ(v2.probe(raw, kGeometry), version == 2);
        // V1 loads with an empty geometry, while V2 is given the real one.
        FbdevLoader& loader = version == 1 ? static_cast<FbdevLoader&>(v1) : v2;
        ASSERT_TRUE(loader.load(raw, version == 1 ? FlashGeometry() : kGeometry));
        EXPECT_EQ(loader.logicalBlockCount(), gen->logicalBlockCount());
        EXPECT_EQ(loader.logicalBlockSize(), gen->logicalBlockSize());
        EXPECT_TRUE(loader.image() == want) << version;
    }
}

TEST(FbdevLoader, GeometryMismatch)
{
    RecordingLogger cap;
    FbdevGenV1 gen(cap.logger);
    ASSERT_TRUE(gen.setGeometry(kGeometry));
    ASSERT_TRUE(gen.addPartition(0, 1, lbs(1, 512, 1)));
    FbdevLoaderV1 v1(cap.logger);
    // A zero field matches anything; PB size is compared with the 16-bit field.
    EXPECT_TRUE(v1.probe(gen.image(), FlashGeometry{0, 0, 0, 0x200}));
    // 0x10200 differs from 0x200 only above bit 15, yet it does not match, so a wider value is not
    // cut down to fit the field.
    EXPECT_FALSE(v1.probe(gen.image(), FlashGeometry{0, 0, 0, 0x10200}));
    EXPECT_FALSE(v1.probe(gen.image(), FlashGeometry{0x10000, 0, 0, 0}));
    cap.lines->clear();
    // load refuses a mismatch with a single log line instead of loading.
    EXPECT_FALSE(v1.load(gen.image(), FlashGeometry{0, 0x200000, 0, 0}));
    EXPECT_EQ(*cap.lines, QStringList{"geometry mismatch"});

    // FBD2 read with another phys_start: another tag, no PB taken.
    FbdevGenV2 gen2(cap.logger);
    ASSERT_TRUE(gen2.setGeometry(kGeometry));
    ASSERT_TRUE(gen2.addPartition(0, 1, lbs(1, 500, 1)));
    const FlashGeometry moved{0x100000, 0x100000, 0x10000, 0x200};
    FbdevLoaderV2 v2(cap.logger);
    EXPECT_FALSE(v2.probe(gen2.image(), moved));
    cap.lines->clear();
    // load still succeeds, accepts no PB, and returns all 1919 LBs erased to 0xFF.
    ASSERT_TRUE(v2.load(gen2.image(), moved));
    EXPECT_EQ(cap.lines->last(), "used LB count: 0");
    EXPECT_TRUE(v2.image() == QByteArray(1919 * 500, char(0xFF)));
    // An empty buffer never probes as V2.
    EXPECT_FALSE(v2.probe(QByteArray(), kGeometry));

    cap.lines->clear();
    EXPECT_FALSE(v2.loadFile("/nonexistent/flash.bin", kGeometry));
    // The message carries the path and the lowercase error text.
    EXPECT_EQ(*cap.lines, QStringList{"failed to open /nonexistent/flash.bin for read: no such file or directory"});
}
