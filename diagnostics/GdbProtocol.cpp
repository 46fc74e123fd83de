#include "GdbProtocol.h"

namespace {

const char kDigits[] = "0123456789abcdef";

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
    return (h << 4) | l;
}

QByteArray hexPair(quint8 value)
{
    QByteArray out(2, '0');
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
        if (c == '#' || c == '$' || c == '*' || c == '}') {
            out.append('}');
            out.append(char(c ^ 0x20));
        } else {
            out.append(c);
        }
    }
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
    return most - ((address + most) & 3);
}

GdbInput takePacket(GdbInputBuffer& input)
{
    QByteArray& buffer = input.bytes;
    GdbInput in;
    const int start = buffer.indexOf('$');
    if (start < 0) {
        buffer.clear();
        input.searched = 0;
        return in;
    }
    if (start > 0) {
        buffer.remove(0, start);
        input.searched = 0;
    }
    // Up to the "#": a "$" never stands inside a packet (it is escaped), so
    // each "$" before the "#" starts the packet again; the last one counts.
    int restart = 0;
    int hash = qMax(input.searched, 1);
    for (; hash < buffer.size() && buffer.at(hash) != '#'; ++hash) {
        if (buffer.at(hash) == '$')
            restart = hash;
    }
    // A checksum digit that is a "$" opens the next packet too.
    for (int i = hash + 1; restart == 0 && i < qMin(hash + 3, buffer.size()); ++i) {
        if (buffer.at(i) == '$')
            restart = i;
    }
    if (restart > 0) {
        in.kind = GdbInput::Restarted;
        in.raw = buffer.left(restart);
        buffer.remove(0, restart);
        input.searched = 0;
        return in;
    }
    if (hash >= buffer.size()) {
        // Too long already for a "#" and two digits to follow within the limit.
        if (buffer.size() > kGdbMaxPacket - 3) {
            in.kind = GdbInput::Overflow;
            in.raw.swap(buffer);
            input.searched = 0;
            return in;
        }
        input.searched = hash;
        return in;
    }
    if (hash + 3 > kGdbMaxPacket) {
        in.kind = GdbInput::Overflow;
        in.raw = buffer.left(hash + 1);
        buffer.remove(0, hash + 1);
        input.searched = 0;
        return in;
    }
    if (buffer.size() < hash + 3) {
        input.searched = hash;
        return in;
    }
    input.searched = 0;

    in.raw = buffer.left(hash + 3);
    in.body = buffer.mid(1, hash - 1);
    in.computed = packetChecksum(in.body.constData(), in.body.size());
    in.received = hexByte(buffer[hash + 1], buffer[hash + 2]);
    if (in.received < 0)
        in.kind = GdbInput::BadDigits;
    else if (in.received != in.computed)
        in.kind = GdbInput::Mismatch;
    else
        in.kind = GdbInput::Packet;
    buffer.remove(0, hash + 3);
    return in;
}

GdbInput takePacket(QByteArray& buffer)
{
    GdbInputBuffer input;
    input.bytes.swap(buffer);
    const GdbInput in = takePacket(input);
    buffer.swap(input.bytes);
    return in;
}
