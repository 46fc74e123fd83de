// The diag port's 0x7E frames and the channel server's raw sn/len/type
// stream, fed in pieces; every packet cut out is judged as the reply to a
// memory request, and the verdict must be the one the reply layout gives.
// The first byte picks the kind (bit 0) and the piece sizes, the second
// the kind of request the replies answer (its low 3 bits) and the counts.
#include "FormatChecks.h"

#include "DeviceChannel.h"
#include "DiagPacket.h"

#include <QtEndian>

#include <cstring>
#include <vector>

namespace {

quint32 u32At(const QByteArray& b, int at)
{
    return qFromLittleEndian<quint32>(b.constData() + at);
}

// Judges `reply` as the answer to a request the link's worker makes: a
// read of 1 to 2048 bytes or of one half-word or word, or a write. Byte
// reads mostly ask for the count the reply states, so that its size, not
// its count, decides.
void judge(const QByteArray& reply, quint8 choice)
{
    bool ok = false;
    const DiagPacketHeader h = DiagPacketHeader::read(reply, &ok);
    const bool write = (choice & 3) == 3;
    const int access = write ? 0 : choice & 3;
    const int unit = access == 0 ? 1 : access == 1 ? 2 : 4;
    const quint32 stated = reply.size() >= DiagMemory::HeaderSize ? u32At(reply, 20) : 0;
    const quint32 count = access != 0 ? 1 : stated >= 1 && stated <= DiagMemory::Chunk ? stated : 1 + (choice >> 3) * 64;
    const quint32 sn = choice & 4 ? h.sn + 1 : h.sn;
    const int dataSize = write ? 0 : int(count) * unit;
    const DiagMemory::ReplyCheck check = DiagMemory::checkReply(reply, sn, count, dataSize);

    // A reply is one when its size is its len and it carries the request's
    // sn; it is refused by a status other than 0 or another count; a read's
    // data are the bytes after the 24 of the header.
    const bool whole = ok && reply.size() >= DiagMemory::HeaderSize && h.len == reply.size() && h.sn == sn;
    const quint32 status = whole ? u32At(reply, 16) : 0;
    const bool refused = whole && (status != 0 || stated != count);
    const bool accepted = whole && !refused && reply.size() >= DiagMemory::HeaderSize + dataSize;
    fuzz::expect(check.result == (accepted ? 0 : int(ChannelError::BadReply)) && check.reportStatus == refused
                     && (!refused || check.status == int(status)),
                 "diag: a reply of %d bytes (len %u, status %u, count %u) to a request for %u units of %d bytes "
                 "judged %d%s, its bytes give %d%s",
                 reply.size(), unsigned(h.len), unsigned(status), unsigned(stated), unsigned(count), unit, check.result,
                 check.reportStatus ? " with its status" : "", accepted ? 0 : int(ChannelError::BadReply),
                 refused ? " with its status" : "");
    // The data are copied out as the worker does, from a reply array of its
    // own size.
    if (check.result == 0 && dataSize > 0) {
        const std::vector<char> bytes(reply.constData(), reply.constData() + reply.size());
        std::vector<char> out(size_t(dataSize), '\0');
        memcpy(out.data(), bytes.data() + DiagMemory::HeaderSize, size_t(dataSize));
    }
}

// The channel server's stream cut by hand: a header of sn (32 bits), len
// (16), type and subcmd; a keep-alive or a len below the header drops the
// header, a packet waits for its len bytes.
class ReferenceStream
{
public:
    void append(const QByteArray& bytes) { pending_.insert(pending_.end(), bytes.begin(), bytes.end()); }
    QByteArray next()
    {
        while (pending_.size() >= DiagPacketHeader::Size) {
            const quint32 sn = qFromLittleEndian<quint32>(pending_.data());
            const quint16 len = qFromLittleEndian<quint16>(pending_.data() + 4);
            const quint8 type = quint8(pending_[6]);
            if ((sn == 0 && len == DiagPacketHeader::Size && type == DiagType::KeepAlive) ||
                len < DiagPacketHeader::Size) {
                pending_.erase(pending_.begin(), pending_.begin() + DiagPacketHeader::Size);
                continue;
            }
            if (pending_.size() < len)
                return QByteArray();
            const QByteArray packet(pending_.data(), len);
            pending_.erase(pending_.begin(), pending_.begin() + len);
            return packet;
        }
        return QByteArray();
    }
    int size() const { return int(pending_.size()); }

private:
    std::vector<char> pending_;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Steering in(data, size);
    const quint8 mode = in.byte();
    quint8 choice = in.byte();
    const int kind = mode & 1 ? DeviceChannel::ChannelServer : DeviceChannel::Diag;
    DiagPacketParser parser(fuzz::logger(), kind);
    // The stream's packets and the bytes kept must be the ones cut by hand.
    const bool stream = kind == DeviceChannel::ChannelServer;
    ReferenceStream reference;
    const QByteArray bytes = in.rest();
    int pos = 0;
    int piece = 1 + (mode >> 1) % 64;
    while (pos < bytes.size()) {
        const int n = std::min(piece, bytes.size() - pos);
        parser.append(bytes.mid(pos, n));
        reference.append(bytes.mid(pos, n));
        pos += n;
        piece = 1 + (piece * 3 + mode) % 113;
        for (QByteArray packet = parser.nextPacket();; packet = parser.nextPacket()) {
            if (stream) {
                const QByteArray expected = reference.next();
                fuzz::expect(packet == expected && parser.bufferedSize() == reference.size(),
                             "diag stream: a packet of %d bytes cut and %d bytes kept, the bytes fed give %d and %d",
                             packet.size(), parser.bufferedSize(), expected.size(), reference.size());
            }
            if (packet.isEmpty())
                break;
            bool ok = false;
            const DiagPacketHeader h = DiagPacketHeader::read(packet, &ok);
            if (!ok)
                __builtin_trap();
            diagErrorText(int(h.subcmd));
            judge(packet, choice);
            // The next reply answers a request of the same kind.
            choice += 8;
            // What is framed for the wire is cut out again unchanged.
            DiagPacketParser again(fuzz::logger(), kind);
            again.append(frameDiagPacket(kind, packet));
            const QByteArray back = again.nextPacket();
            const bool keepAlive = h.sn == 0 && h.len == DiagPacketHeader::Size && h.type == DiagType::KeepAlive;
            if (h.len == packet.size() && h.type != DiagType::Trace && !keepAlive && back != packet)
                __builtin_trap();
        }
    }
    return 0;
}
