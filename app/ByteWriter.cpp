#include "ByteWriter.h"

#include <QtEndian>

namespace ByteWriter {

namespace {

template <typename T>
void append(QByteArray& out, T v)
{
    char b[sizeof(T)];
    qToLittleEndian(v, b);
    out.append(b, int(sizeof(T)));
}

} // namespace

void appendU16(QByteArray& out, quint16 v)
{
    append(out, v);
}

void appendU32(QByteArray& out, quint32 v)
{
    append(out, v);
}

void appendU64(QByteArray& out, quint64 v)
{
    append(out, v);
}

// Out of line: GCC takes a QByteArray's data() for the shared empty array
// and warns about every inlined store through it.
void putU16(void* at, quint16 v)
{
    qToLittleEndian(v, at);
}

void putU32(void* at, quint32 v)
{
    qToLittleEndian(v, at);
}

void putU64(void* at, quint64 v)
{
    qToLittleEndian(v, at);
}

} // namespace ByteWriter
