#include "Command.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVEX_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(KORVEX_TEST_ASAN)
// For every test of this program: an allocation too large to make fails as
// it does without the sanitizer (the container throws std::bad_alloc)
// rather than ending the process, as the memory tests here need.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif

namespace {

// The parser's help reads the program's arguments from the application.
void needApplication()
{
    static int argc = 1;
    static char name[] = "korvex";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

// A command "w" with two positionals, an optional flag and a required
// option, run over `args` (after the program and the word).
struct Shape {
    Command::CountKind kind = Command::Exact;
    bool withRequired = false;
};

QStringList runCommand(const QStringList& args, const Shape& shape)
{
    Command cmd(QStringList{"korvex", "w"} + args, "w", "a test command");
    const QCommandLineOption flag("flag", "a flag");
    const QCommandLineOption needed("needed", "a required value", "value");
    cmd.addOption(flag);
    cmd.addOption(needed, shape.withRequired ? Command::Required : Command::Optional);
    cmd.addPositional("first", "first positional");
    cmd.addPositional("rest", "second positional, or a list with AtLeast");
    cmd.parse(shape.kind);
    return cmd.positionals();
}

// The count comes from the positionals registered: a wrong count and a
// missing required option print the help and end with -1 (255); the
// count, as the help lists the positionals, or the missing option is
// named first.
TEST(Command, CountAndRequiredOptions)
{
    needApplication();
    const Shape exact;
    const Shape atLeast{Command::AtLeast, false};
    const Shape required{Command::Exact, true};
    struct Case {
        const char* name;
        QStringList args;
        Shape shape;
        const char* printed;   // null: the command goes on
    };
    const char* help = "^Usage: ";
    const Case cases[] = {
        {"exact count", {"a", "b"}, exact, nullptr},
        {"flag is not a positional", {"--flag", "a", "b"}, exact, nullptr},
        {"one short", {"a"}, exact, "^w takes 2 arguments, 1 given\nUsage: "},
        {"none", {}, exact, "^w takes 2 arguments, 0 given\nUsage: "},
        {"one more", {"a", "b", "c"}, exact, "^w takes 2 arguments, 3 given\nUsage: "},
        {"one more, silenced", {"-d", "x", "a", "b", "c"}, exact, help},
        {"at least, more", {"a", "b", "c", "d"}, atLeast, nullptr},
        {"at least, just", {"a", "b"}, atLeast, nullptr},
        {"at least, short", {"a"}, atLeast, "^w takes at least 2 arguments, 1 given\nUsage: "},
        {"required given", {"--needed", "x", "a", "b"}, required, nullptr},
        {"required missing", {"a", "b"}, required, "^missing option --needed\nUsage: "},
        {"required missing, silenced", {"-d", "x", "a", "b"}, required, help},
        {"required missing, count wrong too", {"a"}, required, "^w takes 2 arguments, 1 given\nUsage: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.printed) {
            EXPECT_EQ(runCommand(c.args, c.shape), c.args.filter(QRegularExpression("^[a-d]$")));
            continue;
        }
        // The child's messages go to stderr, where the death test reads them.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                runCommand(c.args, c.shape);
            },
            testing::ExitedWithCode(255), c.printed);
    }
}

// "list" answers come before the count test and end the process with 0;
// choices found on demand are looked for only when asked, before their
// heading is printed.
TEST(Command, ListAnswers)
{
    needApplication();
    auto run = [](const QStringList& args, int* asked) {
        Command cmd(QStringList{"korvex", "w"} + args, "w", "a test command");
        const QCommandLineOption kind("kind", "a kind", "kind");
        const QCommandLineOption size("size", "a size", "size");
        const QCommandLineOption other("other", "no list answer", "other");
        cmd.addOption(kind, Command::Required);
        cmd.addOption(size);
        cmd.addOption(other);
        cmd.addListAnswer(size, "supported sizes:", [asked] {
            ++*asked;
            fputs("looking for sizes\n", stdout);
            return QStringList{"1", "2"};
        });
        cmd.addListAnswer(kind, "supported kinds:", QStringList{"a", "b"});
        cmd.addPositional("file", "a file");
        cmd.parse();
        return cmd.positionals();
    };
    struct Case {
        const char* name;
        QStringList args;
        const char* printed;   // empty: no answer, and the help for a wrong count
        int exitCode;
    };
    const Case cases[] = {
        {"one answer, no positional", {"--kind", "list"}, "supported kinds:\n  a, b\n", 0},
        {"answers in the order added", {"--kind", "list", "--size", "list", "x", "y"},
         "looking for sizes\nsupported sizes:\n  1, 2\nsupported kinds:\n  a, b\n", 0},
        {"no answer for that option", {"--kind", "a", "--other", "list"}, "", 255},
        {"\"List\" is a value", {"--size", "List"}, "", 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int asked = 0;
        // The child's messages go to stderr, where the death test reads them.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                run(c.args, &asked);
            },
            testing::ExitedWithCode(c.exitCode), *c.printed ? c.printed : "Usage:");
    }
    int asked = 0;
    EXPECT_EQ(run({"--kind", "a", "--other", "list", "f"}, &asked), QStringList{"f"});
    EXPECT_EQ(asked, 0);
}

TEST(Command, SplitKeepsEmptyPartsAndChecksTheCount)
{
    needApplication();
    struct Case {
        const char* value;
        int least;
        int most;
        QChar separator;
        QStringList parts;   // empty: the value named, the help and -1
    };
    const Case cases[] = {
        {"old,new", 2, -1, ',', {"old", "new"}},
        {"a,,c", 3, -1, ',', {"a", "", "c"}},
        {",", 2, -1, ',', {"", ""}},
        {"old,new,xml", 2, -1, ',', {}},
        {"old", 2, -1, ',', {}},
        {"", 2, -1, ',', {}},
        {"1.2", 2, 3, '.', {"1", "2"}},
        {"1.2.3", 2, 3, '.', {"1", "2", "3"}},
        {"1", 2, 3, '.', {}},
        {"1.2.3.4", 2, 3, '.', {}},
        {"1,2", 2, 3, '.', {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Command cmd(QStringList{"korvex", "w"}, "w", "a test command");
        const QCommandLineOption pair(QStringList{"p", "pair"}, "a pair", "pair");
        cmd.addOption(pair);
        cmd.parse();
        if (!c.parts.isEmpty()) {
            EXPECT_EQ(cmd.split(pair, c.value, "x,y", c.least, c.most, c.separator), c.parts);
            continue;
        }
        const std::string printed = "^invalid --pair " + std::string(c.value) + ", x,y expected\nUsage: ";
        EXPECT_EXIT(
            {
                dup2(2, 1);
                cmd.split(pair, c.value, "x,y", c.least, c.most, c.separator);
            },
            testing::ExitedWithCode(255), printed);
    }
}

// Handlers that run out of memory after parsing, as a container does: a
// byte array too large to hold, a vector past its size, and the first of
// them on a thread of its own.
int outgrowsByteArray(const QStringList& args)
{
    Command cmd(args, "w", "a test command");
    cmd.parse(Command::AtLeast);
    QByteArray bytes;
    bytes.resize(INT_MAX);
    return 0;
}

int outgrowsVector(const QStringList& args)
{
    Command cmd(args, "w", "a test command");
    cmd.parse(Command::AtLeast);
    std::vector<char> v;
    v.reserve(v.max_size() + 1);
    return 0;
}

int outgrowsOnAThread(const QStringList& args)
{
    Command cmd(args, "w", "a test command");
    cmd.parse(Command::AtLeast);
    std::thread worker([] {
        QByteArray bytes;
        bytes.resize(INT_MAX);
    });
    worker.join();
    return 0;
}

// Memory that runs out ends the command with its message and -1 (255) at
// the level the command parsed, never with an abort. (The sanitizer build
// warns of the failed allocation first.)
TEST(Command, MemoryThatRunsOutEndsWithAMessage)
{
    const char* const kSanitizerOnly = "^(==[0-9]+==WARNING: [^\n]*\n)?$";
    const char* const kSaid = "^(==[0-9]+==WARNING: [^\n]*\n)?out of memory\n$";
    needApplication();
    struct Case {
        const char* name;
        int (*handler)(const QStringList&);
        QStringList args;
        const char* printed;
    };
    const Case cases[] = {
        {"byte array", outgrowsByteArray, {"korvex", "w", "x"}, kSaid},
        {"vector", outgrowsVector, {"korvex", "w", "x"}, kSaid},
        {"another thread", outgrowsOnAThread, {"korvex", "w", "x"}, kSaid},
        {"silenced", outgrowsByteArray, {"korvex", "w", "-d", "x", "x"}, kSanitizerOnly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The child's messages go to stderr, where the death test reads them.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                exit(runCommand(c.handler, c.args));
            },
            testing::ExitedWithCode(255), c.printed);
    }
}

} // namespace
