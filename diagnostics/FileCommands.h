#pragma once

#include <QStringList>

// Remote file-system commands: each calls one file operation of the
// connection; getfile and putfile move one local file.
int cmdGetfile(const QStringList& args);
int cmdPutfile(const QStringList& args);
int cmdFilesize(const QStringList& args);
int cmdRmfile(const QStringList& args);
int cmdRename(const QStringList& args);
int cmdListdir(const QStringList& args);
int cmdListpart(const QStringList& args);
int cmdMkdir(const QStringList& args);
int cmdRmdir(const QStringList& args);
int cmdMkpath(const QStringList& args);
int cmdRmpath(const QStringList& args);
