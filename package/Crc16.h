#pragma once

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

// The methods, each giving the same result: the byte tables, carry-less
// multiplication on 128 bits, and on 512 bits. A method includes those
// before it; one the processor lacks runs as the best it has.
enum class Crc16Method { Table, Clmul, WideClmul };
bool crc16Supports(Crc16Method method);
quint16 crc16UpdateBy(Crc16Method method, quint16 crc, const void* data, size_t length);

// CRC-16 of A followed by B from the CRCs of A and B and the length of B,
// without the bytes: a package's check follows from its entries' checks.
quint16 crc16Combine(quint16 crcA, quint16 crcB, quint64 lengthB);
