// The download bridge's request lines: the tokenizer, the number and hex
// fields, and the text conversions of the fields that carry paths.
#include "Platform.h"
#include "RequestParser.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A line as the bridge reads it: at most 4095 characters in its buffer.
    if (size >= kLineBufferSize)
        return 0;
    std::vector<char> line(data, data + size);
    const uint32_t position = size ? data[0] % 4 : 0;
    RequestField fields[kMaxRequestFields];
    uint8_t count = 0;
    if (tokenizeRequest(line.data(), std::min<uint32_t>(position, uint32_t(size)), uint32_t(size), fields, count) != 0)
        return 0;
    if (count > kMaxRequestFields)
        __builtin_trap();
    for (uint8_t i = 0; i < count; ++i) {
        const RequestField& field = fields[i];
        // Every field lies inside the line.
        if (field.length && (field.text < line.data() || field.text + field.length > line.data() + size))
            __builtin_trap();
        uint32_t value = 0;
        for (uint32_t max : {1u, 8u, 0xFFFFu, 0xFFFFFFFFu}) {
            if (parseNumber(field, value, max) == 0 && value > max)
                __builtin_trap();
        }
        std::vector<uint8_t> bytes(field.length / 2 + 1);
        const uint32_t n = decodeHex(field.text, field.length, bytes.data());
        if (n > field.length / 2)
            __builtin_trap();
        // Paths go to the vendor as UTF-16 and names come back as bytes.
        const std::u16string wide = platform::bytesToWide(bytes.data(), n);
        bool usedDefault = false;
        const std::string back = platform::wideToBytes(wide.data(), wide.size(), &usedDefault);
        if (!usedDefault && wide.find(u'\uFFFD') == std::u16string::npos
            && back != std::string(reinterpret_cast<const char*>(bytes.data()), n))
            __builtin_trap();
    }
    return 0;
}
