#pragma once

#include "Logger.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QString>

// Largest input the file models accept: offsets and sizes stay below 2 GiB.
constexpr qint64 kMaxInputFileSize = 0x7FFFFFFF;

// Largest text input (layouts, XML, scripts, keys, NV project and value
// files): far beyond any real one, small enough that a device or a pipe
// named as the input fails soon.
constexpr qint64 kMaxTextFileSize = 64 << 20;

enum class ReadResult { Ok, OpenFailed, TooLarge, ReadFailed };

class QBuffer;

// Reads a whole file, at most maxSize bytes: a file larger than that is
// refused. The read stops at the bound whatever size() says, so a device
// or a pipe (size 0) never takes more memory than the bound.
ReadResult readWholeFile(const QString& path, QByteArray& out, qint64 maxSize = kMaxInputFileSize);

// readWholeFile of an input that logs its failure: "failed to open %s for
// read", or with `tellReadFailures` "failed to read %s" for a file that
// opened but is too large or could not be read.
bool readInputFile(const Logger& log, const QString& path, QByteArray& out, bool tellReadFailures = false,
                   qint64 maxSize = kMaxInputFileSize);

// A text input read whole (at most kMaxTextFileSize) into `buffer`, open
// for reading, so that a reader can go line by line as on the file. False
// when the file can't be opened, is too large or can't be read.
bool openTextInput(const QString& path, QBuffer& buffer);

// Names an output that is an entry the command writes into a folder (one
// file per section, package entry or file-system entry).
struct FolderEntry
{
    const Logger& log;
};

// An output written piece by piece, committed only when every write worked.
//
// A new or regular file is written through a temporary file and a rename,
// so a failure leaves neither a truncated file nor a damaged input of the
// same name; a symbolic link to a regular file has its target replaced.
// An existing output that is not a regular file (a device, a FIFO, a
// socket, one of the process's own descriptors such as /dev/stdout) is
// written into directly, never replaced.
//
// A FolderEntry never follows what is already in the folder: an existing
// entry of that name that is not a regular file (a symbolic link, even a
// dangling one, a FIFO, a device) is refused with "%s is not a regular
// file", and the temporary file is made in the folder itself.
class OutputFile
{
public:
    explicit OutputFile(const QString& path);
    OutputFile(const QString& path, FolderEntry entry);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool open();
    bool write(const QByteArray& data) { return write(data.constData(), data.size()); }
    bool write(const char* data, qint64 size);
    // False when any write, the close or the rename failed.
    bool commit();
    QIODevice* device();
    // Owner-only permissions for a file made for this output (keys); an
    // output written into directly keeps its own.
    bool setOwnerOnly();

private:
    enum class Mode { Save, Direct, Entry };
    bool openDirect();
    bool openEntry();
    void discard();

    QString path_;
    const Logger* entryLog_ = nullptr;
    Mode mode_ = Mode::Save;
    QSaveFile save_;
    QFile file_;  // Direct and Entry modes, over fd_
    int fd_ = -1;
    QByteArray tempName_;  // Entry mode
    bool failed_ = false;
};

// True when an OutputFile for `path` would replace an existing regular file
// (a path naming one of the process's own descriptors is written into).
bool outputReplacesFile(const QString& path);

// Writes a whole output through OutputFile. On failure logs "failed to open
// %s for write" or "failed to write %s".
bool writeWholeFile(const Logger& log, const QString& path, const QByteArray& data);
// The same for an entry written into a folder (see FolderEntry).
bool writeEntryFile(const Logger& log, const QString& path, const QByteArray& data);

// Path of `name` inside `dir`, or an empty text when the name could leave
// the folder: empty, "." or "..", absolute, holding '/', '\\' or ':'.
bool isSafeEntryName(const QString& name);
QString safeChildPath(const QString& dir, const QString& name);

// Many whole outputs made together, as writeWholeFile makes one: each is
// written to a temporary file beside its name at once, and commit() puts
// them in place in the order they were added, after one flush to disk for
// all of them instead of one per file. When an output can't be opened or
// written, commit() still puts the ones added before it in place.
class OutputFileSet
{
public:
    explicit OutputFileSet(const Logger& log);
    // Removes the temporary files of outputs not committed.
    ~OutputFileSet();
    OutputFileSet(const OutputFileSet&) = delete;
    OutputFileSet& operator=(const OutputFileSet&) = delete;

    // False after "failed to open %s for write" or "failed to write %s";
    // nothing more can be added then.
    bool add(const QString& path, const QByteArray& data);
    // False after "failed to write %s" for the first output that could not
    // be put in place, or when an add failed.
    bool commit();

private:
    struct Pending {
        QString path;
        QString temporary;
    };
    const Logger log_;
    QList<Pending> pending_;
    bool failed_ = false;
};
