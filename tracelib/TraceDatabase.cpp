// The trace database of qvm_tools and the host-data frame decoder.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <new>
#include <unordered_map>
#include <vector>

#include "TraceText.h"
#include "qvm_tools.h"

namespace {

struct TraceItem
{
    uint32_t length;
    char text[QVM_TRACE_ITEM_TEXT];
};

struct TraceSector
{
    uint32_t baseId;
    uint32_t itemCount;
    TraceItem *items; // calloc'ed, itemCount entries

    // Computed without wrap-around: a sector near the top of the id space
    // never covers the small ids.
    bool covers(uint32_t traceId) const
    {
        return traceId >= baseId && traceId - baseId < itemCount;
    }
};

constexpr uint8_t kFrameHead = 0xAD;
constexpr size_t kInitialBuffer = 8192;

// The sector a trace id decodes with is the first in the list whose range
// holds it, overlaps or not. Each id is claimed by the first sector that
// covers it: `pieces` maps the start of each claimed piece to its end and
// sector, and `claimed` holds the claimed ranges merged, so that a sector
// added later claims only the gaps it finds there. A merged range it
// swallows is gone for good, which keeps the work in proportion to the
// sectors however they overlap. Sectors join the index when it is next
// used; it is only a faster way to the walk's answer, so when memory runs
// out it is dropped and the walk serves.
struct SectorIndex
{
    struct Piece
    {
        uint64_t end;
        size_t sector;
    };
    std::map<uint64_t, Piece> pieces;
    std::map<uint64_t, uint64_t> claimed;
    std::unordered_map<uint32_t, size_t> firstByBase;
    size_t indexed = 0; // sectors of the list in the index

    void clear()
    {
        pieces.clear();
        claimed.clear();
        firstByBase.clear();
        indexed = 0;
    }
};

// Process-wide state, for one caller at a time. The sector list is never
// destroyed, so that nothing depends on the order of static destructors
// when the library is unloaded.
std::vector<TraceSector> &g_sectors = *new std::vector<TraceSector>;
SectorIndex &g_index = *new SectorIndex;
TraceSector *g_current = nullptr;
// The stream buffer holds bytes g_start to g_end: a frame taken off the
// front moves the read position, not the bytes behind it.
uint8_t *g_buffer = nullptr;
size_t g_capacity = 0;
size_t g_start = 0;
size_t g_end = 0;

// Work done, for the tests (their build of the library exports it).
uint64_t g_bytesMoved = 0;
uint64_t g_sectorsLooked = 0;

void message(const char *format, ...) __attribute__((format(printf, 1, 2)));
void message(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vprintf(format, ap);
    va_end(ap);
    std::fflush(stdout);
}

size_t held()
{
    return g_end - g_start;
}

void emptyBuffer()
{
    g_start = 0;
    g_end = 0;
}

void releaseDatabase()
{
    for (TraceSector &s : g_sectors)
        std::free(s.items);
    g_sectors.clear();
    g_index.clear();
    g_current = nullptr;
    std::free(g_buffer);
    g_buffer = nullptr;
    g_capacity = 0;
    emptyBuffer();
}

void indexSector(size_t k)
{
    const TraceSector &s = g_sectors[k];
    g_index.firstByBase.emplace(s.baseId, k);
    if (!s.itemCount)
        return;
    const uint64_t begin = s.baseId;
    const uint64_t end = begin + s.itemCount;
    auto &claimed = g_index.claimed;
    // The claimed ranges that overlap or touch [begin, end) become one.
    auto it = claimed.upper_bound(begin);
    if (it != claimed.begin() && std::prev(it)->second >= begin)
        --it;
    uint64_t from = begin;
    uint64_t low = begin;
    uint64_t high = end;
    while (it != claimed.end() && it->first <= end) {
        ++g_sectorsLooked;
        if (it->first > from)
            g_index.pieces.emplace(from, SectorIndex::Piece{it->first, k});
        from = std::max(from, it->second);
        low = std::min(low, it->first);
        high = std::max(high, it->second);
        it = claimed.erase(it);
    }
    if (from < end)
        g_index.pieces.emplace(from, SectorIndex::Piece{end, k});
    claimed.emplace(low, high);
}

// Brings the sectors added since the last use into the index; false when
// there is no index (memory ran out), and the caller walks the list.
bool indexUpToDate()
{
    try {
        for (; g_index.indexed < g_sectors.size(); ++g_index.indexed)
            indexSector(g_index.indexed);
        return true;
    } catch (const std::bad_alloc &) {
        g_index.clear();
        return false;
    }
}

TraceSector *sectorByBase(uint32_t baseId)
{
    if (indexUpToDate()) {
        ++g_sectorsLooked;
        auto it = g_index.firstByBase.find(baseId);
        return it == g_index.firstByBase.end() ? nullptr : &g_sectors[it->second];
    }
    for (TraceSector &s : g_sectors) {
        ++g_sectorsLooked;
        if (s.baseId == baseId)
            return &s;
    }
    return nullptr;
}

TraceSector *sectorCovering(uint32_t traceId)
{
    if (indexUpToDate()) {
        auto it = g_index.pieces.upper_bound(traceId);
        if (it == g_index.pieces.begin())
            return nullptr;
        --it;
        ++g_sectorsLooked;
        return traceId < it->second.end ? &g_sectors[it->second.sector] : nullptr;
    }
    for (TraceSector &s : g_sectors) {
        ++g_sectorsLooked;
        if (s.covers(traceId))
            return &s;
    }
    return nullptr;
}

void moveHeldToFront()
{
    std::memmove(g_buffer, g_buffer + g_start, held());
    g_bytesMoved += held();
    g_end = held();
    g_start = 0;
}

// The buffer grows by a factor, and its consumed front is given back only
// when that frees half of it: every byte is moved a bounded number of times
// on average, however the stream is handed over.
bool appendToBuffer(const uint8_t *bytes, uint32_t count)
{
    if (count > g_capacity - g_end) {
        const uint64_t need = uint64_t(held()) + count;
        if (need > SIZE_MAX)
            return false;
        if (need <= g_capacity / 2) {
            moveHeldToFront();
        } else {
            size_t size = g_capacity <= SIZE_MAX / 2 ? std::max(size_t(need), 2 * g_capacity) : size_t(need);
            uint8_t *grown = static_cast<uint8_t *>(std::malloc(size));
            if (!grown && size > need) {
                size = size_t(need);
                grown = static_cast<uint8_t *>(std::malloc(size));
            }
            if (!grown)
                return false;
            if (held())
                std::memcpy(grown, g_buffer + g_start, held());
            g_bytesMoved += held();
            g_end = held();
            g_start = 0;
            std::free(g_buffer);
            g_buffer = grown;
            g_capacity = size;
        }
    }
    std::memcpy(g_buffer + g_end, bytes, count);
    g_end += count;
    return true;
}

void dropFront(size_t n)
{
    if (n >= held()) {
        emptyBuffer();
        return;
    }
    g_start += n;
    if (g_start > g_capacity / 2)
        moveHeldToFront();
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
    if (raw)
        std::memcpy(raw, g_buffer + g_start, frameSize);
    dropFront(frameSize);
    return -int(frameSize);
}

} // namespace

TRACE_API int TRACE_CALL pyQvmInitDB(void)
{
    // Re-initialising starts from scratch without leaking the old database.
    releaseDatabase();
    g_buffer = static_cast<uint8_t *>(std::malloc(kInitialBuffer));
    g_capacity = g_buffer ? kInitialBuffer : 0;
    return 0;
}

TRACE_API int TRACE_CALL pyQvmAddDBSector(uint32_t baseId, uint32_t itemCount)
{
    TraceItem *items = nullptr;
    if (itemCount) {
        items = static_cast<TraceItem *>(std::calloc(itemCount, sizeof(TraceItem)));
        if (!items) {
            message("no memory for sector %x,%u\r\n", baseId, itemCount);
            return -1;
        }
    }
    try {
        g_sectors.push_back(TraceSector{baseId, itemCount, items});
    } catch (const std::bad_alloc &) {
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
    if (length > QVM_TRACE_ITEM_TEXT || (length && !text))
        return -1;
    if (!g_current || g_current->baseId != baseId) {
        g_current = sectorByBase(baseId);
        if (!g_current) {
            message("no sector %x\r\n", baseId);
            return -1;
        }
    }
    uint32_t index = traceId - baseId;
    if (traceId < baseId || index >= g_current->itemCount) {
        message("no item %x,%x,%d,%d\r\n", baseId, traceId, int(g_current->itemCount), int(index));
        return -1;
    }
    TraceItem &item = g_current->items[index];
    if (length)
        std::memcpy(item.text, text, length);
    item.length = length;
    return 0;
}

TRACE_API int TRACE_CALL pyQvmAnalyze(const uint8_t *bytes, uint32_t count, char *text,
                                      int *secondWord, int *firstWord, char *tag,
                                      uint32_t *traceId, uint8_t *raw)
{
    if (count && bytes && !appendToBuffer(bytes, count)) {
        message("no memory for host data %u\r\n", count);
        return -1;
    }
    if (held() < 4)
        return 0;

    const void *head = std::memchr(g_buffer + g_start, kFrameHead, held());
    if (!head) {
        message("no qvm host data head\r\n");
        emptyBuffer();
        return -1;
    }
    dropFront(size_t(static_cast<const uint8_t *>(head) - (g_buffer + g_start)));
    if (held() < 4)
        return 0;

    const uint8_t *f = g_buffer + g_start;
    int len = f[1] << 8 | f[2];
    if (len % 4) {
        message("qvm host data len must align 4byte %d\r\n", len);
        emptyBuffer();
        return -1;
    }
    if (len >= QVM_TRACE_FRAME_MAX) {
        message("qvm host data len error %d\r\n", len);
        emptyBuffer();
        return -1;
    }
    size_t frameSize = size_t(len) + 4;
    if (held() < frameSize) {
        message("qvm host data len %d,%d\r\n", len, int(held()) - 4);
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
        if (traceId)
            *traceId = id;
        g_current = sectorCovering(id);
        if (!g_current) {
            message("qvm host data traceId %08x\r\n", id);
            return handBackRaw(frameSize, raw);
        }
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
        argOffset = zero ? ((size_t(static_cast<const char *>(zero) - format) + 12 + 1 + 3) & ~size_t(3))
                         : frameSize;
        if (argOffset > frameSize)
            argOffset = frameSize;
    }

    if (firstWord)
        *firstWord = readLe16(f + 4);
    if (secondWord)
        *secondWord = readLe16(f + 6);
    size_t n = tracelib::formatTrace(format, formatMax, f + argOffset,
                                     uint32_t(frameSize - argOffset), text, QVM_TRACE_TEXT_MAX, true);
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
    return int(tracelib::formatTrace(format, SIZE_MAX, args, argSize, out, QVM_TRACE_TEXT_MAX,
                                     packed != 0));
}

// Exported by the tests' build of the library only.
TRACE_API void TRACE_CALL qvmWorkCounts(uint64_t *bytesMoved, uint64_t *sectorsLooked)
{
    *bytesMoved = g_bytesMoved;
    *sectorsLooked = g_sectorsLooked;
}
