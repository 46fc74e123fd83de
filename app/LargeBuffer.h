#pragma once

#include <QByteArray>
#include <QString>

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

// `buffer` grown to `size` bytes (at most kMaxByteArraySize) keeping its
// content; the new bytes are uninitialised. The allocation is exactly that
// size, so a large one is moved by the system (mremap) rather than copied.
void growLargeBuffer(QByteArray& buffer, qint64 size);
