#include "FileIo.h"

#include "Logger.h"

#include <QFile>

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
    qint64 size = file.size();
    if (size > maxSize)
        return ReadResult::TooLarge;
    out = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return ReadResult::ReadFailed;
    return ReadResult::Ok;
}

bool readInputFile(const Logger& log, const QString& path, QByteArray& out, bool tellReadFailures)
{
    const ReadResult result = readWholeFile(path, out);
    if (result == ReadResult::Ok)
        return true;
    if (tellReadFailures && result != ReadResult::OpenFailed)
        log.error("failed to read %s", path.toUtf8().constData());
    else
        log.error("failed to open %s for read", path.toUtf8().constData());
    return false;
}

bool OutputFile::write(const char* data, qint64 size)
{
    if (failed_)
        return false;
    if (size > 0 && file_.write(data, size) != size)
        failed_ = true;
    return !failed_;
}

bool OutputFile::commit()
{
    // QSaveFile::commit does not look at the flush of its write buffer, so
    // a full disk at that point would still rename a truncated file.
    if (!failed_ && !file_.flush())
        failed_ = true;
    if (failed_) {
        file_.cancelWriting();
        file_.commit();
        return false;
    }
    return file_.commit();
}

bool writeWholeFile(const Logger& log, const QString& path, const QByteArray& data)
{
    OutputFile out(path);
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
    // As QSaveFile: an existing file must be writable and no folder, and
    // its permissions carry over; a new one gets the umask's.
    const QByteArray target = QFile::encodeName(path);
    struct stat st;
    const bool exists = ::stat(target.constData(), &st) == 0;
    int fd = -1;
    QString temporary;
    if (!exists || (!S_ISDIR(st.st_mode) && ::access(target.constData(), W_OK) == 0)) {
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
    failed_ = !writeWholeFile(log_, path, data);
    return !failed_;
}

bool OutputFileSet::commit()
{
    return !failed_;
}

#endif
