// runCompiler with stand-in programs: time limits, exit codes, crashes and
// a large standard input; the tag function against known digests.
#include "ExpGen.h"
#include "LogCapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

TEST(ExpGenTest, TagIsTheDigestHead)
{
    EXPECT_EQ(coreExportTag("abc"), 0xba7816bfu);
    EXPECT_EQ(coreExportTag("malloc"), 0xe3c52ebfu);
}

TEST(ExpGenTest, RunCompilerOutcomes)
{
    struct Case {
        const char* what;
        QString program;
        QStringList args;
        bool ok;
        const char* message;
        int timeoutMs = 30000;
    } cases[] = {
        {"reads all and exits 0", "sh", {"-c", "cat >/dev/null"}, true, nullptr},
        {"not found", "no-such-compiler-korvex", {}, false, "failed to invoke no-such-compiler-korvex"},
        {"exits non-zero", "sh", {"-c", "cat >/dev/null; exit 3"}, false, "failed to execute sh"},
        {"crashes", "sh", {"-c", "cat >/dev/null; kill -SEGV $$"}, false, "failed to execute sh"},
        {"does not finish in time", "sh", {"-c", "cat >/dev/null; exec sleep 60"}, false, "failed to execute sh", 300},
    };
    for (const Case& c : cases) {
        std::shared_ptr<QStringList> log;
        Logger logger = capturingLogger(log);
        EXPECT_EQ(runCompiler(logger, c.program, c.args, "int x;\n", c.timeoutMs), c.ok) << c.what;
        if (c.message)
            EXPECT_EQ(*log, QStringList{c.message}) << c.what;
        else
            EXPECT_TRUE(log->isEmpty()) << c.what;
    }
}

TEST(ExpGenTest, RunCompilerPassesLargeInputWhole)
{
    QTemporaryDir tmp;
    const QString out = tmp.filePath("copy");
    QByteArray input;
    for (int i = 0; i < 300000; ++i)
        input += QByteArray::number(i) + '\n';
    std::shared_ptr<QStringList> log;
    ASSERT_TRUE(runCompiler(capturingLogger(log), "sh", {"-c", "cat > \"$0\"", out}, input));
    QFile f(out);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), input);
}

// The program works in the folder held, whatever its name leads to by the
// time it starts, with the TMPDIR given and the rest of the environment as
// it was.
TEST(ExpGenTest, RunCompilerWorksInTheFolderHeld)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(QDir(tmp.path()).mkdir("made"));
    const int fd = ::open(QFile::encodeName(tmp.filePath("made")).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The name now leads to another folder.
    ASSERT_TRUE(QDir(tmp.path()).rename("made", "moved"));
    ASSERT_TRUE(QDir(tmp.path()).mkdir("made"));
    qputenv("KORVEX_TEST_MARK", "kept");
    std::shared_ptr<QStringList> log;
    EXPECT_TRUE(runCompiler(capturingLogger(log), "sh",
                            {"-c", "cat > in; { pwd -P; echo \"$TMPDIR\"; echo \"$KORVEX_TEST_MARK\"; } > where"},
                            "int x;\n", 30000, fd, "tmp"));
    qunsetenv("KORVEX_TEST_MARK");
    ::close(fd);
    EXPECT_TRUE(log->isEmpty()) << log->join('\n').toStdString();
    EXPECT_EQ(QDir(tmp.filePath("made")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    QFile where(tmp.filePath("moved/where"));
    ASSERT_TRUE(where.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(where.readAll()).split('\n'),
              QStringList({QFileInfo(tmp.filePath("moved")).canonicalFilePath(), "tmp", "kept", ""}));
    QFile in(tmp.filePath("moved/in"));
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    EXPECT_EQ(in.readAll(), QByteArray("int x;\n"));
}

// A working folder that can't be entered: the program never runs, and the
// failure says so as one that did not start.
TEST(ExpGenTest, RunCompilerThatCannotEnterItsFolderNeverRuns)
{
    QTemporaryDir tmp;
    QFile file(tmp.filePath("not-a-folder"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    std::shared_ptr<QStringList> log;
    EXPECT_FALSE(runCompiler(capturingLogger(log), "sh", {"-c", "cat > /dev/null; : > \"$0\"", tmp.filePath("ran")},
                             "int x;\n", 30000, file.handle(), "tmp"));
    EXPECT_EQ(*log, QStringList("failed to invoke sh (its working folder could not be entered): not a directory"));
    EXPECT_FALSE(QFile::exists(tmp.filePath("ran")));
}
