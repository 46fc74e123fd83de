/*
 * Tests NvBinImage's parsing of an nv.bin image, which is four leading bytes followed by item
 * heads of a 2-byte id and a 2-byte size, each head followed by its data padded to four bytes. The
 * tests also cover lookups by id, writes bounded by an item's data, and delta sections that patch
 * item data in place. Each test loads bytes through loadData or a temporary file, then checks item
 * ids, item data and the lines captured from the logger. Lookups must follow the most recently
 * accepted image, and a refused load must leave the held image and its index as they were.
 */
#include "NvBinImage.h"
#include "nv_test_support.h"

using namespace nvtest;

namespace {

// Members initialize in declaration order, and each initializer uses the member above it, so log,
// logger and image must stay in this order.
struct ImageFixture : ::testing::Test {
    std::shared_ptr<QStringList> log;
    Logger logger = capturingLogger(log);
    NvBinImage image{logger};
};

TEST_F(ImageFixture, LoadBoundsAndWalkEnd)
{
    struct Case {
        const char* what;
        QByteArray bytes;
        bool loads;
        // Item ids expected after the load, in file order; empty for a refused image.
        QList<int> ids;
        const char* why;   // after "<path>: ", for an image refused
    };
    // nvBin without an end marker gives the four bytes before the first head. The five bytes added
    // are a head with id 7 and size 0, plus one byte. At offset 4 exactly five bytes remain, so
    // item 7 is read, and the single byte left after it is too short for another head.
    QByteArray nineBytes = nvBin({}, false) + QByteArray("\x07\x00\x00\x00\x01", 5);
    // Two items of 4 data bytes each need no padding: 4 + 8 + 8 = 20 bytes, so the last item ends
    // at the file's last byte.
    QByteArray lastByte = nvBin({{1, "abcd"}, {2, "xyz!"}}, false);
    QByteArray pastEnd = nvBin({{1, "abcd"}}, false);
    // Byte 6 is the low byte of the first head's size, just after its 2-byte id at offset 4.
    pastEnd[6] = 5;   // size 5 with 4 data bytes
    QByteArray paddingPastEnd = nvBin({{3, "ab"}}, false);
    // Item 3 takes 4 head bytes, 2 data bytes and 2 padding bytes, 12 bytes in all; chopping 2
    // leaves 10, which ends exactly after the data.
    paddingPastEnd.chop(2);   // data complete, padding missing
    // In the 8-byte case only 4 bytes remain after the leading bytes, fewer than a head needs, so
    // no item is read.
    const Case cases[] = {
        {"8 bytes, no items", QByteArray(8, '\0'), true, {}, nullptr},
        {"7 bytes refused", QByteArray(7, '\0'), false, {}, "7 bytes, an nv.bin holds at least 8"},
        {"a head needs 5 bytes left", nineBytes, true, {7}, nullptr},
        {"items to the last byte", lastByte, true, {1, 2}, nullptr},
        {"end marker stops the walk", nvBin({{1, "a"}}), true, {1}, nullptr},
        {"item data past the end", pastEnd, false, {}, "offset 4: nv item 0x1 of 5 bytes runs past the end of the file (12 bytes)"},
        {"padding past the end is fine", paddingPastEnd, true, {3}, nullptr},
    };
    // A fresh image, temporary directory and cleared log for each case, so only this load's lines
    // are compared.
    for (const Case& c : cases) {
        TempFiles files;
        NvBinImage img(logger);
        log->clear();
        const QString path = files.write("nv.bin", c.bytes);
        EXPECT_EQ(img.load(path), c.loads) << c.what;
        EXPECT_EQ(img.itemIds(), c.ids) << c.what;
        // A refused image says why, naming the file.
        EXPECT_EQ(*log, c.why ? QStringList{path + ": " + c.why} : QStringList()) << c.what;
    }
}

TEST_F(ImageFixture, LoadMissingFileLogs)
{
    TempFiles files;
    EXPECT_FALSE(image.load(files.path("none.bin")));
    ASSERT_EQ(log->size(), 1);
    EXPECT_EQ(log->first(), "failed to open " + files.path("none.bin") + " for read: no such file or directory");
}

// Size 40 with only 4 data bytes makes the second load fail; the image from the first load and its
// lookups must survive.
TEST_F(ImageFixture, FailedLoadKeepsHeldImage)
{
    const QByteArray good = nvBin({{1, "abc"}});
    ASSERT_TRUE(image.loadData(good));
    QByteArray bad = nvBin({{9, "abcd"}}, false);
    bad[6] = 40;
    EXPECT_FALSE(image.loadData(bad));
    EXPECT_EQ(image.image(), good);
    EXPECT_EQ(image.itemData(1), QByteArray("abc"));
}

TEST_F(ImageFixture, LookupsTakeFirstItem)
{
    // Size 6 puts the next head 12 bytes after its own.
    ASSERT_TRUE(image.loadData(nvBin({{5, "first!"}, {6, ""}, {5, "second"}, {0x1234, "z"}})));
    // Ids are listed in file order, including the repeated 5 and the 6 that has no data.
    EXPECT_EQ(image.itemIds(), (QList<int>{5, 6, 5, 0x1234}));
    EXPECT_EQ(image.itemData(5), QByteArray("first!"));
    EXPECT_EQ(image.itemData(0x1234), QByteArray("z"));
    EXPECT_TRUE(image.hasItem(6));
    EXPECT_TRUE(image.itemData(6).isEmpty());
    EXPECT_FALSE(image.hasItem(7));
    EXPECT_TRUE(image.itemData(7).isEmpty());
    // The end marker that nvBin appends by default is not reported as an item.
    EXPECT_FALSE(image.hasItem(0xFFFF));
}

// Writes must lie inside an item's data bytes. For item 1 (6 bytes), offset 5 with 2 bytes reaches
// byte 7 and is refused, while offset 4 with 2 bytes ends at byte 6 and fits. The padding after
// the data cannot be written.
TEST_F(ImageFixture, WriteItemDataStaysInsideItem)
{
    const QByteArray original = nvBin({{1, "abcdef"}, {2, "gh"}});
    ASSERT_TRUE(image.loadData(original));
    EXPECT_FALSE(image.writeItemData(1, 5, "XY"));      // one byte past the data
    EXPECT_FALSE(image.writeItemData(1, 6, "X"));
    EXPECT_FALSE(image.writeItemData(3, 0, "X"));       // no such item
    // Refused writes leave the image byte for byte unchanged.
    EXPECT_EQ(image.image(), original);
    EXPECT_TRUE(image.writeItemData(1, 4, "XY"));       // up to the last data byte
    EXPECT_TRUE(image.writeItemData(2, 0, "ZZ"));
    EXPECT_EQ(image.itemData(1), QByteArray("abcdXY"));
    EXPECT_EQ(image.itemData(2), QByteArray("ZZ"));
    // Writes never resize the image.
    EXPECT_EQ(image.image().size(), original.size());
}

TEST_F(ImageFixture, ApplyDeltaSections)
{
    const QByteArray base = nvBin({{1, "abcdef"}, {2, "gh"}});
    const QByteArray toEnd = deltaSection({{1, 4, "XY"}});
    const QByteArray pastItem = deltaSection({{1, 5, "XY"}});
    // These 28 bytes are 22 zero bytes, the 4-byte size 10 and 2 more zero bytes. The parser
    // therefore steps exactly 28 bytes and finds toEnd directly after them.
    QByteArray emptySection(22, '\0');
    putU32(emptySection, 10);          // size at most 28: skip 28 bytes
    emptySection.append("\0\0", 2);

    struct Case {
        const char* what;
        QByteArray delta;
        bool ok;
        QByteArray item1;
        QString message;   // error expected, empty for none
    };
    const QByteArray shortByOne = deltaSection({{1, 0, "Q"}}, QByteArray(1, '\0'));
    // A raw entry with id 1, offset 0 and data length 2, followed by only one data byte.
    const QByteArray beyondByOne = deltaSection({}, QByteArray("\x01\x00\x00\x00\x02\x00Q", 7));
    // toEnd is 36 bytes, as the size in the cut case shows. In the last case, toEnd.left(30)
    // starts a second section at 36 whose size of 36 runs past the 66-byte file, and the first
    // section's write stays. A write past item 1 fails without any line at error level.
    const Case cases[] = {
        {"28 bytes apply nothing", QByteArray(28, '\x7F'), true, "abcdef", {}},
        {"write up to the last data byte", toEnd, true, "abcdXY", {}},
        {"one byte further fails", pastItem, false, "abcdef", {}},
        {"two entries, two sections", deltaSection({{1, 0, "A"}, {2, 1, "H"}}) + deltaSection({{1, 5, "F"}}), true,
         "AbcdeF", {}},
        {"small section skips 28 bytes", emptySection + toEnd, true, "abcdXY", {}},
        // Leftover byte: its dlen lies past the file and reads as 0.
        {"entries 1 byte short of the area", shortByOne, false, "Qbcdef", "invalid size 0 at pos 33"},
        {"entry 1 byte beyond the area", beyondByOne, false, "abcdef", "invalid size 2 at pos 26"},
        {"section size past the file", toEnd.left(toEnd.size() - 1), false, "abcdef", "invalid size 36 at pos 0"},
        {"second section size past the file", toEnd + toEnd.left(30), false, "abcdXY",
         "invalid size 36 at pos 36"},
    };
    for (const Case& c : cases) {
        std::shared_ptr<QStringList> lines;
        // A logger limited to LogError, so per-entry progress lines such as "apply nvid/..." are
        // not captured and only error lines are compared.
        NvBinImage logged(capturingLogger(lines, LogError));
        ASSERT_TRUE(logged.loadData(base));
        EXPECT_EQ(logged.applyDelta(c.delta), c.ok) << c.what;
        EXPECT_EQ(logged.itemData(1), c.item1) << c.what;
        if (c.message.isEmpty())
            EXPECT_TRUE(lines->isEmpty()) << c.what << ": " << lines->join('|').toStdString();
        else
            EXPECT_EQ(*lines, QStringList{c.message}) << c.what;
    }
}

// Entries run in order, and the first entry whose id is missing stops the delta. The 'Z' already
// written stays, the third entry never runs (so 'b' is unchanged), and only two apply lines are
// logged.
TEST_F(ImageFixture, ApplyDeltaMissingItemKeepsEarlierEntries)
{
    ASSERT_TRUE(image.loadData(nvBin({{1, "abcd"}})));
    log->clear();
    EXPECT_FALSE(image.applyDelta(deltaSection({{1, 0, "Z"}, {9, 0, "Q"}, {1, 1, "Y"}})));
    EXPECT_EQ(image.itemData(1), QByteArray("Zbcd"));
    EXPECT_EQ(*log, (QStringList{"apply nvid/1 offset/0 dlen/1 ", "apply nvid/9 offset/0 dlen/1 "}));
}

TEST_F(ImageFixture, ApplyDeltaFile)
{
    TempFiles files;
    ASSERT_TRUE(image.loadData(nvBin({{0x20, "abcd"}})));
    EXPECT_TRUE(image.applyDeltaFile(files.write("delta_nv.bin", deltaSection({{0x20, 2, "CD"}}))));
    EXPECT_EQ(image.itemData(0x20), QByteArray("abCD"));
    log->clear();
    // A delta file that cannot be opened is reported the same way as an image that cannot be
    // opened.
    EXPECT_FALSE(image.applyDeltaFile(files.path("none")));
    EXPECT_EQ(*log, QStringList{"failed to open " + files.path("none") + " for read: no such file or directory"});
}

TEST_F(ImageFixture, IndexFollowsWritesAndReloads)
{
    // Lookups are answered from an index built at load: a write must reach
    // the first item of a repeated id, and a new image must replace the
    // whole index, a refused one none of it.
    const QByteArray first = nvBin({{5, "first!"}, {6, "mid"}, {5, "second"}});
    ASSERT_TRUE(image.loadData(first));
    EXPECT_TRUE(image.writeItemData(5, 0, "F"));
    EXPECT_EQ(image.itemData(5), QByteArray("First!"));
    // The second item with id 5 is untouched by the write.
    EXPECT_TRUE(image.image().contains("second"));

    ASSERT_TRUE(image.loadData(nvBin({{6, "x"}, {7, "seventh"}})));
    EXPECT_EQ(image.itemIds(), (QList<int>{6, 7}));
    EXPECT_FALSE(image.hasItem(5));
    EXPECT_EQ(image.itemData(6), QByteArray("x"));
    // The new item 6 holds one byte, so a 2-byte write is refused even though the previous image's
    // item 6 had three.
    EXPECT_FALSE(image.writeItemData(6, 0, "mi"));   // the old item 6 had room for it
    EXPECT_TRUE(image.writeItemData(7, 6, "H"));
    EXPECT_EQ(image.itemData(7), QByteArray("seventH"));

    QByteArray bad = nvBin({{9, "abcd"}}, false);
    bad[6] = 40;
    EXPECT_FALSE(image.loadData(bad));
    EXPECT_FALSE(image.hasItem(9));
    EXPECT_EQ(image.itemData(7), QByteArray("seventH"));
}

}  // namespace
