#pragma once

// What the input, output-file and output-set code share; not for commands.

#include "Logger.h"

#include <QByteArray>

#include <atomic>
#include <sys/stat.h>
#include <utility>

namespace fileio_detail {

QByteArray folderOf(const QByteArray& path);
QByteArray joined(const QByteArray& folder, const QByteArray& name);
// resolvedPath on bytes.
QByteArray resolvedName(const QByteArray& path);
bool isOwnDescriptorFolder(const char* dir);
int connectUnixSocket(const QByteArray& path);

using FileIdentity = std::pair<quint64, quint64>;
FileIdentity identityOf(const struct stat& st);
// True while `name` in the folder `dir` (not followed if a link) is the
// file or folder of `identity`.
bool namesIdentity(int dir, const QByteArray& name, const FileIdentity& identity);

// What a regular file is to the command: none of its inputs, one only
// named (inside an input, or by more arguments than `ownNames`, those that
// name it as the output), or one a reader opened.
enum class InputUse { None, Named, Opened };
InputUse inputUse(const struct stat& st, int ownNames);
bool isNamedOnCommandLine(const QString& path);
// How many arguments are that very text.
int timesNamedOnCommandLine(const QString& path);
// A regular file that an output must not be written into.
bool isCommandInput(const struct stat& st);
bool closedAtStart(int fd);
// True when `st` is what standard output writes to, and that is a data
// stream.
bool isStandardOutputFile(const struct stat& st);
// Where an output refused outside a set says why.
const Logger& outputLogger();

// The descriptors a set of folder entries keeps open at most.
size_t openEntriesAllowed();
bool isOutOfDescriptors(int err);
// ".NAME.xxxxxxx" beside `path`: a temporary's name that fits wherever
// the name does.
QByteArray temporaryName(const QByteArray& path);

} // namespace fileio_detail
