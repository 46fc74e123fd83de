#pragma once

#include "CrcFold.h"

#include <QByteArray>
#include <QtGlobal>
#include <cstddef>

// CRC-16/ARC: reflected polynomial 0xA001, initial value 0, no final
// inversion. An empty range gives 0.
quint16 crc16(const void* data, size_t length);
quint16 crc16(const QByteArray& data);

// Runs the register over more bytes, so that a package can be checked
// piece by piece while it is read or written. Takes the fastest method the
// processor has.
quint16 crc16Update(quint16 crc, const void* data, size_t length);

// The same with the given method (one the processor lacks runs as the
// best it has), so that tests can hold every method against the others.
quint16 crc16UpdateBy(CrcMethod method, quint16 crc, const void* data, size_t length);

// CRC-16 of A followed by B from the CRCs of A and B and the length of B,
// without the bytes: a package's check follows from its entries' checks.
quint16 crc16Combine(quint16 crcA, quint16 crcB, quint64 lengthB);
