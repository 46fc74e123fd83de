#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

// A subcommand: the whole argument list of the process in, the exit code out.
using SubcommandHandler = int (*)(const QStringList& args);

struct SubcommandEntry
{
    const char* word;
    SubcommandHandler handler;
};

// The list the table is made from, as written: a word listed twice shows
// here, where the map would keep only one of them.
extern const QVector<SubcommandEntry> SubcommandEntries;

extern const QMap<QString, SubcommandHandler> SubcommandTable;

int cmdCmdlist(const QStringList& args);
