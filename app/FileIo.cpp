#include "FileIo.h"
#include "FileIoInternal.h"
#include "Format.h"

#include "LargeBuffer.h"
#include "Logger.h"
#include "Temporaries.h"

#include <QBuffer>
#include <QFileInfo>
#include <QRandomGenerator>

#include <map>
#include <mutex>
#include <set>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>


namespace {

// Room added first when a regular file turns out longer than its size.
constexpr qint64 kFirstGrowth = 1 << 20;
// What a full buffer reads to tell the end from more.
constexpr int kProbe = 16 << 10;
// The pipe an input comes through, at most what an unprivileged process
// may ask for by default.
constexpr int kPipeSize = 1 << 20;

std::atomic<ReadObserver> gReadObserver{nullptr};

// n, or less so as to end on the line after `at`.
qint64 toLine(qint64 at, qint64 n)
{
    const qint64 head = qint64(kReadAlignment - quint64(at) % kReadAlignment) % qint64(kReadAlignment);
    return head != 0 && head < n ? head : n;
}

void observeRead(const char* to, qint64 n, qint64 at)
{
    if (ReadObserver observer = gReadObserver.load(std::memory_order_relaxed))
        observer(to, n, at);
}

} // namespace

qint64 readInto(int fd, char* to, qint64 n, qint64 at)
{
    n = toLine(at, std::min<qint64>(n, 1 << 30));
    observeRead(to, n, at);
    for (;;) {
        const ssize_t got = ::read(fd, to, size_t(n));
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

qint64 readInto(QFileDevice& file, char* to, qint64 n)
{
    const qint64 at = file.pos();
    n = toLine(at, n);
    observeRead(to, n, at);
    return file.read(to, n);
}

void setReadObserver(ReadObserver observer)
{
    gReadObserver.store(observer);
}

bool isRegularInput(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

ReadStatus readWholeFile(const QString& path, QByteArray& out, qint64 maxSize)
{
    struct stat st;
    const int fd = openInputFile(path, &st);
    if (fd < 0) {
        ReadStatus status;
        status.bound = std::min(maxSize, kMaxInputFileSize);
        status.result = ReadResult::OpenFailed;
        status.error = errno;
        return status;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    return readOpenInput(fd, st, out, maxSize);
}

ReadStatus readOpenInput(int fd, const struct stat& st, QByteArray& out, qint64 maxSize)
{
    ReadStatus status;
    status.bound = std::min(maxSize, kMaxInputFileSize);
    auto fail = [&](ReadResult result) {
        status.result = result;
        if (result != ReadResult::TooLarge)
            status.error = errno;
        return status;
    };
    const bool regular = S_ISREG(st.st_mode);
    if (!regular)
        status.bound = std::min(status.bound, kMaxStreamInputSize);
#ifdef F_SETPIPE_SZ
    // A pipe of 64 KiB makes its writer and this reader take turns for
    // every 64 KiB, each turn a wake-up on either side; with a larger pipe
    // the writer runs ahead and each read takes more. Where the system
    // allows no more, the pipe stays as it is.
    if (S_ISFIFO(st.st_mode))
        fcntl(fd, F_SETPIPE_SZ, kPipeSize);
#endif
    if (regular && st.st_size > status.bound)
        return fail(ReadResult::TooLarge);

    // A regular file in one piece of the size it promised, starting on a
    // line as every read of ours does; past that (a file that grew) the
    // room doubles up to the bound, into a new buffer of the same kind.
    // Anything else gets the whole bound at once: the pages it never fills
    // cost nothing, and a buffer that never moves keeps its huge pages (a
    // move splits them, and walking the data then costs several times as
    // much).
    QByteArray data = regular ? readBuffer(int(st.st_size)) : largeBuffer(int(status.bound));
    char* at = readSpace(data);
    qint64 have = 0;
    for (;;) {
        if (have < data.size()) {
            const qint64 n = readInto(fd, at + have, data.size() - have, have);
            if (n < 0)
                return fail(ReadResult::ReadFailed);
            if (n == 0)
                break;
            have += n;
            continue;
        }
        alignas(kReadAlignment) char probe[kProbe + kReadAlignment];
        const qint64 n = readInto(fd, probe + have % kReadAlignment, kProbe, have);
        if (n < 0)
            return fail(ReadResult::ReadFailed);
        if (n == 0)
            break;
        if (n > status.bound - have)
            return fail(ReadResult::TooLarge);
        QByteArray grown = readBuffer(int(std::min(status.bound, std::max({have + n, 2 * have, kFirstGrowth}))));
        char* to = readSpace(grown);
        memcpy(to, at, size_t(have));
        memcpy(to + have, probe + have % kReadAlignment, size_t(n));
        data = grown;
        at = to;
        have += n;
    }
    if (regular) {
        // Room never filled was never touched, and costs no memory.
        cutReadBuffer(data, int(have));
    } else {
        // The room never filled goes back (in place: the system shrinks it).
        data.resize(int(have));
        data.squeeze();
    }
    out = data;
    return status;
}

void logReadFailure(const Logger& log, const QString& path, const ReadStatus& status, const char* openFailure)
{
    const QByteArray name = path.toUtf8();
    switch (status.result) {
    case ReadResult::Ok:
        break;
    case ReadResult::OpenFailed:
        log.error("%s%s", formatByteArray(openFailure, name.constData()).constData(),
                  errorCause(status.error).constData());
        break;
    case ReadResult::TooLarge:
        log.error("%s is larger than %lld bytes", name.constData(), static_cast<long long>(status.bound));
        break;
    case ReadResult::ReadFailed:
        log.error("failed to read %s%s", name.constData(), errorCause(status.error).constData());
        break;
    }
}

bool readInputFile(const Logger& log, const QString& path, QByteArray& out, qint64 maxSize)
{
    const ReadStatus status = readWholeFile(path, out, maxSize);
    logReadFailure(log, path, status);
    return status.ok();
}

bool isEmptyFile(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

ReadStatus openTextInput(const QString& path, QBuffer& buffer, qint64 maxSize)
{
    QByteArray bytes;
    ReadStatus status = readWholeFile(path, bytes, maxSize);
    if (!status.ok())
        return status;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        status.result = ReadResult::ReadFailed;
    return status;
}

bool openTextInput(const Logger& log, const QString& path, QBuffer& buffer, qint64 maxSize)
{
    const ReadStatus status = openTextInput(path, buffer, maxSize);
    logReadFailure(log, path, status);
    return status.ok();
}


// ---- resources, names, inputs, standard output ----------------------------

bool isResourceError(int err)
{
    switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EIO:
    case ENOMEM:
        return true;
    default:
        return false;
    }
}

QByteArray errorCause(int err)
{
    if (err == 0)
        return QByteArray();
    QByteArray text = strerror(err);
    if (!text.isEmpty())
        text[0] = char(tolower(uchar(text.at(0))));
    return ": " + text;
}
