#pragma once

// The request line syntax of the bridge: comma separated fields, optional
// double quotes, a semicolon ending the request, and the number and hex
// encodings of the fields.

#include <cstdint>

constexpr uint32_t kLineBufferSize = 4096;      // a line holds at most 4095 characters
constexpr uint32_t kMaxRequestFields = 32;

struct RequestField
{
    uint32_t length;
    const char* text;   // inside the line buffer; none for an empty field
    uint8_t quoted;
};

// Splits line[position, size) into fields. 0, -3 for a syntax error, -4 for
// a 33rd field; `count` is the number of fields stored.
int tokenizeRequest(const char* line, uint32_t position, uint32_t size,
                    RequestField fields[kMaxRequestFields], uint8_t& count);

// A decimal or "0x" hexadecimal field. 0 with the value, -3 malformed, -4
// above `max`.
int parseNumber(const RequestField& field, uint32_t& value, uint32_t max);

// Two hex digits per byte into `out` (room for length / 2 bytes). The number
// of bytes written; 0 for empty, odd or non-hex input.
uint32_t decodeHex(const char* text, uint32_t length, uint8_t* out);
