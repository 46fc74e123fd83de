#pragma once

#include "Logger.h"

#include <QFile>
#include <QString>
#include <QStringList>

struct stat;

// The absolute name that `path` reaches once the kernel has resolved the
// part of it that exists (symbolic links, "." and ".." step by step, as
// `mkdir -p` goes), the rest appended as written; a ".." after a missing
// folder takes that folder off again. Empty for an empty path. Never
// cleaned as text first: with L a link to ../far/deep, L/../x is ../far/x.
QString resolvedPath(const QString& path);

// The files a command reads, so that no output is ever written into one of
// them, nor put in place over one. Command::parse notes every file named on
// the command line (a positional, an option value or a part of a
// comma-separated one) that is a regular file; every input is opened
// through openInputFile, which notes it. An input noted by openInputFile or
// noteInputPaths that is the file, pipe or socket standard output writes to
// sends the messages to standard error from then on, so that none goes into
// it.
//
// An output never replaces one of them, compared by device and inode when
// it opens and again before its rename: one whose name the command picks
// (a folder's entry, a numbered piece, a file beside a named output) is
// refused with "<path> is one of the inputs", and so is one the user named
// that is an input the command has not opened. An input the user names as
// the output (by its name or a link) is replaced once it was opened: its
// bytes are then read, or held by a descriptor that the rename leaves alone.
void noteNamedFiles(const QStringList& paths);
// Files named inside an input (a script's region files, a project's
// modules, a layout's local files): inputs as well, noted as soon as the
// naming file is read, before anything is said, so that no message goes
// into one of them through standard output. Names that lead nowhere are
// passed over.
void noteInputPaths(const QStringList& paths);
// Forgets every file noted so far. A command's inputs are those of its own
// process; a process that runs one case after another (a test binary) starts
// each with none, so that a deleted input's inode, given again to a new
// file, is not taken for an input.
void forgetInputs();

// Opens an input for reading (close-on-exec), notes it, and gives its
// descriptor and what it is (`st`), or -1 with errno. A folder does not
// open (EISDIR), nor does a standard descriptor that the process was
// started without (EBADF): what stands there in its place is no input.
int openInputFile(const QString& path, struct stat* st = nullptr);
// The same into `file`, which closes the descriptor with itself.
bool openInputFile(QFile& file, const QString& path, QIODevice::OpenMode mode = QIODevice::ReadOnly);

// What openRegularInput gives for a file that is no regular file.
constexpr int kNotRegularInput = -2;
// An input named inside another file (a script's load): opened, and noted,
// only when it is a regular file. It is looked at first through a
// descriptor that opens nothing (O_PATH), so that a FIFO, a device or a
// socket there is never opened (the run would wait, or the device act on
// the open), then opened for reading from that descriptor, without
// blocking. -1 with errno when it can't be opened (a folder: EISDIR);
// kNotRegularInput, with `*st` telling what it is, when it is no regular
// file.
int openRegularInput(const QString& path, struct stat* st);
// Opens for reading, without blocking, the very file that `look` (an
// O_PATH descriptor of `name`, `st` its fstat) is, whatever `name` leads
// to by now: -1 with errno when it can't. `look` stays the caller's.
int openLooked(int look, const QByteArray& name, const struct stat& st);
// "a FIFO", "a character device", "a block device", "a socket", "a
// folder", "a symbolic link": what a file that is not a regular one is.
QByteArray fileKind(unsigned mode);

// The descriptor of this process that `path` reaches (/dev/stdin,
// /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N,
// /proc/thread-self/fd/N, /proc/<pid>/fd/N and /proc/<pid>/task/<tid>/fd/N
// of its own process and threads, or a link to one of them), or -1.
int ownDescriptor(const QString& path);

// A standard descriptor (0, 1 or 2) that the process was started without:
// an output or input reaching it fails as the closed descriptor would.
void noteClosedAtStart(int fd);

// True when `path` is the file that standard output writes to: one that
// reaches descriptor 1 (ownDescriptor), or (for a regular file, a pipe or a
// socket) the very file or pipe of descriptor 1.
bool namesStandardOutput(const QString& path);

// Where an output refused for what it leads to says why ("%s is one of the
// inputs"): the logger of the running command.
void setOutputLogger(const Logger& log);
