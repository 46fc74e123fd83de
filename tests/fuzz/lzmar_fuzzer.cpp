// lzmar streams as lzmard2/lzmard3 read them, the block decoder with any
// properties, and the encoder on what decodes. The first byte is a mode:
// bit 0 feeds one coded block to the block decoder, else the rest is a
// stream; bit 1 also joins the stream with itself as lzmard3 joins pieces;
// bit 2 encodes what decodes in blocks of 64 KiB rather than 1 KiB.
#include "FuzzSupport.h"

#include "LzmarCodec.h"
#include "LzmarDecoder.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Steering in(data, size);
    const quint8 mode = in.byte();
    if (mode & 1) {
        // One coded block: properties, raw size, the packed bytes.
        // Taken whole and padded with 0 as byte() pads a short input: GCC 12
        // at -O3 sees writes past a 5-byte array filled by a loop of byte().
        const QByteArray properties = in.take(5).leftJustified(5, '\0');
        const quint32 rawSize = in.u16() + 1u;
        // The packed bytes in a buffer of their own size: a read one byte
        // past them meets the sanitizer, not a byte array's terminator.
        const QByteArray rest = in.rest();
        const std::vector<quint8> packed(rest.begin(), rest.end());
        std::vector<quint8> out(rawSize);
        std::vector<quint32> tokens(lzmar::kMaxTokens);
        LzmarDecoder decoder(reinterpret_cast<const quint8*>(properties.constData()), packed.data(),
                             quint32(packed.size()));
        decoder.decodeBlock(rawSize, out.data(), tokens.data(), quint32(tokens.size()));
        return 0;
    }
    const QByteArray stream = in.rest();
    const QByteArray raw = lzmarDecompress(stream);
    if (mode & 2)
        lzmarDecompressPieces({stream, stream});
    if (!raw.isEmpty() && raw.size() <= 0x40000) {
        const QByteArray packed = lzmarCompress(raw, mode & 4 ? 65536 : 1024);
        if (packed.isEmpty() || lzmarDecompress(packed) != raw)
            __builtin_trap();
    }
    return 0;
}
