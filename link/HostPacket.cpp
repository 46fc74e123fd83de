/*
 * Checksums, escapes and recognizes host packets, and cuts one link's received bytes into them.
 * feed() appends bytes to a buffer, undoing the 0x5C escapes when the kind uses them; takePacket()
 * cuts packets from head, and compact() trims the consumed front on a later feed. In check mode a
 * packet whose checksum fails, or whose flow is unchecked, is searched for a shorter flow-0xFF
 * packet inside it (an event or the pending read's reply).
 */
#include "HostPacket.h"

#include "ByteReader.h"
#include "DeviceChannel.h"

#include <cstring>

// XORs 8-byte words, then the 8 bytes of the result, which equals the XOR of every byte whatever
// the byte order; the tail under 8 bytes is added one by one.
quint8 hostPacketChecksum(const char* data, int length)
{
    if (length <= 4)
        return 0;
    const uchar* p = reinterpret_cast<const uchar*>(data) + 3;
    int n = length - 4;
    quint64 wide = 0;
    while (n >= 8) {
        quint64 w;
        memcpy(&w, p, 8);
        wide ^= w;
        p += 8;
        n -= 8;
    }
    quint8 sum = 0;
    for (int i = 0; i < 8; i++)
        sum ^= quint8(wide >> (8 * i));
    while (n-- > 0)
        sum ^= *p++;
    return sum;
}

static inline bool needsEscape(uchar b)
{
    return b == 0x11 || b == 0x13 || b == 0x5C;
}

QByteArray escapeHostPacket(const QByteArray& packet)
{
    const uchar* src = reinterpret_cast<const uchar*>(packet.constData());
    const int size = packet.size();
    int extra = 0;
    // The escapes are counted first, so the output is allocated once and a packet with none comes
    // back as it is.
    for (int i = 0; i < size; i++)
        extra += needsEscape(src[i]);
    if (extra == 0)
        return packet;
    QByteArray out(size + extra, Qt::Uninitialized);
    uchar* dst = reinterpret_cast<uchar*>(out.data());
    for (int i = 0; i < size; i++) {
        uchar b = src[i];
        if (needsEscape(b)) {
            *dst++ = 0x5C;
            *dst++ = uchar(~b);
        } else {
            *dst++ = b;
        }
    }
    return out;
}

bool isHostNak(const QByteArray& packet)
{
    // The checksum of FD FF is 0x02, so a 6-byte packet must end in 0x02; the length bytes are not
    // checked.
    return packet.size() == 6 && quint8(packet[3]) == 0xFD && quint8(packet[4]) == 0xFF &&
           quint8(packet[5]) == hostPacketChecksum(packet);
}

bool isHostEvent(const QByteArray& packet)
{
    return packet.size() == 10 && quint8(packet[3]) == 0xFF && quint8(packet[4]) == 0 &&
           quint8(packet[9]) == hostPacketChecksum(packet);
}

quint32 hostEventWord(const QByteArray& packet)
{
    if (packet.size() < 9)
        return 0;
    return ByteReader::u32At(packet.constData() + 5);
}

HostPacketParser::HostPacketParser(int kind)
{
    // A table indexed by flow byte, so takePacket() tests a flow without a search.
    uncheckedFlows = {0x80, 0x81, 0x83, 0x8C, 0x96, 0x97, 0x98, 0x99};
    memset(unchecked, 0, sizeof(unchecked));
    for (quint8 f : uncheckedFlows)
        unchecked[f] = true;
    setKind(kind);
}

void HostPacketParser::setKind(int k)
{
    kind = k;
    switch (k) {
    case DeviceChannel::DebugHost:
        startByte = 0xAD, escaping = true, checkMode = true;
        break;
    case DeviceChannel::DebugUart:
        startByte = 0xAD, escaping = true, checkMode = false;
        break;
    case DeviceChannel::Brelink:
        startByte = 0xBB, escaping = false, checkMode = false;
        break;
    default:
        startByte = 0xAD, escaping = false, checkMode = false;
        break;
    }
    // A kind change starts over: no half escape, buffered byte or pending read carries into the
    // new kind.
    unescapeMask = 0;
    buffer.clear();
    head = 0;
    pendingRid = 0;
    pendingSize = 0;
}

void HostPacketParser::setPendingRead(quint8 rid, quint8 size)
{
    pendingRid = rid;
    pendingSize = size;
}

void HostPacketParser::dropPartial()
{
    buffer.clear();
    head = 0;
    unescapeMask = 0;
}

void HostPacketParser::compact()
{
    if (head == 0)
        return;
    if (head >= buffer.size()) {
        buffer.clear();
    } else {
        // Trims only once the consumed front is at least half: with 100 bytes and head 60 the 40
        // kept bytes move; with head 40 nothing moves.
        if (head < buffer.size() / 2)
            return;
        moved += quint64(buffer.size() - head);
        buffer.remove(0, head);
    }
    head = 0;
}

void HostPacketParser::feed(const QByteArray& bytes)
{
    feed(bytes.constData(), bytes.size());
}

void HostPacketParser::feed(const char* data, int size)
{
    compact();
    if (size <= 0)
        return;
    if (!escaping) {
        buffer.append(data, size);
        return;
    }
    const int old = buffer.size();
    buffer.resize(old + size);
    uchar* dst = reinterpret_cast<uchar*>(buffer.data()) + old;
    uchar* const begin = dst;
    const uchar* src = reinterpret_cast<const uchar*>(data);
    // The mask carries across feeds, so an escape byte ending one read complements the first byte
    // of the next.
    quint8 mask = unescapeMask;
    for (int i = 0; i < size; i++) {
        uchar b = src[i];
        if (b == escapeByte) {
            mask = 0xFF;
        } else {
            *dst++ = b ^ mask;
            mask = 0;
        }
    }
    unescapeMask = mask;
    buffer.resize(old + int(dst - begin));
}

// Removes `length` bytes at `pos` (relative to head) and returns them; the
// bytes before pos move up and stay at the front.
QByteArray HostPacketParser::cut(int pos, int length)
{
    char* d = buffer.data() + head;
    QByteArray out(d + pos, length);
    // The pos bytes before the packet shift forward by length to sit at the new head: with pos 2
    // and length 10 they move to offsets 10 and 11, and head advances by 10.
    if (pos > 0)
        memmove(d + length, d, size_t(pos));
    head += length;
    if (head == buffer.size()) {
        buffer.clear();
        head = 0;
    }
    return out;
}

int HostPacketParser::shortPacketAt(const uchar* d, int n, int p) const
{
    // A short packet needs 7 bytes, the start byte and flow 0xFF; code 0 is an event, which must
    // be exactly 10 bytes with a matching checksum.
    if (n - p < 7 || d[p] != startByte || d[p + 3] != 0xFF)
        return 0;
    const int len = ((d[p + 1] << 8) | d[p + 2]) + 4;
    if (n - p < len)
        return 0;
    const char* at = reinterpret_cast<const char*>(d + p);
    if (d[p + 4] == 0) {
        if (len == 10 && d[p + 9] == hostPacketChecksum(at, 10))
            return 10;
        return 0;
    }
    // With no pending read, any flow-0xFF packet is taken by its length alone; with one, only the
    // reply carrying that rid, size + 6 bytes long, with a matching checksum.
    if (pendingRid == 0)
        return len;
    if (d[p + 4] == pendingRid && len == pendingSize + 6 && d[p + len - 1] == hostPacketChecksum(at, len))
        return len;
    return 0;
}

QByteArray HostPacketParser::takePacket()
{
    for (;;) {
        const int n = buffer.size() - head;
        if (n <= 0)
            return QByteArray();
        const uchar* d = reinterpret_cast<const uchar*>(buffer.constData()) + head;
        if (d[0] != startByte) {
            const void* at = memchr(d, startByte, size_t(n));
            if (!at) {
                buffer.clear();
                head = 0;
                return QByteArray();
            }
            head += int(static_cast<const uchar*>(at) - d);
            continue;
        }
        if (n < 4)
            return QByteArray();
        const int total = ((d[1] << 8) | d[2]) + 4;
        const quint8 flow = d[3];
        if (!checkMode) {
            if (n >= total)
                return cut(0, total);
            return QByteArray();
        }

        if (!unchecked[flow] && n >= total &&
            d[total - 1] == hostPacketChecksum(reinterpret_cast<const char*>(d), total))
            return cut(0, total);
        if (n < 8)
            return QByteArray();
        // Before the whole packet is in, a short packet at offset 1 or 2 can already be pulled
        // out.
        for (int p = 1; p <= 2; p++) {
            if (int len = shortPacketAt(d, n, p))
                return cut(p, len);
        }
        if (n < total)
            return QByteArray();
        for (int p = 3; p < total - 7;) {
            const void* at = memchr(d + p, startByte, size_t(total - 7 - p));
            if (!at)
                break;
            p = int(static_cast<const uchar*>(at) - d);
            if (int len = shortPacketAt(d, n, p))
                return cut(p, len);
            p++;
        }
        // Nothing found inside: the packet is cut unchecked once 9 more bytes follow it, or no
        // other start byte is buffered; with total 20 that means 29 bytes.
        if (n >= total + 9 || !memchr(d + 1, startByte, size_t(n - 1)))
            return cut(0, total);
        return QByteArray();
    }
}
