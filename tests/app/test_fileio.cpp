#include "FileIo.h"
#include "AppCommands.h"
#include "LargeBuffer.h"
#include "LogCapture.h"
#include "Logger.h"
#include "ReadPlaces.h"
#include "RunLock.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// What a case changes for the whole process (a signal's disposition, a
// limit) it gives back at its end: the cases after it in the same process
// start as a command does.
class IgnoredSignal {
public:
    explicit IgnoredSignal(int sig) : sig_(sig) { old_ = signal(sig, SIG_IGN); }
    ~IgnoredSignal() { signal(sig_, old_); }
    IgnoredSignal(const IgnoredSignal&) = delete;
    IgnoredSignal& operator=(const IgnoredSignal&) = delete;

private:
    int sig_;
    sighandler_t old_;
};

// A file size limit makes a write fail as a full disk would (SIGXFSZ
// ignored, so that the write reports it).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &old_);
        struct rlimit small = old_;
        small.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old_); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    IgnoredSignal xfsz_{SIGXFSZ};
    struct rlimit old_;
};

unsigned modeOf(const QString& path)
{
    struct stat st;
    return lstat(QFile::encodeName(path), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
}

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
    bool committed = false;
    {
        FileSizeLimit limit(4096);
        committed = writeWholeFile(log, path, QByteArray(1 << 20, 'x'));
    }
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

// What a folder already holds under the entry's name decides: a regular
// file is replaced (a hard link to it keeps the old bytes), anything else
// is refused and nothing is written through it.
TEST(FileIo, FolderEntryNeverFollowsWhatIsThere)
{
    enum Kind { Nothing, Regular, LinkOutside, DanglingLink, LinkToFolder, Fifo, Folder };
    struct Case {
        const char* what;
        Kind kind;
        bool ok;
        bool refusedWithMessage;
    } cases[] = {
        {"nothing there", Nothing, true, false},
        {"regular file", Regular, true, false},
        {"symlink to a file outside", LinkOutside, false, true},
        {"dangling symlink", DanglingLink, false, true},
        {"symlink to a folder", LinkToFolder, false, true},
        {"FIFO", Fifo, false, true},
        {"folder", Folder, false, false},
    };
    for (const Case& c : cases) {
        QTemporaryDir tmp;
        QDir(tmp.path()).mkdir("out");
        QDir(tmp.path()).mkdir("elsewhere");
        const QString outside = tmp.filePath("elsewhere/victim");
        const QString entry = tmp.filePath("out/entry.bin");
        std::shared_ptr<QStringList> log;
        Logger logger = capturingLogger(log);
        ASSERT_TRUE(writeWholeFile(logger, outside, "untouched"));
        const QByteArray e = QFile::encodeName(entry), o = QFile::encodeName(outside);
        switch (c.kind) {
        case Nothing: break;
        case Regular: ASSERT_TRUE(writeWholeFile(logger, entry, "old")); ASSERT_EQ(link(e, o + ".hard"), 0); break;
        case LinkOutside: ASSERT_EQ(symlink(o, e), 0); break;
        case DanglingLink: ASSERT_EQ(symlink(o + ".new", e), 0); break;
        case LinkToFolder: ASSERT_EQ(symlink(QFile::encodeName(tmp.filePath("elsewhere")), e), 0); break;
        case Fifo: ASSERT_EQ(mkfifo(e, 0644), 0); break;
        case Folder: ASSERT_TRUE(QDir().mkdir(entry)); break;
        }
        log->clear();
        EXPECT_EQ(writeEntryFile(logger, entry, "new bytes"), c.ok) << c.what;
        QStringList want;
        if (c.refusedWithMessage)
            want << entry + " is not a regular file";
        // A refused entry is told why; a folder there is the system's cause.
        if (!c.ok)
            want << "failed to open " + entry + " for write" + (c.kind == Folder ? ": is a directory" : "");
        EXPECT_EQ(*log, want) << c.what;
        EXPECT_EQ(contents(outside), QByteArray("untouched")) << c.what;
        EXPECT_FALSE(QFile::exists(outside + ".new")) << c.what;
        EXPECT_EQ(QDir(tmp.filePath("elsewhere")).entryList(QDir::Files | QDir::Hidden).size(),
                  c.kind == Regular ? 2 : 1) << c.what;
        if (c.ok)
            EXPECT_EQ(contents(entry), QByteArray("new bytes")) << c.what;
        if (c.kind == Regular)
            EXPECT_EQ(contents(outside + ".hard"), QByteArray("old")) << c.what;
        struct stat st;
        ASSERT_EQ(lstat(e, &st), 0) << c.what;
        EXPECT_EQ(c.kind == LinkOutside || c.kind == DanglingLink || c.kind == LinkToFolder, S_ISLNK(st.st_mode))
            << c.what;
        // No temporary file is left beside the entry.
        EXPECT_EQ(QDir(tmp.filePath("out")).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                      QDir::NoDotAndDotDot),
                  QStringList{"entry.bin"}) << c.what;
    }
}

TEST(FileIo, FolderEntryKeepsModeOfReplacedFileAndCanBeOwnerOnly)
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath("k.pem");
    Logger logger;
    ASSERT_TRUE(writeWholeFile(logger, path, "old"));
    ASSERT_EQ(chmod(QFile::encodeName(path), 0640), 0);
    ASSERT_TRUE(writeEntryFile(logger, path, "new"));
    EXPECT_EQ(modeOf(path), 0640u);

    for (bool entry : {false, true}) {
        const QString key = tmp.filePath(entry ? "entry.key" : "out.key");
        std::unique_ptr<OutputFile> out(entry ? new OutputFile(key, FolderEntry{logger}) : new OutputFile(key));
        ASSERT_TRUE(out->open());
        EXPECT_TRUE(out->setOwnerOnly());
        out->write("secret");
        ASSERT_TRUE(out->commit());
        EXPECT_EQ(modeOf(key), 0600u) << entry;
    }
}

// A temporary file is no one else's while it is written: 0600, whatever
// the file it replaces, and it gets that file's mode only once written.
// A key (owner-only) is the process's own, whoever owned the file before.
TEST(FileIo, TemporariesArePrivateUntilWritten)
{
    QTemporaryDir tmp;
    Logger logger;
    const QString path = tmp.filePath("out.bin");
    ASSERT_TRUE(writeWholeFile(logger, path, "old"));
    ASSERT_EQ(chmod(QFile::encodeName(path), 0644), 0);
    for (bool ownerOnly : {false, true}) {
        if (ownerOnly && ::geteuid() == 0)
            ASSERT_EQ(chown(QFile::encodeName(path), 65534, 65534), 0);
        OutputFile out(path);
        ASSERT_TRUE(out.open());
        if (ownerOnly)
            out.setOwnerOnly();
        out.write("new");
        const QStringList temporaries =
            QDir(tmp.path()).entryList(QStringList{".out.bin.*"}, QDir::Files | QDir::Hidden);
        ASSERT_EQ(temporaries.size(), 1);
        EXPECT_EQ(modeOf(tmp.filePath(temporaries.first())), 0600u) << ownerOnly;
        ASSERT_TRUE(out.commit());
        struct stat st;
        ASSERT_EQ(stat(QFile::encodeName(path), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, ownerOnly ? 0600u : 0644u);
        if (ownerOnly)
            EXPECT_EQ(st.st_uid, ::geteuid());
    }
}

// An output that must not exist goes in place only where nothing is: a
// file that appeared since it opened fails it and stays as it was.
TEST(FileIo, AnOutputThatMustNotExistNeverReplaces)
{
    QTemporaryDir tmp;
    Logger logger;
    const QString path = tmp.filePath("k.pri");
    OutputFile out(path);
    out.setMustNotExist();
    ASSERT_TRUE(out.open());
    out.write("key");
    ASSERT_TRUE(writeWholeFile(logger, path, "planted"));
    EXPECT_FALSE(out.commit());
    EXPECT_EQ(out.error(), EEXIST);
    EXPECT_EQ(contents(path), QByteArray("planted"));
    OutputFile again(path);
    again.setMustNotExist();
    EXPECT_FALSE(again.open());
    EXPECT_EQ(again.error(), EEXIST);
    EXPECT_EQ(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"k.pri"});
}

// A FIFO named as the output is written into, never replaced, and keeps
// its own mode even when the output asks for owner-only.
TEST(FileIo, FifoIsWrittenIntoAndKeepsItsMode)
{
    QTemporaryDir tmp;
    const QString fifo = tmp.filePath("pipe");
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo), 0644), 0);
    QByteArray got;
    std::thread reader([&] {
        QFile f(fifo);
        if (f.open(QIODevice::ReadOnly))
            got = f.readAll();
    });
    OutputFile out(fifo);
    const bool opened = out.open();
    EXPECT_TRUE(opened);
    if (opened) {
        out.setOwnerOnly();
        out.write(QByteArray(100000, 'f'));
        EXPECT_TRUE(out.commit());
    } else {
        // Let the reader go.
        QFile f(fifo);
        f.open(QIODevice::WriteOnly);
    }
    reader.join();
    EXPECT_EQ(got, QByteArray(100000, 'f'));
    struct stat st;
    ASSERT_EQ(lstat(QFile::encodeName(fifo), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(modeOf(fifo), 0644u);
}

// What the output's name holds is decided on the object that is written:
// with the name flipped between a FIFO and a link to a regular file while
// outputs open, the regular file is either replaced whole or left alone,
// never written in place.
TEST(FileIo, NameFlippedToALinkIsNeverWrittenInPlace)
{
    QTemporaryDir tmp;
    const QByteArray out = QFile::encodeName(tmp.filePath("out"));
    const QByteArray fifo = QFile::encodeName(tmp.filePath("fifo"));
    const QByteArray victim = QFile::encodeName(tmp.filePath("victim"));
    const QByteArray old = "old bytes, longer than what is written";
    ASSERT_EQ(mkfifo(fifo, 0644), 0);
    // A reader on the FIFO for the whole test, so that opening it for
    // writing never waits; what it gets is thrown away.
    const int reader = ::open(fifo, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        const QByteArray next = out + ".next";
        for (bool toLink = true; !stop; toLink = !toLink) {
            ::unlink(next);
            if (toLink ? symlink(victim, next) != 0 : link(fifo, next) != 0)
                continue;
            ::rename(next, out);
        }
    });
    std::thread drain([&] {
        char sink[4096];
        while (!stop)
            if (::read(reader, sink, sizeof sink) <= 0)
                std::this_thread::yield();
    });
    Logger log;
    int inPlace = 0;
    for (int i = 0; i < 600; ++i) {
        QFile reset(QString::fromLocal8Bit(victim));
        ASSERT_TRUE(reset.open(QIODevice::WriteOnly | QIODevice::Truncate));
        reset.write(old);
        reset.close();
        OutputFile o(QString::fromLocal8Bit(out));
        if (o.open()) {
            o.write("new");
            o.commit();
        }
        const QByteArray now = contents(QString::fromLocal8Bit(victim));
        if (now != old && now != "new")
            ++inPlace;
    }
    stop = true;
    flipper.join();
    drain.join();
    ::close(reader);
    EXPECT_EQ(inPlace, 0);
}

// Every name the proc file system gives one of the process's descriptors
// leads to it, through any of its threads, also through a link; another
// process's descriptors and other proc files are none of its own.
TEST(FileIo, OwnDescriptorInEveryForm)
{
    QTemporaryDir tmp;
    const int fd = ::open(QFile::encodeName(tmp.filePath("f")), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 3);
    std::atomic<pid_t> otherTid{0};
    std::atomic<bool> stop{false};
    std::thread other([&] {
        otherTid = pid_t(syscall(SYS_gettid));
        while (!stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!otherTid)
        std::this_thread::yield();
    const QString n = QString::number(fd);
    const QString pid = QString::number(getpid());
    const QString tid = QString::number(otherTid);
    const QString parent = QString::number(getppid());
    ASSERT_TRUE(QFile::link("/proc/thread-self/fd/" + n, tmp.filePath("link")));
    // "up/.." is the root folder to the kernel, the test's folder as text.
    ASSERT_TRUE(QFile::link("/dev", tmp.filePath("up")));
    const struct {
        QString path;
        int fd;
    } cases[] = {
        {"/dev/stdout", 1},
        {"/dev/fd/" + n, fd},
        {"/proc/self/fd/" + n, fd},
        {"/proc/thread-self/fd/" + n, fd},
        {"/proc/" + pid + "/fd/" + n, fd},
        {"/proc/" + pid + "/task/" + pid + "/fd/" + n, fd},
        {"/proc/" + pid + "/task/" + tid + "/fd/" + n, fd},
        {"/proc/self/task/" + tid + "/fd/" + n, fd},
        {"/proc/" + tid + "/fd/" + n, fd},
        {tmp.filePath("link"), fd},
        {tmp.filePath("up/../proc/self/fd/" + n), fd},
        {"/proc/" + parent + "/fd/0", -1},
        {"/proc/" + parent + "/task/" + parent + "/fd/0", -1},
        {"/proc/" + pid + "/task/" + parent + "/fd/0", -1},
        {"/proc/self/fdinfo/" + n, -1},
        {"/proc/self/task/" + tid + "/fdinfo/" + n, -1},
        {tmp.filePath("f"), -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ownDescriptor(c.path), c.fd) << c.path.toStdString();
    stop = true;
    other.join();
    ::close(fd);
}

// The read stops at the bound whatever size() says: a device says 0 and
// never ends, a pipe says 0 and ends when its writer does.
TEST(FileIo, ReadStopsAtTheBound)
{
    QByteArray data;
    EXPECT_EQ(readWholeFile("/dev/zero", data, 1 << 20), ReadResult::TooLarge);

    QTemporaryDir tmp;
    const QString fifo = tmp.filePath("pipe");
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo), 0600), 0);
    struct Case {
        int written;
        qint64 bound;
        ReadResult result;
    } cases[] = {
        {0, 10, ReadResult::Ok},
        {200000, 200000, ReadResult::Ok},
        {200001, 200000, ReadResult::TooLarge},
        {(5 << 20) + 3, 8 << 20, ReadResult::Ok},
    };
    // A reader that stopped early closes its end: the writer's rest fails.
    const IgnoredSignal pipe(SIGPIPE);
    for (const Case& c : cases) {
        std::thread writer([&] {
            const int fd = ::open(QFile::encodeName(fifo), O_WRONLY);
            const QByteArray bytes(c.written, 'p');
            for (qint64 done = 0; fd >= 0 && done < bytes.size();) {
                const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
                if (n <= 0)
                    break;
                done += n;
            }
            ::close(fd);
        });
        data.clear();
        EXPECT_EQ(readWholeFile(fifo, data, c.bound), c.result) << c.written;
        writer.join();
        if (c.result == ReadResult::Ok)
            EXPECT_EQ(data, QByteArray(c.written, 'p'));
    }

    // A regular file exactly at the bound is whole; one byte more is not.
    Logger log;
    const QString path = tmp.filePath("f");
    ASSERT_TRUE(writeWholeFile(log, path, QByteArray(70000, 'r')));
    EXPECT_EQ(readWholeFile(path, data, 70000), ReadResult::Ok);
    EXPECT_EQ(data, QByteArray(70000, 'r'));
    EXPECT_EQ(readWholeFile(path, data, 69999), ReadResult::TooLarge);

    QBuffer buffer;
    EXPECT_TRUE(openTextInput(path, buffer));
    EXPECT_EQ(buffer.readAll(), QByteArray(70000, 'r'));
    EXPECT_FALSE(openTextInput("/dev/zero", buffer));
}

// Whatever the caller allows, what is not a regular file is read no further
// than the stream bound, and the status names the bound that applied.
TEST(FileIo, StreamInputsStopAtTheStreamBound)
{
    QByteArray data("old");
    const ReadStatus endless = readWholeFile("/dev/zero", data);
    EXPECT_EQ(endless.result, ReadResult::TooLarge);
    EXPECT_EQ(endless.bound, kMaxStreamInputSize);
    EXPECT_EQ(data, QByteArray("old"));
    const ReadStatus small = readWholeFile("/dev/zero", data, 4096);
    EXPECT_EQ(small.result, ReadResult::TooLarge);
    EXPECT_EQ(small.bound, 4096);
}

// Every input at the bound fits one byte array, and the bound is all one
// holds: one byte more is refused by the container itself.
TEST(FileIo, InputBoundIsWhatOneByteArrayHolds)
{
    EXPECT_NO_THROW(QByteArray(int(kMaxInputFileSize), Qt::Uninitialized));
    EXPECT_THROW(QByteArray(int(kMaxInputFileSize + 1), Qt::Uninitialized), std::bad_alloc);
}

// One message per way a read fails; a file that did not open is the only
// one told as an open failure. Every failure of the system ends with its
// cause, whatever words the format has for the open.
TEST(FileIo, ReadFailureMessages)
{
    QTemporaryDir dir;
    const QString missing = dir.filePath("missing");
    struct Case {
        const char* name;
        QString path;
        qint64 bound;
        const char* openFailure;
        QString message;
    } cases[] = {
        {"missing", missing, 100, nullptr,
         QString("failed to open %1 for read: no such file or directory").arg(missing)},
        {"missing, the format's words", missing, 100, "failed to open \"%s\" for read",
         QString("failed to open \"%1\" for read: no such file or directory").arg(missing)},
        {"missing, the path last", missing, 100, "failed to open for read: %s",
         QString("failed to open for read: %1: no such file or directory").arg(missing)},
        {"folder", dir.path(), 100, nullptr, QString("failed to open %1 for read: is a directory").arg(dir.path())},
        {"past the bound", "/dev/zero", 10, nullptr, "/dev/zero is larger than 10 bytes"},
        {"read error", "/proc/self/mem", 100, nullptr, "failed to read /proc/self/mem: input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        QByteArray data;
        const ReadStatus status = readWholeFile(c.path, data, c.bound);
        EXPECT_FALSE(status.ok());
        if (c.openFailure)
            logReadFailure(log.logger, c.path, status, c.openFailure);
        else
            logReadFailure(log.logger, c.path, status);
        EXPECT_EQ(*log.lines, QStringList{c.message});
        log.lines->clear();
        EXPECT_FALSE(readInputFile(log.logger, c.path, data, c.bound));
        if (!c.openFailure)
            EXPECT_EQ(*log.lines, QStringList{c.message});
    }
}

// A regular file may hold more than its size says (a file of /proc says
// 0): the read goes on past the size.
TEST(FileIo, RegularFileLongerThanItsSize)
{
    QByteArray data;
    ASSERT_EQ(readWholeFile("/proc/self/status", data, 1 << 20), ReadResult::Ok);
    EXPECT_TRUE(data.startsWith("Name:")) << data.left(40).constData();
    EXPECT_TRUE(data.endsWith('\n'));
}

// Every read of an input lands line to line with the file (on a line from
// its start): the whole-file reader's, into its one buffer and into the
// next when a file outgrows its size (procfs says 0), and lcrc's pieces.
TEST(FileIo, ReadsOfAnInputLandLineToLine)
{
    QTemporaryDir dir;
    Logger log;
    for (int size : {1, 100, (64 << 10) + 13, (5 << 20) + 3}) {
        SCOPED_TRACE(size);
        QByteArray bytes(size, '\0');
        for (int i = 0; i < size; ++i)
            bytes[i] = char(i * 7 + (i >> 9));
        const QString path = dir.filePath(QString("in%1.bin").arg(size));
        ASSERT_TRUE(writeWholeFile(log, path, bytes));
        ReadPlaces places;
        QByteArray data;
        ASSERT_EQ(readWholeFile(path, data), ReadResult::Ok);
        EXPECT_EQ(data, bytes);
        EXPECT_EQ(data.constData()[size], '\0');
        EXPECT_TRUE(places.misplaced().isEmpty()) << places.misplaced().join('\n').toStdString();
        EXPECT_GE(places.all().size(), 2u);
    }
    {
        ReadPlaces places;
        QByteArray data;
        ASSERT_EQ(readWholeFile("/proc/self/status", data, 1 << 20), ReadResult::Ok);
        EXPECT_TRUE(data.endsWith('\n'));
        EXPECT_TRUE(places.misplaced().isEmpty()) << places.misplaced().join('\n').toStdString();
    }
    const QString piecewise = dir.filePath("lcrc.bin");
    ASSERT_TRUE(writeWholeFile(log, piecewise, QByteArray((600 << 10) + 5, 'c')));
    ReadPlaces places;
    ASSERT_EQ(cmdLcrc({"korvex", "lcrc", piecewise}), 0);
    EXPECT_GE(places.all().size(), 4u);
    EXPECT_TRUE(places.misplaced().isEmpty()) << places.misplaced().join('\n').toStdString();
}

// The file the observer below makes grow, once, when a read reaches its
// size: a log still being written while it is read.
struct Growth {
    QByteArray path;
    qint64 at = -1;
    QByteArray more;
    bool grown = false;
};
Growth gGrowth;

void growAtItsEnd(const char*, qint64, qint64 at)
{
    if (gGrowth.grown || at != gGrowth.at)
        return;
    gGrowth.grown = true;
    QFile f(QFile::decodeName(gGrowth.path));
    if (f.open(QIODevice::Append))
        f.write(gGrowth.more);
}

// A regular file that grows while it is read is read whole: what came past
// its size is read on its line (at its offset's place past a line) and
// joins the bytes before it from there, whatever size the file grew from.
TEST(FileIo, AFileThatGrowsWhileItIsReadIsReadWhole)
{
    QTemporaryDir dir;
    Logger log;
    for (int size : {100, 1000, 4097, 128}) {
        SCOPED_TRACE(size);
        QByteArray bytes(size, '\0');
        for (int i = 0; i < size; ++i)
            bytes[i] = char(i * 13 + (i >> 8));
        QByteArray more(3000, '\0');
        for (int i = 0; i < more.size(); ++i)
            more[i] = char(0x80 + i * 7);
        const QString path = dir.filePath(QString("grows%1.log").arg(size));
        ASSERT_TRUE(writeWholeFile(log, path, bytes));
        gGrowth = Growth{QFile::encodeName(path), size, more, false};
        QByteArray data;
        setReadObserver(growAtItsEnd);
        const ReadResult result = readWholeFile(path, data).result;
        setReadObserver(nullptr);
        ASSERT_EQ(result, ReadResult::Ok);
        EXPECT_TRUE(gGrowth.grown);
        EXPECT_EQ(data.size(), size + more.size());
        EXPECT_TRUE(data == bytes + more) << "first difference at " << [&] {
            int i = 0;
            while (i < data.size() && i < size + more.size() && data[i] == (bytes + more)[i])
                ++i;
            return i;
        }();
    }
}

// A read buffer is an array as any other to whoever holds it: copies stay
// apart, a change or a larger size keeps the bytes, a cut keeps the end mark.
TEST(LargeBuffer, AReadBufferActsAsAPlainArray)
{
    for (int phase : {0, 8, 63}) {
        SCOPED_TRACE(phase);
        QByteArray b = readBuffer(100, phase);
        EXPECT_EQ(quintptr(b.constData()) % kReadAlignment, quintptr(phase));
        EXPECT_EQ(b.size(), 100);
        memset(readSpace(b), 'x', 100);
        QByteArray copy = b;
        readSpace(copy)[0] = 'y';
        EXPECT_EQ(b, QByteArray(100, 'x'));
        EXPECT_EQ(copy.left(2), "yx");
        cutReadBuffer(b, 10);
        EXPECT_EQ(b, QByteArray(10, 'x'));
        EXPECT_EQ(b.constData()[10], '\0');
        b.resize(50);
        EXPECT_EQ(b.left(10), QByteArray(10, 'x'));
        b[20] = 'z';
        b.append("tail");
        EXPECT_EQ(b.size(), 54);
        EXPECT_TRUE(b.endsWith("tail"));
        EXPECT_EQ(b[20], 'z');
        EXPECT_EQ(copy.size(), 100);
    }
}

QStringList entries(const QTemporaryDir& dir)
{
    return QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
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

// The first output that fails ends the set: none of it is put in place,
// neither what came before nor what follows, the old file of that name
// stays, and nothing temporary stays.
void expectSetEndsAt(const QTemporaryDir& dir, const QString& blocked, const QString& cause, const QStringList& others)
{
    ASSERT_TRUE(writeWholeFile(Logger(), dir.filePath("a.h"), "old"));
    std::shared_ptr<QStringList> lines;
    const Logger log = capturingLogger(lines);
    OutputFileSet set(log);
    ASSERT_TRUE(set.add(dir.filePath("a.h"), "alpha"));
    EXPECT_FALSE(set.add(blocked, "beta"));
    EXPECT_FALSE(set.add(dir.filePath("c.h"), "gamma"));
    EXPECT_FALSE(set.commit());
    EXPECT_EQ(*lines, QStringList({"failed to open " + blocked + " for write: " + cause}));
    EXPECT_EQ(contents(dir.filePath("a.h")), QByteArray("old"));
    EXPECT_EQ(entries(dir), QStringList({"a.h"}) + others) << blocked.toStdString();
}

TEST(FileIoSet, AFailurePutsNoneInPlace)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir("b.h"));
    expectSetEndsAt(dir, dir.filePath("b.h"), "is a directory", {"b.h"});
    expectSetEndsAt(dir, dir.filePath("no/such.h"), "no such file or directory", {"b.h"});
}

TEST(FileIoSet, AReadOnlyOutputEndsTheSet)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root is not stopped by file permissions";
    QTemporaryDir dir;
    const QString readOnly = dir.filePath("ro.h");
    ASSERT_TRUE(writeWholeFile(Logger(), readOnly, "ro"));
    ASSERT_EQ(::chmod(QFile::encodeName(readOnly).constData(), 0444), 0);
    expectSetEndsAt(dir, readOnly, "permission denied", {"ro.h"});
    EXPECT_EQ(contents(readOnly), QByteArray("ro"));
}

TEST(FileIoSet, AFullDiskPutsNoneOfTheSetInPlace)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("big.h");
    ASSERT_TRUE(writeWholeFile(Logger(), path, "keep"));
    std::shared_ptr<QStringList> lines;
    const Logger log = capturingLogger(lines);
    OutputFileSet set(log);
    ASSERT_TRUE(set.add(dir.filePath("a.h"), "alpha"));
    bool added = true;
    {
        FileSizeLimit limit(4096);
        added = set.add(path, QByteArray(1 << 20, 'x'));
    }
    EXPECT_FALSE(added);
    EXPECT_FALSE(set.commit());
    // The system failed, not one file: none of the set goes in place.
    EXPECT_EQ(*lines, QStringList({"failed to write " + path + ": file too large"}));
    EXPECT_EQ(contents(path), QByteArray("keep"));
    EXPECT_EQ(entries(dir), QStringList({"big.h"}));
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

// A folder the set makes is built under a temporary name beside it and
// appears whole at the commit, with its inner folders and entries; a set
// that is not committed leaves no folder and no temporary one.
TEST(FileIoSet, AFolderMadeAppearsWhole)
{
    for (bool committed : {true, false}) {
        QTemporaryDir dir;
        std::shared_ptr<QStringList> lines;
        {
            OutputFileSet set(capturingLogger(lines));
            ASSERT_TRUE(set.makePath(dir.filePath("new/a")));
            ASSERT_TRUE(set.makePath(dir.filePath("new/b/c")));
            ASSERT_TRUE(set.add(dir.filePath("new/a/x"), "x"));
            ASSERT_TRUE(set.add(dir.filePath("new/b/c/y"), "y"));
            ASSERT_TRUE(set.add(dir.filePath("beside"), "z"));
            // Named through the folder's own name and a relative step.
            OutputFile& named = set.output(dir.filePath("new/b/../top"), OutputFileSet::Kind::Named);
            ASSERT_TRUE(named.open());
            named.write("top");
            // Only temporaries until the commit.
            const QStringList before = entries(dir);
            EXPECT_EQ(before.size(), 2) << before.join(' ').toStdString();
            EXPECT_EQ(before.filter(QRegularExpression("^\\.new\\.")).size(), 1) << before.join(' ').toStdString();
            EXPECT_EQ(before.filter(QRegularExpression("^\\.beside\\.")).size(), 1) << before.join(' ').toStdString();
            if (committed)
                EXPECT_TRUE(set.commit());
        }
        EXPECT_TRUE(lines->isEmpty()) << lines->join('\n').toStdString();
        if (!committed) {
            EXPECT_TRUE(entries(dir).isEmpty()) << entries(dir).join(' ').toStdString();
            continue;
        }
        EXPECT_EQ(entries(dir), QStringList({"beside", "new"}));
        EXPECT_EQ(QDir(dir.filePath("new")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                                                      QDir::Name),
                  QStringList({"a", "b", "top"}));
        EXPECT_EQ(contents(dir.filePath("new/a/x")), QByteArray("x"));
        EXPECT_EQ(contents(dir.filePath("new/b/c/y")), QByteArray("y"));
        EXPECT_EQ(contents(dir.filePath("new/top")), QByteArray("top"));
        EXPECT_EQ(QDir(dir.filePath("new/b")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList({"c"}));
    }
}

// A folder the set makes is written through the descriptor it was made
// with: its temporary name swapped for a link to another folder takes
// nothing there, and the set does not go in place.
TEST(FileIoSet, AFolderMadeIsWrittenThroughItsDescriptor)
{
    QTemporaryDir dir;
    std::shared_ptr<QStringList> lines;
    {
        OutputFileSet set(capturingLogger(lines));
        ASSERT_TRUE(set.makePath(dir.filePath("new")));
        ASSERT_TRUE(set.add(dir.filePath("new/a"), "a"));
        const QStringList staged = QDir(dir.path()).entryList(QStringList{".new.*"}, QDir::Dirs | QDir::Hidden);
        ASSERT_EQ(staged.size(), 1);
        ASSERT_TRUE(QDir(dir.path()).rename(staged.first(), "moved"));
        ASSERT_TRUE(QDir(dir.path()).mkdir("decoy"));
        ASSERT_TRUE(QFile::link("decoy", dir.filePath(staged.first())));
        ASSERT_TRUE(set.add(dir.filePath("new/b"), "b"));
        EXPECT_FALSE(set.commit());
    }
    EXPECT_TRUE(QDir(dir.filePath("decoy")).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("new")));
    EXPECT_TRUE(QDir(dir.filePath("moved")).isEmpty());
}

int openDescriptors()
{
    return QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size();
}

// Folders made inside a folder the set made let their descriptors go when
// the set has made another or opens a file past its 16: visiting only those
// that may hold one keeps the work in proportion to the folders and files,
// where visiting every folder made each time costs their number squared.
// The descriptors stay few all the same, and the set goes in place whole.
TEST(FileIoSet, FoldersLetGoInProportionToTheirNumber)
{
    const int n = 1500;
    struct Shape {
        const char* what;
        int folders;   // each made by a makePath of its own
        QString (*folder)(int i);
        int files;     // written into the folders in turn
        bool filesAfter;   // all folders made first, else each with its files
    };
    const Shape shapes[] = {
        {"a file in each folder", n, [](int i) { return QString("d%1").arg(i); }, n, false},
        {"chains three deep", n / 3, [](int i) { return QString("a%1/b/c").arg(i); }, n / 3, false},
        {"many files in few folders", 4, [](int i) { return QString("f%1/g").arg(i); }, n, true},
        {"folders first, files after", n, [](int i) { return QString("e%1").arg(i); }, 2 * n, true},
    };
    for (const Shape& shape : shapes) {
        // Thousands of files flushed one by one: in memory, where there is
        // such a file system, so that the case costs what the set does.
        QTemporaryDir dir(QFileInfo("/dev/shm").isWritable() ? "/dev/shm/korvex-test-XXXXXX" : QString());
        std::shared_ptr<QStringList> lines;
        const int before = openDescriptors();
        int most = 0;
        const QString out = dir.filePath("out");
        const auto fileName = [&](int k) { return shape.folder(k % shape.folders) + QString("/x%1").arg(k); };
        {
            OutputFileSet set(capturingLogger(lines));
            const auto add = [&](int k) {
                const bool added = set.add(out + "/" + fileName(k), QByteArray::number(k));
                most = qMax(most, openDescriptors() - before);
                return added;
            };
            for (int i = 0; i < shape.folders; ++i) {
                ASSERT_TRUE(set.makePath(out + "/" + shape.folder(i))) << shape.what;
                for (int k = i; !shape.filesAfter && k < shape.files; k += shape.folders)
                    ASSERT_TRUE(add(k)) << shape.what;
            }
            for (int k = 0; shape.filesAfter && k < shape.files; ++k)
                ASSERT_TRUE(add(k)) << shape.what;
            // Each folder is let go about once for each time it was used.
            EXPECT_LE(set.folderReleases(), quint64(4 * (3 * shape.folders + shape.files))) << shape.what;
            ASSERT_TRUE(set.commit()) << shape.what;
        }
        EXPECT_TRUE(lines->isEmpty()) << shape.what << ": " << lines->join('\n').toStdString();
        // The 16 files, as many folders, the folder made and the one it is in.
        EXPECT_LE(most, 36) << shape.what;
        EXPECT_EQ(openDescriptors(), before) << shape.what;
        EXPECT_EQ(contents(dir.filePath("out/" + fileName(shape.files - 1))), QByteArray::number(shape.files - 1))
            << shape.what;
    }
}

// A folder checked by device and inode is the one the set writes into from
// then on: swapped away and back between two looks (as a folder's owner
// may, between a command's checks), the name leads to another folder, the
// set's outputs still go into the one it checked, and a later look at the
// name by another set tells the swap.
TEST(FileIoSet, AFolderCheckedIsTheOneWrittenInto)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir("out"));
    struct stat st;
    ASSERT_EQ(stat(QFile::encodeName(dir.filePath("out")).constData(), &st), 0);
    std::shared_ptr<QStringList> lines;
    {
        OutputFileSet set(capturingLogger(lines));
        ASSERT_TRUE(set.holdsFolder(dir.filePath("out"), st.st_dev, st.st_ino));
        ASSERT_TRUE(QDir(dir.path()).rename("out", "checked"));
        ASSERT_TRUE(QDir(dir.path()).mkdir("out"));
        // The same set: the folder it holds, whatever the name leads to now.
        EXPECT_TRUE(set.holdsFolder(dir.filePath("out"), st.st_dev, st.st_ino));
        ASSERT_TRUE(set.add(dir.filePath("out/ap.cmm"), "a"));
        EXPECT_TRUE(set.commit());
    }
    EXPECT_EQ(QDir(dir.filePath("checked")).entryList(QDir::Files), QStringList({"ap.cmm"}));
    EXPECT_TRUE(QDir(dir.filePath("out")).isEmpty());
    OutputFileSet later(capturingLogger(lines));
    EXPECT_FALSE(later.holdsFolder(dir.filePath("out"), st.st_dev, st.st_ino));
    EXPECT_TRUE(lines->isEmpty()) << lines->join("\n").toStdString();
}

// A folder of the name that appears before the commit is never replaced:
// the commit fails and nothing of the set goes in place.
TEST(FileIoSet, AFolderThatAppearedMeanwhileStays)
{
    QTemporaryDir dir;
    std::shared_ptr<QStringList> lines;
    OutputFileSet set(capturingLogger(lines));
    ASSERT_TRUE(set.makePath(dir.filePath("out")));
    ASSERT_TRUE(set.add(dir.filePath("out/x"), "x"));
    ASSERT_TRUE(set.add(dir.filePath("beside"), "z"));
    ASSERT_TRUE(QDir(dir.path()).mkdir("out"));
    EXPECT_FALSE(set.commit());
    EXPECT_EQ(*lines, QStringList({"failed to write " + dir.filePath("out") + ": file exists"}));
    EXPECT_EQ(entries(dir), QStringList({"out"}));
    EXPECT_TRUE(QDir(dir.filePath("out")).isEmpty());
}

// An output that is written into (a device) gets its bytes as they come and
// can't wait for the set; the files still go in place only when it was
// written whole too. Left out, an output does not hold the set back.
TEST(FileIoSet, OutputsWrittenIntoAndLeftOut)
{
    QTemporaryDir dir;
    for (const char* device : {"/dev/null", "/dev/full"}) {
        std::shared_ptr<QStringList> lines;
        OutputFileSet set(capturingLogger(lines));
        ASSERT_TRUE(set.add(dir.filePath("a"), "a"));
        OutputFile& out = set.output(device, OutputFileSet::Kind::Named);
        ASSERT_TRUE(out.open());
        out.write("bytes");
        OutputFile& skipped = set.output(dir.filePath("skipped"));
        ASSERT_TRUE(skipped.open());
        set.leaveOut(skipped);
        const bool full = QByteArray(device) == "/dev/full";
        EXPECT_EQ(set.commit(), !full) << device;
        EXPECT_EQ(*lines, full ? QStringList({"failed to write /dev/full: no space left on device"}) : QStringList())
            << device;
        EXPECT_EQ(entries(dir), full ? QStringList() : QStringList({"a"})) << device;
        QFile::remove(dir.filePath("a"));
    }
}

// A scratch folder for a tool's own outputs is gone after the commit and
// after a set given up.
TEST(FileIoSet, ScratchFoldersGoWithTheSet)
{
    for (bool committed : {true, false}) {
        QString scratch;
        {
            OutputFileSet set{Logger()};
            scratch = set.scratchFolder();
            ASSERT_FALSE(scratch.isEmpty());
            ASSERT_TRUE(QDir(scratch).mkpath("inner"));
            ASSERT_TRUE(writeWholeFile(Logger(), scratch + "/inner/object.o", "o"));
            if (committed)
                EXPECT_TRUE(set.commit());
        }
        EXPECT_FALSE(QFileInfo::exists(scratch)) << committed;
    }
}

// The scratch folder is the process's alone from its making, whatever the
// umask: 0700 (none of the temporary folder's set-group-ID bit or ACL
// here), not 0777 less the umask.
TEST(FileIoSet, AScratchFolderIsTheProcesssAlone)
{
    QTemporaryDir tmp;
    const QByteArray saved = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
        OutputFileSet set{Logger()};
        const mode_t old = umask(mask);
        const QString scratch = set.scratchFolder();
        umask(old);
        EXPECT_TRUE(scratch.startsWith(tmp.path() + "/korvex-")) << scratch.toStdString();
        EXPECT_EQ(modeOf(scratch), 0700u) << std::oct << mask;
    }
    if (saved.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", saved);
}

// The scratch folder is held from its creation: one swapped under its name
// meanwhile is not emptied nor removed, nor read as the compiler's; the
// set's own, wherever it went, is emptied.
TEST(FileIoSet, AScratchFolderSwappedIsNotTheOneRemoved)
{
    QTemporaryDir aside;
    const QString moved = aside.filePath("moved");
    QString scratch;
    {
        OutputFileSet set{Logger()};
        scratch = set.scratchFolder();
        ASSERT_FALSE(scratch.isEmpty());
        ASSERT_TRUE(writeWholeFile(Logger(), scratch + "/object.o", "ours"));
        ASSERT_EQ(rename(QFile::encodeName(scratch).constData(), QFile::encodeName(moved).constData()), 0);
        ASSERT_TRUE(QDir().mkpath(scratch + "/deep"));
        ASSERT_TRUE(writeWholeFile(Logger(), scratch + "/deep/theirs", "theirs"));
        ASSERT_TRUE(writeWholeFile(Logger(), scratch + "/object.o", "theirs"));
        const int fd = set.openInScratch("object.o");
        ASSERT_GE(fd, 0);
        char bytes[8] = {};
        EXPECT_EQ(read(fd, bytes, sizeof bytes), 4);
        EXPECT_EQ(QByteArray(bytes), QByteArray("ours"));
        close(fd);
    }
    EXPECT_EQ(contents(scratch + "/deep/theirs"), QByteArray("theirs"));
    EXPECT_EQ(contents(scratch + "/object.o"), QByteArray("theirs"));
    EXPECT_TRUE(QDir(moved).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    QDir(scratch).removeRecursively();
}

// Names as the kernel reaches them: the part that exists resolved step by
// step (links, then ".."), never cleaned as text first.
TEST(FileIo, ResolvedPathIsTheKernels)
{
    QTemporaryDir tmp;
    const QString root = QFileInfo(tmp.path()).canonicalFilePath();
    ASSERT_TRUE(QDir(root).mkpath("far/deep") && QDir(root).mkpath("work"));
    ASSERT_TRUE(QFile::link("../far/deep", root + "/work/L"));
    ASSERT_TRUE(QFile::link(root + "/nowhere", root + "/work/dangling"));
    const struct {
        QString path;
        QString want;
    } cases[] = {
        {root + "/work/L/../x", root + "/far/x"},
        {root + "/work/L/../x/../y", root + "/far/y"},
        {root + "/work/L", root + "/far/deep"},
        {root + "/work/./L/./a/b", root + "/far/deep/a/b"},
        {root + "/work/new/../z", root + "/work/z"},
        // The missing step undone, the link after it is the kernel's.
        {root + "/work/new/../L/../x", root + "/far/x"},
        {root + "/work/new/a/..", root + "/work/new"},
        {root + "/work/dangling/../q", root + "/work/q"},
        {root + "//work///L", root + "/far/deep"},
        {"/", "/"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolvedPath(c.path), c.want) << c.path.toStdString();
    // A relative name from the working folder.
    const QString cwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(root + "/work"));
    EXPECT_EQ(resolvedPath("L/../x"), root + "/far/x");
    EXPECT_EQ(resolvedPath("."), root + "/work");
    QDir::setCurrent(cwd);
}

// Runs `body` in a child process, whose notes of inputs go with it; gives
// its exit status (0 when every check held; the child tells what did not).
template <typename Body>
int inChild(Body body)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 256 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// An output is compared with the inputs by device and inode: a name the
// command picks is refused over any input; one the user named over an input
// only once it was opened (read whole, or held). Nothing of the set goes in
// place after a refusal, at the open or just before the renames.
TEST(FileIoSet, NoOutputReplacesAnInput)
{
    enum How { Opened, Inside, NamedTwice, NamedOnce, NotedLate, Forgotten };
    const struct {
        const char* what;
        OutputFileSet::Kind kind;
        How how;
        bool replaced;
    } cases[] = {
        {"entry over an opened input", OutputFileSet::Kind::Entry, Opened, false},
        {"picked name over an opened input", OutputFileSet::Kind::Picked, Opened, false},
        {"picked name over an input named inside another", OutputFileSet::Kind::Picked, Inside, false},
        {"entry over an input named on the command line", OutputFileSet::Kind::Entry, NamedOnce, false},
        {"named over an opened input", OutputFileSet::Kind::Named, Opened, true},
        {"named over an input not opened", OutputFileSet::Kind::Named, Inside, false},
        {"named through a link to an input named, not opened", OutputFileSet::Kind::Named, NamedTwice, false},
        {"named, only by itself", OutputFileSet::Kind::Named, NamedOnce, true},
        {"entry noted as an input after its open", OutputFileSet::Kind::Entry, NotedLate, false},
        {"entry over an input opened, then forgotten", OutputFileSet::Kind::Entry, Forgotten, true},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        const QString input = dir.filePath("in.bin"), link = dir.filePath("link.bin");
        ASSERT_TRUE(writeWholeFile(Logger(), input, "input"));
        ASSERT_TRUE(QFile::link("in.bin", link));
        const QString out = c.kind == OutputFileSet::Kind::Named ? link : input;
        const int status = inChild([&] {
            switch (c.how) {
            case Opened: {
                QByteArray bytes;
                readWholeFile(input, bytes);
                break;
            }
            case Inside: noteInputPaths({input}); break;
            case NamedTwice: noteNamedFiles({input, link}); break;
            case NamedOnce: noteNamedFiles({out}); break;
            case NotedLate: break;
            case Forgotten: {
                QByteArray bytes;
                readWholeFile(input, bytes);
                noteInputPaths({input});
                noteNamedFiles({input, link});
                forgetInputs();
                break;
            }
            }
            std::shared_ptr<QStringList> lines;
            OutputFileSet set(capturingLogger(lines));
            if (!set.add(dir.filePath("other"), "other"))
                return 2;
            OutputFile& o = set.output(out, c.kind);
            if (o.open())
                o.write("output");
            if (c.how == NotedLate) {
                QByteArray bytes;
                readWholeFile(input, bytes);
            }
            const bool committed = set.commit();
            const bool told = lines->contains(out + " is one of the inputs");
            if (committed != c.replaced || told == c.replaced) {
                fprintf(stderr, "%s: committed %d, said %s\n", c.what, committed,
                        qPrintable(lines->join(" | ")));
                return 1;
            }
            return 0;
        });
        EXPECT_EQ(status, 0) << c.what;
        EXPECT_EQ(contents(input), QByteArray(c.replaced ? "output" : "input")) << c.what;
        EXPECT_EQ(QFile::exists(dir.filePath("other")), c.replaced) << c.what;
        EXPECT_EQ(entries(dir), QStringList({"in.bin", "link.bin"}) + (c.replaced ? QStringList{"other"} : QStringList()))
            << c.what;
    }
}

// Two outputs of a set that land on one file are refused, whatever their
// names; written into (a device twice) they are not compared; a name the
// command writes again on purpose takes the earlier one's place.
TEST(FileIoSet, TwoOutputsOfOneFileAreRefused)
{
    QTemporaryDir dir;
    ASSERT_TRUE(writeWholeFile(Logger(), dir.filePath("a"), "old"));
    ASSERT_EQ(::link(QFile::encodeName(dir.filePath("a")), QFile::encodeName(dir.filePath("hard"))), 0);
    ASSERT_TRUE(QDir(dir.path()).mkdir("sub"));
    const struct {
        QString first, second;
        bool refused;
    } cases[] = {
        {dir.filePath("new"), dir.filePath("./new"), true},
        {dir.filePath("new"), dir.filePath("sub/../new"), true},
        {dir.filePath("a"), dir.filePath("hard"), true},
        {"/dev/null", "/dev/null", false},
        {dir.filePath("new"), dir.filePath("sub/new"), false},
    };
    for (const auto& c : cases) {
        std::shared_ptr<QStringList> lines;
        OutputFileSet set(capturingLogger(lines));
        OutputFile& first = set.output(c.first, OutputFileSet::Kind::Named);
        ASSERT_TRUE(first.open()) << c.first.toStdString();
        first.write("1");
        OutputFile& second = set.output(c.second, OutputFileSet::Kind::Named);
        EXPECT_EQ(second.open(), !c.refused) << c.second.toStdString();
        second.write("2");
        EXPECT_EQ(set.commit(), !c.refused) << c.second.toStdString();
        EXPECT_EQ(*lines, c.refused ? QStringList{c.second + " is the same file as " + c.first} : QStringList())
            << c.second.toStdString();
        QFile::remove(dir.filePath("new"));
        QFile::remove(dir.filePath("sub/new"));
    }
    EXPECT_EQ(contents(dir.filePath("a")), QByteArray("old"));

    OutputFileSet set{Logger()};
    ASSERT_TRUE(set.add(dir.filePath("again"), "first"));
    set.writeAgain(dir.filePath("again"));
    ASSERT_TRUE(set.add(dir.filePath("again"), "second"));
    EXPECT_TRUE(set.commit());
    EXPECT_EQ(contents(dir.filePath("again")), QByteArray("second"));
}

// Files beside a named output are refused when that output is written
// into: they would land beside a device or in /proc.
TEST(FileIoSet, NothingGoesBesideWhatIsWrittenInto)
{
    QTemporaryDir dir;
    ASSERT_TRUE(writeWholeFile(Logger(), dir.filePath("file"), "x"));
    ASSERT_TRUE(QFile::link("/dev/null", dir.filePath("dev")));
    const struct {
        QString named;
        bool refused;
    } cases[] = {
        {"/dev/null", true}, {"/dev/stdout", true}, {"/proc/self/fd/2", true}, {dir.filePath("dev"), true},
        {dir.filePath("file"), false}, {dir.filePath("new"), false}, {dir.path(), false},
    };
    for (const auto& c : cases) {
        std::shared_ptr<QStringList> lines;
        OutputFileSet set(capturingLogger(lines));
        EXPECT_EQ(set.beside(c.named, c.named + ".txt"), !c.refused) << c.named.toStdString();
        EXPECT_EQ(*lines, c.refused ? QStringList{c.named + ".txt would be made beside " + c.named +
                                                  ", which is not a regular file"}
                                    : QStringList())
            << c.named.toStdString();
        EXPECT_EQ(set.commit(), !c.refused) << c.named.toStdString();
    }
}

// A folder locked by one set of the process is no wait for another set of
// it: the lock is the process's, taken once. (In a child that a wait for
// itself would leave hanging: an alarm ends it.)
TEST(FileIoSet, ASetsLockIsNoWaitForAnotherOfTheProcess)
{
    QTemporaryDir dir;
    const int status = inChild([&] {
        alarm(60);
        std::shared_ptr<QStringList> lines;
        OutputFileSet outer(capturingLogger(lines));
        outer.lock(dir.path());
        struct stat st;
        if (stat(QFile::encodeName(dir.path()).constData(), &st) != 0 ||
            access(runLockFile(st.st_dev, st.st_ino).constData(), F_OK) != 0)
            return 4;
        {
            OutputFileSet inner(capturingLogger(lines));
            if (!inner.add(dir.filePath("inner"), "i") || !inner.commit())
                return 1;
        }
        if (!outer.add(dir.filePath("outer"), "o") || !outer.commit())
            return 2;
        return lines->isEmpty() ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(entries(dir), QStringList({"inner", "outer"}));
    // Given back, and its file gone with it.
    struct stat st;
    ASSERT_EQ(stat(QFile::encodeName(dir.path()).constData(), &st), 0);
    const QByteArray lockFile = runLockFile(st.st_dev, st.st_ino);
    EXPECT_FALSE(lockFile.isEmpty());
    EXPECT_NE(access(lockFile.constData(), F_OK), 0) << lockFile.constData();
}

} // namespace
