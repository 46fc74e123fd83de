#include "SubcommandTable.h"

#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

namespace {

// The table is a map, so a word written twice in its list (a merge
// leftover) would vanish silently there: look at the list itself.
TEST(SubcommandTable, EveryWordIsListedOnce)
{
    QSet<QString> seen;
    QStringList twice;
    for (const SubcommandEntry& e : SubcommandEntries) {
        const QString word = QString::fromLatin1(e.word);
        if (seen.contains(word))
            twice << word;
        seen.insert(word);
    }
    EXPECT_TRUE(twice.isEmpty()) << "listed twice: " << twice.join(' ').toStdString();
    EXPECT_EQ(SubcommandTable.size(), SubcommandEntries.size());
}

TEST(SubcommandTable, WordsAreLowerCaseRunTogetherWithAHandler)
{
    const QRegularExpression shape("^[a-z][a-z0-9]*$");
    for (const SubcommandEntry& e : SubcommandEntries) {
        EXPECT_TRUE(shape.match(QString::fromLatin1(e.word)).hasMatch()) << e.word;
        EXPECT_NE(e.handler, nullptr) << e.word;
    }
}

} // namespace
