#include "CpioArchive.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

namespace {

struct Entry {
    QByteArray name;
    QByteArray data;
};

// One old-binary record as the format describes it: 13 little-endian
// words (size split high/low), the name with its NUL, data, even padding.
QByteArray record(const QByteArray& name, const QByteArray& data, quint16 magic = 070707, quint16 mode = 0100644)
{
    QByteArray r(26, '\0');
    auto put = [&](int offset, quint16 v) { qToLittleEndian<quint16>(v, r.data() + offset); };
    put(0, magic);
    put(6, mode);
    put(12, 1);
    put(20, quint16(name.size() + 1));
    put(22, quint16(quint32(data.size()) >> 16));
    put(24, quint16(data.size() & 0xFFFF));
    r += name + '\0';
    if (r.size() % 2)
        r += '\0';
    r += data;
    if (r.size() % 2)
        r += '\0';
    return r;
}

QByteArray archive(const QList<Entry>& entries, bool trailer = true)
{
    QByteArray a;
    for (const Entry& e : entries)
        a += record(e.name, e.data);
    if (trailer)
        a += record("TRAILER!!!", QByteArray());
    return a;
}

// Runs cpio with `args` in `dir`, feeding `input`; its standard output.
QByteArray cpio(const QString& dir, const QStringList& args, const QByteArray& input)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start("cpio", args);
    EXPECT_TRUE(p.waitForStarted());
    p.write(input);
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
    return p.readAllStandardOutput();
}

QByteArray pattern(int size, int seed)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 31 + seed * 7) & 0xFF);
    return b;
}

} // namespace

// Archives written by Debian's cpio in the old binary format.
TEST(CpioArchive, ReadsArchivesWrittenByCpio)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QList<Entry> files = {
        {"odd.bin", pattern(1001, 1)},      // odd size: pad after data
        {"ab", pattern(2, 2)},              // namesize 3: pad after name
        {"empty", QByteArray()},
        {"d", QByteArray()},                // a directory
        {"d/inner.txt", pattern(70000, 3)}, // size above 16 bits
    };
    QDir(dir.path()).mkdir("d");
    QByteArray list;
    for (const Entry& e : files) {
        if (e.name != "d") {
            QFile f(dir.filePath(e.name));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(e.data);
        }
        list += e.name + '\n';
    }
    const QByteArray bytes = cpio(dir.path(), {"-o", "-H", "bin", "--quiet"}, list);

    CpioArchive a{Logger()};
    ASSERT_TRUE(a.setData(bytes));
    QStringList names;
    for (const Entry& e : files)
        names << QString::fromUtf8(e.name);
    EXPECT_EQ(a.fileNames(), names);
    for (const Entry& e : files)
        EXPECT_EQ(a.fileData(QString::fromUtf8(e.name)), e.data) << e.name.constData();
    EXPECT_TRUE(a.fileData("missing").isEmpty());
    EXPECT_TRUE(a.fileData("TRAILER!!!").isEmpty());
    EXPECT_TRUE(a.fileData("ODD.BIN").isEmpty());

    // The kind of each entry comes from its mode word.
    for (const Entry& e : files)
        EXPECT_EQ(CpioArchive::isRegularFile(a.fileMode(QString::fromUtf8(e.name))), e.name != "d") << e.name.constData();
    EXPECT_EQ(a.fileMode("d") & 0170000, 040000);
    EXPECT_EQ(a.fileMode("missing"), 0);

    // Cut anywhere inside the last file's record: refused, old data kept.
    const int trailerSize = record("TRAILER!!!", QByteArray()).size();
    EXPECT_FALSE(a.setData(bytes.left(bytes.indexOf("TRAILER!!!") - 26 - trailerSize / 2)));
    EXPECT_EQ(a.fileNames(), names);
}

// Hand-made archives, each also read by cpio to show that it is what
// cpio itself understands.
TEST(CpioArchive, ChainOfRecords)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray twice = archive({{"x", "first"}, {"y", "abc"}, {"x", "second"}});
    EXPECT_EQ(cpio(dir.path(), {"-i", "-t", "--quiet"}, twice), "x\ny\nx\n");
    EXPECT_EQ(cpio(dir.path(), {"-i", "--to-stdout", "--quiet"}, twice), "firstabcsecond");

    CpioArchive a{Logger()};
    ASSERT_TRUE(a.setData(twice));
    EXPECT_EQ(a.fileNames(), QStringList({"x", "y", "x"}));
    EXPECT_EQ(a.fileData("x"), QByteArray("first"));
    EXPECT_EQ(a.fileData("y"), QByteArray("abc"));

    // Records after the trailer are never looked at, even broken ones.
    ASSERT_TRUE(a.setData(archive({{"a", "1"}}) + record("late", "2") + QByteArray(5, 'z')));
    EXPECT_EQ(a.fileNames(), QStringList({"a"}));
    EXPECT_TRUE(a.fileData("late").isEmpty());

    struct Case {
        const char* what;
        QByteArray bytes;
        bool accepted;
        QStringList names;
    };
    QByteArray wrongMagic = record("m", "data", 0x1234) + record("TRAILER!!!", QByteArray());
    const QByteArray full = archive({{"f", pattern(9, 4)}});
    const Case cases[] = {
        {"empty archive", QByteArray(), true, {}},
        {"no trailer", archive({{"a", "12"}, {"b", "3"}}, false), true, {"a", "b"}},
        {"wrong magic", wrongMagic, true, {"m"}},
        {"short header", full.left(20), false, {}},
        {"data past the end", full.left(26 + 2 + 8), false, {}},
        {"missing pad byte", archive({{"f", pattern(9, 4)}}, false).chopped(1), false, {}},
        {"trailing header bytes", archive({{"a", "1"}}, false) + QByteArray(10, '\0'), false, {}},
    };
    for (const Case& c : cases) {
        CpioArchive fresh{Logger()};
        EXPECT_EQ(fresh.setData(c.bytes), c.accepted) << c.what;
        EXPECT_EQ(fresh.fileNames(), c.names) << c.what;
    }
    CpioArchive m{Logger()};
    ASSERT_TRUE(m.setData(wrongMagic));
    EXPECT_EQ(m.fileData("m"), QByteArray("data"));
}

// Directories, ".", links and devices as `find . | cpio -o` writes them:
// each keeps its kind, and only regular files count as files.
TEST(CpioArchive, EntryKinds)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QDir root(dir.path());
    ASSERT_TRUE(root.mkpath("etc/sub"));
    QFile f(root.filePath("etc/a.conf"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("a=1\n");
    f.close();
    ASSERT_TRUE(QFile::link("etc/a.conf", root.filePath("link")));
    const QByteArray bytes = cpio(dir.path(), {"-o", "-H", "bin", "--quiet"}, ".\netc\netc/sub\netc/a.conf\nlink\n");

    CpioArchive a{Logger()};
    ASSERT_TRUE(a.setData(bytes));
    EXPECT_EQ(a.fileNames(), QStringList({".", "etc", "etc/sub", "etc/a.conf", "link"}));
    struct Case {
        const char* name;
        int kind;
    };
    const Case cases[] = {{".", 040000}, {"etc", 040000}, {"etc/sub", 040000}, {"etc/a.conf", 0100000},
                          {"link", 0120000}};
    for (const Case& c : cases) {
        EXPECT_EQ(a.fileMode(c.name) & 0170000, c.kind) << c.name;
        EXPECT_EQ(CpioArchive::isRegularFile(a.fileMode(c.name)), c.kind == 0100000) << c.name;
    }
    EXPECT_EQ(a.fileData("etc/a.conf"), QByteArray("a=1\n"));
    EXPECT_EQ(a.fileData("link"), QByteArray("etc/a.conf"));   // a link's data is its target

    // Hand-made records of other kinds: a character device and a pipe.
    ASSERT_TRUE(a.setData(record("dev", QByteArray(), 070707, 020644) + record("fifo", QByteArray(), 070707, 010644)
                          + record("TRAILER!!!", QByteArray())));
    EXPECT_FALSE(CpioArchive::isRegularFile(a.fileMode("dev")));
    EXPECT_FALSE(CpioArchive::isRegularFile(a.fileMode("fifo")));
}

// Many records through the name index: every name finds its own record,
// and a name that comes again finds its first one.
TEST(CpioArchive, IndexOfManyNames)
{
    QByteArray bytes;
    const int count = 3000;
    for (int i = 0; i < count; ++i)
        bytes += record(QByteArray("f") + QByteArray::number(i), QByteArray::number(i * 7));
    bytes += record("f5", "late copy") + record("TRAILER!!!", QByteArray());
    CpioArchive a{Logger()};
    ASSERT_TRUE(a.setData(bytes));
    EXPECT_EQ(a.fileNames().size(), count + 1);
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(a.fileData(QString("f%1").arg(i)), QByteArray::number(i * 7)) << i;
    EXPECT_EQ(a.fileData("f5"), QByteArray("35"));
}
