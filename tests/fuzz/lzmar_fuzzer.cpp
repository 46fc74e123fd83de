// lzmar streams as lzmard2/lzmard3 read them, the block decoder with any
// properties, and the encoder on what decodes.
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
        quint8 properties[5];
        for (quint8& p : properties)
            p = in.byte();
        const quint32 rawSize = in.u16() + 1u;
        const QByteArray packed = in.rest();
        std::vector<quint8> out(rawSize);
        std::vector<quint32> tokens(lzmar::kMaxTokens);
        LzmarDecoder decoder(properties, reinterpret_cast<const quint8*>(packed.constData()), quint32(packed.size()));
        decoder.decodeBlock(rawSize, out.data(), tokens.data(), quint32(tokens.size()));
        return 0;
    }
    const QByteArray stream = in.rest();
    const QByteArray raw = lzmarDecompress(stream);
    // Pieces as lzmard3 joins them: the stream twice.
    lzmarDecompressPieces({stream, stream});
    if (!raw.isEmpty() && raw.size() <= 0x40000) {
        for (int blockSize : {1024, 65536}) {
            const QByteArray packed = lzmarCompress(raw, blockSize);
            if (packed.isEmpty() || lzmarDecompress(packed) != raw)
                __builtin_trap();
        }
    }
    return 0;
}
