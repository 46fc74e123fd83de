#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

// 0xAD packets: start byte, big-endian length N (total - 4), flow id,
// payload, XOR checksum. The Brelink link frames with 0xBB the same way.

// XOR of data[3] .. data[length - 2]; 0 for length 4 or less.
quint8 hostPacketChecksum(const char* data, int length);
inline quint8 hostPacketChecksum(const QByteArray& packet)
{
    return hostPacketChecksum(packet.constData(), packet.size());
}

// The escaped form the debug UARTs carry: 0x11, 0x13 and 0x5C go as 0x5C
// and the complemented byte.
QByteArray escapeHostPacket(const QByteArray& packet);

// NAK of the service flow: AD 00 02 FD FF 02.
bool isHostNak(const QByteArray& packet);
// Host event: AD 00 06 FF 00, event word (LE), checksum.
bool isHostEvent(const QByteArray& packet);
quint32 hostEventWord(const QByteArray& packet);

// Splits the received byte stream of one link into packets; no I/O.
class HostPacketParser
{
public:
    explicit HostPacketParser(int kind);

    // Settings of the link kind; drops buffered bytes and the pending read.
    void setKind(int kind);
    void feed(const QByteArray& bytes);
    void feed(const char* data, int size);
    // Next whole packet, or empty when none is complete yet.
    QByteArray takePacket();
    // The single read the check mode may pull out of a long packet; (0, 0)
    // means none.
    void setPendingRead(quint8 rid, quint8 size);
    // Throws away the bytes not yet cut into a packet and an escape left
    // open. After a lost or cut byte the buffer holds the head of a packet
    // that will never be whole, or a start byte found inside data: kept, it
    // would swallow the next replies.
    void dropPartial();

    int bufferedSize() const { return buffer.size() - head; }
    // Bytes moved to the front of the buffer, all told: about once each,
    // however many packets wait in it (for tests).
    quint64 bytesMoved() const { return moved; }
    // The first `count` buffered bytes (fewer when fewer are buffered).
    QByteArray peek(int count) const { return buffer.mid(head, qMin(count, bufferedSize())); }

    int kind = 0;
    quint8 startByte = 0xAD;
    bool escaping = false;
    quint8 escapeByte = 0x5C;
    quint8 unescapeMask = 0;
    bool checkMode = false;
    quint8 pendingRid = 0;
    quint8 pendingSize = 0;
    QList<quint8> uncheckedFlows;

private:
    QByteArray cut(int pos, int length);
    int shortPacketAt(const uchar* d, int n, int p) const;
    void compact();

    // Packets are taken from the front by advancing head; the consumed
    // front is dropped on a feed once it is half the buffer, so parsing
    // stays linear also when a reader takes one packet per read and leaves
    // the rest waiting.
    QByteArray buffer;
    int head = 0;
    quint64 moved = 0;
    bool unchecked[256];
};
