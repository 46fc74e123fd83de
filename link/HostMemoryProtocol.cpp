#include "HostMemoryProtocol.h"

#include "HostPacket.h"

#include <cstring>

namespace HostMemory {

static void putLe32(char* p, quint32 v)
{
    p[0] = char(v);
    p[1] = char(v >> 8);
    p[2] = char(v >> 16);
    p[3] = char(v >> 24);
}

static QByteArray header(int total, quint8 flow, quint8 code, quint32 address)
{
    QByteArray p(total, '\0');
    const int n = total - 4;
    p[0] = char(0xAD);
    p[1] = char(n >> 8);
    p[2] = char(n);
    p[3] = char(flow);
    p[4] = char(code);
    putLe32(p.data() + 5, address);
    return p;
}

QByteArray readRequest(quint8 flow, quint8 code, quint32 address, quint8 rid)
{
    QByteArray p = header(11, flow, code, address);
    p[9] = char(rid);
    p[10] = char(hostPacketChecksum(p));
    return p;
}

QByteArray writeRequest(quint8 flow, quint8 code, quint32 address, const void* data, int size)
{
    QByteArray p = header(size + 10, flow, code, address);
    if (size > 0)
        memcpy(p.data() + 9, data, size_t(size));
    p[size + 9] = char(hostPacketChecksum(p));
    return p;
}

QByteArray blockReadRequest(quint8 code, quint32 address, quint8 rid, quint16 length)
{
    QByteArray p = header(13, UartFlow, code, address);
    p[9] = char(rid);
    p[10] = char(length);
    p[11] = char(length >> 8);
    p[12] = char(hostPacketChecksum(p));
    return p;
}

}  // namespace HostMemory
