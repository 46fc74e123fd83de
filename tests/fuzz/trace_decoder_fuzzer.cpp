// qvm_tools: host-data frames fed to the decoder in pieces, against a
// database of format texts also taken from the input. The input starts with
// the database (a sector count, then per sector a base id, an item count and
// per item its length and text), then the stream.
#include "qvm_tools.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Reader
{
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= uint32_t(byte()) << (8 * i);
        return v;
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The library reports on standard output.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in{data, size};
    pyQvmInitDB();
    const int sectors = in.byte() % 4;
    for (int s = 0; s < sectors; ++s) {
        const uint32_t base = in.u32();
        const uint32_t count = in.byte();
        pyQvmAddDBSector(base, count);
        for (uint32_t i = 0; i < count && in.pos < in.size; ++i) {
            const uint32_t length = std::min<uint32_t>(in.byte() * 3u, uint32_t(in.size - in.pos));
            pyQvmAddDBItem(base, base + i, reinterpret_cast<const char*>(data + in.pos), length);
            in.pos += length;
        }
    }
    const uint8_t pieceSeed = in.byte();
    std::vector<char> text(QVM_TRACE_TEXT_MAX);
    std::vector<uint8_t> raw(QVM_TRACE_FRAME_MAX);
    char tag[6];
    int first = 0;
    int second = 0;
    uint32_t traceId = 0;
    size_t piece = 1 + pieceSeed % 97;
    while (in.pos <= in.size) {
        const size_t n = std::min(piece, in.size - in.pos);
        int result = pyQvmAnalyze(data + in.pos, uint32_t(n), text.data(), &second, &first, tag, &traceId, raw.data());
        in.pos += n;
        // Whole frames already buffered come out one per call.
        for (int rounds = 0; result != 0 && rounds < 64; ++rounds) {
            if (result > QVM_TRACE_TEXT_MAX || -result >= QVM_TRACE_FRAME_MAX + 4)
                __builtin_trap();
            result = pyQvmAnalyze(nullptr, 0, text.data(), &second, &first, tag, &traceId, raw.data());
        }
        if (n == 0)
            break;
        piece = 1 + (piece * 13 + pieceSeed) % 131;
    }
    pyQvmDeInitDB();
    return 0;
}
