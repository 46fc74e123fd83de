// Brelink TCP frames (0xBB) as the link's worker reads them: bare memory
// replies and 0xB5 frames that carry whole 0xAD packets.
#include "FuzzSupport.h"

#include "BrelinkChannel.h"
#include "DeviceChannel.h"
#include "HostPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Steering in(data, size);
    const quint8 pieceSeed = in.byte();
    const QByteArray stream = in.rest();
    HostPacketParser frames(DeviceChannel::Brelink);
    int pos = 0;
    int piece = 1 + pieceSeed % 61;
    while (pos < stream.size()) {
        const int n = std::min(piece, stream.size() - pos);
        frames.feed(stream.constData() + pos, n);
        pos += n;
        piece = 1 + (piece * 5 + pieceSeed) % 89;
        for (QByteArray frame = frames.takePacket(); !frame.isEmpty(); frame = frames.takePacket()) {
            const uchar* f = reinterpret_cast<const uchar*>(frame.constData());
            if (frame.size() < 4 || f[0] != 0xBB || ((f[1] << 8) | f[2]) + 4 != frame.size())
                __builtin_trap();
            if (f[3] != BrelinkFrame::HostPacket || frame.size() < 8 || f[4] != 0xAD)
                continue;
            // The carried packet as the host links read it.
            HostPacketParser packets(DeviceChannel::Uart);
            packets.feed(frame.mid(4));
            for (QByteArray packet = packets.takePacket(); !packet.isEmpty(); packet = packets.takePacket())
                isHostEvent(packet);
            // A frame built from the payload reads back as the same frame.
            HostPacketParser again(DeviceChannel::Brelink);
            again.feed(BrelinkFrame::frame(f[3], frame.mid(4)));
            if (again.takePacket() != frame)
                __builtin_trap();
        }
    }
    return 0;
}
