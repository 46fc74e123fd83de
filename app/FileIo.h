#pragma once

#include "Logger.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <memory>
#include <vector>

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

class OutputFolders;

// Names an output that is an entry the command writes into a folder (one
// file per section, package entry or file-system entry). With `folders`,
// the folder is flushed once by OutputFolders::flush when the command has
// put all its entries in place; without, as each entry is.
struct FolderEntry
{
    const Logger& log;
    OutputFolders* folders = nullptr;
};

// An output written piece by piece, committed only when every write worked.
//
// A new or regular file is written to a temporary file in its folder, whose
// data is flushed to disk (fdatasync) before the rename puts it in place,
// and the folder is flushed (fsync) after: a failure leaves neither a
// truncated file nor a damaged input of the same name, and success means
// the output is on disk. A symbolic link to a regular file has its target
// replaced. An existing regular file that the user may not write is
// refused, never replaced.
//
// What the name holds is decided on a descriptor opened without access
// (O_PATH), not on the name, so that nothing can swap the name in between:
// an output that is not a regular file (a device, a FIFO, a socket) is
// reopened through that descriptor and written into directly, never
// replaced, and a regular file is never written in place. One of the
// process's own descriptors (/dev/stdout, /proc/self/fd/N) is written into
// at its offset, whatever it is.
//
// A FolderEntry never follows what is already in the folder: an existing
// entry of that name that is not a regular file (a symbolic link, even a
// dangling one, a FIFO, a device) is refused with "%s is not a regular
// file", and the temporary file is made in the folder itself.
//
// Temporary names are ".", at most the first 32 bytes of the name, ".",
// and a random suffix: they fit the file system whenever the name does.
class OutputFile
{
public:
    explicit OutputFile(const QString& path);
    OutputFile(const QString& path, FolderEntry entry);
    // Removes the temporary file of an output not put in place.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool open();
    bool write(const QByteArray& data) { return write(data.constData(), data.size()); }
    bool write(const char* data, qint64 size);
    // False when any write, the flush, the close or the rename failed.
    bool commit() { return finishWriting() && putInPlace(); }
    // commit() in two steps, for outputs that appear together: the bytes
    // reach the disk, then the name goes in place (and its folder is
    // flushed, or noted in the FolderEntry's OutputFolders).
    bool finishWriting();
    bool putInPlace();
    QIODevice* device();
    // Owner-only permissions for a file made for this output (keys); an
    // output written into directly keeps its own.
    bool setOwnerOnly();
    // True when the output is written into the file of that device and
    // inode: an input named as the output through a descriptor. A replaced
    // output never is.
    bool writesInto(quint64 device, quint64 inode) const;
    const QString& path() const { return path_; }

private:
    enum class Mode { Save, Direct, Entry };
    bool openDirect(int own);
    bool openReplacement();
    void discard();

    QString path_;
    const Logger* entryLog_ = nullptr;
    OutputFolders* folders_ = nullptr;
    Mode mode_ = Mode::Save;
    QFile file_;  // over fd_
    int fd_ = -1;
    QByteArray target_;    // the name put in place (a followed link's target)
    QByteArray tempName_;  // until then, the temporary file's name
    bool written_ = false; // finishWriting succeeded
    bool failed_ = false;
};

// The folders that a command's entries went into, each flushed once at the
// end rather than once per entry; folders made for the entries are noted
// too, so that the folder holding each of them is flushed as well.
class OutputFolders
{
public:
    explicit OutputFolders(const Logger& log);
    // Makes `dir` with its missing parents (as QDir::mkpath).
    bool makePath(const QString& dir);
    void note(const QByteArray& folder);
    // fsync of every folder noted. False after "failed to write %s" with
    // the first folder that failed.
    bool flush();
    // Removes the folders makePath made that are still empty (after a
    // failure that put nothing in place).
    void removeMadeIfEmpty();

private:
    const Logger log_;
    QList<QByteArray> noted_;
    QList<QByteArray> made_;
};

// True when an OutputFile for `path` would replace an existing regular file
// (a path naming one of the process's own descriptors is written into).
bool outputReplacesFile(const QString& path);

// Writes a whole output through OutputFile. On failure logs "failed to open
// %s for write" or "failed to write %s".
bool writeWholeFile(const Logger& log, const QString& path, const QByteArray& data);
// The same for an entry written into a folder (see FolderEntry).
bool writeEntryFile(const Logger& log, const QString& path, const QByteArray& data, OutputFolders* folders = nullptr);

// Path of `name` inside `dir`, or an empty text when the name could leave
// the folder: empty, "." or "..", absolute, holding '/', '\\' or ':'.
bool isSafeEntryName(const QString& name);
QString safeChildPath(const QString& dir, const QString& name);

// Many whole outputs made together, as writeEntryFile makes one: each is
// written to a temporary file beside its name and flushed at once, and
// commit() puts them in place in the order they were added, then flushes
// each folder once. When an output can't be opened or written, commit()
// still puts the ones added before it in place.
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
    // Makes the folder of the outputs (as OutputFolders::makePath), so that
    // the folder holding it is flushed with the set.
    bool makePath(const QString& dir) { return folders_.makePath(dir); }
    // False after "failed to write %s" for the first output that could not
    // be put in place, or when an add failed.
    bool commit();

private:
    const Logger log_;
    OutputFolders folders_;
    std::vector<std::unique_ptr<OutputFile>> pending_;
    bool failed_ = false;
};
