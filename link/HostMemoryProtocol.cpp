/*
 * Builds the 0xAD request packets of the host memory protocol: each request puts an address, then
 * a rid, data or a length, into a body, and packet() frames that body with a length field, flow,
 * code and a trailing checksum.
 */
#include "HostMemoryProtocol.h"

#include "ByteWriter.h"
#include "HostPacket.h"

namespace HostMemory {

QByteArray packet(quint8 flow, quint8 code, const QByteArray& body)
{
    // Six bytes frame the body: the start byte, two length bytes, flow, code and checksum. A
    // 5-byte read body gives 11 bytes and a length field of 7.
    const int total = body.size() + 6;
    if (total - 4 > 0xFFFF)
        return QByteArray();  // the length field cannot describe it
    QByteArray p;
    p.reserve(total);
    p.append(char(0xAD));
    p.append(char((total - 4) >> 8));
    p.append(char(total - 4));
    p.append(char(flow));
    p.append(char(code));
    p.append(body);
    p.append('\0');
    // The zero appended above holds the checksum's place; hostPacketChecksum stops before the last
    // byte, so the placeholder never enters the sum.
    p[total - 1] = char(hostPacketChecksum(p));
    return p;
}

static QByteArray addressed(quint32 address, int extra)
{
    QByteArray body;
    body.reserve(4 + extra);
    ByteWriter::appendU32(body, address);
    return body;
}

QByteArray readRequest(quint8 flow, quint8 code, quint32 address, quint8 rid)
{
    QByteArray body = addressed(address, 1);
    body.append(char(rid));
    return packet(flow, code, body);
}

QByteArray writeRequest(quint8 flow, quint8 code, quint32 address, const void* data, int size)
{
    QByteArray body = addressed(address, size);
    if (size > 0)
        body.append(static_cast<const char*>(data), size);
    return packet(flow, code, body);
}

QByteArray blockReadRequest(quint8 code, quint32 address, quint8 rid, quint16 length)
{
    QByteArray body = addressed(address, 3);
    body.append(char(rid));
    ByteWriter::appendU16(body, length);
    return packet(UartFlow, code, body);
}

}  // namespace HostMemory
