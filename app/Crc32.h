#pragma once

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

// The two ways crc32Update runs the register, for tests: zlib's table
// loop, and folding with carry-less multiplication (only where
// crcFoldAvailable() says the processor has it) with the table for the
// last bytes.
quint32 crc32UpdateByTable(quint32 crc, const void* data, size_t length);
quint32 crc32UpdateByFolding(quint32 crc, const void* data, size_t length);
