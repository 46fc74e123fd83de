#include "FileIo.h"
#include "LogCapture.h"
#include "Temporaries.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace temporaries_test {

QStringList folderNames(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

QByteArray bytesOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Every signal that ends a command: each removes the temporaries and waits
// for a hold.
const int kEndingSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGPIPE,   SIGXFSZ, SIGQUIT,
                              SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF};

// Runs `body` in a child process with the cleanup installed (and no core
// dump for SIGQUIT); gives its wait status.
template <typename Body>
int inChild(Body body)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        temporaries::installSignalCleanup();
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// A signal that ends the command removes every temporary file of its
// outputs, and every temporary folder with all that is in it (a folder a set
// makes, nested folders and links in it), and the process ends by that very
// signal.
TEST(Temporaries, ASignalRemovesThemAndEndsTheProcessByItself)
{
    for (int sig : kEndingSignals) {
        QTemporaryDir dir;
        const QString outside = dir.filePath("outside");
        ASSERT_TRUE(writeWholeFile(Logger(), outside, "kept"));
        const int status = inChild([&] {
            OutputFileSet set{Logger()};
            for (int i = 1; i < 40; ++i) {
                OutputFile& out = set.output(dir.filePath(QString("e%1").arg(i)));
                if (!out.open() || !out.write("x"))
                    _exit(3);
            }
            if (!set.makePath(dir.filePath("made/a/b")) || !set.makePath(dir.filePath("made/c")) ||
                !set.add(dir.filePath("made/a/b/deep"), "deep") || !set.add(dir.filePath("made/top"), "top"))
                _exit(4);
            // Never followed: the file it points at stays.
            const QStringList staged = folderNames(dir.path()).filter(".made.");
            if (staged.size() != 1 || symlink(QFile::encodeName(outside).constData(),
                                              QFile::encodeName(dir.filePath(staged.front() + "/made/a/link")).constData()))
                _exit(5);
            // One outside the set, put in place: it stays.
            OutputFile alone(dir.filePath("e0"));
            if (!alone.open() || !alone.write("x") || !alone.commit())
                _exit(6);
            raise(sig);
            _exit(7);
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << sig << " status " << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(folderNames(dir.path()), QStringList({"e0", "outside"})) << sig;
        EXPECT_EQ(bytesOf(outside), QByteArray("kept"));
    }
}

// A signal the process was started with ignored stays ignored.
TEST(Temporaries, AnIgnoredSignalStaysIgnored)
{
    QTemporaryDir dir;
    const int status = inChild([&] {
        signal(SIGHUP, SIG_IGN);
        temporaries::installSignalCleanup();
        OutputFile out(dir.filePath("kept"));
        if (!out.open())
            _exit(3);
        raise(SIGHUP);
        _exit(out.commit() ? 0 : 4);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(folderNames(dir.path()), QStringList{"kept"});
}

// A signal during a hold waits for its end: the renames under it all
// happen, then the process ends by the signal.
TEST(Temporaries, AHoldLetsTheRenamesFinish)
{
    for (int sig : kEndingSignals) {
        QTemporaryDir dir;
        const int status = inChild([&] {
            OutputFileSet set{Logger()};
            for (int i = 0; i < 20; ++i)
                if (!set.add(dir.filePath(QString("h%1").arg(i, 2, 10, QChar('0'))), "new"))
                    _exit(3);
            {
                temporaries::SignalHold hold;
                raise(sig);
                // Still here: the set goes in place whole.
                set.commit();
            }
            _exit(4);
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << sig << " status " << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        QStringList want;
        for (int i = 0; i < 20; ++i)
            want << QString("h%1").arg(i, 2, 10, QChar('0'));
        const QStringList got = folderNames(dir.path());
        ASSERT_EQ(got, want) << sig << ": " << got.join(' ').toStdString();
        for (const QString& name : got)
            EXPECT_EQ(bytesOf(dir.filePath(name)), QByteArray("new")) << name.toStdString();
    }
}

// Entries of one folder set keep a few descriptors open however many are
// being written, and each still gets all its bytes.
TEST(Temporaries, ManyEntriesUnderFewDescriptors)
{
    QTemporaryDir dir;
    const int status = inChild([&] {
        // The descriptors of this process now, and ten more.
        int open = 0;
        for (int fd = 0; fd < 1024; ++fd)
            open += fcntl(fd, F_GETFD) != -1;
        const rlimit limit{rlim_t(open + 10), rlim_t(open + 10)};
        setrlimit(RLIMIT_NOFILE, &limit);
        OutputFileSet set{Logger()};
        std::vector<OutputFile*> outs;
        for (int i = 0; i < 200; ++i) {
            outs.push_back(&set.output(dir.filePath(QString("m%1").arg(i))));
            if (!outs.back()->open())
                _exit(3);
        }
        // Written round and round, so that each is parked and taken up again.
        for (int round = 0; round < 3; ++round)
            for (OutputFile* out : outs)
                if (!out->write(QByteArray(1000, char('a' + round))))
                    _exit(4);
        _exit(set.commit() ? 0 : 5);
    });
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const QByteArray want = QByteArray(1000, 'a') + QByteArray(1000, 'b') + QByteArray(1000, 'c');
    EXPECT_EQ(folderNames(dir.path()).size(), 200);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(bytesOf(dir.filePath(QString("m%1").arg(i))), want) << i;
}

// A parked temporary file is taken up again only when it is still the file
// the output made: one replaced meanwhile by a symbolic or a hard link to
// another file (the folder may be shared) fails that entry, and nothing is
// written into the other file.
TEST(Temporaries, AParkedEntryIsNeverReopenedThroughAnotherFile)
{
    // Its name now a link, or a hard link of another file; or the file
    // itself given a second name someone could keep.
    enum Swap { Link, OtherFile, SecondName };
    for (Swap swap : {Link, OtherFile, SecondName}) {
        const bool asLink = swap == Link;
        QTemporaryDir dir;
        QDir(dir.path()).mkdir("out");
        const QString victim = dir.filePath("victim");
        ASSERT_TRUE(writeWholeFile(Logger(), victim, "untouched"));
        OutputFileSet set{Logger()};
        OutputFile& first = set.output(dir.filePath("out/first"));
        ASSERT_TRUE(first.open());
        ASSERT_TRUE(first.write("first bytes"));
        ASSERT_TRUE(first.park());
        const QStringList temps = folderNames(dir.filePath("out"));
        ASSERT_EQ(temps.size(), 1);
        const QByteArray temp = QFile::encodeName(dir.filePath("out/" + temps.front()));
        if (swap == SecondName) {
            ASSERT_EQ(link(temp, QFile::encodeName(dir.filePath("kept"))), 0);
        } else {
            ASSERT_EQ(unlink(temp), 0);
            if (asLink)
                ASSERT_EQ(symlink(QFile::encodeName(victim), temp), 0);
            else
                ASSERT_EQ(link(QFile::encodeName(victim), temp), 0);
        }
        EXPECT_FALSE(first.write("more")) << swap;
        EXPECT_FALSE(set.commit()) << swap;
        EXPECT_EQ(bytesOf(victim), QByteArray("untouched")) << swap;
        EXPECT_FALSE(QFile::exists(dir.filePath("out/first"))) << swap;
    }
}

// Threads keep making and registering temporaries while a signal comes:
// whichever thread the handler runs on, none stays. The threads' slots
// come first in the handler's walk, and many names registered after them
// (of files that do not exist) make the rest of the walk long: a thread
// that begins a temporary once the walk has passed its slot would leave it.
TEST(Temporaries, NoneStaysWhileOtherThreadsMakeThem)
{
    QTemporaryDir dir;
    const QByteArray folder = QFile::encodeName(dir.path());
    int runsLeavingFiles = 0;
    for (int run = 0; run < 30; ++run) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            temporaries::installSignalCleanup();
            std::vector<int> registered;
            for (int i = 0; i < 4008; ++i)
                registered.push_back(temporaries::add(folder + "/none/" + QByteArray::number(i)));
            for (int i = 0; i < 8; ++i)
                temporaries::release(registered[size_t(i)]);
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([&folder, t] {
                    for (qint64 i = 0;; ++i) {
                        const QByteArray name = folder + "/t" + QByteArray::number(t) + "." + QByteArray::number(i);
                        int fd = -1, slot = -1;
                        {
                            temporaries::SignalHold hold;
                            fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                            slot = temporaries::add(name);
                        }
                        ::close(fd);
                        ::unlink(name.constData());
                        temporaries::release(slot);
                    }
                });
            }
            if (::write(ready[1], "r", 1) != 1)
                _exit(3);
            for (;;)
                pause();
        }
        close(ready[1]);
        char c = 0;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        close(ready[0]);
        usleep(useconds_t(500 + 100 * run));
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        const QStringList left = folderNames(dir.path());
        runsLeavingFiles += !left.isEmpty();
        for (const QString& name : left)
            QFile::remove(dir.filePath(name));
    }
    EXPECT_EQ(runsLeavingFiles, 0);
}

} // namespace temporaries_test
