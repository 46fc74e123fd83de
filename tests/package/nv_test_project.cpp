/*
 * Tests NvProject, which loads a project file listing module files, lays out item offsets and
 * sizes, and writes, dumps and diffs item values. Modules are built from moduleHeader and block
 * texts, written to temporary files named after the project file, and loaded through loadModules.
 * Values reach the model from three places: block texts, applyNvValues text files and applyNvBin
 * images. They leave it through writeNvBin, dumpNvValues and writeDiff. Items are checked by their
 * backslash-joined path, and log lines are compared exactly.
 */
#include "NvProject.h"
#include "nv_test_support.h"

#include <QDateTime>

using namespace nvtest;

namespace {

// Type texts for block(). The layouts below give CHAR 1, SHORT 2 and LONG 4 bytes, and the dumps
// report the leading number as the type.
const QByteArray CHAR = "1 (CHAR)";
const QByteArray SHORT = "2 (SHORT)";
const QByteArray LONG = "4 (LONG)";
const QByteArray ARRAY = "5 (ARRAY)";
const QByteArray STRUCT = "7 (STRUCT)";

struct ProjectFixture : ::testing::Test {
    std::shared_ptr<QStringList> log;
    Logger logger = capturingLogger(log);
    TempFiles files;

    // A project of the given module texts, loaded into `project`.
    bool loadModules(NvProject& project, const QList<QByteArray>& modules, const QString& prj = "p.prj")
    {
        QList<QByteArray> names;
        for (int i = 0; i < modules.size(); ++i) {
            // Module file names start with the project file's name, so projects loaded from one
            // TempFiles, such as "a.prj" and "b.prj", do not overwrite each other's modules.
            const QByteArray name = prj.toUtf8() + "_m" + QByteArray::number(i) + ".nvm";
            files.write(name, modules[i]);
            names.append(name);
        }
        return project.load(files.write(prj, projectText(names)));
    }

    // Returns the first item, in module order and then pre-order, whose backslash-joined path
    // equals path, or nullptr if none matches. With repeated paths, the earlier item is returned.
    NvItem* byPath(NvProject& project, const QByteArray& path)
    {
        QList<QByteArray> paths;
        QHash<QByteArray, NvItem*> index;
        project.buildScalarIndex(paths, index);
        for (NvModule* m : project.modules)
            for (NvItem* item : m->allItems())
                if (joinWithBackslash(item->pathNames()) == path)
                    return item;
        return nullptr;
    }
};

TEST_F(ProjectFixture, LayoutOfTopLevelItems)
{
    struct Case {
        const char* what;
        QByteArray items;                  // blocks of one module
        QList<QPair<QByteArray, int>> offsets;
        QList<int> sizes;                  // of the top-level items
    };
    // Members align to their own width: a short after a char lands at 2, and a long after a char
    // lands at 4. A struct member is not aligned, so t lands at 1. In every case each top-level
    // size is a multiple of 4 (a lone char gives 4, an empty array gives 0), and every top-level
    // item starts its own offsets at 0.
    const Case cases[] = {
        {"struct with a char", block("s", STRUCT, 0, -1) + block("c", CHAR, 1, 0), {{"m\\s\\c", 0}}, {4}},
        {"top-level long", block("l", LONG, 0, -1), {{"m\\l", 0}}, {4}},
        {"empty array", block("a", ARRAY, 0, -1), {}, {0}},
        {"char then short", block("s", STRUCT, 0, -1) + block("c", CHAR, 1, 0) + block("h", SHORT, 2, 0),
         {{"m\\s\\c", 0}, {"m\\s\\h", 2}}, {4}},
        {"struct does not align to its members",
         block("s", STRUCT, 0, -1) + block("c", CHAR, 1, 0) + block("t", STRUCT, 2, 0) + block("d", CHAR, 3, 2),
         {{"m\\s\\c", 0}, {"m\\s\\t\\d", 1}}, {4}},
        {"char, long, short", block("s", STRUCT, 0, -1) + block("a", CHAR, 1, 0) + block("b", LONG, 2, 0) +
                                  block("c", SHORT, 3, 0),
         {{"m\\s\\a", 0}, {"m\\s\\b", 4}, {"m\\s\\c", 8}}, {12}},
        {"each top-level item starts at 0", block("x", CHAR, 0, -1) + block("y", SHORT, 1, -1),
         {{"m\\x", 0}, {"m\\y", 0}}, {4, 4}},
    };
    // Each case loads a new project, so paths from earlier cases cannot match.
    for (const Case& c : cases) {
        NvProject project(logger);
        ASSERT_TRUE(loadModules(project, {moduleHeader("m") + c.items})) << c.what;
        for (const auto& o : c.offsets) {
            NvItem* item = byPath(project, o.first);
            ASSERT_TRUE(item) << c.what << " " << o.first.constData();
            EXPECT_EQ(item->offset, o.second) << c.what << " " << o.first.constData();
        }
        QList<int> sizes;
        for (NvItem* item : project.modules[0]->items)
            sizes.append(item->size);
        EXPECT_EQ(sizes, c.sizes) << c.what;
    }
}

TEST_F(ProjectFixture, BlocksOutOfOrderStayPreOrder)
{
    // The grandchild's block comes after its parent's sibling.
    NvProject project(logger);
    // a1's parent is block 1 (a), although a1's block follows b. allItems yields pre-order, and
    // index is renumbered along it: a1 becomes 2 and b becomes 3. Item a holds one char, so b
    // aligns to 4 and p takes 8 bytes.
    ASSERT_TRUE(loadModules(project, {moduleHeader("m") + block("p", STRUCT, 0, -1) + block("a", STRUCT, 1, 0) +
                                      block("b", LONG, 2, 0, "0x1") + block("a1", CHAR, 3, 1, "0x2")}));
    QList<QByteArray> order;
    QList<int> indexes;
    for (NvItem* item : project.modules[0]->allItems()) {
        order.append(item->name);
        indexes.append(item->index);
    }
    EXPECT_EQ(order, (QList<QByteArray>{"p", "a", "a1", "b"}));
    EXPECT_EQ(indexes, (QList<int>{0, 1, 2, 3}));
    EXPECT_EQ(byPath(project, "m\\p\\a\\a1")->offset, 0);
    EXPECT_EQ(byPath(project, "m\\p\\b")->offset, 4);
    EXPECT_EQ(project.modules[0]->items[0]->size, 8);
}

// An empty project yields only the 4-byte time stamp followed by 8 bytes of 0xFF. The stamp is
// checked to lie between clock reads taken just before and after the write.
TEST_F(ProjectFixture, ImageOfEmptyProject)
{
    NvProject project(logger);
    QByteArray image;
    const quint32 before = quint32(QDateTime::currentSecsSinceEpoch());
    ASSERT_TRUE(project.writeNvBin(image));
    const quint32 after = quint32(QDateTime::currentSecsSinceEpoch());
    ASSERT_EQ(image.size(), 12);
    EXPECT_EQ(project.binSize(), 12);
    // The stamp is read as a little-endian 32-bit value.
    const quint32 stamp = quint32(uchar(image[0])) | quint32(uchar(image[1])) << 8 |
                          quint32(uchar(image[2])) << 16 | quint32(uchar(image[3])) << 24;
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(image.mid(4), QByteArray(8, char(0xFF)));
}

TEST_F(ProjectFixture, ImageOfItems)
{
    NvProject project(logger);
    // Item s (id 0x102) packs char a at 0, keeping only the low byte 0xFF of 0x1FF, then long b at
    // 4 in little-endian order, then short c at 8, padded to 12 bytes. The empty array e becomes
    // item 7 with no data. The char x in module n becomes item 3, padded to 4 bytes.
    ASSERT_TRUE(loadModules(project, {moduleHeader("m") + block("s", STRUCT, 0, -1, {}, 0x102) +
                                          block("a", CHAR, 1, 0, "0x1FF") + block("b", LONG, 2, 0, "0x11223344") +
                                          block("c", SHORT, 3, 0, "0xBEEF") + block("e", ARRAY, 4, -1, {}, 7),
                                      moduleHeader("n") + block("x", CHAR, 0, -1, "0x5", 3)}));
    QByteArray image;
    ASSERT_TRUE(project.writeNvBin(image));
    QByteArray expected = nvBin({{0x102, QByteArray("\xFF\0\0\0\x44\x33\x22\x11\xEF\xBE\0\0", 12)},
                                 {7, QByteArray()},
                                 {3, QByteArray("\x05\0\0\0", 4)}});
    // The comparison starts at byte 4, skipping the time stamp.
    EXPECT_EQ(image.mid(4), expected.mid(4));
    EXPECT_EQ(project.binSize(), image.size());
}

TEST_F(ProjectFixture, ImageRefusesIdsAndSizesThatDoNotFit)
{
    NvProject marker(logger);
    // Id 0xFFFF is what an all-0xFF head would read as, and writing it is refused with a line
    // naming the item's path.
    ASSERT_TRUE(loadModules(marker, {moduleHeader("m") + block("x", CHAR, 0, -1, "1", 0xFFFF)}, "a.prj"));
    QByteArray image;
    EXPECT_FALSE(marker.writeNvBin(image));
    EXPECT_TRUE(log->last().startsWith("nvid 65535 of m\\x")) << log->last().toStdString();
    EXPECT_FALSE(marker.saveNvBin(files.path("out.bin")));
    // A failed write leaves no output file behind.
    EXPECT_FALSE(files.exists("out.bin"));

    QByteArray many = moduleHeader("m") + block("s", STRUCT, 0, -1, {}, 1);
    // 16384 longs give 65536 bytes, one more than a 16-bit size field holds.
    for (int i = 1; i <= 16384; ++i)
        many += block("l" + QByteArray::number(i), LONG, i, 0);
    NvProject big(logger);
    ASSERT_TRUE(loadModules(big, {many}, "b.prj"));
    EXPECT_EQ(big.modules[0]->items[0]->size, 65536);
    EXPECT_FALSE(big.writeNvBin(image));
    EXPECT_EQ(log->last(), "nvid 1 size 65536 too large for nv.bin");
}

TEST_F(ProjectFixture, TextValuesKeepWholeNumber)
{
    NvProject project(logger);
    ASSERT_TRUE(loadModules(project, {moduleHeader("m") + block("s", STRUCT, 0, -1, {}, 4) +
                                      block("c", CHAR, 1, 0, "0x1") + block("l", LONG, 2, 0, "0x2")}));
    // The parser accepts spaces around "=" and a trailing "//" comment, so 77 is read, and the
    // dump shows it as 0x4d.
    ASSERT_TRUE(project.applyNvValues(files.write("v.nv", "m\\s\\c=0x1FF\nm\\s\\l = 77 // comment\n")));
    ASSERT_TRUE(project.dumpNvValues(files.path("dump.nv")));
    // The model keeps the whole number 0x1ff even though c is a char.
    EXPECT_EQ(files.read("dump.nv"), QByteArray("m\\s\\c=0x1ff // nvid/0 offset/0 type/1\n"
                                                "m\\s\\l=0x4d // nvid/0 offset/4 type/4\n"));
    QByteArray image;
    ASSERT_TRUE(project.writeNvBin(image));
    // Bytes 4 to 15 hold a head with id 4 and size 8, then c's low byte 0xFF padded to four bytes,
    // then 0x4D as a long.
    EXPECT_EQ(image.mid(4, 12), QByteArray("\x04\0\x08\0\xFF\0\0\0\x4D\0\0\0", 12));
}

// Lines are applied in order until one fails, so m\a keeps 9. The failure logs the file and line
// number first, then the model's own line.
TEST_F(ProjectFixture, TextValueForMissingPathStopsThere)
{
    NvProject project(logger);
    ASSERT_TRUE(loadModules(project, {moduleHeader("m") + block("a", LONG, 0, -1, "1") + block("b", LONG, 1, -1, "2")}));
    log->clear();
    EXPECT_FALSE(project.applyNvValues(files.write("v.nv", "m\\a=9\nm\\zz=3\n")));
    EXPECT_EQ(*log, QStringList({files.path("v.nv") + ":2: m\\zz names no item of the project",
                                 "m\\zz not exist in nv prj"}));
    EXPECT_EQ(byPath(project, "m\\a")->value, 9u);
    EXPECT_FALSE(project.applyNvValues(files.path("none.nv")));
    EXPECT_EQ(log->last(), "failed to open " + files.path("none.nv") + " for read: no such file or directory");
}

// An image replaces only the bytes an item occupies. c's single byte becomes 0xAB while the 0x12
// above it stays, giving 0x12AB; h at offset 2 takes 0xCD 0xEF as 0xEFCD.
TEST_F(ProjectFixture, ImageValuesReplaceLowBytes)
{
    NvProject project(logger);
    ASSERT_TRUE(loadModules(project, {moduleHeader("m") + block("s", STRUCT, 0, -1, {}, 9) +
                                          block("c", CHAR, 1, 0, "0x10") + block("h", SHORT, 2, 0, "0x20"),
                                      moduleHeader("n") + block("t", LONG, 0, -1, "0x30", 9)}));
    ASSERT_TRUE(project.applyNvValues(files.write("v.nv", "m\\s\\c=0x1234\n")));
    ASSERT_TRUE(project.applyNvBin(files.write("nv.bin", nvBin({{9, QByteArray("\xAB\0\xCD\xEF", 4)}}))));
    EXPECT_EQ(byPath(project, "m\\s\\c")->value, 0x12ABu);
    EXPECT_EQ(byPath(project, "m\\s\\h")->value, 0xEFCDu);
    // The second module's item of the same id is never reached.
    EXPECT_EQ(byPath(project, "n\\t")->value, 0x30u);
}

TEST_F(ProjectFixture, ImageValueFailures)
{
    struct Case {
        const char* what;
        QByteArray image;
        QString message;
        quint32 firstValue;   // of m\a after the failure
    };
    // Image items are applied in file order, so item 1 sets m\a to 7 before the failing item is
    // reached. Short and empty images are refused before any item is read, so m\a keeps 1.
    const Case cases[] = {
        // The file and the item first, then the model's own line.
        {"unknown id", nvBin({{1, QByteArray("\x07\0\0\0", 4)}, {2, QByteArray(4, '\0')}}),
         files.path("nv.bin") + ": nv item 0x2: no item of the project has this id|nvid 2 not exists in project", 7},
        {"size mismatch", nvBin({{1, QByteArray("\x07\0\0\0", 4)}, {5, QByteArray(8, '\0')}}),
         files.path("nv.bin") + ": nv item 0x5: 8 bytes, the project's item holds 4|nvid 5 size 8 mismatch, expect 4",
         7},
        {"short image", QByteArray(7, '\0'), files.path("nv.bin") + ": 7 bytes, an nv.bin holds at least 8", 1},
        {"empty image", QByteArray(), files.path("nv.bin") + " is empty: an nv.bin of at least 8 bytes expected", 1},
    };
    for (const Case& c : cases) {
        NvProject project(logger);
        ASSERT_TRUE(loadModules(project, {moduleHeader("m") + block("a", LONG, 0, -1, "1", 1) +
                                          block("b", LONG, 1, -1, "2", 5)}));
        log->clear();
        EXPECT_FALSE(project.applyNvBin(files.write("nv.bin", c.image))) << c.what;
        EXPECT_EQ(*log, c.message.isEmpty() ? QStringList() : c.message.split('|')) << c.what;
        EXPECT_EQ(byPath(project, "m\\a")->value, c.firstValue) << c.what;
    }
}

TEST_F(ProjectFixture, DuplicatePathsDumpLaterItem)
{
    NvProject project(logger);
    // Two top-level items share the path m\x. Both dump lines show the later SHORT item's value,
    // id and type, so a path lookup lands on the later item.
    ASSERT_TRUE(loadModules(project, {moduleHeader("m") + block("x", CHAR, 0, -1, "1", 1) +
                                      block("x", SHORT, 1, -1, "2", 2)}));
    ASSERT_TRUE(project.dumpNvValues(files.path("dump.nv")));
    EXPECT_EQ(files.read("dump.nv"), QByteArray("m\\x=0x2 // nvid/2 offset/0 type/2\n"
                                                "m\\x=0x2 // nvid/2 offset/0 type/2\n"));
    log->clear();
    // A directory that does not exist makes the open for writing fail, and the failure is logged.
    EXPECT_FALSE(project.dumpNvValues(files.path("no/such/dir/dump.nv")));
    EXPECT_EQ(*log, QStringList{"failed to open " + files.path("no/such/dir/dump.nv") +
                                 " for write: no such file or directory"});
}

// For each item of the receiving project, a differing value is written as "path=own // other's",
// and an item missing from the other project is written as "path=value" unless diffOnly is set.
// Items equal in both, and items found only in the other project, write nothing, so a project
// diffed with itself yields an empty file.
TEST_F(ProjectFixture, DiffBothWays)
{
    NvProject oldProject(logger), newProject(logger);
    ASSERT_TRUE(loadModules(oldProject, {moduleHeader("m") + block("same", LONG, 0, -1, "5") +
                                         block("changed", LONG, 1, -1, "0x10") + block("gone", CHAR, 2, -1, "3")},
                            "old.prj"));
    ASSERT_TRUE(loadModules(newProject, {moduleHeader("m") + block("same", LONG, 0, -1, "5") +
                                         block("changed", LONG, 1, -1, "0x20") + block("added", SHORT, 2, -1, "4")},
                            "new.prj"));
    for (bool diffOnly : {false, true}) {
        ASSERT_TRUE(oldProject.writeDiff(newProject, files.path("old.nv"), diffOnly));
        ASSERT_TRUE(newProject.writeDiff(oldProject, files.path("new.nv"), diffOnly));
        EXPECT_EQ(files.read("old.nv"),
                  QByteArray("m\\changed=0x10 // 0x20\n") + (diffOnly ? "" : "m\\gone=0x3\n")) << diffOnly;
        EXPECT_EQ(files.read("new.nv"),
                  QByteArray("m\\changed=0x20 // 0x10\n") + (diffOnly ? "" : "m\\added=0x4\n")) << diffOnly;
    }
    ASSERT_TRUE(oldProject.writeDiff(oldProject, files.path("self.nv"), false));
    EXPECT_EQ(files.read("self.nv"), QByteArray());
}

}  // namespace
