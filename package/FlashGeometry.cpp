/*
 * Geometry helpers for the FBD layouts: a CRC-8/ROHC, the one-byte tag built from it, parsing of
 * "start,size,eb_size,pb_size" text, and the block counts and sizes a geometry yields for layout
 * version 1 or 2.
 */
#include "FlashGeometry.h"

#include "ByteWriter.h"
#include "Format.h"
#include "Logger.h"

#include <QStringList>

quint8 crc8Rohc(const uchar* data, int length)
{
    quint8 crc = 0xFF;
    for (int i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? quint8((crc >> 1) ^ 0xE0) : quint8(crc >> 1);
    }
    return crc;
}

quint8 geometryTag(const FlashGeometry& geometry)
{
    // The 20 bytes are the layout version word followed by the four fields, each stored with
    // ByteWriter::putU32.
    uchar bytes[20];
    ByteWriter::putU32(bytes, 0x00020000);
    ByteWriter::putU32(bytes + 4, geometry.phys_start);
    ByteWriter::putU32(bytes + 8, geometry.phys_size);
    ByteWriter::putU32(bytes + 12, geometry.eb_size);
    ByteWriter::putU32(bytes + 16, geometry.pb_size);
    quint8 tag = crc8Rohc(bytes, sizeof bytes);
    // CRC 0 becomes 1 and 0xFF becomes 0x7F; every other value is kept, so two geometries can
    // share a tag.
    if (tag == 0)
        tag = 1;
    else if (tag == 0xFF)
        tag = 0x7F;
    return tag;
}

bool parseFlashGeometry(const Logger& log, const char* name, const QString& text, FlashGeometry* geometry)
{
    // KeepEmptyParts keeps the field count honest: "1,,2,3" is four parts, and the empty one then
    // fails as a number instead of shifting the fields.
    const QStringList parts = text.split(',', Qt::KeepEmptyParts);
    if (parts.size() != 4) {
        log.error("invalid %s %s, start,size,eb_size,pb_size expected", name, text.toUtf8().constData());
        return false;
    }
    const char* fields[4] = {"start", "size", "eb_size", "pb_size"};
    quint32* values[4] = {&geometry->phys_start, &geometry->phys_size, &geometry->eb_size, &geometry->pb_size};
    for (int i = 0; i < 4; ++i) {
        const QByteArray field = QByteArray(name) + " " + fields[i];
        // Fields before a failing one are already stored, so a false result can leave *geometry
        // partly filled.
        if (!readNumberText(log, field.constData(), parts.at(i), *values[i]))
            return false;
    }
    return true;
}

namespace fbd {

bool divisible(const FlashGeometry& g)
{
    // The zero checks come before the modulo, so a zero size gives false instead of dividing by
    // zero.
    return g.phys_size != 0 && g.eb_size != 0 && g.pb_size != 0 && g.phys_size % g.eb_size == 0 &&
           g.eb_size % g.pb_size == 0;
}

qint64 lbCount(const FlashGeometry& g, int version)
{
    const qint64 ebCount = g.phys_size / g.eb_size;
    const qint64 pbPerEb = g.eb_size / g.pb_size;
    // Needs nonzero eb_size and pb_size. For example, size 0x100000, eb 0x10000 and pb 0x1000 give
    // 16 erase blocks of 16 PBs: version 1 yields 15 * 15 - 1 = 224 LBs and version 2 yields 16 *
    // 15 - 1 = 239.
    return version == 1 ? (pbPerEb - 1) * (ebCount - 1) - 1 : pbPerEb * (ebCount - 1) - 1;
}

FbdevNumbers numbers(const FlashGeometry& g, int version)
{
    FbdevNumbers n;
    n.ebCount = g.phys_size / g.eb_size;
    n.pbCount = g.phys_size / g.pb_size;
    n.pbPerEb = g.eb_size / g.pb_size;
    // A version-2 LB loses kV2Overhead bytes of its PB, so a 4096-byte PB gives 4084.
    n.lbSize = version == 1 ? g.pb_size : g.pb_size - kV2Overhead;
    const qint64 count = lbCount(g, version);
    // A count of 0 or less is stored as 0.
    n.lbCount = count > 0 ? quint32(count) : 0;
    return n;
}

} // namespace fbd
