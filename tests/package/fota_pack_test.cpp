// FOTA bulks and builders: block order and simulated flash, bundles, header
// bytes, pack layout, lod inputs, and verification of good and damaged packs.
#include "FotaBulk.h"
#include "FotaPack.h"
#include "FotaPackV1.h"

#include "ByteReader.h"
#include "ByteWriter.h"
#include "Crc32.h"
#include "LodFile.h"
#include "LogCapture.h"
#include "LzmaBuffer.h"
#include "PacFile.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace {

// Each byte is the low 8 bits of one generator output. Calls share the generator, so the order of
// calls within a test fixes every content.
QByteArray randomBytes(std::mt19937& rng, int size)
{
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i)
        out[i] = char(rng());
    return out;
}

// A little-endian read with no bounds check; the caller must leave four bytes after offset.
quint32 u32(const QByteArray& data, int offset)
{
    return qFromLittleEndian<quint32>(data.constData() + offset);
}

// Writes in place, so data must already reach offset + 4.
void putU32(QByteArray& data, int offset, quint32 value)
{
    qToLittleEndian(value, data.data() + offset);
}

// The header CRC at offset 12 covers everything from offset 16 on. Damage cases re-sign after
// changing a field, so verify fails at the intended later check and not at the CRC.
void fixCrc(QByteArray& pack)
{
    putU32(pack, 12, crc32Variant(pack.mid(16)));
}

// Offset in the new content of each block, in stored order.
QList<qint64> blockOffsets(const BulkPatch& bulk)
{
    QList<qint64> out;
    for (const BlockDiff& block : bulk.blocks)
        out << qint64(quint32(block.pieces.first().newPos) - bulk.base);
    return out;
}

// Exact whole-line match, not a substring search.
bool logged(const std::shared_ptr<QStringList>& lines, const QString& text)
{
    return lines->contains(text);
}

} // namespace

TEST(FotaBulkPatch, BlockOrderFollowsDataMovement)
{
    std::mt19937 rng(3);
    const QByteArray old = randomBytes(rng, 1024);
    std::shared_ptr<QStringList> lines;
    const Logger log = capturingLogger(lines);
    struct Case {
        const char* name;
        QByteArray newData;
        QList<qint64> order;
    };
    // "grows" gives 1624 bytes, which is seven 256-byte blocks. The three from 1024 on lie beyond
    // the old image and come first; the rest follow from 768 down to 0. In "moves down" each new
    // block reads old data 100 bytes above itself, so ascending order keeps unread data intact. In
    // "moves up" it reads below itself, so the order descends.
    const Case cases[] = {
        // Blocks beyond the old image first, ascending; then the others
        // descending, since nothing moved.
        {"grows", old + randomBytes(rng, 600), {1024, 1280, 1536, 768, 512, 256, 0}},
        {"moves down", old.mid(100) + randomBytes(rng, 100), {0, 256, 512, 768}},
        {"moves up", randomBytes(rng, 100) + old.left(924), {768, 512, 256, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BulkPatchFlash bulk(log, kLodFlashName);
        // The arguments are 256-byte blocks at base 0x60000000.
        bulk.buildPatches(old, c.newData, 256, 0x60000000);
        EXPECT_EQ(blockOffsets(bulk), c.order);
        // The working buffer is one block, and oldSize and oldCrc describe the old image, whatever
        // the case.
        EXPECT_EQ(bulk.tmpSize, 256u);
        EXPECT_EQ(bulk.oldSize, 1024u);
        EXPECT_EQ(bulk.oldCrc, crc32Variant(old));
    }
}

TEST(FotaBulkPatch, SimulatedFlashLimitsWhatBlocksRead)
{
    std::mt19937 rng(4);
    const QByteArray old = randomBytes(rng, 1024);
    const Logger log;

    // Empty old image: each block is its new bytes as extra.
    BulkPatchFlash fresh(log, 0);
    const QByteArray content = randomBytes(rng, 700);
    // 700 bytes give blocks of 256, 256 and 188; mid() returns the short last block.
    fresh.buildPatches(QByteArray(), content, 256, 0x100);
    ASSERT_EQ(fresh.blocks.size(), 3);
    for (int b = 0; b < 3; ++b) {
        ASSERT_EQ(fresh.blocks[b].pieces.size(), 1);
        EXPECT_TRUE(fresh.blocks[b].pieces[0].diff.isEmpty());
        EXPECT_EQ(fresh.blocks[b].pieces[0].extra, content.mid(b * 256, 256));
    }

    // A short last block inside the old image is written first (the data
    // moves up); the blocks after it may only read the first new-size bytes,
    // so the old tail that block 0 wants must come as extra bytes.
    const QByteArray shrunk = old.mid(900) + old.left(654);
    BulkPatchFlash bulk(log, 0);
    bulk.buildPatches(old, shrunk, 256, 0);
    ASSERT_EQ(blockOffsets(bulk), (QList<qint64>{768, 512, 256, 0}));
    // Blocks stored after the first may only read old bytes below 778, because writing has already
    // begun past that point.
    for (int b = 1; b < bulk.blocks.size(); ++b) {
        for (const DiffPiece& p : bulk.blocks[b].pieces)
            EXPECT_LE(p.oldPos + p.diff.size(), shrunk.size()) << "block " << b;
    }
    int extra = 0;
    for (const DiffPiece& p : bulk.blocks.last().pieces)
        extra += p.extra.size();
    // The last stored block is offset 0, which starts with old bytes 900 to 1023. Those 124 bytes
    // lie past 778, so they can only come as extra.
    EXPECT_GE(extra, 124);

    // Identical content: each block is one piece of zero differences at its
    // own old place.
    BulkPatchFlash same(log, 0);
    // With equal content, each 256-byte block reads its own old place with an all-zero difference.
    same.buildPatches(old, old, 256, 0x2000);
    ASSERT_EQ(same.blocks.size(), 4);
    for (const BlockDiff& block : same.blocks) {
        ASSERT_EQ(block.pieces.size(), 1);
        EXPECT_EQ(block.pieces[0].oldPos, block.pieces[0].newPos);
        EXPECT_EQ(block.pieces[0].diff, QByteArray(256, '\0'));
    }
}

TEST(FotaBulkPatch, BundlesSplitBlocks)
{
    std::mt19937 rng(6);
    const QByteArray old = randomBytes(rng, 7 * 64);
    QByteArray changed = old;
    // Flipping every 50th byte changes each of the seven 64-byte blocks, so none is dropped.
    for (int i = 0; i < changed.size(); i += 50)
        changed[i] = char(~changed[i]);
    const Logger log;
    struct Case {
        uint bundleBlocks;
        QList<quint32> counts;
    };
    // Three per bundle split seven blocks into 3, 3, 1. Zero, and any value of seven or more,
    // gives one bundle.
    const Case cases[] = {{3, {3, 3, 1}}, {0, {7}}, {8, {7}}, {7, {7}}, {1, {1, 1, 1, 1, 1, 1, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bundleBlocks);
        BulkPatchFlash bulk(log, 0);
        bulk.buildPatches(old, changed, 64, 0);
        bulk.packBundles(c.bundleBlocks);
        QList<quint32> counts;
        quint32 total = 0;
        for (const QByteArray& bundle : bulk.bundles) {
            QByteArray plain;
            ASSERT_EQ(lzmaDecompress(bundle.constData(), bundle.size(), plain), 0);
            // Each bundle decompresses to a buffer whose first word is its block count.
            counts << u32(plain, 0);
            total += quint32(bundle.size());
        }
        EXPECT_EQ(counts, c.counts);
        EXPECT_EQ(bulk.dataSize(), total);
        // A 24-byte header plus 8 bytes per bundle; for example, three bundles give 48.
        EXPECT_EQ(bulk.headerSize(), 24u + 8u * quint32(c.counts.size()));
        EXPECT_EQ(quint32(bulk.headerBytes().size()), bulk.headerSize());
    }
}


// Bundles carry the LZMA-alone head every pack reader expects, and their
// stream ends at the declared size without an end marker: read as a stream
// of unknown size, which only a marker ends, it runs out of input.
TEST(FotaBulkPatch, BundleCodingLayout)
{
    std::mt19937 rng(12);
    const QByteArray zeros(3 << 20, '\0');
    // Cases: empty, one byte, 70000 random bytes, 3 MiB of zeros, and zero runs around random
    // bytes.
    const QByteArray cases[] = {QByteArray(), QByteArray(1, 'x'), randomBytes(rng, 70000), zeros,
                                zeros.left(500000) + randomBytes(rng, 3000) + zeros.left(1 << 20)};
    for (const QByteArray& bundle : cases) {
        SCOPED_TRACE(bundle.size());
        QByteArray coded;
        ASSERT_TRUE(codeBundle(bundle, coded));
        ASSERT_GE(coded.size(), 13);
        // The first 5 bytes are fixed. Then comes a 64-bit plain size at offset 5, so a coded
        // bundle is never shorter than 13 bytes.
        EXPECT_EQ(coded.left(5), QByteArray::fromHex("5d00000002"));
        EXPECT_EQ(ByteReader::u64At(reinterpret_cast<const uchar*>(coded.constData()) + 5), quint64(bundle.size()));
        QByteArray plain;
        ASSERT_EQ(lzmaDecompress(coded.constData(), coded.size(), plain), 0);
        EXPECT_EQ(plain, bundle);
        if (!bundle.isEmpty()) {
            QByteArray unsized = coded;
            // All 0xFF in the size field marks the size as unknown in the LZMA-alone format.
            // Without an end marker, decoding must then fail; only non-empty bundles are checked
            // this way.
            unsized.replace(5, 8, QByteArray(8, '\xff'));
            EXPECT_NE(lzmaDecompress(unsized.constData(), unsized.size(), plain), 0);
        }
    }
}
TEST(FotaBulkHeaders, NameFieldsAndFileBulks)
{
    // The UTF-8 byte count plus one, rounded up to a multiple of 4. For example, "abcd" needs 5
    // bytes and gets 8, and "" needs 1 and gets 4.
    EXPECT_EQ(nameFieldSize(""), 4u);
    EXPECT_EQ(nameFieldSize("abc"), 4u);
    EXPECT_EQ(nameFieldSize("abcd"), 8u);
    EXPECT_EQ(nameFieldSize(QString::fromUtf8("/\xc3\xa9t\xc3\xa9")), 8u);   // 6 UTF-8 bytes

    const Logger log;
    // A remove header is the type (3), the name field size, the zero-padded name, and two more
    // words, both zero for empty content: 24 bytes. It still counts one block, with no working
    // buffer.
    BulkRemoveFile removeEmpty(log, "/abcd", QByteArray());
    QByteArray expected;
    ByteWriter::appendU32(expected, 3);
    ByteWriter::appendU32(expected, 8);
    expected.append("/abcd\0\0\0", 8);
    ByteWriter::appendU32(expected, 0);
    ByteWriter::appendU32(expected, 0);
    EXPECT_EQ(removeEmpty.headerBytes(), expected);
    EXPECT_EQ(removeEmpty.headerSize(), 24u);
    EXPECT_EQ(removeEmpty.blockCount(), 1u);
    EXPECT_EQ(removeEmpty.tmpSize, 0u);

    const QByteArray content("hello, target file system");
    BulkInsertFile insert(log, "/ab", content);
    // Set by hand, to show that the header copies dataOffset as it stands.
    insert.dataOffset = 0x1234;
    const QByteArray header = insert.headerBytes();
    // Type 4, field size 4 for "/ab", then the name, size, CRC, data offset and compressed size:
    // 28 bytes.
    ASSERT_EQ(header.size(), 28);
    EXPECT_EQ(insert.headerSize(), 28u);
    EXPECT_EQ(u32(header, 0), 4u);
    EXPECT_EQ(u32(header, 4), 4u);
    EXPECT_EQ(header.mid(8, 4), QByteArray("/ab\0", 4));
    EXPECT_EQ(u32(header, 12), quint32(content.size()));
    EXPECT_EQ(u32(header, 16), crc32Variant(content));
    EXPECT_EQ(u32(header, 20), 0x1234u);
    EXPECT_EQ(u32(header, 24), quint32(insert.compressed.size()));
    // The working buffer for an insert is the whole plain content.
    EXPECT_EQ(insert.tmpSize, quint32(content.size()));
    QByteArray back;
    ASSERT_EQ(lzmaDecompress(insert.compressed.constData(), insert.compressed.size(), back), 0);
    EXPECT_EQ(back, content);
}

TEST(FotaPackBuilder, JoinPath)
{
    const struct {
        const char* dir;
        const char* name;
        const char* path;
    } cases[] = {
        {"", "a.txt", "/a.txt"},
        {"/", "a.txt", "/a.txt"},
        {"/data/", "a.txt", "/data/a.txt"},
        {"\\data\\\\sub\\", "x\\y", "/data/sub/x/y"},
        {"//mnt//fs", "/f", "/mnt/fs/f"},
    };
    // Backslashes become slashes, repeated separators collapse, and a single leading slash is
    // ensured.
    for (const auto& c : cases)
        EXPECT_EQ(joinPath(c.dir, c.name), QString(c.path)) << c.dir << " + " << c.name;
}

// A pac diff configuration finds the entries it names through an index of
// each package: m elements against packages of n entries compare a few IDs
// per element and per entry, where a scan would compare up to n per element.
// Elements name entries of the old package only (or of neither), so each is
// passed over as "not exist in both" and nothing else costs.
TEST(FotaPackBuilder, PacConfigurationsFindTheirEntriesInProportionToTheirNumber)
{
    // Old IDs are E0 to E1999 and new IDs F0 to F1999, so no ID is in both packages.
    const int n = 2000;
    QTemporaryDir dir;
    RecordingLogger c;
    PacFile oldPac(c.logger), newPac(c.logger);
    for (int i = 0; i < n; ++i) {
        PacFileEntry e;
        e.ID = QString("E%1").arg(i);
        e.Name = e.ID + ".bin";
        e.content = "x";
        e.Flag = 1;
        oldPac.entries.append(e);
        e.ID = QString("F%1").arg(i);
        e.Name = e.ID + ".bin";
        newPac.entries.append(e);
    }
    const QString oldPath = dir.filePath("old.pac"), newPath = dir.filePath("new.pac");
    ASSERT_TRUE(oldPac.save(oldPath) && newPac.save(newPath)) << c.joined().toStdString();

    struct Case {
        const char* what;
        QStringList ids;   // of the pacnv elements, in order
    };
    // Three element lists of n IDs each: every old ID once, the last old ID n times, and IDs in
    // neither package.
    QStringList eachOnce, lastAlways, nowhere;
    for (int i = 0; i < n; ++i) {
        eachOnce << QString("E%1").arg(i);
        lastAlways << QString("E%1").arg(n - 1);
        nowhere << QString("G%1").arg(i);
    }
    const Case cases[] = {
        {"each old entry once", eachOnce},
        {"the last old entry every time", lastAlways},
        {"IDs of neither package", nowhere},
    };
    for (const Case& k : cases) {
        QByteArray xml = "<pacdiff>";
        for (const QString& id : k.ids)
            xml += "<pacnv id=\"" + id.toUtf8() + "\"/>";
        xml += "</pacdiff>";
        const QString config = dir.filePath("config.xml");
        QFile f(config);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(xml) == xml.size());
        f.close();

        RecordingLogger r;
        FotaPackBuilder builder(r.logger, false, "1", "2");
        ASSERT_TRUE(builder.addPacPatch(oldPath, newPath, config)) << k.what << r.joined().toStdString();
        EXPECT_TRUE(builder.items.isEmpty()) << k.what;
        int ignored = 0;
        for (const QString& line : *r.lines)
            ignored += line.startsWith("pacnv ") && line.endsWith(" not exist in both, ignored");
        // Each element logs exactly one "not exist in both" line, whatever its ID.
        EXPECT_EQ(ignored, n) << k.what;
        // Reading the two packages compares each entry's ID about once;
        // the elements a few times each.
        EXPECT_LE(builder.pacIdComparisons, quint64(16 * n)) << k.what;
    }
}

TEST(FotaPackBuilder, VersionNamesAndEmptyPacks)
{
    struct Case {
        const char* oldVersion;
        const char* newVersion;
        int nameSize;
    };
    // Both names get a field of the same size: the longer name rounded up to a multiple of 4 with
    // no terminator, or 0 when both are empty. For example, "abcde" gives 8, so the pack is 36 +
    // 16 = 52 bytes.
    const Case cases[] = {{"", "", 0}, {"abc", "abcd", 4}, {"abcde", "", 8}, {"1.0", "1.0.1", 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oldVersion);
        std::shared_ptr<QStringList> lines;
        FotaPackBuilder builder(capturingLogger(lines), false, c.oldVersion, c.newVersion);
        // force is false, so equal flash content is dropped and the pack has no bulk.
        builder.addFlashPatch("same", "same", kLodFlashName, 0, 4096, 0);   // equal: dropped
        EXPECT_TRUE(builder.items.isEmpty());
        const QByteArray pack = builder.build();
        // With no bulks, the header is the whole pack. The fields are: magic (8 bytes), size at 8,
        // CRC at 12, header size at 16, bulk count at 24, name size at 32, then the old and new
        // name fields.
        ASSERT_EQ(pack.size(), 36 + 2 * c.nameSize);
        EXPECT_EQ(pack.left(8), QByteArray("QVMOTA02"));
        EXPECT_EQ(u32(pack, 8), quint32(pack.size()));
        EXPECT_EQ(u32(pack, 16), quint32(pack.size()));   // headerSize
        EXPECT_EQ(u32(pack, 24), 0u);                       // bulkCount
        EXPECT_EQ(u32(pack, 32), quint32(c.nameSize));
        QByteArray oldField(c.oldVersion);
        oldField.append(QByteArray(c.nameSize - oldField.size(), '\0'));
        EXPECT_EQ(pack.mid(36, c.nameSize), oldField);
        EXPECT_TRUE(builder.verify(pack));
        EXPECT_TRUE(logged(lines, QString("oldVerName = %1").arg(c.oldVersion)));
        EXPECT_TRUE(logged(lines, QString("newVerName = %1").arg(c.newVersion)));
    }
}

namespace {

// A pack with one bulk of every kind.
struct MixedPack {
    // lines is declared before builder, so it exists when the builder's initializer passes it to
    // capturingLogger.
    std::shared_ptr<QStringList> lines;
    FotaPackBuilder builder{capturingLogger(lines, LogDebug), false, "old", "new"};
    QByteArray pack;

    MixedPack()
    {
        std::mt19937 rng(8);
        const QByteArray flashOld = randomBytes(rng, 3000);
        // The new content is the old one shifted by 40 bytes plus 900 random bytes, 3860 in all,
        // with one byte flipped. The last argument 2 gives the two flash bundles that
        // VerifyCatchesDamage counts.
        QByteArray flashNew = flashOld.mid(40) + randomBytes(rng, 900);
        flashNew[100] = char(~flashNew[100]);
        builder.addFlashPatch(flashOld, flashNew, kLodFlashName, 0x00120000, 1024, 2);
        const QByteArray plainOld("plain file, first edition");
        builder.addPlainFilePatch(plainOld, "plain file, second edition!", "/etc", "cfg", 27);
        const QByteArray blockedOld = randomBytes(rng, 700);
        // The new content is the old one plus "tail": 704 bytes, which is three 256-byte blocks.
        builder.addBlockedFilePatch("stored", blockedOld, blockedOld + "tail", "/fs", "big", 256);
        builder.addInsertFile("/fs/", "new.bin", randomBytes(rng, 100));
        builder.addRemoveFile("/", "gone", "old content");
        // Built once here, so each test reads the pack and items as they were at build time.
        pack = builder.build();
    }
};

} // namespace

TEST(FotaPackBuilder, MixedPackLayoutAndVerify)
{
    MixedPack m;
    ASSERT_EQ(m.builder.items.size(), 5);
    const QByteArray& pack = m.pack;
    EXPECT_EQ(u32(pack, 8), quint32(pack.size()));
    EXPECT_EQ(u32(pack, 12), crc32Variant(pack.mid(16)));
    EXPECT_EQ(u32(pack, 24), 5u);
    // Flash blocks (3 + 1 beyond the old image) + plain 1 + blocked 3 + 2.
    EXPECT_EQ(u32(pack, 28), 4u + 1u + 3u + 1u + 1u);
    EXPECT_EQ(u32(pack, 20), 1024u);   // the largest working buffer
    EXPECT_TRUE(m.builder.verify(pack));
    // Bulks are numbered from 0, so #4 is the remove, type 3.
    EXPECT_TRUE(logged(m.lines, "verify bulk #4, type 3"));
    EXPECT_TRUE(logged(m.lines, "fname = \"/fs/new.bin\""));
}

TEST(FotaPackBuilder, VerifyCatchesDamage)
{
    MixedPack m;
    const QByteArray good = m.pack;
    // Offset of the insert bulk's header: after the flash (2 bundles),
    // plain ("/etc/cfg") and blocked ("/fs/big", 1 bundle) headers.
    const int insertHeader = 36 + 2 * 4 + (24 + 16) + (12 + 28) + (8 + 36 + 8);
    ASSERT_EQ(u32(good, insertHeader), 4u);
    ASSERT_EQ(u32(good, insertHeader + 4), 12u);
    // The insert name "/fs/new.bin" is 11 bytes and gets a 12-byte field, so its header is 8 + 12
    // + 16 = 36 bytes.
    const int removeHeader = insertHeader + 8 + 12 + 16;
    ASSERT_EQ(u32(good, removeHeader), 3u);
    // Word 28 of the flash header, the second word of its first table entry, is where the first
    // bundle's data starts.
    const int flashBundle = int(u32(good, 36 + 8 + 28));

    struct Case {
        const char* name;
        std::function<void(QByteArray&)> damage;
        const char* message;
    };
    // Unsigned cases fail at the header CRC or earlier. Re-signed ones reach the bulk checks. The
    // remove case sets size 3 against the 11 bytes of "old content". Damage inside a bundle's
    // coded stream, past its 13-byte head, has no fixed message.
    const Case cases[] = {
        {"magic", [](QByteArray& p) { p[7] = '1'; }, "file magic mismatch"},
        {"truncated", [](QByteArray& p) { p.chop(1); }, "file size mismatch"},
        {"too short", [](QByteArray& p) { p.truncate(12); }, "file size mismatch"},
        {"one byte", [](QByteArray& p) { p[40] = char(p[40] ^ 1); }, "file header CRC mismatch"},
        {"insert offset",
         [&](QByteArray& p) {
             // Sets the insert's data offset, which follows its size and CRC, two bytes before the
             // end, so the compressed data would run past the pack.
             putU32(p, insertHeader + 8 + 12 + 8, quint32(p.size()) - 2);
             fixCrc(p);
         },
         "comp data offset and size invalid"},
        {"bundle data",
         [&](QByteArray& p) {
             p[flashBundle + 14] = char(p[flashBundle + 14] ^ 0x40);
             fixCrc(p);
         },
         nullptr},
        {"bundle offset",
         [&](QByteArray& p) {
             putU32(p, 36 + 8 + 28, quint32(p.size()));
             fixCrc(p);
         },
         "bundle offset and size invalid"},
        {"bulk count",
         [](QByteArray& p) {
             putU32(p, 24, 4);
             fixCrc(p);
         },
         "bulk count mismatch"},
        {"remove size",
         [&](QByteArray& p) {
             putU32(p, removeHeader + 8 + 8, 3);
             fixCrc(p);
         },
         "file size mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray pack = good;
        c.damage(pack);
        // Cleared so the expected message must come from this verify call.
        m.lines->clear();
        EXPECT_FALSE(m.builder.verify(pack));
        if (c.message)
            EXPECT_TRUE(logged(m.lines, c.message)) << m.lines->join('\n').toStdString();
    }
}

// verify also replays against the builder's items, so changing them after build must fail it. Each
// case builds a fresh MixedPack because the change stays in the items.
TEST(FotaPackBuilder, VerifyComparesWithTheItems)
{
    struct Case {
        const char* name;
        std::function<void(QList<FotaPatchItem>&)> change;
        const char* message;
    };
    // Items are 0 flash, 1 plain, 2 blocked, 3 insert, 4 remove; swapping the last two makes the
    // types disagree.
    const Case cases[] = {
        {"new flash data", [](QList<FotaPatchItem>& items) { items[0].newData[5] = char(~items[0].newData[5]); },
         "verify data mismatch"},
        {"old flash data", [](QList<FotaPatchItem>& items) { items[0].oldData[5] = char(~items[0].oldData[5]); },
         "old data CRC mismatch"},
        {"flash name", [](QList<FotaPatchItem>& items) { items[0].flashName = 1; }, "flash name mismatch"},
        {"base", [](QList<FotaPatchItem>& items) { items[0].base = 0; }, "base address mismatch"},
        {"plain new size", [](QList<FotaPatchItem>& items) { items[1].newData.append('x'); },
         "new data size mismatch"},
        {"stored pieces", [](QList<FotaPatchItem>& items) { items[2].oldStored = "Stored"; },
         "old file data CRC mismatch"},
        {"inserted content", [](QList<FotaPatchItem>& items) { items[3].newData[0] = char(~items[3].newData[0]); },
         "file data CRC mismatch"},
        {"removed content", [](QList<FotaPatchItem>& items) { items[4].oldData = "old CONTENT"; },
         "file crc mismatch"},
        {"order", [](QList<FotaPatchItem>& items) { items.swapItemsAt(3, 4); }, "bulk type mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MixedPack m;
        c.change(m.builder.items);
        m.lines->clear();
        EXPECT_FALSE(m.builder.verify(m.pack));
        EXPECT_TRUE(logged(m.lines, c.message)) << m.lines->join('\n').toStdString();
    }
}

namespace {

// Writes the optional parameter lines first. Each packet is an "@address" line and one hex word
// per line, read little-endian; trailing bytes short of a word are dropped. The closing checksum
// line is the 32-bit sum of all words.
QString writeLod(const QTemporaryDir& dir, const QString& name, const QList<QPair<quint32, QByteArray>>& packets,
                 const QString& params = QString())
{
    QByteArray text = params.toUtf8();
    quint32 sum = 0;
    for (const auto& packet : packets) {
        text += QString::asprintf("@%08x\n", packet.first).toUtf8();
        for (int i = 0; i + 4 <= packet.second.size(); i += 4) {
            text += QString::asprintf("%08x\n", u32(packet.second, i)).toUtf8();
            sum += u32(packet.second, i);
        }
    }
    text += QString::asprintf("#checksum=%08x\n", sum).toUtf8();
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    return path;
}

} // namespace

TEST(FotaLodPatch, RegionChecks)
{
    QTemporaryDir dir;
    std::mt19937 rng(12);
    const QByteArray a = randomBytes(rng, 64);
    const QByteArray b = randomBytes(rng, 64);
    // base is one region of 128 bytes. split holds the same bytes in two adjacent packets and is
    // accepted as one region. twoRegions leaves a gap, moved starts elsewhere, empty holds no
    // word, and missing is never written.
    const QString base = writeLod(dir, "base.lod", {{0x80001000, a + b}});
    const QString split = writeLod(dir, "split.lod", {{0x80001000, a}, {0x80001040, b}});
    const QString twoRegions = writeLod(dir, "two.lod", {{0x80001000, a}, {0x80002000, b}});
    const QString moved = writeLod(dir, "moved.lod", {{0x80001100, a + b}});
    const QString empty = writeLod(dir, "empty.lod", {});
    const QString missing = dir.filePath("missing.lod");

    struct Case {
        QString oldPath;
        QString newPath;
        bool ok;
        QString message;
    };
    const Case cases[] = {
        {base, split, true, QString()},
        {twoRegions, base, false, QString("multiple region in old image: %1").arg(twoRegions)},
        {base, twoRegions, false, QString("multiple region in new image: %1").arg(twoRegions)},
        {base, moved, false, QString("base address mismatch: %1 %2").arg(base, moved)},
        {missing, base, false, QString("failed to load old image: %1").arg(missing)},
        {base, missing, false, QString("failed to load new image: %1").arg(missing)},
        {empty, base, false, QString("%1 holds no word: the old image must be one region").arg(empty)},
    };
    // Both builders must give the same verdict and the same last log line for each pair.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        std::shared_ptr<QStringList> lines;
        // force is true, so the equal content of base and split still gives one item.
        FotaPackBuilder builder(capturingLogger(lines), true, "", "");
        EXPECT_EQ(builder.addLodPatch(c.oldPath, c.newPath, 64, 0), c.ok);
        EXPECT_EQ(builder.items.size(), c.ok ? 1 : 0);
        if (!c.ok)
            EXPECT_EQ(lines->last(), c.message);
        FotaPackBuilderV1 v1(capturingLogger(lines));
        EXPECT_EQ(v1.setLodPair(c.oldPath, c.newPath, 64), c.ok);
        if (!c.ok)
            EXPECT_EQ(lines->last(), c.message);
    }

    // With force, equal images give a flash bulk at the full address whose
    // blocks are zero differences; the boot sector word is patched first.
    FotaPackBuilder forced(Logger(), true, "", "");
    // The boot sector parameter makes the old image's first word the boot magic, and with force
    // this equal pair still gives one bulk at the full lod address.
    const QString boot = writeLod(dir, "boot.lod", {{0x80001000, a + b}}, "#$BOOT_SECTOR=0x1000\n");
    ASSERT_TRUE(forced.addLodPatch(boot, base, 64, 0));
    ASSERT_EQ(forced.items.size(), 1);
    EXPECT_EQ(forced.items[0].base, 0x80001000u);
    EXPECT_EQ(forced.items[0].flashName, kLodFlashName);
    EXPECT_EQ(u32(forced.items[0].oldData, 0), LodFile::kBootMagic);
    EXPECT_TRUE(forced.verify(forced.build()));

    FotaPackBuilder unforced(Logger(), false, "", "");
    // Without force, equal images give no item, yet the call still succeeds.
    EXPECT_TRUE(unforced.addLodPatch(base, split, 64, 0));
    EXPECT_TRUE(unforced.items.isEmpty());
}

TEST(FotaPackV1, MaskedBaseAndReplay)
{
    QTemporaryDir dir;
    std::mt19937 rng(13);
    const QByteArray old = randomBytes(rng, 5000);
    // 3000 old bytes, 200 new ones, then old from offset 2900: 5300 bytes, six 1024-byte blocks.
    QByteArray changed = old.left(3000) + randomBytes(rng, 200) + old.mid(2900);
    const QString oldPath = writeLod(dir, "old.lod", {{0x80020000, old}});
    const QString newPath = writeLod(dir, "new.lod", {{0x80020000, changed}});

    struct Case {
        QString newPath;
        uint blockSize;
        quint32 blocks;
    };
    // Equal images still give five blocks, since 5000 bytes need 5 blocks of 1024. One 0x10000
    // block holds everything.
    const Case cases[] = {{newPath, 1024, 6}, {oldPath, 1024, 5}, {newPath, 0x10000, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blockSize);
        std::shared_ptr<QStringList> lines;
        FotaPackBuilderV1 builder(capturingLogger(lines));
        ASSERT_TRUE(builder.setLodPair(oldPath, c.newPath, c.blockSize));
        // The lod address is 0x80020000, but the item keeps base 0x20000.
        EXPECT_EQ(builder.item.base, 0x20000u);
        EXPECT_EQ(builder.item.bundleBlocks, 1u);
        const QByteArray pack = builder.build();
        // The 28-byte header is: magic, old CRC at 8, base at 12, old size at 16, body CRC at 20,
        // body size at 24. The body is one LZMA stream.
        EXPECT_EQ(pack.left(8), QByteArray("QVMOTA01"));
        EXPECT_EQ(u32(pack, 8), crc32Variant(old));
        EXPECT_EQ(u32(pack, 12), 0x20000u);
        EXPECT_EQ(u32(pack, 16), quint32(old.size()));
        EXPECT_EQ(u32(pack, 24), quint32(pack.size() - 28));
        EXPECT_EQ(u32(pack, 20), crc32Variant(pack.mid(28)));
        QByteArray body;
        ASSERT_EQ(lzmaDecompress(pack.constData() + 28, pack.size() - 28, body), 0);
        EXPECT_EQ(u32(body, 0), c.blocks);
        // Block addresses count from the cleared base.
        EXPECT_GE(u32(body, 4), 0x20000u);
        EXPECT_LT(u32(body, 4), 0x20000u + quint32(changed.size()));
        EXPECT_TRUE(builder.verify(pack));
        EXPECT_TRUE(logged(lines, "base = 0x20000"));
        EXPECT_TRUE(logged(lines, QString("blockCount = %1").arg(c.blocks)));
    }

    // A body altered behind an intact header (compCrc is not compared)
    // fails in the replay.
    FotaPackBuilderV1 builder(Logger{});
    ASSERT_TRUE(builder.setLodPair(oldPath, newPath, 1024));
    QByteArray pack = builder.build();
    const QStringList replayFailures = {"decompress failed", "decompress size mismatch", "newPos invalid",
                                        "diff extra invalid", "oldPos invalid", "newCrc mismatch",
                                        "verify data mismatch"};
    // The first position is 20 bytes into the body, past its 13-byte coded head; the second is its
    // middle.
    for (int at : {28 + 20, 28 + (pack.size() - 28) / 2}) {
        SCOPED_TRACE(at);
        std::shared_ptr<QStringList> lines;
        builder.logger = capturingLogger(lines);
        QByteArray damaged = pack;
        damaged[at] = char(damaged[at] ^ 0x21);
        EXPECT_FALSE(builder.verify(damaged));
        // If decoding got far enough to log the block count, that count is 6; otherwise the
        // decompress failure is the last line.
        EXPECT_TRUE(logged(lines, "blockCount = 6") || lines->last() == "decompress failed");
        EXPECT_TRUE(replayFailures.contains(lines->last())) << lines->last().toStdString();
    }
    std::shared_ptr<QStringList> lines;
    builder.logger = capturingLogger(lines);
    // 20 bytes is shorter than the 28-byte header.
    EXPECT_FALSE(builder.verify(pack.left(20)));
    QByteArray bad = pack;
    bad[0] = 'X';
    EXPECT_FALSE(builder.verify(bad));
    EXPECT_EQ(lines->last(), "file magic mismatch");
}

// The head of a format 2 pack is checked in the order size, CRC, names; each
// fault is told apart so that the listing and the verification can name it.
TEST(FotaPackHead, ReadStatusOfEachBrokenHead)
{
    // Magic, size, CRC, five words (two bulks), then the two names.
    auto pack = [](quint32 nameSize, int names) {
        // 8 magic bytes and 28 zero bytes make the 36-byte fixed part. Bulk count 2 goes at 24 and
        // the name size at 32, followed by the first names bytes of "old\0new\0". For example,
        // pack(4, 8) is 44 bytes.
        QByteArray p("QVMOTA02");
        p.append(QByteArray(28, '\0'));
        putU32(p, 24, 2);
        putU32(p, 32, nameSize);
        p.append(QByteArray("old\0new\0", 8).left(names));
        putU32(p, 8, quint32(p.size()));
        fixCrc(p);
        return p;
    };
    struct Case {
        const char* what;
        std::function<QByteArray()> make;
        FotaPackHead::Status status;
    };
    const Case cases[] = {
        {"whole", [&] { return pack(4, 8); }, FotaPackHead::Ok},
        {"fixed words cut", [&] { return pack(4, 8).left(35); }, FotaPackHead::Truncated},
        {"size field off",
         [&] {
             QByteArray p = pack(4, 8);
             // The CRC is re-signed, so only the size check can fail.
             putU32(p, 8, quint32(p.size() + 1));
             fixCrc(p);
             return p;
         },
         FotaPackHead::SizeMismatch},
        {"body changed",
         [&] {
             QByteArray p = pack(4, 8);
             p[40] = 'x';
             return p;
         },
         FotaPackHead::CrcMismatch},
        {"names longer than the pack", [&] { return pack(5, 8); }, FotaPackHead::NamesTruncated},
    };
    for (const Case& c : cases) {
        const QByteArray p = c.make();
        ByteReader r(p);
        FotaPackHead head;
        EXPECT_EQ(head.read(r, p), c.status) << c.what;
        if (c.status == FotaPackHead::Ok) {
            EXPECT_EQ(head.bulkCount, 2u);
            EXPECT_EQ(fotaFieldText(head.oldName), QByteArray("old"));
            EXPECT_EQ(fotaFieldText(head.newName), QByteArray("new"));
            // The reader stops just after the names, at 36 + 4 + 4.
            EXPECT_EQ(r.pos, 44u);
        }
    }
}

// Bundle tables: each bulk type names its own entry count, and the data size
// is the sum of the entries' sizes.
TEST(FotaPackHead, BulkTablesByType)
{
    struct Case {
        quint32 type;
        quint32 expectedCount;
    };
    // A flash bulk counts fields[4] entries and a blocked bulk fields[6]. Plain always counts 1,
    // and remove and insert count 0, whatever the fields hold.
    const Case cases[] = {{FotaPatchItem::FlashRegion, 3}, {FotaPatchItem::BlockedFile, 7},
                          {FotaPatchItem::PlainFile, 1},   {FotaPatchItem::RemoveFile, 0},
                          {FotaPatchItem::InsertFile, 0}};
    for (const Case& c : cases) {
        FotaBulkHead bulk;
        bulk.type = c.type;
        bulk.fields[4] = 3;
        bulk.fields[6] = 7;
        EXPECT_EQ(bulk.bundleCount(), c.expectedCount) << c.type;
    }
    QByteArray table;
    // Entries are pairs of words; only the first word of each, the size, is summed.
    for (quint32 v : {10u, 99u, 20u, 99u, 0xFFFFFFFFu, 99u})
        ByteWriter::appendU32(table, v);
    ByteReader r(table);
    // 10 + 20 + 0xFFFFFFFF is summed in 64 bits, so it does not wrap.
    EXPECT_EQ(FotaBulkHead::tableDataSize(r, 3), 30ull + 0xFFFFFFFFull);
    EXPECT_TRUE(r.ok());
    // 20 bytes hold two and a half entries, so reading the third leaves the reader failed.
    const QByteArray cut = table.left(20);
    ByteReader shortTable(cut);
    FotaBulkHead::tableDataSize(shortTable, 3);
    EXPECT_FALSE(shortTable.ok());
}
