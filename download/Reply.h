#pragma once

// Framed reply lines on standard error: 0xFF, the tag, 0xFC, the first
// value, 0xFD and each further value, 0xFE and a newline.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

class ReplyValue
{
public:
    ReplyValue(uint32_t number) : text_(std::to_string(number)) {}
    ReplyValue(int32_t number) : text_(std::to_string(number)) {}
    ReplyValue(const char* text) : text_(text) {}
    ReplyValue(const char* bytes, size_t size) : text_(bytes, size) {}
    ReplyValue(const std::string& bytes) : text_(bytes) {}

    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Writes one whole line and flushes it. The request loop and the vendor
// threads share one lock, so their lines never interleave; the lock is never
// destroyed, so a vendor thread may still write while the process exits.
void writeReply(const char* tag, std::initializer_list<ReplyValue> values);

inline void replyResult(int32_t code) { writeReply("result", {code}); }
inline void replyError(int32_t code) { writeReply("error", {code}); }
