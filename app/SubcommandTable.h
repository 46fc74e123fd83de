#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

// A subcommand: the whole argument list of the process in, the exit code out.
using SubcommandHandler = int (*)(const QStringList& args);

extern const QMap<QString, SubcommandHandler> SubcommandTable;

int cmdCmdlist(const QStringList& args);
