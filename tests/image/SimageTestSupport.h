#pragma once

#include "LogCapture.h"

#include <QByteArray>
#include <QtEndian>

// Little-endian header fields, read independently of the product's readers.
inline quint32 u32At(const QByteArray& b, int offset)
{
    return qFromLittleEndian<quint32>(b.constData() + offset);
}
