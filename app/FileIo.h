#pragma once

#include "Logger.h"

#include <QByteArray>
#include <QDir>
#include <QSaveFile>
#include <QString>

// Largest input the file models accept: offsets and sizes stay below 2 GiB.
constexpr qint64 kMaxInputFileSize = 0x7FFFFFFF;

enum class ReadResult { Ok, OpenFailed, TooLarge, ReadFailed };

// Reads a whole file, refusing one larger than maxSize before reading it.
ReadResult readWholeFile(const QString& path, QByteArray& out, qint64 maxSize = kMaxInputFileSize);

// readWholeFile of an input that logs its failure: "failed to open %s for
// read", or with `tellReadFailures` "failed to read %s" for a file that
// opened but is too large or could not be read.
bool readInputFile(const Logger& log, const QString& path, QByteArray& out, bool tellReadFailures = false);

// Writes a whole output through a temporary file and a rename, so a failure
// leaves neither a truncated file nor a damaged input of the same name.
// On failure logs "failed to open %s for write" or "failed to write %s".
bool writeWholeFile(const Logger& log, const QString& path, const QByteArray& data);

// An output written piece by piece, committed only when every write worked.
class OutputFile
{
public:
    explicit OutputFile(const QString& path) : file_(path) {}
    bool open() { return file_.open(QIODevice::WriteOnly); }
    bool write(const QByteArray& data) { return write(data.constData(), data.size()); }
    bool write(const char* data, qint64 size);
    // False when any write failed or the rename did not happen.
    bool commit();
    QIODevice* device() { return &file_; }
    QString errorString() const { return file_.errorString(); }

private:
    QSaveFile file_;
    bool failed_ = false;
};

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
