// The GDB remote protocol framing of the server's connections: packets
// taken off a connection's input as it arrives, and replies framed back.
// The input is taken as the server takes it, from one buffer kept across
// reads (its head and the place searched to go on from), and again from a
// plain array searched afresh each time: both must cut the same packets.
#include "FuzzSupport.h"

#include "GdbProtocol.h"

namespace {

bool sameInput(const GdbInput& a, const GdbInput& b)
{
    return a.kind == b.kind && a.raw == b.raw && a.body == b.body && a.received == b.received &&
           a.computed == b.computed;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Steering in(data, size);
    const quint8 pieceSeed = in.byte();
    const QByteArray stream = in.rest();
    GdbInputBuffer kept;
    QByteArray buffer;
    int pos = 0;
    int piece = 1 + pieceSeed % 47;
    while (pos < stream.size()) {
        // Never more than the kept buffer's room at a time, as the server reads.
        const int n = std::min({piece, stream.size() - pos, kept.room()});
        kept.bytes.append(stream.constData() + pos, n);
        buffer.append(stream.constData() + pos, n);
        pos += n;
        piece = 1 + (piece * 11 + pieceSeed) % 83;
        for (;;) {
            const GdbInput input = takePacket(buffer);
            if (!sameInput(takePacket(kept), input) || kept.bytes.mid(kept.head) != buffer)
                __builtin_trap();
            if (input.kind == GdbInput::NeedMore)
                break;
            if (!input.raw.startsWith('$') || input.raw.mid(1, input.body.size()) != input.body)
                __builtin_trap();
            if (input.kind != GdbInput::Packet)
                continue;
            // A reply of these bytes, framed and taken back, is the same bytes
            // once unescaped.
            QByteArray wire = framePacket(input.body);
            const GdbInput back = takePacket(wire);
            if (back.kind != GdbInput::Packet)
                __builtin_trap();
            QByteArray plain;
            for (int i = 0; i < back.body.size(); ++i)
                plain += back.body[i] == '}' && i + 1 < back.body.size() ? char(back.body[++i] ^ 0x20) : back.body[i];
            if (plain != input.body)
                __builtin_trap();
            hexText(input.body.constData(), input.body.size());
        }
    }
    return 0;
}
