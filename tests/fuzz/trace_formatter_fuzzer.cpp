// tools/Vennolt: one trace record (a format with its packed or unpacked
// arguments behind it) formatted into areas of several sizes, and the same
// formatter as qvm_tools' prvQvmTrace reaches it.
#include "qvm_tools.h"
#include "tools.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int packed = data[0] & 1;
    const uint32_t outSize = data[0] >> 4 ? 1u << ((data[0] >> 4) - 1) : 0;
    // The record in an area of exactly its size, so reading past it is caught.
    std::vector<char> record(data + 1, data + size);
    std::vector<char> out(outSize);
    QvmPrintf(record.data(), uint32_t(record.size()), out.data(), outSize, packed);

    // prvQvmTrace reads a zero-ended format and its arguments apart.
    const void* zero = record.empty() ? nullptr : memchr(record.data(), 0, record.size());
    if (!zero)
        return 0;
    const size_t formatLength = size_t(static_cast<const char*>(zero) - record.data()) + 1;
    std::vector<char> format(record.data(), record.data() + formatLength);
    std::vector<uint8_t> args(record.begin() + long(formatLength), record.end());
    std::vector<char> text(QVM_TRACE_TEXT_MAX);
    const int written = prvQvmTrace(format.data(), uint32_t(format.size()), args.data(), uint32_t(args.size()),
                                    text.data(), uint8_t(packed));
    if (written < 0 || written > QVM_TRACE_TEXT_MAX)
        __builtin_trap();
    return 0;
}
