#pragma once

#include "LargeBuffer.h"
#include "Logger.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

// Largest input the binary file models take: what one byte array holds.
constexpr qint64 kMaxInputFileSize = kMaxByteArraySize;

// Largest input read from something that is not a regular file (a pipe, a
// device, a socket), whatever the format allows: such an input tells no
// size, and a device may never end.
constexpr qint64 kMaxStreamInputSize = 256 << 20;

// Largest text input (layouts, XML, scripts, export lists, NV project and
// value files): far beyond any real one.
constexpr qint64 kMaxTextFileSize = 64 << 20;

enum class ReadResult { Ok, OpenFailed, TooLarge, ReadFailed };

// How a bounded read ended, and the bound that applied (for the message).
struct ReadStatus
{
    ReadResult result = ReadResult::Ok;
    qint64 bound = 0;
    // The system's cause of OpenFailed or ReadFailed (errno), 0 when none.
    int error = 0;

    bool ok() const { return result == ReadResult::Ok; }
    explicit operator bool() const { return ok(); }
    operator ReadResult() const { return result; }
};

class QBuffer;
struct stat;

// Reads a whole file, at most maxSize bytes (at most kMaxStreamInputSize
// when it is not a regular file): a larger one is TooLarge. A regular file
// larger than the bound is refused before anything is read; the read stops
// at the bound whatever the size said, so a device or a pipe never takes
// more memory than that. A folder does not open.
ReadStatus readWholeFile(const QString& path, QByteArray& out, qint64 maxSize = kMaxInputFileSize);
// The same for an input open already (`fd`, `st` its fstat), for a caller
// that looks at what it is first; the descriptor stays the caller's.
ReadStatus readOpenInput(int fd, const struct stat& st, QByteArray& out, qint64 maxSize = kMaxInputFileSize);

// One read of up to n bytes of an input into a buffer of ours, at `at` in
// the input (read(2) again after a signal; QFileDevice::read at its pos()):
// -1 on failure. `to` lies as far past a 64-byte line as `at` does (see
// readBuffer): a read off a line reaches only the next one, so that every
// later read starts on a line in the file and in memory. Every such read
// goes through these, so that the tests see where each one lands.
qint64 readInto(int fd, char* to, qint64 n, qint64 at);
qint64 readInto(QFileDevice& file, char* to, qint64 n);

// Called with the destination, the size and the position in the input of
// every readInto, for the tests; null for none.
using ReadObserver = void (*)(const char* destination, qint64 size, qint64 at);
void setReadObserver(ReadObserver observer);

// True when the open input `fd` is a regular file; anything else (a pipe,
// a device, a socket) tells no size and is read to kMaxStreamInputSize at
// most, whatever its format allows.
bool isRegularInput(int fd);

// The one message of a failed read, at error level: `openFailure` (a
// format taking the path; "failed to open %s for read" unless the format
// words it its own way) when the file did not open, "%s is larger than
// %lld bytes" when it passed the bound, "failed to read %s" otherwise;
// the first and the last end with the status's cause (": no such file or
// directory"), as the messages of outputs do.
// Where a format has its own words for too large, the caller says them
// instead.
void logReadFailure(const Logger& log, const QString& path, const ReadStatus& status,
                    const char* openFailure = "failed to open %s for read");

// readWholeFile of an input that logs its failure through logReadFailure.
bool readInputFile(const Logger& log, const QString& path, QByteArray& out, qint64 maxSize = kMaxInputFileSize);

// Whether `path` is a regular file of no byte, for a message that tells an
// empty input from one that holds nothing of use (a lod of no word).
bool isEmptyFile(const QString& path);

// A text input read whole (at most maxSize bytes) into `buffer`, open for
// reading, so that a reader can go line by line as on the file.
ReadStatus openTextInput(const QString& path, QBuffer& buffer, qint64 maxSize = kMaxTextFileSize);
// The same for an input that logs its failure through logReadFailure.
bool openTextInput(const Logger& log, const QString& path, QBuffer& buffer, qint64 maxSize = kMaxTextFileSize);

// Failures of the system's resources rather than of one file: no
// descriptor left (EMFILE, ENFILE), no space or quota (ENOSPC, EDQUOT), a
// file past the size limit (EFBIG), an I/O error (EIO), no memory (ENOMEM).
// They fail a command that writes many files, never only one entry.
bool isResourceError(int err);
// ": <cause>" (the system's text, lower case) for an errno, else empty:
// appended to every message of an output that failed ("failed to write %s",
// "failed to open %s for write", "failed to create directory %s").
QByteArray errorCause(int err);

// Inputs noted by the command, and its outputs: one header each.
#include "InputFiles.h"
#include "OutputFile.h"
