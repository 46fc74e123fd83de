// runCompiler with stand-in programs: time limits, exit codes, crashes and
// a large standard input; the tag function against known digests.
#include "ExpGen.h"
#include "LogCapture.h"

#include <QFile>
#include <QTemporaryDir>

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
