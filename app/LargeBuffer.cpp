#include "LargeBuffer.h"

#if defined(Q_OS_LINUX)
#include <sys/mman.h>
#include <unistd.h>
#endif

void adviseLargeBuffer(char* data, qint64 size)
{
#if defined(Q_OS_LINUX) && defined(MADV_HUGEPAGE)
    constexpr quintptr kHuge = 2u << 20;
    if (size < qint64(2 * kHuge))
        return;
    // Every page the buffer touches, not only its whole huge pages: a large
    // allocation is a mapping of its own, and advice on part of it splits
    // it in two, after which the system can no longer move it to grow it.
    const quintptr page = quintptr(sysconf(_SC_PAGESIZE));
    const quintptr begin = quintptr(data) & ~(page - 1);
    const quintptr end = (quintptr(data) + quintptr(size) + page - 1) & ~(page - 1);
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

void growLargeBuffer(QByteArray& buffer, qint64 size)
{
    Q_ASSERT(size <= kMaxByteArraySize);
    const int n = int(size);
    if (n <= buffer.size())
        return;
    // reserve allocates exactly; resize alone would round up to a power of two.
    buffer.reserve(n);
    buffer.resize(n);
    adviseLargeBuffer(buffer.data(), buffer.size());
}
