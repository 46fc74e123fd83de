/*
 * Encodes and decodes diag packets, whose header is a u32 sn, a u16 len and one byte each for type
 * and subcmd. Outgoing packets start as a header from diagPacket with an sn from a shared atomic
 * counter, get their arguments appended, then have len patched by setDiagPacketLength;
 * frameDiagPacket then adds flag and escape bytes for the Diag port. DiagMemory builds memory
 * requests on this header and checks their replies. DiagPacketParser buffers incoming bytes, and
 * each nextPacket call returns one complete packet, or an empty array when none is ready.
 */
#include "DiagPacket.h"

#include "ByteReader.h"
#include "ByteWriter.h"
#include "DeviceChannel.h"

#include <atomic>
#include <cstring>

namespace {

const quint32 SnStart = 0xAB000000u;
// The first sn issued is SnStart + 1, since nextSn hands out the value after the stored one.
std::atomic<quint32> snCounter{SnStart};

}  // namespace

DiagPacketHeader DiagPacketHeader::read(const QByteArray& packet, bool* ok)
{
    DiagPacketHeader h;
    const bool enough = packet.size() >= Size;
    if (ok)
        *ok = enough;
    // A short packet gives a default header with ok false; nextStreamPacket passes no ok but
    // always exactly Size bytes, so it never meets this case.
    if (!enough)
        return h;
    const uchar* d = reinterpret_cast<const uchar*>(packet.constData());
    h.sn = ByteReader::u32At(d);
    h.len = ByteReader::u16At(d + 4);
    h.type = d[6];
    h.subcmd = d[7];
    return h;
}

QByteArray DiagPacketHeader::bytes() const
{
    QByteArray out;
    out.reserve(Size);
    ByteWriter::appendU32(out, sn);
    ByteWriter::appendU16(out, len);
    out.append(char(type));
    out.append(char(subcmd));
    return out;
}

quint32 nextSn()
{
    quint32 current = snCounter.load();
    for (;;) {
        quint32 next = current + 1;
        // 0xFFFFFFFF is never issued: after 0xFFFFFFFE comes SnStart itself. On failure
        // compare_exchange_weak reloads current, so the loop retries from what another thread
        // stored and no increment is lost.
        if (next == 0xFFFFFFFFu)
            next = SnStart;
        if (snCounter.compare_exchange_weak(current, next))
            return next;
    }
}

void setSnCounter(quint32 value) { snCounter.store(value); }

const EnumNameTable diagErrorTable = {
    {1, QStringLiteral("access mode error")},
    {2, QStringLiteral("address error")},
    {3, QStringLiteral("size error")},
    {4, QStringLiteral("range error")},
};

QString diagErrorText(int status)
{
    return diagErrorTable.value(status, QStringLiteral("unknown error"));
}

QByteArray diagPacket(quint8 type, quint8 subcmd)
{
    DiagPacketHeader h;
    h.sn = nextSn();
    // len starts as the header size, which is right only while no args follow; callers that append
    // must call setDiagPacketLength afterwards.
    h.len = DiagPacketHeader::Size;
    h.type = type;
    h.subcmd = subcmd;
    return h.bytes();
}

void setDiagPacketLength(QByteArray* packet)
{
    if (packet->size() < DiagPacketHeader::Size)
        return;
    // len has 16 bits, so only the low 16 bits of the size are stored; DiagConnection::request
    // refuses larger packets before getting here.
    ByteWriter::putU16(packet->data() + 4, quint16(packet->size()));
}

QByteArray frameDiagPacket(int kind, const QByteArray& packet)
{
    if (kind == DeviceChannel::ChannelServer)
        return packet;
    if (kind != DeviceChannel::Diag)
        return QByteArray();
    QByteArray out;
    out.reserve(packet.size() + packet.size() / 16 + 2);
    out.append(char(0x7E));
    for (char c : packet) {
        const uchar b = uchar(c);
        // Example: 0x7E becomes 0x7D 0x5E and 0x7D becomes 0x7D 0x5D, so the only raw 0x7E bytes
        // written are the frame's two flags.
        if (b == 0x7D || b == 0x7E) {
            out.append(char(0x7D));
            out.append(char(b ^ 0x20));
        } else {
            out.append(c);
        }
    }
    out.append(char(0x7E));
    return out;
}

namespace DiagMemory {

int unitSize(int access)
{
    // Access codes 0, 1 and 2 give units of 1, 2 and 4 bytes; any other gives 0, so a write with
    // it carries no data.
    switch (access) {
    case 0:
        return 1;
    case 1:
        return 2;
    case 2:
        return 4;
    default:
        return 0;
    }
}

static QByteArray request(quint16 opcode, int access, quint32 address, quint32 count, const void* data)
{
    // Reads pass no data and send only the fixed fields; e.g. a write of 3 units at access 1
    // carries 6 data bytes.
    const int n = data ? int(count) * unitSize(access) : 0;
    QByteArray out = diagPacket(DiagType::Memory, 0);
    out.reserve(HeaderSize + n);
    ByteWriter::appendU16(out, opcode);
    // The inner length counts opcode, this length, access, address and count (2+2+4+4+4 = 16) plus
    // the data.
    ByteWriter::appendU16(out, quint16(16 + n));
    ByteWriter::appendU32(out, quint32(access));
    ByteWriter::appendU32(out, address);
    ByteWriter::appendU32(out, count);
    if (n > 0)
        out.append(static_cast<const char*>(data), n);
    setDiagPacketLength(&out);
    return out;
}

QByteArray readRequest(int access, quint32 address, quint32 count)
{
    return request(ReadOpcode, access, address, count, nullptr);
}

QByteArray writeRequest(int access, quint32 address, quint32 count, const void* data)
{
    return request(WriteOpcode, access, address, count, data);
}

ReplyCheck checkReply(const QByteArray& reply, quint32 sn, quint32 count, int dataSize)
{
    ReplyCheck check;
    bool ok = false;
    const DiagPacketHeader h = DiagPacketHeader::read(reply, &ok);
    // A header that is incomplete, whose len differs from the bytes that arrived or whose sn is
    // not the request's fails without a status to report.
    if (!ok || h.len != reply.size() || h.sn != sn) {
        check.result = ChannelError::BadReply;
        return check;
    }
    // Status and count lie inside the fixed part; a refusal carries no data.
    if (reply.size() < HeaderSize) {
        check.result = ChannelError::BadReply;
        return check;
    }
    check.status = int(ByteReader::u32At(reply.constData() + 16));
    // A nonzero status or a count other than the one asked for also sets reportStatus; a good
    // status with fewer than dataSize bytes after the fixed part fails without it.
    if (check.status != 0 || ByteReader::u32At(reply.constData() + 20) != count) {
        check.result = ChannelError::BadReply;
        check.reportStatus = true;
    } else if (reply.size() < HeaderSize + dataSize) {
        check.result = ChannelError::BadReply;
    }
    return check;
}

}  // namespace DiagMemory

DiagPacketParser::DiagPacketParser(const Logger& logger, int kind) : logger(logger), kind(kind) {}

void DiagPacketParser::clear()
{
    buffer.clear();
    head = 0;
    searched = 0;
    escapePending = false;
}

void DiagPacketParser::compact()
{
    // Consumed bytes are dropped only once they make up at least half the buffer, so leftovers are
    // not moved on every append; e.g. with 100 bytes, head 40 waits, head 60 moves the last 40 and
    // adds 40 to worked.
    if (head == 0 || head < buffer.size() / 2)
        return;
    worked += quint64(buffer.size() - head);
    buffer.remove(0, head);
    head = 0;
}

void DiagPacketParser::append(const QByteArray& bytes)
{
    compact();
    buffer.append(bytes);
}

QByteArray DiagPacketParser::nextPacket()
{
    return kind == DeviceChannel::Diag ? nextFrame() : nextStreamPacket();
}

bool DiagPacketParser::cutFrame(QByteArray* body)
{
    const int flag = buffer.indexOf(char(0x7E), head);
    if (flag < 0) {
        // Without a flag from head on, all buffered bytes come before any frame and are discarded.
        worked += quint64(buffer.size() - head);
        buffer.clear();
        head = 0;
        searched = 0;
        return false;
    }
    int start = flag;
    // A run of flags counts as one.
    while (start + 1 < buffer.size() && buffer[start + 1] == char(0x7E))
        start++;
    worked += quint64(start - head + 1);
    // The frame starts at the last flag of the run; searched restarts because the start moved.
    if (start > head) {
        head = start;
        searched = 0;
    }
    // An opening flag, a full header and a closing flag need at least 10 bytes.
    if (buffer.size() - head < 10)
        return false;
    // A closing flag is looked for once in each byte: a frame that comes
    // in many reads is not searched from its start again for each.
    const int from = head + qMax(9, searched);
    // The search begins 9 bytes past the opening flag, or further if earlier calls got further;
    // e.g. after 30 bytes already searched it resumes at head + 30.
    const int end = buffer.indexOf(char(0x7E), from);
    worked += quint64((end < 0 ? buffer.size() : end + 1) - from);
    if (end < 0) {
        searched = buffer.size() - head;
        return false;
    }
    *body = buffer.mid(head + 1, end - head - 1);
    head = end + 1;
    searched = 0;
    return true;
}

QByteArray DiagPacketParser::nextFrame()
{
    QByteArray body;
    while (cutFrame(&body)) {
        // An escape left open at the end of a frame belongs to that frame;
        // the next one starts clean.
        escapePending = false;
        QByteArray packet;
        packet.reserve(body.size());
        for (char c : body) {
            if (uchar(c) == 0x7D) {
                escapePending = true;
            } else if (escapePending) {
                packet.append(char(uchar(c) ^ 0x20));
                escapePending = false;
            } else {
                packet.append(c);
            }
        }
        escapePending = false;
        bool ok = false;
        const DiagPacketHeader h = DiagPacketHeader::read(packet, &ok);
        if (!ok) {
            // Too short for its header: nothing in it can be read.
            logger.debug("short diag frame of %d bytes dropped", packet.size());
            continue;
        }
        // len 0 claims no length, so the packet is passed on without a check unless it is a trace.
        if (h.len == 0) {
            if (h.type == DiagType::Trace)
                continue;
            logger.info("hd.len is 0, type=0x%02x", h.type);
            return packet;
        }
        if (h.len == packet.size()) {
            if (h.type == DiagType::Trace)
                continue;
            return packet;
        }
        // An abort whose len disagrees has len rewritten to the size that arrived, so a later len
        // check such as the one in DiagConnection::request passes it.
        if (h.type == DiagType::Abort) {
            setDiagPacketLength(&packet);
            return packet;
        }
        // Any other mismatch is logged and, unless it is a trace, still returned for the caller to
        // judge.
        logger.error("hd.len=%d, hd.sn=0x%08x, type=0x%02x, out.size=%d", h.len, h.sn, h.type, packet.size());
        if (h.type == DiagType::Trace)
            continue;
        return packet;
    }
    return QByteArray();
}

QByteArray DiagPacketParser::nextStreamPacket()
{
    while (buffer.size() - head >= DiagPacketHeader::Size) {
        worked += DiagPacketHeader::Size;
        const DiagPacketHeader h =
            DiagPacketHeader::read(QByteArray::fromRawData(buffer.constData() + head, DiagPacketHeader::Size));
        if (h.sn == 0 && h.len == DiagPacketHeader::Size && h.type == DiagType::KeepAlive) {
            head += DiagPacketHeader::Size;
            continue;
        }
        if (h.len < DiagPacketHeader::Size) {
            // A length below its own header cannot be cut; drop the header
            // so that the stream moves on instead of stalling on it.
            logger.error("hd.len=%d, hd.sn=0x%08x, type=0x%02x, header dropped", h.len, h.sn, h.type);
            head += DiagPacketHeader::Size;
            continue;
        }
        // An incomplete packet stays buffered with head on its header, so the bytes of the next
        // append complete it.
        if (buffer.size() - head < h.len)
            return QByteArray();
        const QByteArray packet = buffer.mid(head, h.len);
        head += h.len;
        return packet;
    }
    return QByteArray();
}
