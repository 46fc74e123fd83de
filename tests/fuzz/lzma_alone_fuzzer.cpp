// LZMA-alone buffers (FOTA pack data, SFFS blocked files).
#include "LzmaBuffer.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QByteArray out;
    if (lzmaDecompress(reinterpret_cast<const char*>(data), int(size), out) == 0 && out.size() <= 65536) {
        // What decodes must come back through the writer and reader.
        QByteArray packed;
        if (lzmaCompress(out.constData(), out.size(), packed) != 0)
            __builtin_trap();
        QByteArray again;
        if (lzmaDecompress(packed.constData(), packed.size(), again) != 0 || again != out)
            __builtin_trap();
    }
    return 0;
}
