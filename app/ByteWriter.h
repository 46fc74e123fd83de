#pragma once

#include <QByteArray>
#include <QtGlobal>

// Little-endian fields appended to a growing block, or stored into room the
// caller has already made.
namespace ByteWriter {

void appendU16(QByteArray& out, quint16 v);
void appendU32(QByteArray& out, quint32 v);
void appendU64(QByteArray& out, quint64 v);

void putU16(void* at, quint16 v);
void putU32(void* at, quint32 v);
void putU64(void* at, quint64 v);

} // namespace ByteWriter
