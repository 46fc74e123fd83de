// The 0xAD packet parser of the serial links, fed in pieces as a port
// delivers them. The first byte picks the link kind, check mode and a
// pending read; the next gives the piece sizes.
#include "FuzzSupport.h"

#include "DeviceChannel.h"
#include "HostPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Steering in(data, size);
    const quint8 mode = in.byte();
    const quint8 pieceSeed = in.byte();
    HostPacketParser parser((mode & 3) == 3 ? DeviceChannel::Uart : mode & 3);
    if (mode & 4)
        parser.checkMode = !parser.checkMode;
    if (mode & 8)
        parser.setPendingRead(in.byte(), in.byte());
    const QByteArray stream = in.rest();
    int pos = 0;
    int piece = 1 + pieceSeed % 64;
    while (pos < stream.size()) {
        const int n = std::min(piece, stream.size() - pos);
        parser.feed(stream.constData() + pos, n);
        pos += n;
        piece = 1 + (piece * 7 + pieceSeed) % 97;
        for (QByteArray packet = parser.takePacket(); !packet.isEmpty(); packet = parser.takePacket()) {
            // A packet is whole: its start byte and the length it states.
            const uchar* p = reinterpret_cast<const uchar*>(packet.constData());
            if (packet.size() < 4 || p[0] != parser.startByte || ((p[1] << 8) | p[2]) + 4 != packet.size())
                __builtin_trap();
            isHostNak(packet);
            if (isHostEvent(packet))
                hostEventWord(packet);
            // The escaped form unescapes to the packet again.
            if (parser.escaping) {
                HostPacketParser again(parser.kind);
                again.checkMode = false;
                again.feed(escapeHostPacket(packet));
                if (again.takePacket() != packet)
                    __builtin_trap();
            }
        }
    }
    return 0;
}
