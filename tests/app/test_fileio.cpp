#include "FileIo.h"
#include "LogCapture.h"
#include "Logger.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

QByteArray contents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

TEST(FileIo, WriteWholeFileReplacesAtomically)
{
    QTemporaryDir dir;
    QString path = dir.filePath("out.bin");
    Logger log;
    ASSERT_TRUE(writeWholeFile(log, path, "first"));
    ASSERT_TRUE(writeWholeFile(log, path, "second"));
    EXPECT_EQ(contents(path), QByteArray("second"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList({"out.bin"}));
}

TEST(FileIo, FailedWriteKeepsOldFile)
{
    QTemporaryDir dir;
    QString path = dir.filePath("out.bin");
    Logger log;
    ASSERT_TRUE(writeWholeFile(log, path, "keep"));
    // A file size limit makes the write fail as a full disk would.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit small = old;
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    bool committed = writeWholeFile(log, path, QByteArray(1 << 20, 'x'));
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(committed);
    EXPECT_EQ(contents(path), QByteArray("keep"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList({"out.bin"}));
}

TEST(FileIo, WriteIntoMissingFolderFails)
{
    QTemporaryDir dir;
    Logger log;
    EXPECT_FALSE(writeWholeFile(log, dir.filePath("no/such/out.bin"), "x"));
}

TEST(FileIo, ReadWholeFileBounds)
{
    QTemporaryDir dir;
    QString path = dir.filePath("in.bin");
    Logger log;
    ASSERT_TRUE(writeWholeFile(log, path, "12345"));
    QByteArray data;
    EXPECT_EQ(readWholeFile(path, data), ReadResult::Ok);
    EXPECT_EQ(data, QByteArray("12345"));
    EXPECT_EQ(readWholeFile(path, data, 4), ReadResult::TooLarge);
    EXPECT_EQ(readWholeFile(dir.filePath("missing"), data), ReadResult::OpenFailed);
}

TEST(FileIo, EntryNamesThatLeaveTheFolderAreRefused)
{
    for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "/etc/passwd", "C:x", "\\\\server"})
        EXPECT_FALSE(isSafeEntryName(bad)) << bad;
    for (const char* good : {"a", "nv.bin", "..x", "x..", ".hidden", "a b"})
        EXPECT_TRUE(isSafeEntryName(good)) << good;
    EXPECT_TRUE(safeChildPath("/tmp/out", "../x").isEmpty());
    EXPECT_EQ(safeChildPath("/tmp/out", "f.bin"), QString("/tmp/out/f.bin"));
}

QStringList entries(const QTemporaryDir& dir)
{
    return QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

mode_t modeOf(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A set of outputs shows nothing until it is committed, then all of them,
// with the permissions writeWholeFile would give; no temporary stays.
TEST(FileIoSet, OutputsAppearTogetherOnCommit)
{
    QTemporaryDir dir;
    const QString kept = dir.filePath("kept.h");
    ASSERT_TRUE(writeWholeFile(Logger(), kept, "old"));
    ASSERT_EQ(::chmod(QFile::encodeName(kept).constData(), 0640), 0);
    const mode_t mask = ::umask(022);
    ::umask(mask);

    std::shared_ptr<QStringList> lines;
    const Logger log = capturingLogger(lines);
    {
        OutputFileSet set(log);
        ASSERT_TRUE(set.add(dir.filePath("a.h"), "alpha"));
        ASSERT_TRUE(set.add(kept, "new"));
        ASSERT_TRUE(set.add(dir.filePath("empty.h"), QByteArray()));
        EXPECT_EQ(contents(dir.filePath("a.h")), QByteArray("<missing>"));
        EXPECT_EQ(contents(kept), QByteArray("old"));
        EXPECT_TRUE(set.commit());
    }
    EXPECT_EQ(entries(dir), QStringList({"a.h", "empty.h", "kept.h"}));
    EXPECT_EQ(contents(dir.filePath("a.h")), QByteArray("alpha"));
    EXPECT_EQ(contents(dir.filePath("empty.h")), QByteArray());
    EXPECT_EQ(contents(kept), QByteArray("new"));
    EXPECT_EQ(modeOf(kept), mode_t(0640));
    EXPECT_EQ(modeOf(dir.filePath("a.h")), mode_t(0666 & ~mask));
    EXPECT_TRUE(lines->isEmpty()) << lines->join("\n").toStdString();
}

// The first output that fails ends the set: what came before is still put
// in place, it and what follows are not, and nothing temporary stays.
TEST(FileIoSet, AFailureKeepsTheOutputsBeforeIt)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir("b.h"));
    const QString readOnly = dir.filePath("ro.h");
    ASSERT_TRUE(writeWholeFile(Logger(), readOnly, "ro"));
    ASSERT_EQ(::chmod(QFile::encodeName(readOnly).constData(), 0444), 0);
    const bool root = ::geteuid() == 0;

    const struct {
        QString blocked;
        QString message;
    } cases[] = {
        {dir.filePath("b.h"), "failed to open " + dir.filePath("b.h") + " for write"},
        {dir.filePath("no/such.h"), "failed to open " + dir.filePath("no/such.h") + " for write"},
        {readOnly, "failed to open " + readOnly + " for write"},
    };
    for (const auto& c : cases) {
        if (c.blocked == readOnly && root)
            continue;   // permissions don't stop root
        QFile::remove(dir.filePath("a.h"));
        std::shared_ptr<QStringList> lines;
        const Logger log = capturingLogger(lines);
        OutputFileSet set(log);
        ASSERT_TRUE(set.add(dir.filePath("a.h"), "alpha"));
        EXPECT_FALSE(set.add(c.blocked, "beta"));
        EXPECT_FALSE(set.add(dir.filePath("c.h"), "gamma"));
        EXPECT_FALSE(set.commit());
        EXPECT_EQ(*lines, QStringList({c.message}));
        EXPECT_EQ(contents(dir.filePath("a.h")), QByteArray("alpha"));
        EXPECT_EQ(entries(dir), QStringList({"a.h", "b.h", "ro.h"})) << c.blocked.toStdString();
    }
    EXPECT_EQ(contents(readOnly), QByteArray("ro"));
}

TEST(FileIoSet, AFullDiskFailsTheWriteAndKeepsTheOldFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("big.h");
    ASSERT_TRUE(writeWholeFile(Logger(), path, "keep"));
    std::shared_ptr<QStringList> lines;
    const Logger log = capturingLogger(lines);
    OutputFileSet set(log);
    ASSERT_TRUE(set.add(dir.filePath("a.h"), "alpha"));
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit small = old;
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    const bool added = set.add(path, QByteArray(1 << 20, 'x'));
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(added);
    EXPECT_FALSE(set.commit());
    EXPECT_EQ(*lines, QStringList({"failed to write " + path}));
    EXPECT_EQ(contents(path), QByteArray("keep"));
    EXPECT_EQ(entries(dir), QStringList({"a.h", "big.h"}));
}

TEST(FileIoSet, NothingStaysWithoutACommit)
{
    QTemporaryDir dir;
    {
        OutputFileSet set{Logger()};
        ASSERT_TRUE(set.add(dir.filePath("a.h"), "alpha"));
        ASSERT_TRUE(set.add(dir.filePath("b.h"), "beta"));
    }
    EXPECT_TRUE(entries(dir).isEmpty()) << entries(dir).join(' ').toStdString();
}

} // namespace
