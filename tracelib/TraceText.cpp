#include "TraceText.h"

#include <cstdio>
#include <cstring>

namespace tracelib {
namespace {

// A specification longer than this (percent sign and letter included) is
// written as plain text.
constexpr size_t kSpecMax = 39;
// Each formatted conversion is made in an area of this size, so its text is
// at most kConvArea - 1 characters.
constexpr size_t kConvArea = 128;
// Width and precision handed to the C formatter are saturated here; a field
// this wide already fills the whole conversion area.
constexpr long kFieldMax = 1000;

const char kHexDigits[] = "0123456789ABCDEFNEWIDV";

class TextSink
{
public:
    TextSink(char *out, size_t max) : out_(out), max_(out ? max : 0) {}
    void put(char c)
    {
        if (pos_ < max_)
            out_[pos_++] = c;
    }
    void write(const char *s, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            put(s[i]);
    }
    size_t written() const { return pos_; }

private:
    char *out_;
    size_t max_;
    size_t pos_ = 0;
};

// Reads the argument block; an argument that does not lie wholly inside the
// block reads as 0. The position is 64-bit so that it never wraps.
class ArgCursor
{
public:
    ArgCursor(const uint8_t *block, uint32_t size) : block_(block), size_(block ? size : 0) {}

    uint64_t take(unsigned n)
    {
        uint64_t v = 0;
        if (pos_ + n <= size_)
            for (unsigned i = 0; i < n; ++i)
                v |= uint64_t(block_[pos_ + i]) << (8 * i);
        pos_ += n;
        return v;
    }
    double takeDouble()
    {
        uint64_t bits = take(8);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    // The string at the position, cut at the block's end; the position moves
    // behind its zero byte (to the next multiple of 4 when aligned).
    size_t takeString(const uint8_t **s, bool aligned)
    {
        *s = nullptr;
        if (pos_ >= size_) {
            pos_ += 1;
            return 0;
        }
        const uint8_t *start = block_ + pos_;
        size_t avail = size_t(size_ - pos_);
        const void *zero = std::memchr(start, 0, avail);
        size_t len = zero ? size_t(static_cast<const uint8_t *>(zero) - start) : avail;
        *s = start;
        pos_ += len + 1;
        if (aligned)
            align4();
        return len;
    }
    // Bytes available from the position on, at most n.
    size_t available(uint64_t n) const
    {
        if (pos_ >= size_)
            return 0;
        return size_t(n < size_ - pos_ ? n : size_ - pos_);
    }
    // The bytes at the position; none at or past the block's end (an empty
    // block may have no address at all).
    const uint8_t *here() const { return pos_ < size_ ? block_ + pos_ : nullptr; }
    uint64_t pos() const { return pos_; }
    void seek(uint64_t pos) { pos_ = pos; }
    void align4() { pos_ = (pos_ + 3) & ~uint64_t(3); }

private:
    const uint8_t *block_;
    uint64_t size_;
    uint64_t pos_ = 0;
};

bool isConversionLetter(char c)
{
    return c && std::strchr("diouxXbcpeEfFgGaAsS%", c) != nullptr;
}

// A conversion specification taken apart; only what it names is rebuilt for
// the C formatter, so target text never reaches it as written.
struct Spec
{
    char flags[8] = {};
    bool hasWidth = false;
    long width = 0;
    bool hasPrecision = false;
    long precision = 0;
    bool starBeforeLetter = false;
    char length[3] = {};
    char letter = 0;

    bool hasFlag(char f) const { return std::strchr(flags, f) != nullptr; }
};

long readField(const char *s, size_t n, size_t &i)
{
    long v = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + (s[i] - '0');
        if (v > kFieldMax)
            v = kFieldMax;
        ++i;
    }
    return v;
}

// s holds the characters after the percent sign up to and including the
// letter. Returns false for anything that is not a complete specification.
bool parseSpec(const char *s, size_t n, Spec &sp)
{
    size_t i = 0;
    size_t last = n - 1;
    sp.letter = s[last];
    size_t nflags = 0;
    while (i < last && std::strchr("-+ #0", s[i])) {
        if (!sp.hasFlag(s[i]) && nflags < sizeof sp.flags - 1)
            sp.flags[nflags++] = s[i];
        ++i;
    }
    bool star = false;
    if (i < last && s[i] == '*') {
        star = true;
        ++i;
        sp.starBeforeLetter = i == last;
    } else if (i < last && s[i] >= '0' && s[i] <= '9') {
        sp.hasWidth = true;
        sp.width = readField(s, last, i);
    }
    if (i < last && s[i] == '.') {
        ++i;
        sp.hasPrecision = true;
        if (i < last && s[i] == '*') {
            if (star)
                return false;
            star = true;
            ++i;
            sp.starBeforeLetter = i == last;
        } else {
            sp.precision = readField(s, last, i);
        }
    }
    static const char *const lengths[] = {"hh", "ll", "h", "l", "L", "z", "j", "t"};
    for (const char *len : lengths) {
        size_t ln = std::strlen(len);
        if (last - i >= ln && std::strncmp(s + i, len, ln) == 0) {
            std::memcpy(sp.length, len, ln);
            i += ln;
            break;
        }
    }
    if (i != last)
        return false;
    // An asterisk only means something right before s or S.
    if (star && !(sp.starBeforeLetter && (sp.letter == 's' || sp.letter == 'S')))
        return false;
    if (sp.letter == '%')
        return n == 1;
    return true;
}

// Rebuilds "%<flags><width>.<precision><length><letter>" with only the flags
// the conversion defines.
void buildSpec(const Spec &sp, const char *allowedFlags, bool precision, const char *length,
               char letter, char *spec, size_t size)
{
    char flags[8] = {};
    size_t nf = 0;
    for (const char *f = sp.flags; *f; ++f)
        if (std::strchr(allowedFlags, *f))
            flags[nf++] = *f;
    char width[16] = {};
    if (sp.hasWidth)
        std::snprintf(width, sizeof width, "%ld", sp.width);
    char prec[16] = {};
    if (precision && sp.hasPrecision)
        std::snprintf(prec, sizeof prec, ".%ld", sp.precision);
    std::snprintf(spec, size, "%%%s%s%s%s%c", flags, width, prec, length, letter);
}

void putArea(TextSink &sink, const char *area, int n)
{
    if (n <= 0)
        return;
    size_t len = size_t(n) < kConvArea - 1 ? size_t(n) : kConvArea - 1;
    sink.write(area, len);
}

// The C formatter has no binary conversion: digits, precision, the 0b prefix
// of the alternate form, width and justification are done here.
void formatBinary(TextSink &sink, const Spec &sp, uint64_t v)
{
    char digits[65];
    int nd = 0;
    do {
        digits[nd++] = char('0' + (v & 1));
        v >>= 1;
    } while (v);
    bool nonzero = nd > 1 || digits[0] == '1';
    long zeros = sp.hasPrecision && sp.precision > nd ? sp.precision - nd : 0;
    const char *prefix = sp.hasFlag('#') && nonzero ? "0b" : "";
    long body = long(std::strlen(prefix)) + zeros + nd;
    long pad = sp.hasWidth && sp.width > body ? sp.width - body : 0;
    bool left = sp.hasFlag('-');
    bool zeroPad = !left && sp.hasFlag('0') && !sp.hasPrecision;

    char area[kConvArea];
    size_t pos = 0;
    auto add = [&](char c) {
        if (pos < kConvArea - 1)
            area[pos++] = c;
    };
    if (!left && !zeroPad)
        for (long k = 0; k < pad; ++k)
            add(' ');
    for (const char *p = prefix; *p; ++p)
        add(*p);
    if (zeroPad)
        for (long k = 0; k < pad; ++k)
            add('0');
    for (long k = 0; k < zeros; ++k)
        add('0');
    while (nd)
        add(digits[--nd]);
    if (left)
        for (long k = 0; k < pad; ++k)
            add(' ');
    sink.write(area, pos);
}

void formatHexDump(TextSink &sink, ArgCursor &args)
{
    uint64_t start = args.pos();
    uint32_t address = uint32_t(args.take(4));
    uint32_t count = uint32_t(args.take(2));
    char area[kConvArea];
    putArea(sink, area, std::snprintf(area, sizeof area, "(0x%08x/%u) ", address, count));
    // A count reaching past the block shows only the bytes that are there.
    size_t n = args.available(count);
    const uint8_t *bytes = args.here();
    for (size_t k = 0; k < n; ++k) {
        sink.put(kHexDigits[bytes[k] >> 4]);
        sink.put(kHexDigits[bytes[k] & 15]);
        sink.put(' ');
    }
    args.seek(start + ((6 + uint64_t(count) + 3) & ~uint64_t(3)));
}

void formatString(TextSink &sink, ArgCursor &args, bool packed)
{
    const uint8_t *s;
    size_t len = args.takeString(&s, packed);
    if (s)
        sink.write(reinterpret_cast<const char *>(s), len);
}

void formatInteger(TextSink &sink, const Spec &sp, ArgCursor &args)
{
    // p always takes one 4-byte word, whatever its length letters say.
    bool wide = sp.letter != 'p' && std::strcmp(sp.length, "ll") == 0;
    uint64_t v = args.take(wide ? 8 : 4);
    if (sp.letter == 'b') {
        if (!wide)
            v = std::strcmp(sp.length, "h") == 0    ? (v & 0xFFFF)
                : std::strcmp(sp.length, "hh") == 0 ? (v & 0xFF)
                                                    : v;
        formatBinary(sink, sp, v);
        return;
    }
    bool isSigned = sp.letter == 'd' || sp.letter == 'i';
    char letter = sp.letter == 'p' ? 'x' : sp.letter;
    // The length must match what is passed: long long for 8 bytes, int
    // (narrowed by h or hh when asked) for 4.
    const char *length = wide ? "ll"
                         : sp.letter != 'p' && (std::strcmp(sp.length, "h") == 0 || std::strcmp(sp.length, "hh") == 0)
                             ? sp.length
                             : "";
    char spec[48];
    buildSpec(sp, isSigned ? "-+ 0" : (letter == 'u' ? "-0" : "-#0"), true, length, letter, spec,
              sizeof spec);
    char area[kConvArea];
    int n;
    if (wide)
        n = isSigned ? std::snprintf(area, sizeof area, spec, static_cast<long long>(v))
                     : std::snprintf(area, sizeof area, spec, static_cast<unsigned long long>(v));
    else
        n = isSigned ? std::snprintf(area, sizeof area, spec, int(int32_t(uint32_t(v))))
                     : std::snprintf(area, sizeof area, spec, unsigned(uint32_t(v)));
    putArea(sink, area, n);
}

void formatCharacter(TextSink &sink, const Spec &sp, const char *specText, size_t specLen,
                     ArgCursor &args)
{
    uint64_t v = args.take(4);
    if (specLen == 2 && std::memcmp(specText, "4c", 2) == 0) {
        // A four-character name packed into one word, such as a task tag.
        for (int k = 0; k < 4; ++k)
            sink.put(char((v >> (8 * k)) & 0xFF));
        return;
    }
    char spec[48];
    buildSpec(sp, "-", false, "", 'c', spec, sizeof spec);
    char area[kConvArea];
    putArea(sink, area, std::snprintf(area, sizeof area, spec, int(uint8_t(v))));
}

void formatFloat(TextSink &sink, const Spec &sp, ArgCursor &args)
{
    double d = args.takeDouble();
    char letter = (sp.letter == 'a' || sp.letter == 'A') ? 'f' : sp.letter;
    char spec[48];
    buildSpec(sp, "-+ #0", true, "", letter, spec, sizeof spec);
    char area[kConvArea];
    putArea(sink, area, std::snprintf(area, sizeof area, spec, d));
}

// Handles one specification; false when it is not a complete one.
bool formatConversion(TextSink &sink, const char *s, size_t n, ArgCursor &args, bool packed)
{
    Spec sp;
    if (!parseSpec(s, n, sp))
        return false;
    switch (sp.letter) {
    case '%':
        sink.put('%');
        break;
    case 's':
    case 'S':
        if (packed && sp.starBeforeLetter)
            formatHexDump(sink, args);
        else
            formatString(sink, args, packed);
        break;
    case 'c':
        formatCharacter(sink, sp, s, n, args);
        break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        formatFloat(sink, sp, args);
        break;
    default:
        formatInteger(sink, sp, args);
        break;
    }
    return true;
}

} // namespace

size_t formatTrace(const char *format, size_t formatMax, const uint8_t *args, uint32_t argSize,
                   char *out, size_t outMax, bool packed)
{
    TextSink sink(out, outMax);
    if (!format)
        return 0;
    ArgCursor cursor(args, argSize);
    size_t i = 0;
    while (i < formatMax && format[i]) {
        if (format[i] != '%') {
            sink.put(format[i++]);
            continue;
        }
        size_t end = 0;
        for (size_t j = i + 1; j < formatMax && format[j] && j - i + 1 <= kSpecMax; ++j) {
            if (isConversionLetter(format[j])) {
                end = j;
                break;
            }
        }
        if (end && formatConversion(sink, format + i + 1, end - i, cursor, packed)) {
            i = end + 1;
        } else {
            // Not a specification: the percent sign is plain text.
            sink.put('%');
            ++i;
        }
    }
    return sink.written();
}

} // namespace tracelib
