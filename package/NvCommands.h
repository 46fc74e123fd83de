#pragma once

#include <QStringList>

// The NV image commands.
int cmdNvlist(const QStringList& args);
int cmdNvdelta(const QStringList& args);
int cmdNvextract(const QStringList& args);

// The NV project commands.
int cmdNvprjdump(const QStringList& args);
int cmdNvprjdiff(const QStringList& args);
int cmdDeltanvmig(const QStringList& args);
