// tools / Vennolt: printf engine that takes its arguments from the bytes of
// a trace record instead of a variable argument list.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools.h"

namespace {

constexpr uint32_t kStagingSize = 64;
constexpr int64_t kFieldMax = QVM_PRINTF_FIELD_MAX;

// Arguments packed one after the other; a read that does not fit reads as 0
// and leaves the position where it was.
class ArgumentReader
{
public:
    // A null block gets size 0, so every read on it yields 0.
    ArgumentReader(const uint8_t *block, uint32_t size) : block_(block), size_(block ? size : 0) {}

    uint64_t read(uint32_t k)
    {
        // The sum is widened to 64 bits so that pos_ + k cannot wrap past size_.
        if (uint64_t(pos_) + k > size_)
            return 0;
        uint64_t v = 0;
        for (uint32_t i = 0; i < k; ++i)
            v |= uint64_t(block_[pos_ + i]) << (8 * i);
        pos_ += k;
        return v;
    }
    // The word is reinterpreted as signed, so FF FF FF FF gives -1.
    int32_t readInt32() { return int32_t(uint32_t(read(4))); }
    double readDouble()
    {
        uint64_t bits = read(8);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    // The string at the position, up to its zero byte or the block's end;
    // nullptr when nothing is left.
    const char *readString(uint32_t *len)
    {
        *len = 0;
        if (pos_ >= size_)
            return nullptr;
        const uint8_t *start = block_ + pos_;
        uint32_t avail = size_ - pos_;
        const void *zero = std::memchr(start, 0, avail);
        *len = zero ? uint32_t(static_cast<const uint8_t *>(zero) - start) : avail;
        // The position skips the zero byte with no alignment, or stops at the block's end when
        // there is no zero byte.
        pos_ += zero ? *len + 1 : avail;
        return reinterpret_cast<const char *>(start);
    }

private:
    const uint8_t *block_;
    uint32_t size_;
    uint32_t pos_ = 0;
};

// Characters gather in staging and reach out in chunks; flushed counts every character, whether it
// fits or not, which gives the full text length.
struct OutputState
{
    char *out;
    uint32_t pos;     // next write position in out
    uint32_t last;    // last usable position: kept for the terminating zero
    char staging[kStagingSize];
    uint32_t staged;
    uint64_t flushed; // characters that passed through the staging area
};

// Empties the staging area into the caller's area, as far as it fits.
void flushStaging(OutputState &st, uint32_t count)
{
    st.flushed += count;
    if (st.out && st.pos < st.last) {
        // last is outSize - 1, so with outSize 10 at most 9 characters land and out[9] is left for
        // the zero.
        uint32_t room = st.last - st.pos;
        uint32_t n = count < room ? count : room;
        std::memcpy(st.out + st.pos, st.staging, n);
        st.pos += n;
    }
    st.staged = 0;
}

inline void put(OutputState &st, char c)
{
    st.staging[st.staged++] = c;
    if (st.staged == kStagingSize)
        flushStaging(st, kStagingSize);
}

void putRepeated(OutputState &st, char c, int64_t count)
{
    for (int64_t i = 0; i < count; ++i)
        put(st, c);
}

void putText(OutputState &st, const char *s, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        put(st, s[i]);
}

struct Spec
{
    bool left = false;
    char sign = 0;
    bool alt = false;
    bool zeroPad = false;
    int64_t width = 0;
    bool hasPrecision = false;
    int64_t precision = 0;
    char length = 0;
};

int64_t saturate(int64_t v)
{
    // Clamps widths and precisions to the range from -kFieldMax to kFieldMax.
    return v > kFieldMax ? kFieldMax : (v < -kFieldMax ? -kFieldMax : v);
}

void putNumber(OutputState &st, const Spec &sp, char letter, uint64_t magnitude, bool negative)
{
    // Entries 0 to 15 are the digits; entry 17 gives the x or X of the 0x prefix.
    const char *table = letter == 'X' ? "0123456789ABCDEFPX" : "0123456789abcdefpx";
    unsigned base = letter == 'o' ? 8 : (letter == 'x' || letter == 'X' || letter == 'p') ? 16 : 10;
    bool alt = sp.alt || letter == 'p';

    // Digits are stored lowest first; 24 places hold the 22 octal digits of the largest 64-bit
    // value, and a zero magnitude yields the single digit 0.
    char digits[24];
    int nd = 0;
    uint64_t v = magnitude;
    do {
        digits[nd++] = table[v % base];
        v /= base;
    } while (v);

    // 42 with precision 5 gives 3 zeros, printing 00042.
    int64_t zeros = sp.hasPrecision && sp.precision > nd ? sp.precision - nd : 0;
    // Alternate octal needs one leading 0 unless the precision already supplies it or the value is
    // zero.
    if (letter == 'o' && alt && magnitude && zeros < 1)
        zeros = 1;
    char prefix[2];
    int np = 0;
    if (letter == 'd' || letter == 'i') {
        if (negative)
            prefix[np++] = '-';
        else if (sp.sign)
            prefix[np++] = sp.sign;
    } else if (base == 16 && alt && magnitude) {
        prefix[np++] = '0';
        prefix[np++] = table[17];
    }
    // 255 as %#8x has nd 2, np 2 and no zeros, so a padding of 4 gives "    0xff".
    int64_t padding = sp.width > nd ? sp.width - nd - zeros - np : 0;
    if (padding < 0)
        padding = 0;

    // Left justification puts the spaces after the digits; zero padding without a precision puts
    // the fill zeros after the prefix, so -42 as %08d gives -0000042; otherwise the spaces come
    // first.
    if (sp.left) {
        putText(st, prefix, np);
        putRepeated(st, '0', zeros);
    } else if (sp.zeroPad && !sp.hasPrecision) {
        putText(st, prefix, np);
        putRepeated(st, '0', padding + zeros);
    } else {
        putRepeated(st, ' ', padding);
        putText(st, prefix, np);
        putRepeated(st, '0', zeros);
    }
    while (nd)
        put(st, digits[--nd]);
    if (sp.left)
        putRepeated(st, ' ', padding);
}

void putString(OutputState &st, const Spec &sp, ArgumentReader &args)
{
    uint32_t len;
    const char *s = args.readString(&len);
    if (!s || !len) {
        s = "<NULL>";
        len = 6;
    }
    if (sp.hasPrecision)
        len = sp.precision < 0 ? 0 : (uint64_t(sp.precision) < len ? uint32_t(sp.precision) : len);
    int64_t padding = sp.width > int64_t(len) ? sp.width - int64_t(len) : 0;
    if (!sp.left)
        putRepeated(st, ' ', padding);
    putText(st, s, len);
    if (sp.left)
        putRepeated(st, ' ', padding);
}

void putDouble(OutputState &st, const Spec &sp, char letter, double d)
{
    // Width and precision only: the flags do not apply to floating values.
    const char spec[] = {'%', '*', '.', '*', letter, 0};
    int width = int(sp.width);
    // Without a precision, 6 is passed; the C formatter treats a negative precision passed through
    // * as omitted.
    int precision = sp.hasPrecision ? int(sp.precision) : 6;
    char local[512];
    // snprintf returns the full length even when the text is cut, so n tells whether local was
    // large enough.
    int n = std::snprintf(local, sizeof local, spec, width, precision, d);
    if (n <= 0)
        return;
    if (size_t(n) < sizeof local) {
        putText(st, local, size_t(n));
        return;
    }
    // Longer results are formatted a second time into a heap area of exact size; if that
    // allocation fails, the conversion writes nothing.
    char *big = static_cast<char *>(std::malloc(size_t(n) + 1));
    if (!big)
        return;
    std::snprintf(big, size_t(n) + 1, spec, width, precision, d);
    putText(st, big, size_t(n));
    std::free(big);
}

void convert(OutputState &st, const Spec &sp, char letter, ArgumentReader &args)
{
    switch (letter) {
    case '%':
        put(st, '%');
        break;
    case 'c':
        put(st, char(args.read(4) & 0xFF));
        break;
    case 'd':
    case 'i': {
        int64_t v;
        // z reads 8 bytes; h reads a 4-byte word narrowed to signed 16 bits (0x0000FFFF gives -1);
        // anything else, l included, reads a signed 32-bit word.
        if (sp.length == 'z')
            v = int64_t(args.read(8));
        else if (sp.length == 'h')
            v = int16_t(uint16_t(args.read(4)));
        else
            v = args.readInt32();
        bool negative = v < 0;
        // Negating in unsigned arithmetic keeps the magnitude of INT64_MIN, 0x8000000000000000,
        // exact.
        uint64_t magnitude = negative ? uint64_t(0) - uint64_t(v) : uint64_t(v);
        putNumber(st, sp, letter, magnitude, negative);
        break;
    }
    case 'u':
    case 'o':
    case 'x':
    case 'X':
    case 'p': {
        uint64_t v;
        // Only u takes 8 bytes with z; h masks to 16 bits for every letter but p.
        if (letter == 'u' && sp.length == 'z')
            v = args.read(8);
        else if (letter != 'p' && sp.length == 'h')
            v = args.read(4) & 0xFFFF;
        else
            v = args.read(4);
        putNumber(st, sp, letter, v, false);
        break;
    }
    case 's':
        putString(st, sp, args);
        break;
    // formatRecord admits no other letters here, so each of these reads an 8-byte double.
    default: // e f g E F G
        putDouble(st, sp, letter, args.readDouble());
        break;
    }
}

// The engine: writes the text of format through the staging area.
void formatRecord(OutputState &st, const char *format, ArgumentReader &args)
{
    const char *p = format;
    while (*p) {
        if (*p != '%') {
            put(st, *p++);
            continue;
        }
        const char *start = p++;
        Spec sp;
        bool afterPoint = false;
        bool inNumber = false;
        bool zeroSeen = false;
        bool negativePrecision = false;
        for (;;) {
            char c = *p;
            if (!c) {
                // The format ends inside a specification.
                putText(st, start, size_t(p - start));
                return;
            }
            ++p;
            bool continuesNumber = inNumber;
            inNumber = false;
            // Flags are taken in any position; a minus after the point makes the precision
            // negative instead of left-justifying.
            if (c == '-') {
                if (afterPoint)
                    negativePrecision = true;
                else
                    sp.left = true;
            } else if (c == '+' || c == ' ') {
                sp.sign = c;
            } else if (c == '#') {
                sp.alt = true;
            } else if (c == '0' && !continuesNumber && !afterPoint && !zeroSeen) {
                zeroSeen = true;
                sp.zeroPad = true;
            } else if (c >= '0' && c <= '9') {
                int64_t d = c - '0';
                inNumber = true;
                if (afterPoint) {
                    // Digits build on the absolute value and the sign is reapplied, so %.-12
                    // yields precision -12.
                    int64_t prev = continuesNumber ? (sp.precision < 0 ? -sp.precision : sp.precision) : 0;
                    int64_t v = saturate(prev * 10 + d);
                    sp.precision = negativePrecision ? -v : v;
                } else {
                    sp.width = saturate((continuesNumber ? sp.width : 0) * 10 + d);
                }
            } else if (c == '*') {
                // A star reads the next 32-bit argument; a negative width left-justifies with its
                // magnitude.
                int64_t v = args.readInt32();
                if (afterPoint) {
                    v = saturate(v);
                    sp.precision = negativePrecision && v > 0 ? -v : v;
                } else if (v < 0) {
                    sp.left = true;
                    sp.width = saturate(-v);
                } else {
                    sp.width = saturate(v);
                }
            } else if (c == '.') {
                afterPoint = true;
                sp.hasPrecision = true;
                sp.precision = 0;
            } else if (c == 'h' || c == 'l' || c == 'z') {
                // The last length letter wins; l changes nothing.
                sp.length = c;
            } else if (std::strchr("%cdiuoxXpsefgEFG", c)) {
                convert(st, sp, c, args);
                break;
            } else {
                // Not a specification: written as it stands.
                putText(st, start, size_t(p - start));
                break;
            }
        }
    }
}

// Formats into the caller's area of outSize bytes (none: counting only) and
// returns the length of the whole text.
uint64_t formatBounded(char *out, uint32_t outSize, const char *format, ArgumentReader &args)
{
    OutputState st;
    // outSize 0 means counting only: nothing is written, not even the zero byte.
    st.out = outSize ? out : nullptr;
    st.pos = 0;
    st.last = outSize ? outSize - 1 : 0;
    st.staged = 0;
    st.flushed = 0;
    formatRecord(st, format, args);
    flushStaging(st, st.staged);
    if (st.out)
        st.out[st.pos] = 0;
    // Like snprintf, the result is the full formatted length, which may exceed outSize - 1.
    return st.flushed;
}

} // namespace

TRACE_API uint32_t TRACE_CALL QvmPrintf(const char *record, uint32_t recordSize, char *out,
                                        uint32_t outSize, int packed)
{
    if (!record)
        recordSize = 0;
    const void *zero = recordSize ? std::memchr(record, 0, recordSize) : nullptr;
    // Without a zero byte there is no format: a diagnostic line is printed, the record is copied
    // raw up to outSize bytes, and recordSize is returned.
    if (!zero) {
        size_t fmtLen = recordSize;
        std::printf("inline %u, fmtlen, %zu\r\n", recordSize, fmtLen);
        std::fflush(stdout);
        if (out && recordSize)
            std::memcpy(out, record, recordSize < outSize ? recordSize : outSize);
        return recordSize;
    }
    uint32_t fmtLen = uint32_t(static_cast<const char *>(zero) - record);
    // Packed arguments start at the next multiple of 4 after the zero byte: fmtLen 5 puts the zero
    // at 5 and the arguments at 8, while unpacked ones start at 6.
    uint64_t blockStart = packed ? (uint64_t(fmtLen) + 4) & ~uint64_t(3) : uint64_t(fmtLen) + 1;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(record);
    // A start past the record's end gives an empty block, so every argument reads as 0.
    ArgumentReader args(bytes + (blockStart < recordSize ? blockStart : recordSize),
                        blockStart < recordSize ? uint32_t(recordSize - blockStart) : 0);
    uint64_t length = formatBounded(out, outSize, record, args);
    // The count is clamped to fit the 32-bit return.
    return length > UINT32_MAX ? UINT32_MAX : uint32_t(length);
}
