/*
 * Tests SffsGen and SffsLoader by round trip. The generator is given a layout with setLayout, then
 * files through addFile or addBlockedFile, and generate builds the image. The loader then parses
 * that image, padded with 0xFF to the full block count, and must report the same paths and
 * content. Refusals are checked through the lines a RecordingLogger captures. setLayout and
 * addFile refuse at once, while block-count, name-length and root-size limits only show when
 * generate runs.
 */
#include "LogCapture.h"
#include "LzmarCodec.h"
#include "SffsGen.h"
#include "SffsLoader.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QByteArray bytes(int size, int seed)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 131 + seed * 17 + i / 251) & 0xFF);
    return b;
}

// The generated blocks padded with 0xFF to the whole block count, as a
// partition of a flash image reads back.
QByteArray padded(const SffsGen& gen, quint32 blockSize, quint32 blockCount)
{
    QByteArray image = gen.image();
    // The 0xFF tail makes the buffer exactly blockSize * blockCount bytes, which parse needs; the
    // unpadded image alone is refused as incomplete.
    return image + QByteArray(int(blockSize * blockCount) - image.size(), char(0xFF));
}

} // namespace

TEST(SffsLayout, Numbers)
{
    const SffsLayout l = SffsLayout::make(500, 10);
    // The figures hang together: largeFileMax is tableEntryMax times smallFileMax, 248 × 101000 =
    // 25048000.
    EXPECT_EQ(l.tinyFileMax, 404u);
    EXPECT_EQ(l.smallFileMax, 101000u);
    EXPECT_EQ(l.largeFileMax, 25048000u);
    EXPECT_EQ(l.rootChildMax, 234u);
    EXPECT_EQ(l.tableEntryMax, 248u);
    // Past 32 bits the limit is capped, not wrapped.
    EXPECT_EQ(SffsLayout::make(2615, 10).largeFileMax, 0xFFFFFFFFu);
    EXPECT_EQ(sffsNextPieceName("boot.bin.004"), "boot.bin.005");
    EXPECT_EQ(sffsNextPieceName("a.009"), "a.010");
    // The three-digit ending is incremented as a number and widens past 999 instead of wrapping to
    // 000.
    EXPECT_EQ(sffsNextPieceName("x.999"), "x.1000");
}

// Each size class takes the blocks it should: a tiny file none beyond its
// FILE block, a small file one per B bytes, a large file its tables too.
TEST(SffsGen, SizeClasses)
{
    const quint32 B = 512;
    struct Case {
        int size;
        int blocks; // ROOT + FILE + data + tables
    };
    const Case cases[] = {
        {0, 2}, {416, 2}, {417, 3}, {106496, 2 + 208}, {106497, 2 + 209 + 1}, {254 * 512 * 2 + 1, 2 + 509 + 3},
    };
    for (const Case& c : cases) {
        RecordingLogger cap;
        SffsGen gen(cap.logger);
        ASSERT_TRUE(gen.setLayout(B, 600));
        ASSERT_TRUE(gen.addFile("d/f", bytes(c.size, c.size)));
        ASSERT_TRUE(gen.generate());
        // Image size is (blocks + 1) × B here: generate emits no padding, only used blocks.
        EXPECT_EQ(gen.image().size(), int(B) * (c.blocks + 1)) << c.size; // + the directory

        SffsLoader loader(cap.logger);
        ASSERT_TRUE(loader.parse(padded(gen, B, 600), B)) << c.size;
        EXPECT_TRUE(cap.has(QString("used block count: %1").arg(c.blocks + 1)));
        // The loader looks the file up by a backslash path yet lists it as "d/f", so both
        // separators name the same entry.
        EXPECT_TRUE(loader.fileContent("d\\f") == bytes(c.size, c.size)) << c.size;
        EXPECT_EQ(loader.directories(), QStringList{"d"});
        EXPECT_EQ(loader.plainFiles(), QStringList{"d/f"});
    }
}

TEST(SffsGen, Refusals)
{
    RecordingLogger cap;
    SffsGen gen(cap.logger);
    EXPECT_FALSE(gen.setLayout(96, 10));
    EXPECT_FALSE(gen.setLayout(512, 1));
    EXPECT_FALSE(gen.setLayout(512, 0x10000));
    // Each refused setLayout logs one line and leaves the generator usable, so the next call can
    // still set a valid layout.
    EXPECT_EQ(*cap.lines, QStringList({"invalid block size 96", "invalid block count 1", "invalid block count 65536"}));

    ASSERT_TRUE(gen.setLayout(512, 3));
    ASSERT_TRUE(gen.addFile("a\\b", "1"));
    cap.lines->clear();
    // "a\\b" was added first, so "a/b" is a duplicate: separators are normalized before the
    // existing-path check.
    EXPECT_FALSE(gen.addFile("a/b", "2"));
    EXPECT_FALSE(gen.addFile("a//b", "2"));
    EXPECT_FALSE(gen.addFile("/abs", "2"));
    EXPECT_EQ(*cap.lines,
              QStringList({"file existed: a/b", "invalid file name: a//b", "invalid file name: /abs"}));
    // Paths the dump could not write where they belong.
    const struct {
        QString path;
        const char* message;
    } refused[] = {
        {"x/../y", "invalid file name: x/../y"},
        {"x\\..\\..\\y", "invalid file name: x/../../y"},
        {"./x", "invalid file name: ./x"},
        {"x/", "invalid file name: x/"},
        {"", "invalid file name: "},
        {QString("n") + QChar(0) + "ul", "invalid file name: n"},
        {"a/b/c", "path is both a file and a directory: a/b/c"},
        {"a", "path is both a file and a directory: a"},
    };
    for (const auto& c : refused) {
        cap.lines->clear();
        EXPECT_FALSE(gen.addFile(c.path, "2")) << c.message;
        EXPECT_EQ(*cap.lines, QStringList{c.message});
    }
    cap.lines->clear();
    // The bad target path is refused before the source is touched, so the nonexistent source
    // "unused" never matters.
    EXPECT_FALSE(gen.addBlockedFile("unused", "../fw", 0x1000));
    EXPECT_EQ(*cap.lines, QStringList{"invalid file name: ../fw"});
    ASSERT_TRUE(gen.addFile("c", QByteArray(417, 'c'))); // needs a data block
    cap.lines->clear();
    // Three blocks cannot hold root, directory, files and a data block; this surfaces only at
    // generate, since addFile accepted "c".
    EXPECT_FALSE(gen.generate());
    EXPECT_EQ(cap.lines->last(), "too many blocks");

    struct Case {
        QString path;
        const char* message;
    };
    const Case names[] = {
        {QString(63, 'n'), nullptr},
        {QString(64, 'n'), "file name too long: "},
        {QString(64, 'd') + "/f", "directory name too long: "},
    };
    for (const Case& c : names) {
        RecordingLogger cap2;
        SffsGen g(cap2.logger);
        ASSERT_TRUE(g.setLayout(512, 10));
        ASSERT_TRUE(g.addFile(c.path, "x"));
        // 63 characters is the longest name accepted; 64 passes addFile but fails generate, for
        // files and directories alike.
        EXPECT_EQ(g.generate(), c.message == nullptr);
        if (c.message)
            EXPECT_TRUE(cap2.lines->last().startsWith(c.message)) << cap2.lines->last().toStdString();
    }

    RecordingLogger cap3;
    SffsGen root(cap3.logger);
    ASSERT_TRUE(root.setLayout(512, 1000));
    // 241 entries, f000 to f240, all directly under root, one more than 512-byte blocks let the
    // root hold.
    for (int i = 0; i <= 240; ++i)
        ASSERT_TRUE(root.addFile(QString("f%1").arg(i, 3, 10, QChar('0')), "x"));
    EXPECT_FALSE(root.generate());
    EXPECT_EQ(cap3.lines->last(), "too many children in root");
}

// Blocked files: pieces in the file set, their raw sizes checked, joined in
// piece order; a lone generated image is incomplete unless padded.
TEST(SffsLoader, BlockedFilesAndImageBounds)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray content = bytes(5000, 3) + bytes(5000, 4) + bytes(300, 5);
    QFile f(dir.filePath("in.bin"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();

    RecordingLogger cap;
    SffsGen gen(cap.logger);
    ASSERT_TRUE(gen.setLayout(500, 200));
    // Piece sizes 0 and 1500 are refused, as is a missing source, while 4096 and 1024 are accepted
    // elsewhere in these tests.
    EXPECT_FALSE(gen.addBlockedFile(f.fileName(), "fw", 0));
    EXPECT_FALSE(gen.addBlockedFile(f.fileName(), "fw", 1500));
    EXPECT_FALSE(gen.addBlockedFile(dir.filePath("none"), "fw", 1024));
    ASSERT_TRUE(gen.addBlockedFile(f.fileName(), "sub\\fw", 4096));
    // A plain file whose name ends in three digits is listed by the loader as a blocked file
    // "notes", not among plainFiles.
    ASSERT_TRUE(gen.addFile("notes.123", QByteArray("\x10\0\0\0", 4)));
    ASSERT_TRUE(gen.addFile("p.bin", "plain"));
    ASSERT_TRUE(gen.generate());

    SffsLoader loader(cap.logger);
    cap.lines->clear();
    EXPECT_FALSE(loader.parse(gen.image(), 500));
    EXPECT_EQ(*cap.lines, QStringList{"image is incomplete"});

    // Three blocks of something else before the file system.
    const QByteArray image = QByteArray(1500, 'z') + padded(gen, 500, 200);
    // After the 3-block offset only 499 bytes remain, less than one 500-byte block.
    EXPECT_FALSE(loader.loadImage(image.left(1500 + 499), 500, 3));
    EXPECT_EQ(cap.lines->last(),
              "image size is less than one block, image size 1999, block size 500, block offset 3");
    ASSERT_TRUE(loader.loadImage(image, 500, 3));
    EXPECT_EQ(loader.blockedPieceSize(), 4096u);
    EXPECT_EQ(loader.plainFiles(), QStringList{"p.bin"});
    EXPECT_EQ(loader.blockedFiles().keys(), QStringList({"notes", "sub/fw"}));
    const QStringList pieces = loader.blockedFiles().value("sub/fw");
    // 10300 bytes in 4096-byte pieces give three pieces: 4096, 4096 and 2108 raw bytes.
    EXPECT_EQ(pieces, QStringList({"sub/fw.000", "sub/fw.001", "sub/fw.002"}));
    EXPECT_TRUE(loader.blockedFileContent("sub/fw") == content);
    QByteArray joined;
    for (const QString& p : pieces)
        joined += loader.files().value(p);
    // blockedFileData is the stored pieces joined as they are, while blockedFileContent
    // decompresses them.
    EXPECT_TRUE(loader.blockedFileData("sub/fw") == joined);
    // Each piece is compressed on its own, so piece .001 alone decompresses to bytes 4096 to 8191
    // of the source.
    EXPECT_TRUE(lzmarDecompress(loader.files().value("sub/fw.001")) == content.mid(4096, 4096));
    EXPECT_TRUE(loader.blockedFileContent("none").isEmpty());
    EXPECT_TRUE(loader.blockedFileData("none").isEmpty());
}

// One nesting limit on both sides: the generator refuses a path with more
// components, so everything it writes the reader walks. (Images nested
// deeper than the limit are made by an independent writer in the command
// tests.)
TEST(SffsGen, NestingLimit)
{
    for (int components : {32, 33}) {
        RecordingLogger cap;
        SffsGen gen(cap.logger);
        ASSERT_TRUE(gen.setLayout(128, 100));
        QStringList parts;
        // components − 1 directory levels plus the file name "f": 32 components pass, 33 are
        // refused at addFile.
        for (int i = 1; i < components; ++i)
            parts << "d";
        const QString path = parts.join('/') + "/f";
        EXPECT_EQ(gen.addFile(path, "x"), components == 32) << components;
        if (components == 33) {
            EXPECT_EQ(*cap.lines, QStringList{"directory nesting too deep: " + path});
            EXPECT_FALSE(gen.addBlockedFile("unused", path, 0x1000));
            continue;
        }
        ASSERT_TRUE(gen.generate());
        SffsLoader loader(cap.logger);
        ASSERT_TRUE(loader.parse(padded(gen, 128, 100), 128));
        EXPECT_EQ(loader.plainFiles(), QStringList{path});
        // Each prefix d, d/d, … is its own directory, giving 31 for 31 levels.
        EXPECT_EQ(loader.directories().size(), 31);
    }
}

// Readers know a piece by its three-digit ending, so a blocked file may
// have at most 1000 pieces.
TEST(SffsGen, BlockedFilePieceLimit)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const struct {
        int size;
        int pieces; // 0: refused
    } cases[] = {{1000 * 1024, 1000}, {1000 * 1024 + 1, 0}};
    for (const auto& c : cases) {
        QFile f(dir.filePath("zeros.bin"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(c.size, '\0'));
        f.close();
        RecordingLogger cap;
        SffsGen gen(cap.logger);
        ASSERT_TRUE(gen.setLayout(4096, 1100));
        EXPECT_EQ(gen.addBlockedFile(f.fileName(), "big", 1024), c.pieces != 0) << c.size;
        if (c.pieces == 0) {
            EXPECT_EQ(*cap.lines, QStringList{"blocked file big needs 1001 pieces, at most 1000 fit"});
            continue;
        }
        ASSERT_TRUE(gen.generate());
        SffsLoader loader(cap.logger);
        ASSERT_TRUE(loader.parse(padded(gen, 4096, 1100), 4096));
        EXPECT_EQ(loader.plainFiles(), QStringList());
        EXPECT_EQ(loader.blockedFiles().value("big").size(), c.pieces);
        EXPECT_EQ(loader.blockedFiles().value("big").last(), "big.999");
        EXPECT_TRUE(loader.blockedFileContent("big") == QByteArray(c.size, '\0'));
    }
}
