// File-set patches: the method rules of one file, two SFFS file systems
// with plain and blocked files, and the full recreation of one.
#include "FotaPack.h"

#include "Crc32.h"
#include "LogCapture.h"
#include "SffsGen.h"
#include "SffsLoader.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

#include <random>

namespace {

// Each generated image is laid out as 200 blocks of 512 bytes, so makeFs pads every image to
// 102400 bytes before loading it.
constexpr quint32 kBlock = 512;
constexpr quint32 kBlocks = 200;

// The same seed always gives the same bytes, so the old and new file systems can share content:
// the test below relies on smaller starting with the same 1500 bytes as big.
QByteArray noise(int size, unsigned seed)
{
    std::mt19937 rng(seed);
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i)
        out[i] = char('a' + rng() % 8);   // compresses, but not to nothing
    return out;
}

// Content that SffsGen splits into pieces of pieceSize bytes; for example 4000 bytes in pieces of
// 1024 give the four pieces asserted in PlainAndBlockedFiles.
struct Blocked {
    QByteArray content;
    quint32 pieceSize;
};

// An SFFS file system from plain and blocked files, read back by SffsLoader.
bool makeFs(SffsLoader& fs, const QMap<QString, QByteArray>& plain, const QMap<QString, Blocked>& blocked)
{
    // Blocked files are added from local files, so each content is first written under this
    // temporary directory, which lives until after generate() has run.
    QTemporaryDir dir;
    SffsGen gen{Logger()};
    // Any failed step returns false at once, and callers wrap makeFs in ASSERT_TRUE.
    if (!gen.setLayout(kBlock, kBlocks))
        return false;
    for (auto it = plain.cbegin(); it != plain.cend(); ++it)
        if (!gen.addFile(it.key(), it.value()))
            return false;
    int n = 0;
    for (auto it = blocked.cbegin(); it != blocked.cend(); ++it) {
        // Local names are just a running counter, so the key is only used as the path inside the
        // file system.
        const QString local = dir.filePath(QString::number(n++));
        QFile f(local);
        // A short write counts as a failure, because the generator would otherwise read truncated
        // content.
        if (!f.open(QIODevice::WriteOnly) || f.write(it.value().content) != it.value().content.size())
            return false;
        f.close();
        if (!gen.addBlockedFile(local, it.key(), it.value().pieceSize))
            return false;
    }
    if (!gen.generate())
        return false;
    QByteArray image = gen.image();
    // The image is filled up to kBlock * kBlocks bytes with 0xFF, then loaded with kBlock as block
    // size and 0 as the last argument.
    image.append(QByteArray(int(kBlock * kBlocks) - image.size(), char(0xFF)));
    return fs.loadImage(image, kBlock, 0);
}

// Holds only the item fields the expected lists compare; blockSize and oldStored are checked
// separately where they matter.
struct ItemView {
    quint32 kind;
    QString path;
    QByteArray oldData;
    QByteArray newData;

    bool operator==(const ItemView& o) const
    {
        return kind == o.kind && path == o.path && oldData == o.oldData && newData == o.newData;
    }
};

// Lets gtest print a mismatching item as kind, path and the two data sizes instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const ItemView& v)
{
    return os << "{" << v.kind << " " << v.path.toStdString() << " " << v.oldData.size() << "->" << v.newData.size()
              << "}";
}

// Keeps the builder's item order, so every expected list also fixes the order in which items are
// added.
QList<ItemView> view(const FotaPackBuilder& builder)
{
    QList<ItemView> out;
    for (const FotaPatchItem& item : builder.items)
        out.append({item.kind, item.path, item.oldData, item.newData});
    return out;
}

constexpr quint32 kPlain = FotaPatchItem::PlainFile;
constexpr quint32 kRemove = FotaPatchItem::RemoveFile;
constexpr quint32 kInsert = FotaPatchItem::InsertFile;

} // namespace

TEST(FotaFilePatch, MethodRules)
{
    const QByteArray a("old content");
    const QByteArray b("new content, longer");
    struct Case {
        const char* name;
        int method;
        bool force;
        QByteArray oldData;
        QByteArray newData;
        bool oldExists;
        bool newExists;
        QString log;
        QList<ItemView> items;
    };
    const Case cases[] = {
        {"diff, both", PacDiffDiff, false, a, b, true, true, "patch file: \"f\" (11 -> 19)", {{kPlain, "/d/f", a, b}}},
        {"diff, new only", PacDiffDiff, false, {}, b, false, true, "patch file [replace]: \"f\" (0 -> 19)",
         {{kInsert, "/d/f", {}, b}}},
        {"diff, old only", PacDiffDiff, false, a, {}, true, false, "patch file [remove]: \"f\" (11 -> 0)",
         {{kRemove, "/d/f", a, {}}}},
        {"replace, old only", PacDiffReplace, false, a, {}, true, false, "patch file [remove]: \"f\" (11 -> 0)",
         {{kRemove, "/d/f", a, {}}}},
        {"replace, both", PacDiffReplace, false, a, b, true, true, "patch file [replace]: \"f\" (11 -> 19)",
         {{kRemove, "/d/f", a, {}}, {kInsert, "/d/f", {}, b}}},
        {"remove, both", PacDiffRemove, false, a, b, true, true, "patch file [remove]: \"f\" (11 -> 19)",
         {{kRemove, "/d/f", a, {}}}},
        {"remove, new only", PacDiffRemove, false, {}, b, false, true, "patch file [remove]: \"f\" (0 -> 19)",
         {{kRemove, "/d/f", {}, {}}}},
        {"ignore", PacDiffIgnore, false, a, b, true, true, "patch file [ignore]: \"f\"", {}},
        {"equal", PacDiffDiff, false, a, a, true, true, "patch file: \"f\" (11 -> 11) (equal)", {}},
        {"equal, forced", PacDiffDiff, true, a, a, true, true, "patch file: \"f\" (11 -> 11) (equal)",
         {{kPlain, "/d/f", a, a}}},
        // An empty new file has no block to patch: it is written anew.
        {"emptied", PacDiffDiff, false, a, {}, true, true, "patch file: \"f\" (11 -> 0)",
         {{kRemove, "/d/f", a, {}}, {kInsert, "/d/f", {}, {}}}},
        {"in neither", PacDiffDiff, true, {}, {}, false, false, QString(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<QStringList> lines;
        // A new logger and builder for each case, so the log and the items belong to that case
        // alone.
        FotaPackBuilder builder(capturingLogger(lines), c.force, "", "");
        FilePatchMethods methods;
        // The default is replace, but the per-file entry for "f" wins: the "ignore" case logs
        // [ignore] and adds nothing.
        methods.method = PacDiffReplace;
        methods.fileMethods.insert("f", c.method);
        // The file sits under "/d", so every item path is "/d/f" while the log names only "f".
        builder.addFilePatch("/d", "f", c.oldData, c.newData, c.oldExists, c.newExists, &methods);
        // Cases to note: "emptied" turns a diff into a remove plus an insert of empty data;
        // "remove, new only" removes with empty old data; "in neither" adds and logs nothing even
        // when forced.
        EXPECT_EQ(view(builder), c.items);
        EXPECT_EQ(lines->join('\n'), c.log);
        // The pack must verify against the items even when the item list is empty.
        EXPECT_TRUE(builder.verify(builder.build()));
    }
    // A plain-file patch is one block of the new size.
    FotaPackBuilder builder(Logger(), false, "", "");
    // With no methods, two differing files give a single item.
    builder.addFilePatch("/", "f", a, b, true, true, nullptr);
    ASSERT_EQ(builder.items.size(), 1);
    // For example, b is 19 bytes, so the block size is 19.
    EXPECT_EQ(builder.items[0].blockSize, quint32(b.size()));
}

TEST(FotaSffsPatch, PlainAndBlockedFiles)
{
    // Old big is 4000 bytes in 1024-byte pieces, which makes 4 pieces. New smaller is 1500 + 500 =
    // 2000 bytes, which makes 2 pieces and shares its first 1500 bytes with big.
    const QByteArray big = noise(4000, 1);
    SffsLoader oldFs{Logger()};
    ASSERT_TRUE(makeFs(oldFs,
                       {{"a.txt", "alpha 1"}, {"same.txt", "same"}, {"old.txt", "only old"}, {"ign.txt", "ign 1"}},
                       {{"fw/big", {big, 1024}}}));
    SffsLoader newFs{Logger()};
    const QByteArray smaller = big.left(1500) + noise(500, 2);
    ASSERT_TRUE(makeFs(newFs,
                       {{"a.txt", "alpha 2"}, {"same.txt", "same"}, {"new.txt", "only new"}, {"ign.txt", "ign 2"}},
                       {{"fw/big", {smaller, 1024}}}));
    ASSERT_EQ(oldFs.blockedFiles().value("fw/big").size(), 4);
    ASSERT_EQ(newFs.blockedFiles().value("fw/big").size(), 2);

    std::shared_ptr<QStringList> lines;
    FotaPackBuilder builder(capturingLogger(lines), false, "", "");
    FilePatchMethods methods;
    // Only ign.txt gets its own method; every other file uses methods.method.
    methods.fileMethods.insert("ign.txt", PacDiffIgnore);
    ASSERT_TRUE(builder.addSffsPatch(oldFs, newFs, "/mnt/", &methods));

    // Expected order: changed plain files first, then the removed and the inserted one, then the
    // blocked file as one item. The two old pieces with no counterpart, .002 and .003, are removed
    // last. same.txt is equal and ign.txt is ignored, so neither adds an item.
    const QList<ItemView> expected = {
        {kPlain, "/mnt/a.txt", "alpha 1", "alpha 2"},
        {kRemove, "/mnt/old.txt", "only old", {}},
        {kInsert, "/mnt/new.txt", {}, "only new"},
        {FotaPatchItem::BlockedFile, "/mnt/fw/big", big, smaller},
        {kRemove, "/mnt/fw/big.002", oldFs.fileContent("fw/big.002"), {}},
        {kRemove, "/mnt/fw/big.003", oldFs.fileContent("fw/big.003"), {}},
    };
    EXPECT_EQ(view(builder), expected);
    // Index 3 is the blocked item in the list above; besides the contents, it carries the stored
    // piece data of the old side and the piece size.
    const FotaPatchItem& blocked = builder.items.at(3);
    EXPECT_EQ(blocked.oldStored, oldFs.blockedFileData("fw/big"));
    EXPECT_EQ(blocked.blockSize, 1024u);
    EXPECT_TRUE(lines->contains("patch file [ignore]: \"ign.txt\""));
    EXPECT_TRUE(lines->contains("patch file: \"same.txt\" (4 -> 4) (equal)"));
    EXPECT_TRUE(lines->contains("patch blocked file: \"fw/big\" (4000 -> 2000)"));
    EXPECT_TRUE(lines->contains("remove blocked file: \"fw/big.002\""));
    EXPECT_TRUE(lines->contains("remove blocked file: \"fw/big.003\""));
    EXPECT_TRUE(builder.verify(builder.build()));

    // The whole blocked file by method: its pieces go and come whole.
    FotaPackBuilder replaced(Logger(), false, "", "");
    // Replace for fw/big and ignore for everything else. Only the pieces appear: all 4 old ones
    // removed, then the 2 new ones inserted, each whole.
    methods.fileMethods.insert("fw/big", PacDiffReplace);
    methods.method = PacDiffIgnore;
    ASSERT_TRUE(replaced.addSffsPatch(oldFs, newFs, "/", &methods));
    QList<ItemView> pieces;
    for (const QString& p : oldFs.blockedFiles().value("fw/big"))
        pieces.append({kRemove, "/" + p, oldFs.fileContent(p), {}});
    for (const QString& p : newFs.blockedFiles().value("fw/big"))
        pieces.append({kInsert, "/" + p, {}, newFs.fileContent(p)});
    EXPECT_EQ(view(replaced), pieces);

    // Different piece sizes: refused before anything is added.
    SffsLoader otherFs{Logger()};
    // Same content as old big but in 2048-byte pieces; the mismatch must refuse the patch and
    // leave the item list untouched.
    ASSERT_TRUE(makeFs(otherFs, {{"a.txt", "x"}}, {{"fw/big", {big, 2048}}}));
    FotaPackBuilder refused(capturingLogger(lines), false, "", "");
    EXPECT_FALSE(refused.addSffsPatch(oldFs, otherFs, "/", &methods));
    EXPECT_TRUE(refused.items.isEmpty());
    EXPECT_EQ(lines->last(), "blocked data size mismatch");
}

// The piece size of a blocked-file patch is the one the pieces were coded
// with, whatever the file's length: a one-piece file that grows or shrinks
// patches with blocks of that size, and the pack replays.
TEST(FotaSffsPatch, PieceSizeIsTheCodedOne)
{
    struct Case {
        const char* what;
        int oldSize;
        int newSize;
        quint32 pieceSize;
    };
    const Case cases[] = {
        {"one piece grows", 3000, 3100, 4096},
        {"one piece, same size", 3000, 3000, 4096},
        {"one piece shrinks", 3100, 3000, 4096},
        {"one piece becomes two", 3000, 5000, 4096},
        {"two pieces become one", 5000, 1000, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The base is long enough for either size, so both contents come from one stream. The new
        // content swaps bytes 1000 to 1039 for other noise and is then cut to newSize. For
        // example, with a newSize of 1000, the new content is exactly the first 1000 bytes of the
        // base.
        const QByteArray base = noise(std::max(c.oldSize, c.newSize), 5);
        const QByteArray oldContent = base.left(c.oldSize);
        const QByteArray newContent = (base.left(1000) + noise(40, 6) + base.mid(1040)).left(c.newSize);
        SffsLoader oldFs{Logger()};
        SffsLoader newFs{Logger()};
        ASSERT_TRUE(makeFs(oldFs, {}, {{"fw/b", {oldContent, c.pieceSize}}}));
        ASSERT_TRUE(makeFs(newFs, {}, {{"fw/b", {newContent, c.pieceSize}}}));
        FotaPackBuilder builder(Logger(), false, "", "");
        // With no methods, the blocked file must still come out as a single BlockedFile item.
        ASSERT_TRUE(builder.addSffsPatch(oldFs, newFs, "/", nullptr));
        ASSERT_FALSE(builder.items.isEmpty());
        EXPECT_EQ(builder.items.first().kind, quint32(FotaPatchItem::BlockedFile));
        // The block size must equal the piece size the pieces were coded with, not the length of
        // either content.
        EXPECT_EQ(builder.items.first().blockSize, c.pieceSize);
        EXPECT_TRUE(builder.verify(builder.build()));
    }

    // Blocked files on one side only: nothing to compare, the file comes or
    // goes whole.
    SffsLoader plainFs{Logger()};
    SffsLoader blockedFs{Logger()};
    ASSERT_TRUE(makeFs(plainFs, {{"a.txt", "a"}}, {}));
    ASSERT_TRUE(makeFs(blockedFs, {{"a.txt", "a"}}, {{"fw/b", {noise(3000, 7), 4096}}}));
    FotaPackBuilder added(Logger(), false, "", "");
    ASSERT_TRUE(added.addSffsPatch(plainFs, blockedFs, "/", nullptr));
    // 3000 bytes in 4096-byte pieces is the single piece fw/b.000, inserted whole.
    EXPECT_EQ(view(added), (QList<ItemView>{{kInsert, "/fw/b.000", {}, blockedFs.fileContent("fw/b.000")}}));
    FotaPackBuilder removed(Logger(), false, "", "");
    ASSERT_TRUE(removed.addSffsPatch(blockedFs, plainFs, "/", nullptr));
    // The reverse direction removes that same piece with its old content.
    EXPECT_EQ(view(removed), (QList<ItemView>{{kRemove, "/fw/b.000", blockedFs.fileContent("fw/b.000"), {}}}));
}

TEST(FotaSffsPatch, FullRecreation)
{
    // 2500 bytes in 1024-byte pieces give three pieces, as the assertion below fixes.
    const QByteArray big = noise(2500, 3);
    SffsLoader fs{Logger()};
    ASSERT_TRUE(makeFs(fs, {{"x.cfg", "config"}, {"skip.me", "skipped"}}, {{"fw/b", {big, 1024}}}));
    ASSERT_EQ(fs.blockedFiles().value("fw/b"), (QStringList{"fw/b.000", "fw/b.001", "fw/b.002"}));

    std::shared_ptr<QStringList> lines;
    FotaPackBuilder builder(capturingLogger(lines), false, "", "");
    FilePatchMethods methods;
    methods.method = PacDiffRemove;   // anything but ignore recreates
    methods.fileMethods.insert("skip.me", PacDiffIgnore);
    // Full recreation has no old content to compare, so every remove item carries empty old data.
    EXPECT_TRUE(builder.addSffsFullPatch(fs, "/fs", &methods));

    // x.cfg is removed and then inserted, and skip.me is absent. The name one past the last piece,
    // fw/b.003, is removed. After that, each piece is removed and inserted in turn.
    QList<ItemView> expected = {{kRemove, "/fs/x.cfg", {}, {}},
                                {kInsert, "/fs/x.cfg", {}, "config"},
                                {kRemove, "/fs/fw/b.003", {}, {}}};
    for (const QString& p : fs.blockedFiles().value("fw/b")) {
        expected.append({kRemove, "/fs/" + p, {}, {}});
        expected.append({kInsert, "/fs/" + p, {}, fs.fileContent(p)});
    }
    EXPECT_EQ(view(builder), expected);
    EXPECT_TRUE(lines->contains("patch file [ignore]: \"skip.me\""));
    EXPECT_TRUE(lines->contains("patch replace blocked file: \"fw/b\""));
    EXPECT_TRUE(lines->contains("remove blocked file: \"fw/b.003\""));
    // The replace line for a piece ends with that piece's size.
    EXPECT_TRUE(lines->contains(QString("patch replace file: \"fw/b.001\" %1").arg(fs.fileContent("fw/b.001").size())));
    EXPECT_TRUE(builder.verify(builder.build()));
}
