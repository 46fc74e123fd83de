// Text of one trace record of qvm_tools: its format with the arguments taken
// from a packed or unpacked argument block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tracelib {

// The format ends at its first zero byte or after formatMax bytes, whichever
// comes first; at most outMax characters are written to out (no terminating
// zero byte). Returns the number of characters written.
size_t formatTrace(const char *format, size_t formatMax, const uint8_t *args, uint32_t argSize,
                   char *out, size_t outMax, bool packed);

} // namespace tracelib
