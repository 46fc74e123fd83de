#pragma once

#include <QByteArray>

// Pieces of the GDB remote serial protocol that need no socket: hexadecimal
// digits, checksums, framing of replies and scanning of received bytes.

// Two hexadecimal characters of either case as 0..255; -1 when either is no
// hexadecimal digit.
int hexByte(char high, char low);
// The two lower-case digits of a byte, high nibble first.
QByteArray hexPair(quint8 value);
// Sum of the bytes modulo 256.
quint8 packetChecksum(const char* data, int size);
// Two lower-case digits per byte.
QByteArray hexText(const char* data, int size);

// A reply as it goes on the wire: "$", the bytes with "#", "$", "*" and "}"
// escaped as "}" and the byte XOR 0x20, "#" and the checksum of what was
// sent between "$" and "#".
QByteArray framePacket(const QByteArray& reply);

// Largest packet taken, from "$" to the second checksum digit.
const int kGdbMaxPacket = 0x4000;
// The packet size announced to the debugger (qSupported's PacketSize): the
// bytes between "$" and "#" of what it may send, so that its packets, framed,
// fit kGdbMaxPacket; and the most any reply takes on the wire, framed.
const int kGdbPacketSize = kGdbMaxPacket - 4;
// Bytes one connection may hold before they are taken as packets.
const int kGdbInputCapacity = 4 * kGdbMaxPacket;
// Replies a connection may leave unsent (its peer not reading them) before
// its next packet waits until they drain.
const qint64 kGdbUnsentLimit = 4 * kGdbPacketSize;

// How many of the `length` bytes at `address` one `m` reply carries: all
// that fit in the packet size, hexadecimal and framed; when they do not all
// fit, the part ends on a word boundary, so that the debugger asks for the
// rest from an aligned address.
quint32 gdbReadLength(quint32 address, quint32 length);

// One step over a connection's input buffer.
struct GdbInput
{
    enum Kind {
        NeedMore,     // nothing complete is left; the buffer keeps what may grow into a packet
        Packet,       // a packet with a good checksum
        BadDigits,    // the two checksum characters are not hexadecimal
        Mismatch,     // the checksum differs from the sum of the body
        Restarted,    // a "$" came before the end of the packet: the bytes before it were dropped
        Overflow,     // no end within kGdbMaxPacket bytes: the partial packet was dropped
    };
    Kind kind = NeedMore;
    QByteArray raw;     // "$", body, "#" and the two checksum characters; what was dropped
    QByteArray body;    // between "$" and "#", exactly as received
    int computed = 0;   // sum of the body
    int received = -1;  // value of the checksum characters
};

// The bytes of one connection not yet taken, and how far they are known to
// hold no end of packet, so that each arrival is searched once. Packets
// are taken from `head` on; the bytes before it go once nothing complete
// is left (NeedMore), so that many small packets in one read cost their
// bytes, not bytes times packets.
struct GdbInputBuffer
{
    QByteArray bytes;
    int head = 0;
    int searched = 0;   // from head
    quint64 worked = 0;  // bytes searched and moved, all told (for tests)
    // Bytes that may still be appended.
    int room() const { return kGdbInputCapacity - bytes.size(); }
};

// Takes the next packet off the front of the buffer. Bytes outside packets
// ("+"/"-" acknowledgements, an interrupt byte) are dropped; an incomplete
// packet stays in the buffer and gives NeedMore.
GdbInput takePacket(GdbInputBuffer& buffer);
GdbInput takePacket(QByteArray& buffer);
