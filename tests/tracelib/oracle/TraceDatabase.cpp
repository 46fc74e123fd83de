// The decoder as it stood before the stream's read position and the sector
// index, kept unchanged as the oracle of decoder_oracle_test.py: every call
// must give what it gives. Built into test-only libraries, never shipped.

// The trace database of qvm_tools and the host-data frame decoder.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "TraceText.h"
#include "qvm_tools.h"

namespace {

// One stored format text; only its first length bytes are in use, and the decoder reads no further
// than that, so older bytes past length never show.
struct TraceItem
{
    uint32_t length;
    char text[QVM_TRACE_ITEM_TEXT];
};

// A run of itemCount ids from baseId, where items[i] holds the text of id baseId + i. Sectors may
// overlap and may share a base: every lookup takes the first match in list order.
struct TraceSector
{
    uint32_t baseId;
    uint32_t itemCount;
    TraceItem *items; // calloc'ed, itemCount entries

    // Computed without wrap-around: a sector near the top of the id space
    // never covers the small ids.
    bool covers(uint32_t traceId) const
    {
        // With baseId 0xFFFFFFF0 and itemCount 0x20, id 5 fails the first test, so the
        // subtraction, which would give 0x15 and pass, never decides.
        return traceId >= baseId && traceId - baseId < itemCount;
    }
};

// Every frame starts with this byte; anything buffered before its first occurrence is dropped.
constexpr uint8_t kFrameHead = 0xAD;
// Size of the stream buffer made by pyQvmInitDB; appendToBuffer enlarges it only when a chunk does
// not fit.
constexpr size_t kInitialBuffer = 8192;

// Process-wide state, for one caller at a time. The sector list is never
// destroyed, so that nothing depends on the order of static destructors
// when the library is unloaded.
std::vector<TraceSector> &g_sectors = *new std::vector<TraceSector>;
// Last sector used, pointing into g_sectors; it is re-pointed after each push_back, because
// growing the vector moves its elements.
TraceSector *g_current = nullptr;
// Bytes received but not yet consumed: the first g_used of g_capacity are valid, and the oldest
// unconsumed byte is always at index 0.
uint8_t *g_buffer = nullptr;
size_t g_capacity = 0;
size_t g_used = 0;

void message(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Prints to stdout and flushes at once, so each message is out before anything the caller writes
// after the call.
void message(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vprintf(format, ap);
    va_end(ap);
    std::fflush(stdout);
}

// Frees the items of every sector and the stream buffer and resets all counters; both init and
// deinit use it, and the vector object itself stays.
void releaseDatabase()
{
    for (TraceSector &s : g_sectors)
        std::free(s.items);
    g_sectors.clear();
    g_current = nullptr;
    std::free(g_buffer);
    g_buffer = nullptr;
    g_capacity = 0;
    g_used = 0;
}

// The first sector with exactly this base; a later sector with the same base is never found here.
TraceSector *sectorByBase(uint32_t baseId)
{
    for (TraceSector &s : g_sectors)
        if (s.baseId == baseId)
            return &s;
    return nullptr;
}

// The first sector in list order whose range holds the id, so overlaps resolve by order of
// addition.
TraceSector *sectorCovering(uint32_t traceId)
{
    for (TraceSector &s : g_sectors)
        if (s.covers(traceId))
            return &s;
    return nullptr;
}

bool appendToBuffer(const uint8_t *bytes, uint32_t count)
{
    // Summed in 64 bits so g_used + count cannot wrap a 32-bit size_t; a sum above SIZE_MAX then
    // fails the call. E.g. 8192 used plus 4096 new gives a block of exactly 12288, with no slack.
    uint64_t need = uint64_t(g_used) + count;
    if (need > g_capacity) {
        if (need > SIZE_MAX)
            return false;
        // On failure the old block and g_used are left as they were.
        uint8_t *grown = static_cast<uint8_t *>(std::malloc(size_t(need)));
        if (!grown)
            return false;
        if (g_used)
            std::memcpy(grown, g_buffer, g_used);
        std::free(g_buffer);
        g_buffer = grown;
        g_capacity = size_t(need);
    }
    std::memcpy(g_buffer + g_used, bytes, count);
    g_used += count;
    return true;
}

// Consumes n bytes from the front and slides the rest down, so the next frame again starts at
// g_buffer[0]; n at or past g_used just empties the buffer.
void dropFront(size_t n)
{
    if (n >= g_used) {
        g_used = 0;
        return;
    }
    std::memmove(g_buffer, g_buffer + n, g_used - n);
    g_used -= n;
}

uint32_t readLe32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t readLe16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

// A well-formed frame that cannot be decoded goes back raw and leaves the
// buffer.
int handBackRaw(size_t frameSize, uint8_t *raw)
{
    // Copies the whole frame, header included, when raw is given, consumes it, and returns minus
    // its size: a payload of 12 gives -16.
    if (raw)
        std::memcpy(raw, g_buffer, frameSize);
    dropFront(frameSize);
    return -int(frameSize);
}

} // namespace

TRACE_API int TRACE_CALL pyQvmInitDB(void)
{
    // Re-initialising starts from scratch without leaking the old database.
    releaseDatabase();
    // A failed malloc leaves capacity 0; appendToBuffer then allocates on the first data, and the
    // call still returns 0.
    g_buffer = static_cast<uint8_t *>(std::malloc(kInitialBuffer));
    g_capacity = g_buffer ? kInitialBuffer : 0;
    return 0;
}

TRACE_API int TRACE_CALL pyQvmAddDBSector(uint32_t baseId, uint32_t itemCount)
{
    TraceItem *items = nullptr;
    if (itemCount) {
        // A count of zero leaves items null; such a sector covers no id.
        items = static_cast<TraceItem *>(std::calloc(itemCount, sizeof(TraceItem)));
        if (!items) {
            message("no memory for sector %x,%u\r\n", baseId, itemCount);
            return -1;
        }
    }
    try {
        g_sectors.push_back(TraceSector{baseId, itemCount, items});
    } catch (const std::bad_alloc &) {
        // The items are freed here, so a failed push leaves no allocation behind.
        std::free(items);
        message("no memory for sector %x,%u\r\n", baseId, itemCount);
        return -1;
    }
    g_current = &g_sectors.back();
    return 0;
}

TRACE_API int TRACE_CALL pyQvmAddDBItem(uint32_t baseId, uint32_t traceId, const char *text,
                                        uint32_t length)
{
    // Too long a text, or a null text with a nonzero length, fails with -1 and prints nothing.
    if (length > QVM_TRACE_ITEM_TEXT || (length && !text))
        return -1;
    if (!g_current || g_current->baseId != baseId) {
        g_current = sectorByBase(baseId);
        if (!g_current) {
            message("no sector %x\r\n", baseId);
            return -1;
        }
    }
    // Computed unsigned; the traceId < baseId test rejects the wrapped values. Base 0xFFFFFFF0 and
    // id 5 give index 0x15, printed as "no item fffffff0,5,32,21".
    uint32_t index = traceId - baseId;
    if (traceId < baseId || index >= g_current->itemCount) {
        message("no item %x,%x,%d,%d\r\n", baseId, traceId, int(g_current->itemCount), int(index));
        return -1;
    }
    TraceItem &item = g_current->items[index];
    // Only the new bytes are copied; any older bytes past the new length stay but are never read,
    // so "long text %d" overwritten by "v%d" decodes as "v9".
    if (length)
        std::memcpy(item.text, text, length);
    item.length = length;
    return 0;
}

// Appends the new chunk, then decodes at most one frame from the buffer front. It returns 0 when
// more bytes are needed, the text length on success, -1 after emptying the buffer on a stream
// error, or minus the frame size when a whole frame is handed back raw. Callers pass no bytes to
// drain further buffered frames. A frame is the head byte, a big-endian payload length, a flow
// byte, two little-endian 16-bit words, a descriptor word, then a trace id or an inline zero-ended
// format, then the arguments.
TRACE_API int TRACE_CALL pyQvmAnalyze(const uint8_t *bytes, uint32_t count, char *text,
                                      int *secondWord, int *firstWord, char *tag,
                                      uint32_t *traceId, uint8_t *raw)
{
    if (count && bytes && !appendToBuffer(bytes, count)) {
        message("no memory for host data %u\r\n", count);
        return -1;
    }
    if (g_used < 4)
        return 0;

    // With no head byte anywhere, every buffered byte is dropped and -1 returned.
    const void *head = std::memchr(g_buffer, kFrameHead, g_used);
    if (!head) {
        message("no qvm host data head\r\n");
        g_used = 0;
        return -1;
    }
    dropFront(size_t(static_cast<const uint8_t *>(head) - g_buffer));
    if (g_used < 4)
        return 0;

    const uint8_t *f = g_buffer;
    // Payload length, big-endian, not counting the 4-byte header; a length that is not a multiple
    // of 4 or not below QVM_TRACE_FRAME_MAX drops the whole buffer.
    int len = f[1] << 8 | f[2];
    if (len % 4) {
        message("qvm host data len must align 4byte %d\r\n", len);
        g_used = 0;
        return -1;
    }
    if (len >= QVM_TRACE_FRAME_MAX) {
        message("qvm host data len error %d\r\n", len);
        g_used = 0;
        return -1;
    }
    size_t frameSize = size_t(len) + 4;
    // Incomplete frame: the bytes stay buffered and 0 is returned, after a message.
    if (g_used < frameSize) {
        message("qvm host data len %d,%d\r\n", len, int(g_used) - 4);
        return 0;
    }

    uint8_t flow = f[3];
    if (flow != 0x98 && flow != 0x70) {
        message("qvm host data flowid %02x\r\n", flow);
        return handBackRaw(frameSize, raw);
    }
    // The header words and the descriptor word must lie inside the frame.
    if (len < 8) {
        message("qvm host data len short %d\r\n", len);
        return handBackRaw(frameSize, raw);
    }
    uint32_t descriptor = readLe32(f + 8);
    // Bits 28 to 30 hold the level; bit 31 says the format comes from the database by id, which
    // needs the id word at offset 12, hence len of at least 12.
    unsigned level = (descriptor >> 28) & 7;
    if (level > 5) {
        message("qvm host data debug level error %d\r\n", int(level));
        return handBackRaw(frameSize, raw);
    }
    bool byId = descriptor >> 31;
    if (byId && len < 12) {
        message("qvm host data len short %d\r\n", len);
        return handBackRaw(frameSize, raw);
    }

    if (tag) {
        // Four 7-bit characters from bits 0 to 27, then '/', then the character at index 16 +
        // level, so level 4 gives 'D', as in "SYS /D"; six bytes are written, with no zero byte.
        for (int k = 0; k < 4; ++k)
            tag[k] = char((descriptor >> (7 * k)) & 0x7F);
        tag[4] = '/';
        tag[5] = "0123456789ABCDEFNEWIDV"[16 + level];
    }

    const char *format;
    size_t formatMax;
    size_t argOffset;
    if (byId) {
        uint32_t id = readLe32(f + 12);
        // Written before the sector lookup, so the id comes out even when the frame goes back raw.
        if (traceId)
            *traceId = id;
        g_current = sectorCovering(id);
        if (!g_current) {
            message("qvm host data traceId %08x\r\n", id);
            return handBackRaw(frameSize, raw);
        }
        // covers() has already checked that this index is below itemCount.
        const TraceItem &item = g_current->items[id - g_current->baseId];
        // A stored text is read no further than its stored length.
        format = item.text;
        formatMax = item.length;
        argOffset = 16;
    } else {
        if (traceId)
            *traceId = 0;
        format = reinterpret_cast<const char *>(f + 12);
        formatMax = frameSize - 12;
        const void *zero = std::memchr(format, 0, formatMax);
        // Arguments start at the next multiple of 4 after the zero byte, counted from the frame
        // start. A zero at format offset 5 is frame offset 17, so (17 + 1 + 3) & ~3 = 20. Without
        // a zero byte there are no arguments.
        argOffset = zero ? ((size_t(static_cast<const char *>(zero) - format) + 12 + 1 + 3) & ~size_t(3))
                         : frameSize;
        if (argOffset > frameSize)
            argOffset = frameSize;
    }

    // Only frames that decode reach this point, so rejected frames leave both words untouched.
    if (firstWord)
        *firstWord = readLe16(f + 4);
    if (secondWord)
        *secondWord = readLe16(f + 6);
    // The last argument selects the packed argument layout; the count returned becomes the result.
    size_t n = tracelib::formatTrace(format, formatMax, f + argOffset,
                                     uint32_t(frameSize - argOffset), text, QVM_TRACE_TEXT_MAX, true);
    // Consumed only after formatting, because an inline format points into the buffer.
    dropFront(frameSize);
    return int(n);
}

TRACE_API int TRACE_CALL pyQvmDeInitDB(void)
{
    releaseDatabase();
    return 0;
}

TRACE_API int TRACE_CALL prvQvmTrace(const char *format, uint32_t formatLength,
                                     const uint8_t *args, uint32_t argSize, char *out,
                                     uint8_t packed)
{
    (void)formatLength; // the format is zero-ended; callers pass all sorts here
    // The format is bounded only by its zero byte; packed selects the layout, as in pyQvmAnalyze.
    return int(tracelib::formatTrace(format, SIZE_MAX, args, argSize, out, QVM_TRACE_TEXT_MAX,
                                     packed != 0));
}
