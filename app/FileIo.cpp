#include "FileIo.h"

#include "LargeBuffer.h"
#include "Logger.h"

#include <QBuffer>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>


namespace {

constexpr qint64 kReadStep = 1 << 16;

QByteArray parentOf(const QByteArray& path)
{
    const int slash = path.lastIndexOf('/');
    return slash <= 0 ? QByteArray("/") : path.left(slash);
}

// The descriptor of this process that `path` names (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N, or a link to one of them), or -1. Such a path
// is followed link by link: the last step's target is whatever the
// descriptor has open, which a rename must never replace.
int ownDescriptor(const QString& path)
{
    const QByteArray fdDir = "/proc/" + QByteArray::number(qint64(getpid())) + "/fd";
    QByteArray p = QFile::encodeName(QFileInfo(path).absoluteFilePath());
    for (int hop = 0; hop < 40; ++hop) {
        char dir[PATH_MAX];
        if (!realpath(parentOf(p).constData(), dir))
            return -1;
        const QByteArray name = p.mid(p.lastIndexOf('/') + 1);
        if (fdDir == dir) {
            bool ok = false;
            const int fd = name.toInt(&ok);
            return ok && fd >= 0 ? fd : -1;
        }
        char target[PATH_MAX];
        const ssize_t n = readlink(p.constData(), target, sizeof target - 1);
        if (n <= 0)
            return -1;
        target[n] = '\0';
        p = target[0] == '/' ? QByteArray(target) : QByteArray(dir) + '/' + QByteArray(target);
    }
    return -1;
}

int connectUnixSocket(const QByteArray& path)
{
    sockaddr_un address{};
    if (path.size() >= int(sizeof address.sun_path))
        return -1;
    address.sun_family = AF_UNIX;
    std::copy(path.constBegin(), path.constEnd(), address.sun_path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace


ReadResult readWholeFile(const QString& path, QByteArray& out, qint64 maxSize)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return ReadResult::OpenFailed;
    const qint64 size = file.isSequential() ? 0 : file.size();
    if (size > maxSize)
        return ReadResult::TooLarge;
    // What size() promised in one piece, then on in steps until the end or
    // the bound: a device or a pipe says 0, a growing file more.
    QByteArray data(int(size), Qt::Uninitialized);
    adviseLargeBuffer(data.data(), size);
    qint64 have = 0;
    while (have < size) {
        const qint64 n = file.read(data.data() + have, size - have);
        if (n < 0)
            return ReadResult::ReadFailed;
        if (n == 0)
            break;
        have += n;
    }
    if (have == size) {
        char step[kReadStep];
        for (;;) {
            const qint64 n = file.read(step, kReadStep);
            if (n < 0)
                return ReadResult::ReadFailed;
            if (n == 0)
                break;
            if (n > maxSize - have)
                return ReadResult::TooLarge;
            data.append(step, int(n));
            have += n;
        }
    }
    data.resize(int(have));
    out = data;
    return ReadResult::Ok;
}

bool readInputFile(const Logger& log, const QString& path, QByteArray& out, bool tellReadFailures, qint64 maxSize)
{
    const ReadResult result = readWholeFile(path, out, maxSize);
    if (result == ReadResult::Ok)
        return true;
    if (tellReadFailures && result != ReadResult::OpenFailed)
        log.error("failed to read %s", path.toUtf8().constData());
    else
        log.error("failed to open %s for read", path.toUtf8().constData());
    return false;
}

bool openTextInput(const QString& path, QBuffer& buffer)
{
    QByteArray bytes;
    if (readWholeFile(path, bytes, kMaxTextFileSize) != ReadResult::Ok)
        return false;
    buffer.setData(bytes);
    return buffer.open(QIODevice::ReadOnly);
}

// ---- output file ---------------------------------------------------------

namespace {

// Bytes of a name that go into its temporary name: enough to tell whose it
// is, few enough that the temporary name fits wherever the name does.
constexpr int kTempNameBytes = 32;

QByteArray folderOf(const QByteArray& path)
{
    const int slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
}

// ".NAME.xxxxxxx" beside `path`, NAME cut to kTempNameBytes (never inside
// a UTF-8 sequence).
QByteArray temporaryName(const QByteArray& path)
{
    const int slash = path.lastIndexOf('/');
    QByteArray name = path.mid(slash + 1);
    if (name.size() > kTempNameBytes) {
        int cut = kTempNameBytes;
        while (cut > 0 && (uchar(name.at(cut)) & 0xC0) == 0x80)
            --cut;
        name.truncate(cut);
    }
    return path.left(slash + 1) + "." + name + "." +
           QByteArray::number(QRandomGenerator::global()->generate(), 36);
}

// The name a link chain ends at: a link to a regular file has its target
// replaced, as an editor saving through the link would.
QByteArray followLinks(QByteArray path)
{
    for (int hop = 0; hop < 40; ++hop) {
        char target[PATH_MAX];
        const ssize_t n = readlink(path.constData(), target, sizeof target - 1);
        if (n <= 0)
            return path;
        target[n] = '\0';
        path = target[0] == '/' ? QByteArray(target) : folderOf(path) + '/' + QByteArray(target);
    }
    return path;
}

bool syncFolder(const QByteArray& folder)
{
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

} // namespace

OutputFile::OutputFile(const QString& path) : path_(path) {}

OutputFile::OutputFile(const QString& path, FolderEntry entry)
    : path_(path), entryLog_(&entry.log), folders_(entry.folders), mode_(Mode::Entry)
{
}

OutputFile::~OutputFile()
{
    discard();
}

bool outputReplacesFile(const QString& path)
{
    if (ownDescriptor(path) >= 0)
        return false;
    struct stat st;
    return stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

bool OutputFile::open()
{
    if (fd_ >= 0 || written_)
        return false;
    if (mode_ == Mode::Entry)
        return openReplacement();
    const int own = ownDescriptor(path_);
    if (own >= 0)
        return openDirect(own);
    // Looked at through a descriptor that grants no access: a FIFO or a
    // device found there is reopened through it, so the object written
    // into is the one looked at, whatever happens to the name meanwhile.
    const QByteArray name = QFile::encodeName(path_);
    const int probe = ::open(name.constData(), O_PATH | O_CLOEXEC);
    struct stat st;
    if (probe < 0 || fstat(probe, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        if (probe >= 0)
            ::close(probe);
        return openReplacement();
    }
    mode_ = Mode::Direct;
    const QByteArray reopen = "/proc/self/fd/" + QByteArray::number(probe);
    if (S_ISSOCK(st.st_mode)) {
        fd_ = connectUnixSocket(reopen);
    } else {
        fd_ = ::open(reopen.constData(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        struct stat got;
        if (fd_ < 0 && errno == ENOENT) {
            // No /proc: by name, kept only when it is still what was seen.
            fd_ = ::open(name.constData(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd_ >= 0 && (fstat(fd_, &got) != 0 || got.st_dev != st.st_dev || got.st_ino != st.st_ino)) {
                ::close(fd_);
                fd_ = -1;
            }
        }
    }
    ::close(probe);
    if (fd_ < 0)
        return false;
    if (!file_.open(fd_, QIODevice::WriteOnly, QFileDevice::DontCloseHandle)) {
        discard();
        return false;
    }
    return true;
}

bool OutputFile::openDirect(int own)
{
    mode_ = Mode::Direct;
    // The descriptor itself, so that its offset (earlier lines of a
    // redirected standard output) is kept; lines the logger buffered come
    // first.
    fflush(stdout);
    fd_ = fcntl(own, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    if (!file_.open(fd_, QIODevice::WriteOnly, QFileDevice::DontCloseHandle)) {
        discard();
        return false;
    }
    return true;
}

bool OutputFile::openReplacement()
{
    const QByteArray name = QFile::encodeName(path_);
    // An entry never follows what is in the folder; a named output follows
    // a link chain to the file it replaces.
    target_ = mode_ == Mode::Entry ? name : followLinks(name);
    struct stat st;
    bool exists = false;
    if (lstat(target_.constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return false;
        if (!S_ISREG(st.st_mode)) {
            if (entryLog_)
                entryLog_->error("%s is not a regular file", path_.toUtf8().constData());
            return false;
        }
        // A file the user may not write is kept: a read-only output says
        // "don't replace me" whether it is named or an entry.
        if (access(target_.constData(), W_OK) != 0)
            return false;
        exists = true;
    }
    // O_EXCL with O_CREAT follows no link, and the rename at the end
    // replaces the name itself, whatever appeared there meanwhile.
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        tempName_ = temporaryName(target_);
        fd_ = ::open(tempName_.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EEXIST)
            break;
    }
    if (fd_ < 0) {
        tempName_.clear();
        return false;
    }
    if ((exists && fchmod(fd_, st.st_mode & 07777) != 0) ||
        !file_.open(fd_, QIODevice::WriteOnly, QFileDevice::DontCloseHandle)) {
        discard();
        return false;
    }
    return true;
}

QIODevice* OutputFile::device()
{
    return &file_;
}

bool OutputFile::setOwnerOnly()
{
    if (mode_ == Mode::Direct)
        return true;
    return fd_ >= 0 && fchmod(fd_, S_IRUSR | S_IWUSR) == 0;
}

bool OutputFile::writesInto(quint64 device, quint64 inode) const
{
    struct stat st;
    return mode_ == Mode::Direct && fd_ >= 0 && fstat(fd_, &st) == 0 && quint64(st.st_dev) == device &&
           quint64(st.st_ino) == inode;
}

bool OutputFile::write(const char* data, qint64 size)
{
    if (failed_ || fd_ < 0)
        return false;
    if (size > 0 && file_.write(data, size) != size)
        failed_ = true;
    return !failed_;
}

void OutputFile::discard()
{
    if (file_.isOpen())
        file_.close();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (!tempName_.isEmpty())
        unlink(tempName_.constData());
    tempName_.clear();
}

bool OutputFile::finishWriting()
{
    if (fd_ < 0) {
        discard();
        return false;
    }
    if (!failed_ && !file_.flush())
        failed_ = true;
    // A file's bytes reach the disk before its name does; a device, a FIFO
    // or a socket has nothing to flush.
    struct stat st;
    const bool flushable =
        mode_ != Mode::Direct || (fstat(fd_, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)));
    if (!failed_ && flushable && fdatasync(fd_) != 0)
        failed_ = true;
    file_.close();
    if (::close(fd_) != 0)
        failed_ = true;
    fd_ = -1;
    if (failed_) {
        discard();
        return false;
    }
    written_ = true;
    return true;
}

bool OutputFile::putInPlace()
{
    if (!written_)
        return false;
    if (mode_ == Mode::Direct)
        return true;
    if (rename(tempName_.constData(), target_.constData()) != 0) {
        discard();
        return false;
    }
    tempName_.clear();
    if (folders_) {
        folders_->note(folderOf(target_));
        return true;
    }
    return syncFolder(folderOf(target_));
}

namespace {

bool writeOutput(const Logger& log, OutputFile& out, const QString& path, const QByteArray& data)
{
    if (!out.open()) {
        log.error("failed to open %s for write", path.toUtf8().constData());
        return false;
    }
    out.write(data);
    if (!out.commit()) {
        log.error("failed to write %s", path.toUtf8().constData());
        return false;
    }
    return true;
}

} // namespace

bool writeWholeFile(const Logger& log, const QString& path, const QByteArray& data)
{
    OutputFile out(path);
    return writeOutput(log, out, path, data);
}

bool writeEntryFile(const Logger& log, const QString& path, const QByteArray& data, OutputFolders* folders)
{
    OutputFile out(path, FolderEntry{log, folders});
    return writeOutput(log, out, path, data);
}

bool isSafeEntryName(const QString& name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (QChar c : name)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') || c.unicode() == 0)
            return false;
    return true;
}

QString safeChildPath(const QString& dir, const QString& name)
{
    if (!isSafeEntryName(name))
        return QString();
    return QDir(dir).filePath(name);
}

// ---- folders --------------------------------------------------------------

OutputFolders::OutputFolders(const Logger& log) : log_(log) {}

bool OutputFolders::makePath(const QString& dir)
{
    // The missing folders, innermost first, then made outermost first; the
    // folder holding each one gets flushed with the rest.
    QList<QByteArray> missing;
    QByteArray at = QFile::encodeName(QDir::cleanPath(QDir(dir).absolutePath()));
    struct stat st;
    while (lstat(at.constData(), &st) != 0 && errno == ENOENT && at != "/") {
        missing.prepend(at);
        at = folderOf(at);
    }
    for (const QByteArray& folder : missing) {
        if (::mkdir(folder.constData(), 0777) != 0 && errno != EEXIST)
            return false;
        made_.append(folder);
        note(folderOf(folder));
    }
    return QFileInfo(dir).isDir();
}

void OutputFolders::note(const QByteArray& folder)
{
    if (!noted_.contains(folder))
        noted_.append(folder);
}

bool OutputFolders::flush()
{
    // Innermost first, so that a folder's parent is flushed after it.
    bool ok = true;
    for (int i = noted_.size() - 1; i >= 0; --i) {
        if (!syncFolder(noted_.at(i)) && ok) {
            log_.error("failed to write %s", QFile::decodeName(noted_.at(i)).toUtf8().constData());
            ok = false;
        }
    }
    noted_.clear();
    return ok;
}

void OutputFolders::removeMadeIfEmpty()
{
    for (int i = made_.size() - 1; i >= 0; --i)
        ::rmdir(made_.at(i).constData());
    made_.clear();
}

// ---- sets of outputs --------------------------------------------------------

OutputFileSet::OutputFileSet(const Logger& log) : log_(log), folders_(log) {}

OutputFileSet::~OutputFileSet() = default;

bool OutputFileSet::add(const QString& path, const QByteArray& data)
{
    if (failed_)
        return false;
    // As a folder entry: an existing file must be regular and writable, and
    // its permissions carry over; a link or a special file under the name
    // is refused, never replaced.
    auto out = std::make_unique<OutputFile>(path, FolderEntry{log_, &folders_});
    if (!out->open()) {
        failed_ = true;
        log_.error("failed to open %s for write", path.toUtf8().constData());
        return false;
    }
    out->write(data);
    if (!out->finishWriting()) {
        failed_ = true;
        log_.error("failed to write %s", path.toUtf8().constData());
        return false;
    }
    pending_.push_back(std::move(out));
    return true;
}

bool OutputFileSet::commit()
{
    // Each file's bytes are on disk already; the names go in place in
    // order, then each folder is flushed once.
    bool ok = !failed_;
    for (const auto& out : pending_) {
        if (!out->putInPlace()) {
            log_.error("failed to write %s", out->path().toUtf8().constData());
            ok = false;
            break;
        }
    }
    pending_.clear();
    return folders_.flush() && ok;
}
