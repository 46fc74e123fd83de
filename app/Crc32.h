#pragma once

#include "CrcFold.h"

#include <QByteArray>
#include <QtGlobal>
#include <cstddef>

extern const quint32 crc32Table[256];

quint32 crc32(const uchar* data, int length);
quint32 crc32(const QByteArray& data);
// Same table, initial value 0 and no final inversion.
quint32 crc32Variant(const QByteArray& data);

// Runs the register over more bytes, without initial or final inversion,
// so that a file can be checksummed piece by piece.
quint32 crc32Update(quint32 crc, const void* data, size_t length);

// The same with the given method (one the processor lacks runs as the
// best it has; zlib's table loop does what folding leaves), so that tests
// can hold every method against the others.
quint32 crc32UpdateBy(CrcMethod method, quint32 crc, const void* data, size_t length);
