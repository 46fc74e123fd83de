#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

// A subcommand: the whole argument list of the process in, the exit code out.
using SubcommandHandler = int (*)(const QStringList& args);

// The groups of the top-level help, in the order they are shown.
enum SubcommandGroup {
    Unlisted,
    RemoteTools,
    RemoteSystem,
    AppImage,
    RemoteFiles,
    ElfTools,
    SignTools,
    SffsTools,
    PacTools,
    NvTools,
    CoreExport,
    LzmarTools,
    LocalTools,
    SubcommandGroupCount
};

// Where a word stands in the top-level help: its group and its line there,
// counted from 1. Unlisted words have line 0.
struct HelpPlace
{
    SubcommandGroup group;
    int line;
};

struct SubcommandEntry
{
    const char* word;
    SubcommandHandler handler;
    HelpPlace place;
    const char* help;
};

// Every command that exists, sorted by word.
extern const QVector<SubcommandEntry> SubcommandEntries;

// The row of `word` (case-sensitive), or null.
const SubcommandEntry* findSubcommand(const QString& word);

// The top-level help text made from the rows: a heading per group, then
// its words in their places.
QString subcommandHelp(const QVector<SubcommandEntry>& entries = SubcommandEntries);

// What is wrong with a list of rows: words out of order or listed twice,
// a listed word without a help line, two words on one help line. Empty
// when the list is sound.
QStringList subcommandTableFaults(const QVector<SubcommandEntry>& entries);

int cmdCmdlist(const QStringList& args);
