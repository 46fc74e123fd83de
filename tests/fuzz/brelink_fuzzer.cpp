// Brelink TCP frames (0xBB) as the link's worker reads them: bare memory
// replies and 0xB5 frames that carry whole 0xAD packets. The input gives
// the read sizes (ReadSizes), then the stream; every frame cut must be the
// one the reference decoder cuts from the same reads.
#include "HostFrames.h"

#include "BrelinkChannel.h"
#include "DeviceChannel.h"
#include "HostPacket.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Steering in(data, size);
    fuzz::ReadSizes reads(in);
    HostPacketParser frames(DeviceChannel::Brelink);
    // Raw bytes, every frame cut whole without a checksum test.
    fuzz::ReferenceHostParser reference(0xBB, false, false);
    // The stream in an array of its own size, so that reading past it is
    // caught.
    const QByteArray rest = in.rest();
    const std::vector<char> stream(rest.begin(), rest.end());
    for (size_t pos = 0; pos < stream.size();) {
        const int n = int(std::min(size_t(reads.next()), stream.size() - pos));
        frames.feed(stream.data() + pos, n);
        reference.feed(stream.data() + pos, n);
        pos += size_t(n);
        for (;;) {
            const QByteArray frame = frames.takePacket();
            fuzz::expectSamePacket(frame, reference.take(), "brelink frame");
            if (frame.isEmpty())
                break;
            const uchar* f = reinterpret_cast<const uchar*>(frame.constData());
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
            fuzz::expectSamePacket(again.takePacket(), frame, "brelink frame built again");
        }
        fuzz::expect(frames.bufferedSize() == reference.size(), "brelink frame: %d bytes kept, the bytes fed leave %d",
                     frames.bufferedSize(), reference.size());
    }
    fuzz::expectSamePacket(frames.peek(frames.bufferedSize()), reference.buffered(), "brelink bytes kept");
    return 0;
}
