// The 0xAD packet parser of the serial links, fed in the reads a port
// delivers. The first byte picks the link kind, check mode and a pending
// read; the read sizes follow (ReadSizes), then the pending read's id and
// size when there is one. Every packet cut must be the one the reference
// decoder cuts from the same reads, and the bytes kept the same.
#include "HostFrames.h"

#include "DeviceChannel.h"
#include "HostPacket.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Steering in(data, size);
    const quint8 mode = in.byte();
    fuzz::ReadSizes reads(in);
    const int kind = (mode & 3) == 3 ? DeviceChannel::Uart : mode & 3;
    HostPacketParser parser(kind);
    // The debug links escape, the debug-host link also checks.
    fuzz::ReferenceHostParser reference(0xAD, kind != DeviceChannel::Uart, kind == DeviceChannel::DebugHost);
    if (mode & 4) {
        parser.checkMode = !parser.checkMode;
        reference.checked = !reference.checked;
    }
    if (mode & 8) {
        const quint8 rid = in.byte();
        const quint8 pendingSize = in.byte();
        parser.setPendingRead(rid, pendingSize);
        reference.setPendingRead(rid, pendingSize);
    }
    // The stream in an array of its own size, so that reading past it is
    // caught.
    const QByteArray rest = in.rest();
    const std::vector<char> stream(rest.begin(), rest.end());
    for (size_t pos = 0; pos < stream.size();) {
        const int n = int(std::min(size_t(reads.next()), stream.size() - pos));
        parser.feed(stream.data() + pos, n);
        reference.feed(stream.data() + pos, n);
        pos += size_t(n);
        for (;;) {
            const QByteArray packet = parser.takePacket();
            fuzz::expectSamePacket(packet, reference.take(), "host packet");
            if (packet.isEmpty())
                break;
            isHostNak(packet);
            if (isHostEvent(packet))
                hostEventWord(packet);
            // The escaped form unescapes to the packet again.
            if (parser.escaping) {
                HostPacketParser again(parser.kind);
                again.checkMode = false;
                again.feed(escapeHostPacket(packet));
                fuzz::expectSamePacket(again.takePacket(), packet, "escaped host packet");
            }
        }
        fuzz::expect(parser.bufferedSize() == reference.size() && parser.unescapeMask == reference.mask,
                     "host packet: %d bytes kept and escape mask %02x, the bytes fed leave %d and %02x",
                     parser.bufferedSize(), parser.unescapeMask, reference.size(), reference.mask);
    }
    fuzz::expectSamePacket(parser.peek(parser.bufferedSize()), reference.buffered(), "host packet bytes kept");
    return 0;
}
