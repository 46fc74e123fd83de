#include "LargeBuffer.h"

#include <cstdlib>
#include <new>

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

QByteArray readBuffer(int size, int phase)
{
    Q_ASSERT(size >= 0 && size <= kMaxByteArraySize && phase >= 0 && phase < int(kReadAlignment));
    if (qint64(size) > kMaxByteArraySize - qint64(kReadAlignment) * 2)
        return largeBuffer(size);
    // Qt places the data of an array it allocates at any alignment asked
    // for; `phase` more bytes of room let it start that far past the line.
    QArrayData* d = QArrayData::allocate(sizeof(char), kReadAlignment, size_t(size) + size_t(phase) + 1);
    if (!d)
        throw std::bad_alloc();
    d->offset += phase;
    // Counted from the data as it now starts, so that no resize writes past it.
    d->alloc = uint(size) + 1;
    d->size = size;
    static_cast<char*>(d->data())[size] = '\0';
    QByteArray buffer(QByteArrayDataPtr{static_cast<QByteArrayData*>(d)});
    adviseLargeBuffer(readSpace(buffer), size);
    return buffer;
}

char* readSpace(QByteArray& buffer)
{
    return buffer.isDetached() ? const_cast<char*>(buffer.constData()) : buffer.data();
}

void cutReadBuffer(QByteArray& buffer, int size)
{
    Q_ASSERT(size <= buffer.size());
    // Smaller, an array of another's data only takes its new size.
    buffer.resize(size);
    readSpace(buffer)[size] = '\0';
}

void ReadPiece::Free::operator()(char* p) const
{
    std::free(p);
}

ReadPiece::ReadPiece(qint64 size) : size_(size)
{
    const size_t room = (size_t(qMax<qint64>(size, 1)) + kReadAlignment - 1) & ~size_t(kReadAlignment - 1);
    data_.reset(static_cast<char*>(std::aligned_alloc(kReadAlignment, room)));
    if (!data_)
        throw std::bad_alloc();
}
