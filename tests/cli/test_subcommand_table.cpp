/*
 * Checks the subcommand table and its three helpers: subcommandTableFaults must find nothing wrong
 * with the real SubcommandEntries yet name exactly one fault for each broken list, findSubcommand
 * must return the row of every real word and nullptr for near misses, and subcommandHelp must turn
 * rows into grouped help text.
 */
#include "SubcommandTable.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

namespace {

// Handler given to every made-up row; it ignores its arguments and returns 0.
int noHandler(const QStringList&)
{
    return 0;
}

TEST(SubcommandTable, TheListIsSound)
{
    // Joining the faults into the failure message shows every problem of the real table in one
    // run.
    const QStringList faults = subcommandTableFaults(SubcommandEntries);
    EXPECT_TRUE(faults.isEmpty()) << faults.join("; ").toStdString();
}

// The checker itself: each broken list is caught with the word named.
TEST(SubcommandTable, FaultsAreFound)
{
    struct Case {
        const char* name;
        QVector<SubcommandEntry> rows;
        const char* fault;   // empty: none expected
    };
    // Each row is word, handler, {group, place} and help text; lzmard2 must precede lzmard3 as
    // alpha must precede beta, and two rows sharing a group and place clash on the second.
    const Case cases[] = {
        {"sound",
         {{"alpha", noHandler, {RemoteTools, 1}, "a"}, {"beta", noHandler, {Unlisted, 0}, ""},
          {"gamma", noHandler, {RemoteTools, 2}, "g"}},
         ""},
        {"word listed twice",
         {{"alpha", noHandler, {RemoteTools, 1}, "a"}, {"beta", noHandler, {RemoteTools, 2}, "b"},
          {"beta", noHandler, {Unlisted, 0}, ""}},
         "listed twice: beta"},
        {"not sorted",
         {{"beta", noHandler, {RemoteTools, 1}, "b"}, {"alpha", noHandler, {RemoteTools, 2}, "a"}},
         "out of order: alpha after beta"},
        {"digits sort before letters",
         {{"lzmard3", noHandler, {Unlisted, 0}, ""}, {"lzmard2", noHandler, {Unlisted, 0}, ""}},
         "out of order: lzmard2 after lzmard3"},
        {"listed word without help",
         {{"alpha", noHandler, {LocalTools, 1}, ""}},
         "no help line: alpha"},
        {"two words on one help line",
         {{"alpha", noHandler, {NvTools, 3}, "a"}, {"beta", noHandler, {NvTools, 3}, "b"}},
         "help line taken twice: beta"},
    };
    for (const Case& c : cases) {
        const QStringList faults = subcommandTableFaults(c.rows);
        // An empty fault string requires no faults; otherwise the result must equal that single
        // text, so an extra report fails the case too.
        if (!*c.fault)
            EXPECT_TRUE(faults.isEmpty()) << c.name << ": " << faults.join("; ").toStdString();
        else
            EXPECT_EQ(faults, QStringList{c.fault}) << c.name;
    }
}

TEST(SubcommandTable, WordsAreLowerCaseRunTogetherWithAHandler)
{
    // Anchored at both ends: a lower-case letter, then letters or digits only, so capitals,
    // hyphens and empty words fail.
    const QRegularExpression shape("^[a-z][a-z0-9]*$");
    for (const SubcommandEntry& e : SubcommandEntries) {
        EXPECT_TRUE(shape.match(QString::fromLatin1(e.word)).hasMatch()) << e.word;
        EXPECT_NE(e.handler, nullptr) << e.word;
    }
}

TEST(SubcommandTable, LookupFindsEveryWordAndNothingElse)
{
    for (const SubcommandEntry& e : SubcommandEntries) {
        const SubcommandEntry* found = findSubcommand(QString::fromLatin1(e.word));
        ASSERT_NE(found, nullptr) << e.word;
        EXPECT_EQ(found->handler, e.handler) << e.word;
    }
    // Empty, wrong case, a prefix, an extension, an unknown word, one letter and a word with extra
    // UTF-8 bytes must all give nullptr: only whole, exact words match.
    for (const char* word : {"", "Memdump", "memdum", "memdumpx", "zzz", "a", "lcrc\xc3\xa9"})
        EXPECT_EQ(findSubcommand(QString::fromUtf8(word)), nullptr) << word;
}

// Groups in their own order whatever the rows' order, words in their
// places, unlisted words left out.
TEST(SubcommandTable, HelpIsMadeFromTheRows)
{
    // The rows are out of group order and LocalTools has place 2 before place 1, so the help must
    // sort by group and place rather than keep row order.
    const QVector<SubcommandEntry> rows = {
        {"alpha", noHandler, {LocalTools, 2}, "second local"},
        {"beta", noHandler, {RemoteTools, 1}, "first remote"},
        {"gamma", noHandler, {Unlisted, 0}, ""},
        {"profilesmode", noHandler, {LocalTools, 1}, "first local"},
    };
    const QString help = subcommandHelp(rows);
    EXPECT_TRUE(help.startsWith("\nMeta tools with various remote link.\n\nremote tools:\n"
                                "  beta           first remote\n\nremote system command:\n"))
        << help.toStdString();
    // profilesmode (place 1) prints before alpha (place 2), and the local tools group closes the
    // text.
    EXPECT_TRUE(help.endsWith("\nlocal tools:\n  profilesmode    first local\n  alpha          second local\n"))
        << help.toStdString();
    EXPECT_FALSE(help.contains("gamma"));
}

} // namespace
