#pragma once

#include "Crc16.h"
#include "PacFile.h"

#include <QByteArray>
#include <QtEndian>

namespace fuzz {

// Gives a pac package the size field and both CRCs its bytes need, so that
// mutations reach the records, the XML and the entries.
inline void fixPacChecks(QByteArray& pac)
{
    if (pac.size() < int(PacFile::kHeaderSize))
        return;
    const auto put = [&pac](int at, quint32 value, int size) {
        char field[4];
        qToLittleEndian<quint32>(value, field);
        pac.replace(at, size, field, size);
    };
    put(48, quint32(pac.size()), 4);
    put(2120, crc16(pac.constData(), 2120), 2);
    put(2122, crc16(pac.constData() + PacFile::kHeaderSize, size_t(pac.size()) - PacFile::kHeaderSize), 2);
}

} // namespace fuzz
