// What the link targets hold the 0xAD packet and 0xBB frame parser to: a
// decoder of their own, written from the wire layout and the cutting rules
// alone (plain loops over one buffer, none of the product's codec), fed the
// same reads; and read sizes taken from the input, so that every byte may
// end a read.
#pragma once

#include "FormatChecks.h"
#include "FuzzSupport.h"

#include <QByteArray>
#include <QVector>

namespace fuzz {

// The sizes of the reads a port or socket delivers: a count byte, then that
// many sizes of 1 to 256 bytes, used in turn.
class ReadSizes
{
public:
    explicit ReadSizes(Steering& in)
    {
        const int count = 1 + in.byte() % 8;
        for (int i = 0; i < count; ++i)
            sizes_.append(1 + in.byte());
    }
    int next() { return sizes_[turn_++ % sizes_.size()]; }

private:
    QVector<int> sizes_;
    int turn_ = 0;
};

// 0xAD packets (0xBB frames with that start byte): the start byte, a
// big-endian length N, then N + 1 bytes; the receiver drops what comes
// before a start byte, undoes the 0x5C escapes of the debug links (the mask
// kept from one read to the next) and, on the debug-host link, pulls short
// replies and events out of long packets that interleave them.
class ReferenceHostParser
{
public:
    ReferenceHostParser(quint8 startByte, bool escaping, bool checked)
        : start(startByte), escaping(escaping), checked(checked)
    {
    }

    void setPendingRead(quint8 rid, quint8 size)
    {
        pendingRid = rid;
        pendingSize = size;
    }

    void feed(const char* bytes, int size)
    {
        for (int i = 0; i < size; ++i) {
            const quint8 b = quint8(bytes[i]);
            if (escaping && b == 0x5C) {
                mask = 0xFF;
                continue;
            }
            buffer.append(char(b ^ mask));
            mask = 0;
        }
    }

    // The next whole packet; empty when none is whole yet.
    QByteArray take()
    {
        for (;;) {
            const int first = buffer.indexOf(char(start), head);
            if (first < 0) {
                buffer.clear();
                head = 0;
                return QByteArray();
            }
            head = first;
            const int n = size();
            if (n < 4)
                return QByteArray();
            const int total = lengthAt(0) + 4;
            if (!checked)
                return n >= total ? cut(0, total) : QByteArray();
            if (!isUnchecked(at(3)) && n >= total && at(total - 1) == checksum(0, total))
                return cut(0, total);
            if (n < 8)
                return QByteArray();
            for (int p = 1; p <= 2; ++p) {
                if (const int length = shortPacketAt(p))
                    return cut(p, length);
            }
            if (n < total)
                return QByteArray();
            for (int p = 3; p < total - 7; ++p) {
                if (const int length = shortPacketAt(p))
                    return cut(p, length);
            }
            if (n >= total + 9 || buffer.indexOf(char(start), head + 1) < 0)
                return cut(0, total);
            return QByteArray();
        }
    }

    // What is received and not cut yet, unescaped.
    int size() const { return buffer.size() - head; }
    QByteArray buffered() const { return buffer.mid(head); }

    quint8 start;
    bool escaping;
    bool checked;
    quint8 mask = 0;
    quint8 pendingRid = 0;
    quint8 pendingSize = 0;

private:
    // Bytes before head are cut or dropped.
    QByteArray buffer;
    int head = 0;

    quint8 at(int i) const { return quint8(buffer[head + i]); }
    int lengthAt(int p) const { return at(p + 1) << 8 | at(p + 2); }

    static bool isUnchecked(quint8 flow)
    {
        for (quint8 f : {0x80, 0x81, 0x83, 0x8C, 0x96, 0x97, 0x98, 0x99}) {
            if (f == flow)
                return true;
        }
        return false;
    }

    // XOR of the bytes from the flow id up to the checksum byte of the
    // `length` bytes at p.
    quint8 checksum(int p, int length) const
    {
        quint8 x = 0;
        for (int i = p + 3; i < p + length - 1; ++i)
            x ^= at(i);
        return x;
    }

    // The length of the host event or pending read reply standing at p; 0
    // when there is none.
    int shortPacketAt(int p) const
    {
        const int left = size() - p;
        if (left < 7 || at(p) != start || at(p + 3) != 0xFF)
            return 0;
        const int length = lengthAt(p) + 4;
        if (left < length)
            return 0;
        if (at(p + 4) == 0)
            return length == 10 && at(p + 9) == checksum(p, 10) ? 10 : 0;
        if (pendingRid == 0)
            return length;
        return at(p + 4) == pendingRid && length == pendingSize + 6 && at(p + length - 1) == checksum(p, length)
                   ? length
                   : 0;
    }

    // Takes `length` bytes at p out of the buffer; the bytes before p stay.
    QByteArray cut(int p, int length)
    {
        const QByteArray packet = buffer.mid(head + p, length);
        if (p == 0)
            head += length;
        else
            buffer.remove(head + p, length);
        if (head > 4096 && head * 2 > buffer.size()) {
            buffer.remove(0, head);
            head = 0;
        }
        return packet;
    }
};

// Stops unless the parser's packet is the reference's (the message is made
// only then: it costs more than the parsing).
inline void expectSamePacket(const QByteArray& got, const QByteArray& expected, const char* link)
{
    if (got != expected)
        expect(false, "%s: cut %s, the bytes fed give %s", link, shown(got).constData(), shown(expected).constData());
}

} // namespace fuzz
