#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

// Most bytes one QByteArray holds: its allocation, a 24-byte header and the
// terminating zero included, stays within INT_MAX. A larger array throws
// std::bad_alloc, so every size computed near 2 GiB is compared with this.
constexpr qint64 kMaxByteArraySize = 0x7FFFFFE6;

// Large memory buffers are filled once from a file or the link; on Linux
// huge pages spare most of the page faults, which otherwise cost more than
// the copy itself.
void adviseLargeBuffer(char* data, qint64 size);

// An uninitialised array of `size` bytes, advised as above.
QByteArray largeBuffer(int size);

// Where a read of an input into a buffer of ours starts: the kernel's copy
// from the page cache runs several times slower on some processors (AMD
// EPYC) when the destination lies 8 or 16 bytes past a cache line, as the
// data of new char[] and of a plain QByteArray do.
constexpr quintptr kReadAlignment = 64;

// An uninitialised array of `size` bytes whose data starts `phase` bytes
// past a 64-byte line (0 to 63: the offset in the file of its first byte,
// so that each read lands line to line), zero-terminated and advised as a
// large buffer. Qt makes a plain copy of such an array before changing it
// (data(), a larger resize, append), so it is filled through readSpace and
// then read; a caller that changes it later pays one copy. Within 128
// bytes of kMaxByteArraySize there is no room for the way to the line,
// and the array is a plain one.
QByteArray readBuffer(int size, int phase = 0);

// The bytes of an unshared array, to write into without the copy data()
// makes of a readBuffer; a shared array is detached first, as data() does.
char* readSpace(QByteArray& buffer);

// A readBuffer cut to `size` (at most its size) in place, still zero-terminated.
void cutReadBuffer(QByteArray& buffer, int size);

// Memory of a fixed size for pieces of an input: 64-byte aligned, uninitialised.
class ReadPiece
{
public:
    explicit ReadPiece(qint64 size);
    char* data() const { return data_.get(); }
    qint64 size() const { return size_; }

private:
    struct Free
    {
        void operator()(char* p) const;
    };
    std::unique_ptr<char, Free> data_;
    qint64 size_;
};
