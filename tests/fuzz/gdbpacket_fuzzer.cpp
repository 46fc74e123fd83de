// The GDB remote protocol framing of the server's connections: packets
// taken off a connection's input as it arrives, and replies framed back.
#include "FuzzSupport.h"

#include "GdbProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Steering in(data, size);
    const quint8 pieceSeed = in.byte();
    const QByteArray stream = in.rest();
    QByteArray buffer;
    int pos = 0;
    int piece = 1 + pieceSeed % 47;
    while (pos < stream.size()) {
        const int n = std::min(piece, stream.size() - pos);
        buffer.append(stream.constData() + pos, n);
        pos += n;
        piece = 1 + (piece * 11 + pieceSeed) % 83;
        for (;;) {
            const GdbInput input = takePacket(buffer);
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
