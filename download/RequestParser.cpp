/*
 * Splits a request line into at most kMaxRequestFields fields and decodes the numbers and hex
 * strings they carry. Fields point into the caller's line rather than copying it, so the line must
 * outlive them. Errors come back as -3 for malformed text and -4 for too many fields or a number
 * above its maximum.
 */
#include "RequestParser.h"

namespace {

bool addField(RequestField fields[kMaxRequestFields], uint8_t& count,
              const char* text, uint32_t length, bool quoted)
{
    // A full array rejects the field before anything is written, and tokenizeRequest reports that
    // as -4.
    if (count >= kMaxRequestFields)
        return false;
    RequestField& field = fields[count++];
    field.length = length;
    field.text = length ? text : nullptr;
    field.quoted = quoted ? 1 : 0;
    return true;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

int tokenizeRequest(const char* line, uint32_t position, uint32_t size,
                    RequestField fields[kMaxRequestFields], uint8_t& count)
{
    count = 0;
    uint32_t i = position;
    bool afterComma = false;          // a field must follow: the line ending here adds an empty one
    bool commaEndsQuoted = false;     // ... unless that comma ends the line right after a quoted field

    for (;;) {
        while (i < size && line[i] == ' ')
            ++i;
        if (i >= size) {
            // "a," yields "a" and an empty field, while "\"a\"," yields only "a"; a space after
            // that final comma brings the empty field back.
            if (afterComma && !commaEndsQuoted && !addField(fields, count, nullptr, 0, false))
                return -4;
            return 0;
        }
        const char c = line[i];
        // Text from ';' on is ignored, so "1,2;x" gives two fields.
        if (c == ';')
            return 0;
        if (c == ',') {
            // A comma where a field should start counts as an empty field, so "1,,2" gives three
            // fields.
            if (!addField(fields, count, nullptr, 0, false))
                return -4;
            ++i;
            afterComma = true;
            commaEndsQuoted = false;
            continue;
        }
        if (c == '"') {
            const uint32_t start = i + 1;
            uint32_t end = start;
            while (end < size && line[end] != '"')
                ++end;
            if (end >= size)
                return -3;
            if (!addField(fields, count, line + start, end - start, true))
                return -4;
            i = end + 1;
            while (i < size && line[i] == ' ')
                ++i;
            if (i >= size || line[i] == ';')
                return 0;
            // After a closing quote only spaces may come before a comma or ';', so "\"a\"b" gives
            // -3.
            if (line[i] != ',')
                return -3;
            ++i;
            afterComma = true;
            commaEndsQuoted = (i == size);
            continue;
        }

        const uint32_t start = i;
        // Trailing spaces stay in an unquoted field, so "a b ,c" gives "a b " and "c".
        while (i < size && line[i] != ',' && line[i] != ';')
            ++i;
        if (!addField(fields, count, line + start, i - start, false))
            return -4;
        if (i >= size || line[i] == ';')
            return 0;
        ++i;
        afterComma = true;
        commaEndsQuoted = false;
    }
}

int parseNumber(const RequestField& field, uint32_t& value, uint32_t max)
{
    const char* text = field.text;
    const uint32_t length = field.length;
    if (length == 0 || !text)
        return -3;

    // Hex allows at most 8 digits after the prefix, and "0x" alone reads as 0.
    if (length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const uint32_t digits = length - 2;
        if (digits > 8)
            return -3;
        uint32_t result = 0;
        for (uint32_t k = 0; k < digits; ++k) {
            int d = hexDigit(text[2 + k]);
            if (d < 0)
                return -3;
            result = (result << 4) | static_cast<uint32_t>(d);
        }
        // value is written only on success, and a value above max gives -4, which is distinct from
        // the -3 for bad text.
        if (result > max)
            return -4;
        value = result;
        return 0;
    }

    for (uint32_t k = 0; k < length; ++k) {
        if (text[k] < '0' || text[k] > '9')
            return -3;
    }
    // Saturates beyond 32 bits so that any number of digits compares above max.
    uint64_t result = 0;
    for (uint32_t k = 0; k < length; ++k) {
        result = result * 10 + static_cast<uint64_t>(text[k] - '0');
        if (result > 0xFFFFFFFFull) {
            result = 0x100000000ull;
            break;
        }
    }
    if (result > max)
        return -4;
    value = static_cast<uint32_t>(result);
    return 0;
}

uint32_t decodeHex(const char* text, uint32_t length, uint8_t* out)
{
    // Empty input, odd length or any non-hex character returns 0 without writing out; "4a" writes
    // 0x4A and returns 1.
    if (length == 0 || !text || (length & 1))
        return 0;
    for (uint32_t k = 0; k < length; ++k) {
        if (hexDigit(text[k]) < 0)
            return 0;
    }
    for (uint32_t k = 0; k < length / 2; ++k)
        out[k] = static_cast<uint8_t>((hexDigit(text[2 * k]) << 4) | hexDigit(text[2 * k + 1]));
    return length / 2;
}
