#include "FileIo.h"

#include "Logger.h"

#include <QFile>

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#endif

namespace {

// A large input is read into memory the kernel backs with huge pages where
// it can: on virtual machines each small page of a fresh buffer costs a
// fault that takes longer than copying the page.
void adviseHugePages(char* data, qint64 size)
{
#if defined(Q_OS_LINUX) && defined(MADV_HUGEPAGE)
    constexpr quintptr kHuge = 2u << 20;
    if (size < qint64(2 * kHuge))
        return;
    const quintptr begin = (quintptr(data) + kHuge - 1) & ~(kHuge - 1);
    const quintptr end = (quintptr(data) + quintptr(size)) & ~(kHuge - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    Q_UNUSED(data);
    Q_UNUSED(size);
#endif
}

} // namespace

ReadResult readWholeFile(const QString& path, QByteArray& out, qint64 maxSize)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return ReadResult::OpenFailed;
    qint64 size = file.size();
    if (size > maxSize)
        return ReadResult::TooLarge;
    if (size < (4 << 20) || size > kMaxInputFileSize || file.isSequential()) {
        out = file.readAll();
        if (file.error() != QFileDevice::NoError)
            return ReadResult::ReadFailed;
        return ReadResult::Ok;
    }
    // Read as readAll would: what the file holds, up to its end.
    QByteArray bytes(int(size), Qt::Uninitialized);
    adviseHugePages(bytes.data(), size);
    qint64 done = 0;
    while (done < size) {
        const qint64 n = file.read(bytes.data() + done, size - done);
        if (n < 0)
            return ReadResult::ReadFailed;
        if (n == 0)
            break;
        done += n;
    }
    bytes.truncate(int(done));
    // A file that grew meanwhile gives the rest as readAll would.
    if (done == size && !file.atEnd())
        bytes.append(file.readAll());
    if (file.error() != QFileDevice::NoError)
        return ReadResult::ReadFailed;
    out = bytes;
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
