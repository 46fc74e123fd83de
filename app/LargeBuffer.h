#pragma once

#include <QByteArray>
#include <QString>

// Large memory buffers are filled once from a file or the link; on Linux
// huge pages spare most of the page faults, which otherwise cost more than
// the copy itself.
void adviseLargeBuffer(char* data, qint64 size);

// An uninitialised array of `size` bytes, advised as above.
QByteArray largeBuffer(int size);

// The whole file (below 2 GiB) into a large buffer; false when it cannot
// be opened or read whole.
bool readLargeFile(const QString& path, QByteArray* out);
