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

#ifdef Q_OS_LINUX
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

OutputFile::OutputFile(const QString& path) : path_(path), save_(path) {}

OutputFile::OutputFile(const QString& path, FolderEntry entry) : path_(path), entryLog_(&entry.log), mode_(Mode::Entry)
{
}

OutputFile::~OutputFile()
{
    if (fd_ >= 0)
        discard();
}

namespace {

// Written into rather than replaced: the process's own descriptors and
// whatever exists and is neither a regular file nor a folder.
bool writtenDirectly(const QString& path)
{
    struct stat st;
    return ownDescriptor(path) >= 0 ||
           (stat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode));
}

} // namespace

bool outputReplacesFile(const QString& path)
{
    struct stat st;
    return !writtenDirectly(path) && stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

bool OutputFile::open()
{
    if (mode_ == Mode::Entry)
        return openEntry();
    if (writtenDirectly(path_)) {
        mode_ = Mode::Direct;
        return openDirect();
    }
    return save_.open(QIODevice::WriteOnly);
}

bool OutputFile::openDirect()
{
    const QByteArray name = QFile::encodeName(path_);
    const int own = ownDescriptor(path_);
    if (own >= 0) {
        // The descriptor itself, so that its offset (earlier lines of a
        // redirected standard output) is kept; lines the logger buffered
        // come first.
        fflush(stdout);
        fd_ = fcntl(own, F_DUPFD_CLOEXEC, 0);
    } else {
        struct stat st;
        if (stat(name.constData(), &st) == 0 && S_ISSOCK(st.st_mode))
            fd_ = connectUnixSocket(name);
        else
            fd_ = ::open(name.constData(), O_WRONLY | O_CLOEXEC);
    }
    if (fd_ < 0)
        return false;
    if (!file_.open(fd_, QIODevice::WriteOnly, QFileDevice::DontCloseHandle)) {
        discard();
        return false;
    }
    return true;
}

bool OutputFile::openEntry()
{
    const QByteArray name = QFile::encodeName(path_);
    struct stat st;
    bool exists = false;
    if (lstat(name.constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return false;
        if (!S_ISREG(st.st_mode)) {
            entryLog_->error("%s is not a regular file", path_.toUtf8().constData());
            return false;
        }
        exists = true;
    }
    // O_EXCL with O_CREAT follows no link, and the rename at the end
    // replaces the entry itself, whatever appeared there meanwhile.
    const int slash = name.lastIndexOf('/');
    const QByteArray prefix = name.left(slash + 1) + "." + name.mid(slash + 1) + ".";
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        tempName_ = prefix + QByteArray::number(QRandomGenerator::global()->generate(), 36);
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
    if (mode_ == Mode::Save)
        return &save_;
    return &file_;
}

bool OutputFile::setOwnerOnly()
{
    if (mode_ == Mode::Save)
        return save_.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (mode_ == Mode::Entry)
        return fd_ >= 0 && fchmod(fd_, S_IRUSR | S_IWUSR) == 0;
    return true;
}

bool OutputFile::write(const char* data, qint64 size)
{
    if (failed_)
        return false;
    QIODevice* dev = device();
    if (size > 0 && dev->write(data, size) != size)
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

bool OutputFile::commit()
{
    if (mode_ == Mode::Save) {
        // QSaveFile::commit does not look at the flush of its write buffer,
        // so a full disk at that point would still rename a truncated file.
        if (!failed_ && !save_.flush())
            failed_ = true;
        if (failed_) {
            save_.cancelWriting();
            save_.commit();
            return false;
        }
        return save_.commit();
    }
    if (fd_ < 0)
        return false;
    if (!failed_ && !file_.flush())
        failed_ = true;
    file_.close();
    if (::close(fd_) != 0)
        failed_ = true;
    fd_ = -1;
    if (mode_ == Mode::Entry) {
        if (!failed_ && rename(tempName_.constData(), QFile::encodeName(path_).constData()) != 0)
            failed_ = true;
        if (failed_)
            unlink(tempName_.constData());
        tempName_.clear();
    }
    return !failed_;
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

bool writeEntryFile(const Logger& log, const QString& path, const QByteArray& data)
{
    OutputFile out(path, FolderEntry{log});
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

#ifdef Q_OS_LINUX

namespace {

bool writeAll(int fd, const QByteArray& data)
{
    const char* p = data.constData();
    qint64 left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

} // namespace

OutputFileSet::OutputFileSet(const Logger& log) : log_(log) {}

OutputFileSet::~OutputFileSet()
{
    for (const Pending& p : pending_)
        ::unlink(QFile::encodeName(p.temporary).constData());
}

bool OutputFileSet::add(const QString& path, const QByteArray& data)
{
    if (failed_)
        return false;
    // As a folder entry: an existing file must be regular and writable, and
    // its permissions carry over; a new one gets the umask's. A link or a
    // special file under the name is refused, never replaced.
    const QByteArray target = QFile::encodeName(path);
    struct stat st;
    const bool exists = ::lstat(target.constData(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        log_.error("%s is not a regular file", path.toUtf8().constData());
    int fd = -1;
    QString temporary;
    if (!exists || (S_ISREG(st.st_mode) && ::access(target.constData(), W_OK) == 0)) {
        for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
            temporary = QString("%1.%2").arg(path).arg(QRandomGenerator::global()->generate(), 8, 16, QChar('0'));
            fd = ::open(QFile::encodeName(temporary).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        exists ? 0600 : 0666);
            if (fd < 0 && errno != EEXIST)
                break;
        }
    }
    if (fd < 0) {
        failed_ = true;
        log_.error("failed to open %s for write", path.toUtf8().constData());
        return false;
    }
    bool ok = !exists || ::fchmod(fd, st.st_mode & 07777) == 0;
    ok = writeAll(fd, data) && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(QFile::encodeName(temporary).constData());
        failed_ = true;
        log_.error("failed to write %s", path.toUtf8().constData());
        return false;
    }
    pending_.append({path, temporary});
    return true;
}

bool OutputFileSet::commit()
{
    // One flush per file system holding the files, then the renames: a
    // crash leaves each output whole, old or new.
    QSet<QString> folders;
    for (const Pending& p : pending_)
        folders.insert(QFileInfo(p.temporary).absolutePath());
    for (const QString& folder : folders) {
        const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::syncfs(fd) != 0) {
            if (fd >= 0)
                ::close(fd);
            log_.error("failed to write %s", pending_.first().path.toUtf8().constData());
            return false;
        }
        ::close(fd);
    }
    while (!pending_.isEmpty()) {
        const Pending p = pending_.first();
        if (::rename(QFile::encodeName(p.temporary).constData(), QFile::encodeName(p.path).constData()) != 0) {
            log_.error("failed to write %s", p.path.toUtf8().constData());
            return false;
        }
        pending_.removeFirst();
    }
    return !failed_;
}

#else

// Elsewhere each output is flushed and put in place as it comes.
OutputFileSet::OutputFileSet(const Logger& log) : log_(log) {}

OutputFileSet::~OutputFileSet() = default;

bool OutputFileSet::add(const QString& path, const QByteArray& data)
{
    if (failed_)
        return false;
    failed_ = !writeEntryFile(log_, path, data);
    return !failed_;
}

bool OutputFileSet::commit()
{
    return !failed_;
}

#endif
