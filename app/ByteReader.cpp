/*
 * Decodes fields from a byte block through the cursor pos, which each read moves forward within
 * size. Most reads go through take, which checks the bounds once. On a short block it clears ok_
 * and leaves pos where it was, so a run of fields can be read and ok() tested once. Multi-byte
 * numbers are little-endian except in the BE readers.
 */
#include "ByteReader.h"

#include <cstring>

bool ByteReader::take(quint32 n, const char** at)
{
    // Widened to 64 bits so pos + n can't wrap: pos 0xFFFFFFF0 with n 0x20 would give 0x10 in 32
    // bits and pass the test.
    if (quint64(pos) + n > size) {
        ok_ = false;
        return false;
    }
    *at = data + pos;
    pos += n;
    return true;
}

std::string ByteReader::readString()
{
    if (pos >= size)
        return std::string();
    const char* start = data + pos;
    const void* nul = memchr(start, 0, size - pos);
    // With no terminator the tail is consumed and dropped, and ok() stays set.
    if (!nul) {
        pos = size;
        return std::string();
    }
    quint32 n = quint32(static_cast<const char*>(nul) - start);
    // Past the terminator, which the result leaves out.
    pos += n + 1;
    return std::string(start, n);
}

QByteArray ByteReader::readRest()
{
    if (pos >= size)
        return QByteArray();
    QByteArray out(data + pos, int(size - pos));
    pos = size;
    return out;
}

quint32 ByteReader::readU32()
{
    quint32 value = 0;
    // Checked here rather than through take, so pos moves by 4 even when fewer bytes remain.
    if (quint64(pos) + 4 <= size) {
        const uchar* p = reinterpret_cast<const uchar*>(data + pos);
        value = quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
    } else {
        ok_ = false;
    }
    pos += 4;
    return value;
}

quint8 ByteReader::readU8()
{
    const char* at;
    return take(1, &at) ? quint8(*at) : 0;
}

quint16 ByteReader::readU16()
{
    const char* at;
    if (!take(2, &at))
        return 0;
    const uchar* p = reinterpret_cast<const uchar*>(at);
    return quint16(p[0] | p[1] << 8);
}

quint64 ByteReader::readU64()
{
    const char* at;
    if (!take(8, &at))
        return 0;
    const uchar* p = reinterpret_cast<const uchar*>(at);
    quint64 v = 0;
    // Built from the last byte down, so byte 0 ends lowest.
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

quint16 ByteReader::readU16BE()
{
    const char* at;
    if (!take(2, &at))
        return 0;
    const uchar* p = reinterpret_cast<const uchar*>(at);
    return quint16(p[0] << 8 | p[1]);
}

quint32 ByteReader::readU32BE()
{
    const char* at;
    if (!take(4, &at))
        return 0;
    const uchar* p = reinterpret_cast<const uchar*>(at);
    return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | p[3];
}

QByteArray ByteReader::readBytes(quint32 n)
{
    const char* at;
    return take(n, &at) ? QByteArray(at, int(n)) : QByteArray();
}

bool ByteReader::skip(quint32 n)
{
    const char* at;
    return take(n, &at);
}

bool ByteReader::seek(quint32 offset)
{
    // An offset equal to size is allowed: it puts the cursor at the end.
    if (offset > size) {
        ok_ = false;
        return false;
    }
    pos = offset;
    return true;
}

quint16 ByteReader::u16At(const QByteArray& bytes, qint64 at)
{
    if (at < 0 || at + 2 > bytes.size())
        return 0;
    return u16At(bytes.constData() + at);
}

quint32 ByteReader::u32At(const QByteArray& bytes, qint64 at)
{
    if (at < 0 || at + 4 > bytes.size())
        return 0;
    return u32At(bytes.constData() + at);
}
