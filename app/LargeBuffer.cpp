#include "LargeBuffer.h"

#include "FileIo.h"

#include <QFile>

#if defined(Q_OS_LINUX)
#include <sys/mman.h>
#endif

void adviseLargeBuffer(char* data, qint64 size)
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

QByteArray largeBuffer(int size)
{
    QByteArray b(qMax(size, 0), Qt::Uninitialized);
    adviseLargeBuffer(b.data(), b.size());
    return b;
}

bool readLargeFile(const QString& path, QByteArray* out)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 size = file.size();
    if (size < 0 || size > kMaxInputFileSize)
        return false;
    QByteArray data = largeBuffer(int(size));
    qint64 done = 0;
    while (done < size) {
        const qint64 n = file.read(data.data() + done, size - done);
        if (n <= 0)
            return false;
        done += n;
    }
    *out = data;
    return true;
}
