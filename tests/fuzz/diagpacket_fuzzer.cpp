// The diag port's 0x7E frames and the channel server's raw sn/len/type
// stream, fed in pieces; every packet cut out is judged as a memory reply.
// The first byte picks the kind (bit 0) and the piece sizes.
#include "FuzzSupport.h"

#include "DeviceChannel.h"
#include "DiagPacket.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Steering in(data, size);
    const quint8 mode = in.byte();
    const int kind = mode & 1 ? DeviceChannel::ChannelServer : DeviceChannel::Diag;
    DiagPacketParser parser(fuzz::logger(), kind);
    const QByteArray stream = in.rest();
    int pos = 0;
    int piece = 1 + (mode >> 1) % 64;
    while (pos < stream.size()) {
        const int n = std::min(piece, stream.size() - pos);
        parser.append(stream.mid(pos, n));
        pos += n;
        piece = 1 + (piece * 3 + mode) % 113;
        for (QByteArray packet = parser.nextPacket(); !packet.isEmpty(); packet = parser.nextPacket()) {
            bool ok = false;
            const DiagPacketHeader h = DiagPacketHeader::read(packet, &ok);
            if (!ok)
                __builtin_trap();
            diagErrorText(int(h.subcmd));
            DiagMemory::checkReply(packet, h.sn, quint32(packet.size()) / 4, packet.size() - 24);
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
