/*
 * Implements the parts of the GDB remote protocol that need no socket. Hexadecimal conversion,
 * checksums and reply framing are pure functions over bytes. takePacket scans a connection's
 * GdbInputBuffer: it skips bytes outside packets, classifies each complete "$...#xx", and moves
 * head past it. Consumed bytes are removed only when nothing complete is left, and the searched
 * offset lets the next call resume the "#" search instead of rescanning.
 */
#include "GdbProtocol.h"

namespace {

const char kDigits[] = "0123456789abcdef";

// Accepts either case, so "A" and "a" both give 10.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

int hexByte(char high, char low)
{
    const int h = hexDigit(high);
    const int l = hexDigit(low);
    if (h < 0 || l < 0)
        return -1;
    // For example, '4' and 'F' give 4 << 4 | 15 = 0x4f.
    return (h << 4) | l;
}

QByteArray hexPair(quint8 value)
{
    QByteArray out(2, '0');
    // For example, 0xa7 gives "a7": the high nibble comes first and the digits are always lower
    // case.
    out[0] = kDigits[value >> 4];
    out[1] = kDigits[value & 0xF];
    return out;
}

quint8 packetChecksum(const char* data, int size)
{
    quint8 sum = 0;
    for (int i = 0; i < size; ++i)
        sum = quint8(sum + quint8(data[i]));
    return sum;
}

QByteArray hexText(const char* data, int size)
{
    QByteArray out;
    // The output is always exactly twice the input length.
    out.resize(size * 2);
    for (int i = 0; i < size; ++i) {
        const quint8 b = quint8(data[i]);
        out[2 * i] = kDigits[b >> 4];
        out[2 * i + 1] = kDigits[b & 0xF];
    }
    return out;
}

QByteArray framePacket(const QByteArray& reply)
{
    QByteArray out;
    out.reserve(reply.size() + 4);
    out.append('$');
    for (char c : reply) {
        // For example, "#" (0x23) goes out as "}" followed by 0x03.
        if (c == '#' || c == '$' || c == '*' || c == '}') {
            out.append('}');
            out.append(char(c ^ 0x20));
        } else {
            out.append(c);
        }
    }
    // The checksum covers the escaped bytes after "$", which are what the peer sums on receipt.
    const quint8 sum = packetChecksum(out.constData() + 1, out.size() - 1);
    out.append('#');
    out.append(hexPair(sum));
    return out;
}

quint32 gdbReadLength(quint32 address, quint32 length)
{
    // "$", two digits per byte, "#" and the checksum.
    const quint32 most = quint32(kGdbPacketSize - 4) / 2 / 4 * 4;
    if (length <= most)
        return length;
    // For example, address 0x1002 and length 10000 give 8188 - ((0x1002 + 8188) & 3) = 8186. The
    // reply then ends at 12284, a multiple of 4.
    return most - ((address + most) & 3);
}

GdbInput takePacket(GdbInputBuffer& input)
{
    QByteArray& buffer = input.bytes;
    int& head = input.head;
    GdbInput in;
    const int start = buffer.indexOf('$', head);
    input.worked += quint64((start < 0 ? buffer.size() : start + 1) - head);
    // Without a "$" everything from head on is noise, such as acknowledgements or an interrupt
    // byte, and is discarded.
    if (start < 0) {
        buffer.clear();
        head = 0;
        input.searched = 0;
        return in;
    }
    // The saved searched offset counted from the old head, so it no longer applies.
    if (start > head) {
        head = start;
        input.searched = 0;
    }
    // Nothing complete: the bytes taken before go now, in one move.
    const auto needMore = [&](int searched) {
        input.worked += quint64(buffer.size() - head);
        buffer.remove(0, head);
        head = 0;
        input.searched = searched;
        return in;
    };
    // From here on, offsets count from the "$".
    const char* const b = buffer.constData() + head;
    const int size = buffer.size() - head;
    // Up to the "#": a "$" never stands inside a packet (it is escaped), so
    // each "$" before the "#" starts the packet again; the last one counts.
    int restart = 0;
    // Positions 1 to searched already held neither "#" nor "$", because a "$" there would have
    // returned Restarted.
    int hash = qMax(input.searched, 1);
    const int from = hash;
    for (; hash < size && b[hash] != '#'; ++hash) {
        if (b[hash] == '$')
            restart = hash;
    }
    input.worked += quint64(hash - from);
    // A checksum digit that is a "$" opens the next packet too.
    for (int i = hash + 1; restart == 0 && i < qMin(hash + 3, size); ++i) {
        if (b[i] == '$')
            restart = i;
    }
    if (restart > 0) {
        in.kind = GdbInput::Restarted;
        // raw is the dropped prefix. head moves to the new "$", so the next call starts from it.
        in.raw = buffer.mid(head, restart);
        head += restart;
        input.searched = 0;
        return in;
    }
    if (hash >= size) {
        // Too long already for a "#" and two digits to follow within the limit.
        if (size > kGdbMaxPacket - 3) {
            in.kind = GdbInput::Overflow;
            in.raw = buffer.mid(head);
            buffer.clear();
            head = 0;
            input.searched = 0;
            return in;
        }
        return needMore(hash);
    }
    // The "#" came too late: the bytes up to it are dropped, and the checksum digits after it are
    // later skipped as noise.
    if (hash + 3 > kGdbMaxPacket) {
        in.kind = GdbInput::Overflow;
        in.raw = buffer.mid(head, hash + 1);
        head += hash + 1;
        input.searched = 0;
        return in;
    }
    if (size < hash + 3)
        return needMore(hash);
    input.searched = 0;

    in.raw = buffer.mid(head, hash + 3);
    // The body is the hash - 1 bytes between "$" and "#", still escaped, and the checksum is
    // computed over that.
    in.body = buffer.mid(head + 1, hash - 1);
    in.computed = packetChecksum(in.body.constData(), in.body.size());
    in.received = hexByte(b[hash + 1], b[hash + 2]);
    if (in.received < 0)
        in.kind = GdbInput::BadDigits;
    else if (in.received != in.computed)
        in.kind = GdbInput::Mismatch;
    else
        in.kind = GdbInput::Packet;
    // The taken bytes stay before head until a later NeedMore compacts the buffer.
    head += hash + 3;
    return in;
}

// The QByteArray overload borrows the bytes by swapping, takes one packet, and then removes
// everything before head. The searched offset is lost between calls, so each call searches from
// the start.
GdbInput takePacket(QByteArray& buffer)
{
    GdbInputBuffer input;
    input.bytes.swap(buffer);
    const GdbInput in = takePacket(input);
    input.bytes.remove(0, input.head);
    buffer.swap(input.bytes);
    return in;
}
