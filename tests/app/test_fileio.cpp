#include "FileIo.h"
#include "Logger.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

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

// Inputs of 4 MiB and more are read in one piece of their own; around that
// size and past it the bytes must come back exactly, and the bound holds.
TEST(FileIo, ReadWholeFileLargeInputs)
{
    QTemporaryDir dir;
    Logger log;
    for (int size : {(4 << 20) - 1, 4 << 20, (5 << 20) + 3}) {
        QByteArray bytes(size, '\0');
        for (int i = 0; i < size; ++i)
            bytes[i] = char(i ^ (i >> 11));
        const QString path = dir.filePath(QString("in%1.bin").arg(size));
        ASSERT_TRUE(writeWholeFile(log, path, bytes));
        QByteArray data;
        EXPECT_EQ(readWholeFile(path, data), ReadResult::Ok) << size;
        EXPECT_EQ(data, bytes) << size;
        EXPECT_EQ(readWholeFile(path, data, size - 1), ReadResult::TooLarge) << size;
    }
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

} // namespace
