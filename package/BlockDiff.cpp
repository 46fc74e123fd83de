#include "BlockDiff.h"

#include "Crc32.h"
#include "LargeBuffer.h"

#include <divsufsort.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace {

quint64 eightBytes(const uchar* p)
{
    quint64 v;
    memcpy(&v, p, 8);
    return v;
}

// Eight bytes as a number that sorts as they do.
quint64 sortingEight(const uchar* p)
{
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    return __builtin_bswap64(eightBytes(p));
#else
    return eightBytes(p);
#endif
}

// Equal leading bytes of a and b, a word at a time.
int matchLength(const uchar* a, int aSize, const uchar* b, int bSize)
{
    const int n = std::min(aSize, bSize);
    int i = 0;
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    for (; i + 8 <= n; i += 8) {
        const quint64 x = eightBytes(a + i);
        const quint64 y = eightBytes(b + i);
        if (x != y)
            return i + (__builtin_ctzll(x ^ y) >> 3);
    }
#endif
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

// Equal leading bytes of a[ai..] and b[bi..], at most n: a word at a time,
// and a run of one byte value on both sides in one step, so that no
// comparison costs more than the bytes outside long runs.
int matchLengthRuns(const uchar* a, const RunTable& ra, int ai, const uchar* b, const RunTable& rb, int bi, int n)
{
    const uchar* pa = a + ai;
    const uchar* pb = b + bi;
    int i = 0;
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    constexpr quint64 kOnes = 0x0101010101010101ull;
    quint64 last = 0;
    int same = 0;
    while (i + 8 <= n) {
        const quint64 x = eightBytes(pa + i);
        const quint64 y = eightBytes(pb + i);
        if (x != y)
            return i + (__builtin_ctzll(x ^ y) >> 3);
        if (x == (x & 0xFF) * kOnes) {
            same = x == last ? same + 1 : 1;
            last = x;
            // 32 bytes of one value on both sides: both lie in listed runs.
            if (same >= RunTable::kMinRun / 8) {
                const int ea = ra.endAt(ai + i);
                const int eb = rb.endAt(bi + i);
                same = 0;
                if (ea >= 0 && eb >= 0) {
                    i += std::min(ea - (ai + i), eb - (bi + i));
                    continue;
                }
            }
        } else {
            same = 0;
        }
        i += 8;
    }
    if (i >= n)
        return n;
#endif
    while (i < n && pa[i] == pb[i])
        ++i;
    return i;
}

// Equal bytes at the start of a and b, at most room (8 or fewer).
int equalLead(const uchar* a, const uchar* b, int room)
{
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    if (room == 8) {
        const quint64 x = eightBytes(a) ^ eightBytes(b);
        return x ? __builtin_ctzll(x) >> 3 : 8;
    }
#endif
    int k = 0;
    while (k < room && a[k] == b[k])
        ++k;
    return k;
}

// Equal bytes at the end of a[..aEnd) and b[..bEnd), at most room (8 or
// fewer).
int equalTrail(const uchar* aEnd, const uchar* bEnd, int room)
{
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    if (room == 8) {
        const quint64 x = eightBytes(aEnd - 8) ^ eightBytes(bEnd - 8);
        return x ? __builtin_clzll(x) >> 3 : 8;
    }
#endif
    int k = 0;
    while (k < room && aEnd[-1 - k] == bEnd[-1 - k])
        ++k;
    return k;
}

// The positions where a and b hold the same byte, among the first n.
int countEqual(const uchar* a, const uchar* b, int n)
{
    int count = 0;
    int i = 0;
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    constexpr quint64 kLow7 = 0x7F7F7F7F7F7F7F7Full;
    for (; i + 8 <= n; i += 8) {
        const quint64 x = eightBytes(a + i) ^ eightBytes(b + i);
        // The top bit of every byte of x that is 0, and of no other; the
        // product adds them up in its top byte.
        const quint64 zero = ~(((x & kLow7) + kLow7) | x | kLow7);
        count += int(((zero >> 7) * 0x0101010101010101ull) >> 56);
    }
#endif
    for (; i < n; ++i)
        count += a[i] == b[i];
    return count;
}

// The first rank of the suffixes that start with each two-byte key (high
// byte first; a one-byte suffix sorts first among those of its byte), for
// keys 0..65535, and the rank count at 65536, with the suffix array's
// first rank at `first`. Keys rise with the rank, so a count of the keys in
// text order gives them without reading the text in rank order.
void fillBuckets(std::vector<int>& buckets, int first, const uchar* text, int size)
{
    buckets.assign(65537, 0);
    for (int p = 0; p + 1 < size; ++p)
        ++buckets[size_t(text[p] << 8 | text[p + 1])];
    if (size > 0)
        ++buckets[size_t(text[size - 1] << 8)];
    int rank = first;
    for (size_t k = 0; k < 65536; ++k) {
        const int count = buckets[k];
        buckets[k] = rank;
        rank += count;
    }
    buckets[65536] = rank;
}

// The two neighbouring ranks between which newPart sorts, with the equal
// leading bytes of each. Every suffix between two ranks shares at least the
// smaller of their counts with newPart, so each comparison starts there.
struct Bounds {
    int st;
    int en;
    int lenSt;
    int lenEn;
};

// `shared` bytes are known to be common to newPart and every suffix between
// st and en; a length of -1 is not known yet.
Bounds narrow(const int* I, const uchar* old, int oldSize, const uchar* newPart, int newPartSize, int st, int en,
              int shared)
{
    int lenSt = -1;
    int lenEn = -1;
    while (en - st >= 2) {
        const int x = st + (en - st) / 2;
        const int n = std::min(oldSize - I[x], newPartSize);
        const int from = std::min(n, std::max(shared, std::min(lenSt, lenEn)));
        const int k = from + matchLength(old + I[x] + from, n - from, newPart + from, n - from);
        if (k < n && old[I[x] + k] < newPart[k]) {
            st = x;
            lenSt = k;
        } else {
            en = x;
            lenEn = k;
        }
    }
    if (lenSt < 0)
        lenSt = matchLength(old + I[st], oldSize - I[st], newPart, newPartSize);
    if (lenEn < 0)
        lenEn = matchLength(old + I[en], oldSize - I[en], newPart, newPartSize);
    return {st, en, lenSt, lenEn};
}

// Where a property that holds at `good` and not at `bad` (good < bad) stops
// holding, by halving: the first position after good where it does not
// hold, when it holds up to some position and nowhere past it.
template <class Holds>
int firstNotHolding(int good, int bad, Holds&& holds)
{
    while (bad - good > 1) {
        const int mid = good + (bad - good) / 2;
        if (holds(mid))
            good = mid;
        else
            bad = mid;
    }
    return bad;
}

// A step of the scan that found a match: where it stands, the match, and the
// alignment the scan measures.
struct Step {
    int scan;
    int len;
    int pos;
    int lastOffset;
};

// Fewest steps a leap passes over: below that the scan steps as it is.
constexpr int kShortestLeap = 8;

// Where bsdiff's scan goes on after a step that found a match of `len` bytes
// and kept its alignment (no better by more than eight bytes, not as good):
// the next position whose step can differ from a byte-by-byte scan's, with
// the scan's score and scored end there (*oldScore, *scsc: after the step).
//
// The match found goes on from every following position, one byte shorter
// each time, up to where it ends (M). No longer match starts at those
// positions as long as none starts at a later one: a longer one would hold a
// longer one from there on. So the matches the scan would look up one byte
// at a time are known until the first position where the scan would stop,
// and one search at the last position passed over proves them all; where it
// finds more, a binary search finds the first position that does. This is
// what keeps a scan fast on an alignment nearly as good as a match, which in
// a fill of a repeating pattern it finds at every byte.
template <class Matcher>
int leap(Matcher& matcher, const uchar* old, int oldSize, const uchar* nw, int newSize, const Step& at, int* oldScore,
         int* scsc)
{
    const int cap = matcher.longest();
    int end = at.scan + at.len;
    // A search cut at its longest length: the match may go on past it.
    const int reach = matcher.reachEnd(at.pos, oldSize) - (at.pos + at.len);
    if (reach > 0 && end < newSize)
        end += matchLength(old + at.pos + at.len, reach, nw + end, newSize - end);
    auto predicted = [&](int s) { return std::min(end - s, cap); };
    // Where the prediction holds whatever the search at that position finds.
    auto certain = [&](int s) { return end == newSize || end - s >= cap; };

    // The scan's own steps on the predicted lengths, up to `limit` or the
    // first step that could end the scan's loop, or take another path (a
    // score of 0 lets the matcher skip positions).
    auto walk = [&](int limit, int* score, int* scored) {
        int s = at.scan + 1;
        for (; s < limit && s < end && *score > 0; ++s) {
            const int len = predicted(s);
            int next = *score;
            const int upTo = std::min(s + len, oldSize - at.lastOffset);
            if (*scored < upTo)
                next += countEqual(old + *scored + at.lastOffset, nw + *scored, upTo - *scored);
            if ((len == next && len != 0) || len > next + 8)
                break;
            *scored = std::max(*scored, s + len);
            if (s + at.lastOffset < oldSize && old[s + at.lastOffset] == nw[s])
                --next;
            *score = next;
        }
        return s;
    };

    int score = *oldScore;
    int scored = *scsc;
    int land = walk(newSize, &score, &scored);
    if (land - at.scan <= kShortestLeap)
        return at.scan + 1;
    auto holds = [&](int s) {
        if (certain(s))
            return true;
        int pos = 0;
        return matcher.search(nw + s, newSize - s, &pos) == predicted(s);
    };
    if (!holds(land - 1)) {
        // The first position with a longer match than the prediction.
        land = firstNotHolding(at.scan, land - 1, holds);
        score = *oldScore;
        scored = *scsc;
        walk(land, &score, &scored);
    }
    *oldScore = score;
    *scsc = scored;
    return land;
}

// bsdiff's scan. The matcher looks up the longest match of the new data at
// a position; `old` is what the pieces refer to and the scan measures its
// alignments against. Each step goes to sink(oldPos, newPos, diffSize,
// extraSize) unless both sizes are 0: the difference bytes are new minus old
// from those positions, the extra bytes follow them in the new data.
template <class Matcher, class Sink>
void scan(Matcher&& matcher, const uchar* old, int oldSize, const uchar* nw, int newSize, Sink&& sink)
{
    // Scores are summed in 64 bits: 2 * s overflows an int on large inputs.
    int scan = 0;
    int len = 0;
    int pos = 0;
    int lastScan = 0;
    int lastPos = 0;
    int lastOffset = 0;
    while (scan < newSize) {
        int oldScore = 0;
        scan += len;
        int scsc = scan;
        while (scan < newSize) {
            // Where no eight bytes that can be matched are those at scan,
            // the match there is shorter than eight bytes and the search is
            // skipped (most positions right after a changed byte, and every
            // position whose copies were all overwritten). With nothing
            // matched on the current alignment such a match never ends this
            // loop; with some, it would end it only by being exactly as long
            // as the alignment's score, and the scan then takes the
            // alignment on, as it does here.
            if (newSize - scan >= 8) {
                const int skipped = matcher.skippable(nw + scan, newSize - scan - 7);
                if (skipped > 0) {
                    // The bytes passed over leave the alignment's score.
                    const int upTo = std::min({scan + skipped, scsc, oldSize - lastOffset});
                    if (oldScore > 0 && upTo > scan)
                        oldScore -= countEqual(old + scan + lastOffset, nw + scan, upTo - scan);
                    len = 0;
                    scan += skipped;
                    scsc = std::max(scsc, scan);
                    continue;
                }
            }
            len = matcher.search(nw + scan, newSize - scan, &pos);
            const int scored = std::min(scan + len, oldSize - lastOffset);
            if (scsc < scored)
                oldScore += countEqual(old + scsc + lastOffset, nw + scsc, scored - scsc);
            scsc = std::max(scsc, scan + len);
            if ((len == oldScore && len != 0) || len > oldScore + 8)
                break;
            if (scan + lastOffset < oldSize && old[scan + lastOffset] == nw[scan])
                --oldScore;
            scan = len > 0 ? leap(matcher, old, oldSize, nw, newSize, {scan, len, pos, lastOffset}, &oldScore, &scsc)
                           : scan + 1;
        }

        if (len == oldScore && scan != newSize)
            continue;

        // The extensions take equal bytes eight at a time: the score 2s - i
        // rises by one with each, so only the last of a run can set a new
        // best, and it falls at each differing byte, which never can.
        qint64 s = 0;
        qint64 best = 0;
        int lenf = 0;
        const int forward = std::min(scan - lastScan, oldSize - lastPos);
        for (int i = 0; i < forward;) {
            const int room = std::min(8, forward - i);
            const int k = equalLead(old + lastPos + i, nw + lastScan + i, room);
            s += k;
            i += k;
            if (k > 0 && s * 2 - i > best * 2 - lenf) {
                best = s;
                lenf = i;
            }
            if (k < room)
                ++i;
        }

        int lenb = 0;
        if (scan < newSize) {
            s = 0;
            best = 0;
            // i counts the bytes taken back from scan and pos.
            const int back = std::min(scan - lastScan, pos);
            for (int i = 0; i < back;) {
                const int room = std::min(8, back - i);
                const int k = equalTrail(old + pos - i, nw + scan - i, room);
                s += k;
                i += k;
                if (k > 0 && s * 2 - i > best * 2 - lenb) {
                    best = s;
                    lenb = i;
                }
                if (k < room)
                    ++i;
            }
        }

        if (lastScan + lenf > scan - lenb) {
            const int overlap = (lastScan + lenf) - (scan - lenb);
            s = 0;
            best = 0;
            int lens = 0;
            for (int i = 0; i < overlap; ++i) {
                if (nw[lastScan + lenf - overlap + i] == old[lastPos + lenf - overlap + i])
                    ++s;
                if (nw[scan - lenb + i] == old[pos - lenb + i])
                    --s;
                if (s > best) {
                    best = s;
                    lens = i + 1;
                }
            }
            lenf += lens - overlap;
            lenb -= lens;
        }

        const int extraLen = std::max(0, (scan - lenb) - (lastScan + lenf));
        if (lenf > 0 || extraLen > 0)
            sink(lastPos, lastScan, lenf, extraLen);

        lastScan = scan - lenb;
        lastPos = pos - lenb;
        lastOffset = pos - scan;
    }
}

// The scan's steps as the pieces of a difference.
struct PieceSink {
    BlockDiff& out;
    const uchar* old;
    const uchar* nw;

    void operator()(int oldPos, int newPos, int diffSize, int extraSize) const
    {
        DiffPiece piece;
        piece.oldPos = oldPos;
        piece.newPos = newPos;
        piece.diff.resize(diffSize);
        char* d = piece.diff.data();
        for (int k = 0; k < diffSize; ++k)
            d[k] = char(uchar(nw[newPos + k] - old[oldPos + k]));
        if (extraSize > 0)
            piece.extra = QByteArray(reinterpret_cast<const char*>(nw) + newPos + diffSize, extraSize);
        out.pieces.append(piece);
    }
};

// bsdiff's own search: the suffix array of the image the pieces refer to.
struct PlainMatcher {
    const SuffixIndex& index;

    // The positions from p on whose eight bytes cannot be matched, in a
    // row, at most room: here 1 or 0.
    int skippable(const uchar* p, int) const { return index.mayHoldEight(p) ? 0 : 1; }
    // Searches are not cut, and a match may run to the old image's end.
    int longest() const { return INT_MAX; }
    int reachEnd(int, int oldSize) const { return oldSize; }

    int search(const uchar* newPart, int newPartSize, int* pos) const
    {
        // The bucket of newPart's first two bytes (of its first byte when it
        // has one) holds every suffix that can match it for more than that.
        const int* I = index.ranks();
        const int first = newPart[0] << 8;
        const int lo = newPartSize > 1 ? first | newPart[1] : first;
        const int hi = newPartSize > 1 ? lo : first | 0xFF;
        const int st = index.buckets()[lo] - 1;
        const int en = std::min(index.size(), index.buckets()[hi + 1]);
        const Bounds b = narrow(I, index.old(), index.size(), newPart, newPartSize, st, en, newPartSize > 1 ? 2 : 1);
        if (b.lenSt > b.lenEn) {
            *pos = I[b.st];
            return b.lenSt;
        }
        *pos = I[b.en];
        return b.lenEn;
    }
};

constexpr quint64 kHashFactor = 0x9E3779B97F4A7C15ull;
constexpr quint64 kHashFactor2 = 0xC2B2AE3D27D4EB4Full;

// Unmatched bytes in a row, after a block's difference, that the blocks
// written before it may hold and the live old bytes do not: two such
// stretches in one block make the differ search the written blocks. Real
// code, whose variants of one function differ by a few bytes here and
// there, shows them in shorter stretches than moved data does.
constexpr int kStretch = 24;
constexpr int kStretches = 2;

// Longest match one search looks for.
constexpr int kLongestSearch = 1 << 16;
// The first search's length, the second's, and the factor to each next one.
// A short first query keeps the comparisons along overwritten copies short;
// a longer one starts from where it left the ranks that hold it, and is long
// at once, since a match as long as the first query is often much longer.
constexpr int kFirstSearch = 32;
constexpr int kSecondSearch = 4096;
constexpr int kSearchStep = 16;
// The length of the queries that test a block for its written sources.
constexpr int kSampleSearch = 256;

// The written blocks' grams: their length, the step between the positions
// put in, and the most copies of one gram looked at per search.
constexpr int kGram = 8;
constexpr int kGramStep = 8;
constexpr int kChain = 16;
static_assert(kGram == 8, "a gram is hashed and compared as eight bytes");

// Fan-out of the tree of best live reaches.
constexpr int kFanShift = 4;
constexpr int kFan = 1 << kFanShift;

} // namespace

// --- filters, runs and the plain index -----------------------------------

EightByteFilter::EightByteFilter(qint64 count, int bitsPerEntry)
{
    int bits = 12;
    while (bits < 40 && (qint64(1) << bits) < bitsPerEntry * count)
        ++bits;
    const size_t words = size_t(1) << (bits - 6);
    bits_.reset(static_cast<quint64*>(std::calloc(words, sizeof(quint64))));
    if (!bits_)
        throw std::bad_alloc();
    adviseLargeBuffer(reinterpret_cast<char*>(bits_.get()), qint64(words) * 8);
    shift_ = 64 - bits;
}

// Two bits per entry, from two products of its bytes: a miss on either
// tells most absent bytes apart for the room of one bit in eight.
void EightByteFilter::add(const uchar* p)
{
    const quint64 v = eightBytes(p);
    const quint64 a = (v * kHashFactor) >> shift_;
    const quint64 b = (v * kHashFactor2) >> shift_;
    bits_[a >> 6] |= quint64(1) << (a & 63);
    bits_[b >> 6] |= quint64(1) << (b & 63);
}

void EightByteFilter::addAll(const uchar* p, int size)
{
    // The words of a few dozen entries are fetched together before any is
    // set: the bits lie at random and most words are far from the cache.
    constexpr int kChunk = 128;
    quint64 slots[2 * kChunk];
    for (int i = 0; i + 8 <= size; i += kChunk) {
        const int n = std::min(kChunk, size - 7 - i);
        for (int k = 0; k < n; ++k) {
            const quint64 v = eightBytes(p + i + k);
            slots[2 * k] = (v * kHashFactor) >> shift_;
            slots[2 * k + 1] = (v * kHashFactor2) >> shift_;
            __builtin_prefetch(&bits_[slots[2 * k] >> 6], 1);
            __builtin_prefetch(&bits_[slots[2 * k + 1] >> 6], 1);
        }
        for (int k = 0; k < 2 * n; ++k)
            bits_[slots[k] >> 6] |= quint64(1) << (slots[k] & 63);
    }
}

bool EightByteFilter::mayHold(const uchar* p) const
{
    const quint64 v = eightBytes(p);
    const quint64 a = (v * kHashFactor) >> shift_;
    if (!((bits_[a >> 6] >> (a & 63)) & 1))
        return false;
    const quint64 b = (v * kHashFactor2) >> shift_;
    return (bits_[b >> 6] >> (b & 63)) & 1;
}

RunTable::RunTable(const uchar* data, int size)
{
    // A run of kMinRun bytes or more holds a whole aligned window of half
    // that: only windows of one byte value are looked at more closely.
    static_assert(RunTable::kMinRun == 32, "windows of 16 bytes");
    constexpr int kWindow = 16;
    constexpr quint64 kOnes = 0x0101010101010101ull;
    for (int w = 0; w + kWindow <= size;) {
        const quint64 x = eightBytes(data + w);
        if (x != (x & 0xFF) * kOnes || eightBytes(data + w + 8) != x) {
            w += kWindow;
            continue;
        }
        const uchar v = data[w];
        int start = w;
        while (start > 0 && data[start - 1] == v)
            --start;
        int end = w + kWindow;
        while (end + 8 <= size && eightBytes(data + end) == x)
            end += 8;
        while (end < size && data[end] == v)
            ++end;
        if (end - start >= kMinRun) {
            starts_.push_back(start);
            ends_.push_back(end);
        }
        // The next run begins at end or later.
        w = (end + kWindow - 1) / kWindow * kWindow;
    }
}

int RunTable::endAt(int i) const
{
    auto it = std::upper_bound(starts_.begin(), starts_.end(), i);
    if (it == starts_.begin())
        return -1;
    const size_t k = size_t(it - starts_.begin()) - 1;
    return i < ends_[k] ? ends_[k] : -1;
}

void sortSuffixes(int* I, const uchar* old, int oldSize)
{
    I[0] = oldSize;
    if (oldSize > 0)
        divsufsort(old, I + 1, oldSize);
}

SuffixIndex::SuffixIndex(const uchar* old, int oldSize)
    : old_(old), size_(oldSize), ranks_(new int[size_t(oldSize) + 1]), eights_(oldSize, 8)
{
    adviseLargeBuffer(reinterpret_cast<char*>(ranks_.get()), (qint64(oldSize) + 1) * 4);
    sortSuffixes(ranks_.get(), old, oldSize);
    fillBuckets(buckets_, 1, old, oldSize);
    // Eight bits of room per entry: a miss is the common answer for bytes
    // that are not there.
    eights_.addAll(old, oldSize);
}

int searchLongestMatch(const int* I, const uchar* old, int oldSize, const uchar* newPart, int newPartSize,
                       int st, int en, int* pos)
{
    const Bounds b = narrow(I, old, oldSize, newPart, newPartSize, st, en, 0);
    if (b.lenSt > b.lenEn) {
        *pos = I[b.st];
        return b.lenSt;
    }
    *pos = I[b.en];
    return b.lenEn;
}

void computeBinaryDiff(BlockDiff& out, const QByteArray& oldData, const QByteArray& newData)
{
    const uchar* old = reinterpret_cast<const uchar*>(oldData.constData());
    const uchar* nw = reinterpret_cast<const uchar*>(newData.constData());
    out.newCrc = crc32Variant(newData);
    out.pieces.clear();
    const SuffixIndex index(old, oldData.size());
    scan(PlainMatcher{index}, old, oldData.size(), nw, newData.size(), PieceSink{out, old, nw});
}

// --- the flash index -----------------------------------------------------

// A suffix array over the old image, whose blocks die as blocks are written
// over them or cut off the flash. A suffix is live while its bytes are whole
// in the flash, and a match is confined to the block it starts in, so every
// suffix has a fixed reach (to its block's end) and one moment when it dies.
// A tree of the best live reach over ranks, kept current as blocks are
// written, finds the longest whole match of a query however many dead copies
// sort near it.
class FlashIndex
{
public:
    struct Query {
        const uchar* bytes;
        int size;
        // Index of the first byte in the new image.
        int at;
        // The bytes to match go on past the query.
        bool cut;
    };
    explicit FlashIndex(const FlashDiffer& d);

    bool mayHoldEight(const uchar* p) const { return eights_.mayHold(p); }
    // False when no live old block holds the eight bytes at p whole (true
    // may be wrong now and then): copies in overwritten blocks do not count.
    bool mayHoldLiveEight(const uchar* p) const
    {
        if (!eights_.mayHold(p))
            return false;
        return !liveGrams_ || liveGrams_[size_t((eightBytes(p) * kHashFactor) >> liveShift_)] != 0;
    }
    bool countsLiveGrams() const { return bool(liveGrams_); }
    // A search found less than eight bytes where the filter let it run,
    // and an overwritten copy of them. Once that is common, the live counts
    // are made: they cost a pass over the old image, which images whose
    // overwritten sources are unique bytes (followed without searches)
    // never need.
    void noteFruitlessSearch() const
    {
        if (!whole_ && !liveGrams_ && ++fruitless_ >= kFruitlessSearches)
            countLiveGrams();
    }
    // Whether the eight bytes at q are those at old position p.
    bool sameEight(int p, const uchar* q) const
    {
        return p >= 0 && p + 8 <= d_.oldSize_ && eightBytes(text_ + p) == eightBytes(q);
    }
    // The positions from q on, in a row and at most room, whose eight
    // bytes are those at the same distance from old position p, overwritten
    // there, and have no other copy that can be live: no match of eight
    // bytes or more starts at them. q must have room + 7 bytes.
    int onlyDeadCopies(int p, const uchar* q, int room) const;
    // Where a search left the ranks that hold its whole query: a longer
    // query that starts with it sorts between st and en, and every rank
    // between them holds `shared` bytes of it.
    struct Bracket {
        int st = -1;
        int en = -1;
        int lenSt = -1;
        int lenEn = -1;
        int shared = 0;
    };
    // The longest live match of the query; its flash position goes to *pos.
    // An overwritten old copy of the query's first eight bytes next to
    // where it sorts goes to *dead (its old position), else -1. With
    // `bracket` set by the search of a shorter query that starts the same
    // way, only its ranks are looked at; a search whose best match is the
    // whole query leaves the bracket of its query there, any other an empty
    // one.
    int search(const Query& query, int* pos, int* dead, Bracket* bracket = nullptr) const;

    // Where a live match that starts at flash position p must end: its
    // block's end, or the old image's in whole-image mode; at most flashLen.
    int reachEnd(int p, int flashLen) const
    {
        if (whole_)
            return flashLen;
        return int(std::min<qint64>((blockOf(p) + 1) * d_.blockSize_, flashLen));
    }

    // From whole-image reach to block reach, for the differ's plan.
    void plan();
    // The kills of the planned write t (in plan order).
    void apply(size_t t);

private:
    // What the probes of one side of a search found: per length asked for,
    // the nearest live rank that reaches it (-1: none), its reach and how
    // much of the query it holds.
    class ProbeSide
    {
    public:
        struct Found {
            int from;
            int rank;
            int reach;
            int value;
        };

        bool empty() const { return count_ == 0; }
        // What a probe for w finds, where the ranks found so far tell it.
        const Found* lookup(int w) const
        {
            for (int i = 0; i < count_; ++i) {
                const Found& f = found_[i];
                if (f.from > w)
                    continue;
                // The nearest rank reaching f.from reaches w too: no rank
                // nearer does. Past it none holds more than it does, so
                // none holds w when it holds less than its reach.
                if (f.rank < 0 || w <= f.reach)
                    return &f;
                if (f.value < f.reach)
                    return &none_;
            }
            return nullptr;
        }
        const Found* add(int from, Found f)
        {
            f.from = from;
            if (count_ == kKept) {
                spare_ = f;
                return &spare_;
            }
            found_[count_] = f;
            return &found_[count_++];
        }

    private:
        static constexpr int kKept = 16;
        Found found_[kKept];
        int count_ = 0;
        Found spare_{0, -1, 0, -1};
        Found none_{0, -1, 0, -1};
    };

    ProbeSide::Found nearest(int side, int st, int en, int want, const Query& query) const;
    qint64 blockOf(qint64 p) const { return d_.blockOf(p); }
    int keyOf(int p) const;
    // The eight bytes at text position p as a number that sorts as they do.
    quint64 keyAt(int p) const
    {
        if (p + 8 <= textSize_)
            return sortingEight(text_ + p);
        quint64 k = 0;
        for (int i = 0; i < 8; ++i)
            k = k << 8 | (p + i < textSize_ ? text_[p + i] : 0);
        return k;
    }
    void markRepeats() const;
    int leaf(int r) const;
    int commonPrefix(int p, const Query& query, int limit) const;
    void buildTree() const;
    int descend(size_t lev, int g, int value, bool down) const;
    int findLeft(int r, int value) const;
    int findRight(int r, int value) const;
    int rangeBest(int a, int b) const;
    // Whether node i of level lev may hold a live rank reaching value.
    bool open(size_t lev, size_t i, int value) const { return tree_[lev][i] >= value; }

    const FlashDiffer& d_;
    const uchar* text_;
    int textSize_;
    std::unique_ptr<int[]> sa_;
    std::vector<int> buckets_;
    RunTable textRuns_;
    // The first eight bytes (high byte first, zeros past the image's end) of
    // every kKeyStep-th suffix in rank order: a search narrows its bucket on
    // them without reading the suffix array or the image, whose reads lie
    // far apart and cost most of a search.
    static constexpr int kKeyStep = 32;
    std::vector<quint64> keys_;
    // Every eight bytes of the old image.
    EightByteFilter eights_;
    // Per hash of eight bytes: how many live positions hold such bytes
    // inside their block (255: many, never counted down), counted down as
    // blocks die: in a block whose source was overwritten most positions
    // may have copies only there, which the filter above cannot tell from
    // live ones.
    static constexpr int kFruitlessSearches = 4096;
    mutable int fruitless_ = 0;
    struct Free {
        void operator()(void* p) const { std::free(p); }
    };
    mutable std::unique_ptr<uchar[], Free> liveGrams_;
    mutable int liveShift_ = 64;
    void countGrams(qint64 block, int step) const;
    void countLiveGrams() const;
    // Bit p: the eight bytes at old position p occur at another old
    // position too. Made when first asked for, since only images whose
    // blocks overwrite their own sources ask.
    mutable std::vector<quint64> repeated_;

    // Whole-image mode (before the plan): every suffix reaches the old
    // image's end.
    bool whole_;
    // Per block: whether its bytes are whole in the flash.
    std::vector<uchar> live_;
    // tree_[0][g]: at least the best live reach of ranks 16g..16g+15; each
    // next level at least the best of the 16 nodes below. Old bytes that a
    // write kills leave the nodes above them high; a search that finds a
    // node falling short lowers it there and then, so a write costs nothing
    // for the ranks no search comes near.
    mutable std::vector<std::vector<int>> tree_;
};

// The blocks written so far, for the bytes that they hold and the old image
// no longer does: every kGramStep-th position of a written block under the
// hash of the kGram bytes there, in chains, newest first. A match of
// kGram + kGramStep - 1 bytes or more inside one written block is found
// (unless kChain newer copies of its gram come first): one of its first
// kGramStep positions starts a gram that was put in. Writing a block puts
// in its grams; nothing is sorted.
class WrittenIndex
{
public:
    explicit WrittenIndex(const FlashDiffer& d);
    bool empty() const { return empty_; }
    // Puts in the grams of changing block j, written now.
    void add(int j);
    // False when no match long enough to be found starts at p, which has
    // `size` bytes: the copies a search would look at are looked at for
    // their grams alone. Merely filled heads would not do: once half the
    // image is written nearly every position has one among its grams.
    bool mayStart(const uchar* p, int size) const { return firstStart(p, 1, size) == 0; }
    // The first i below n at which mayStart(q + i, size - i) holds, else n.
    int firstStart(const uchar* q, int n, int size) const;
    // The longest match of the query inside one written block; its flash
    // position goes to *pos. Only a match longer than `floor` is looked
    // for: with none, floor is returned and *pos is -1.
    int search(const FlashIndex::Query& query, int* pos, int floor = 0) const;

private:
    static quint64 gramHash(const uchar* p)
    {
        return eightBytes(p) * kHashFactor;
    }
    size_t slot(const uchar* p) const { return size_t(gramHash(p) >> shift_); }

    const FlashDiffer& d_;
    bool empty_ = true;
    int shift_ = 64;
    // heads_[hash]: 1 + the gram number (position / kGramStep) of the newest
    // gram with that hash, 0 for none; next_[gram]: the same of the one
    // before it. From calloc: only the pages of written blocks are touched.
    struct Free {
        void operator()(void* p) const { std::free(p); }
    };
    std::unique_ptr<int[], Free> heads_;
    std::unique_ptr<int[], Free> next_;
};

// The differ's matcher: the indexes as they stand, queries cut to a bounded
// length. It follows the overwritten old copy of the bytes it is matching,
// once a search has shown one: where that copy is the only one, the bytes
// have no live match and need no search (a block whose source an earlier
// block overwrote costs what new data costs).
class FlashMatcher
{
public:
    FlashMatcher(const FlashIndex& index, const WrittenIndex* written, const uchar* newData)
        : index_(index), written_(written), newData_(newData)
    {
    }

    // The positions from p on whose eight bytes cannot be matched, in a
    // row, at most room (p has room + 7 bytes). The copy followed is read in
    // order and may pass over many, the filter at random over one.
    int skippable(const uchar* p, int room)
    {
        if (following_) {
            const int old = int(p - newData_) + shift_;
            const int n = index_.onlyDeadCopies(old, p, room);
            if (n > 0)
                return n;
            if (!index_.sameEight(old, p))
                following_ = false;
        }
        return index_.mayHoldLiveEight(p) || (written_ && written_->mayStart(p, room + 7)) ? 0 : 1;
    }

    int longest() const { return kLongestSearch; }
    int reachEnd(int pos, int flashLen) const { return index_.reachEnd(pos, flashLen); }

    int search(const uchar* q, int size, int* pos)
    {
        // A longer match is found again where this one stops, on the same
        // alignment; no comparison has to run along a whole image.
        const bool cut = size > kLongestSearch;
        size = std::min(size, kLongestSearch);
        const int at = int(q - newData_);
        // Short queries first, longer ones only while a live copy holds the
        // whole query: a comparison along an overwritten copy costs no more
        // than the live match it finds.
        int len = 0;
        int dead = -1;
        FlashIndex::Bracket bracket;
        for (int cap = kFirstSearch;; cap = cap == kFirstSearch ? kSecondSearch : cap * kSearchStep) {
            const bool last = cap >= size;
            const FlashIndex::Query query{q, last ? size : cap, at, last && cut};
            dead = -1;
            len = index_.search(query, pos, &dead, &bracket);
            if (dead >= 0) {
                following_ = true;
                shift_ = dead - at;
            }
            // The written blocks' match where it is longer (none is longer
            // than the whole query).
            if (written_ && len < query.size) {
                int there = 0;
                const int n = written_->search(query, &there, len);
                if (n > len) {
                    len = n;
                    *pos = there;
                }
            }
            if (last || len < cap) {
                if (len < 8 && size >= 8 && dead >= 0)
                    index_.noteFruitlessSearch();
                return len;
            }
        }
    }

private:
    const FlashIndex& index_;
    const WrittenIndex* written_;
    const uchar* newData_;
    // The old copy followed: new byte i sits at old position i + shift_.
    bool following_ = false;
    int shift_ = 0;
};

FlashIndex::FlashIndex(const FlashDiffer& d)
    : d_(d), text_(d.old_), textSize_(d.oldSize_), eights_(d.oldSize_, 8), whole_(true)
{
    sa_.reset(new int[size_t(std::max(textSize_, 1))]);
    adviseLargeBuffer(reinterpret_cast<char*>(sa_.get()), qint64(textSize_) * 4);
    if (textSize_ > 0)
        divsufsort(text_, sa_.get(), textSize_);
    fillBuckets(buckets_, 0, text_, textSize_);
    textRuns_ = RunTable(text_, textSize_);
    keys_.resize(size_t(textSize_ + kKeyStep - 1) / kKeyStep);
    for (size_t i = 0; i < keys_.size(); ++i) {
        if (i + 8 < keys_.size())
            __builtin_prefetch(text_ + sa_[(i + 8) * kKeyStep]);
        keys_[i] = keyAt(sa_[i * kKeyStep]);
    }
    eights_.addAll(text_, textSize_);
    live_.assign(size_t((qint64(textSize_) + d.blockSize_ - 1) / d.blockSize_), 1);
}

// How far a match that starts at text position p may reach: to the end of
// the old image in whole-image mode, else to the end of p's block.
int FlashIndex::keyOf(int p) const
{
    if (whole_)
        return textSize_ - p;
    return int(std::min<qint64>((blockOf(p) + 1) * d_.blockSize_, textSize_) - p);
}

// The reach of rank r while its bytes are whole in the flash, else 0.
int FlashIndex::leaf(int r) const
{
    const int p = sa_[r];
    return live_[size_t(blockOf(p))] ? keyOf(p) : 0;
}

int FlashIndex::onlyDeadCopies(int p, const uchar* q, int room) const
{
    const int oldSize = d_.oldSize_;
    int n = std::min(room, oldSize - 7 - p);
    if (whole_ || p < 0 || n <= 0)
        return 0;
    // Overwritten blocks: written already, or cut off the flash.
    int dead = 0;
    while (dead < n) {
        const qint64 block = blockOf(p + dead);
        if (live_[size_t(block)])
            break;
        dead = int(std::min<qint64>((block + 1) * d_.blockSize_ - p, n));
    }
    n = dead;
    if (n == 0)
        return 0;
    // Eight bytes that occur once in the old image.
    if (repeated_.empty())
        markRepeats();
    for (int i = 0; i < n;) {
        const int at = p + i;
        const quint64 bits = repeated_[size_t(at) >> 6] >> (at & 63);
        if (bits) {
            n = std::min(n, i + __builtin_ctzll(bits));
            break;
        }
        i += 64 - (at & 63);
    }
    // The same bytes as the copy followed.
    n = std::max(0, std::min(n, matchLength(text_ + p, n + 7, q, n + 7) - 7));
    // The blocks written so far, once they are searched too.
    if (d_.searchWritten_ && d_.written_ && n > 0)
        return d_.written_->firstStart(q, n, room + 7);
    return n;
}

// The suffixes that start with the same eight bytes are neighbours in the
// suffix array: one pass marks every old position whose eight bytes occur
// twice or more (suffixes shorter than eight bytes sort apart from them).
void FlashIndex::markRepeats() const
{
    const int oldSize = d_.oldSize_;
    repeated_.assign((size_t(oldSize) >> 6) + 1, 0);
    const int* sa = sa_.get();
    int last = -1;
    for (int r = 0; r < textSize_; ++r) {
        if (r + 16 < textSize_)
            __builtin_prefetch(text_ + sa[r + 16]);
        const int p = sa[r];
        if (p > oldSize - 8)
            continue;
        if (last >= 0 && eightBytes(text_ + last) == eightBytes(text_ + p)) {
            repeated_[size_t(last) >> 6] |= quint64(1) << (last & 63);
            repeated_[size_t(p) >> 6] |= quint64(1) << (p & 63);
        }
        last = p;
    }
}

// The tree of a flash that holds the old image whole and no written block.
// Made when a search first needs it: the whole-image difference needs it
// only for matches as long as a search.
void FlashIndex::buildTree() const
{
    tree_.clear();
    std::vector<int> level(size_t((qint64(textSize_) + kFan - 1) >> kFanShift), 0);
    adviseLargeBuffer(reinterpret_cast<char*>(level.data()), qint64(level.size()) * 4);
    const int oldSize = textSize_;
    const int shift = d_.blockShift_;
    const int* sa = sa_.get();
    for (size_t g = 0; g < level.size(); ++g) {
        const int first = int(g) << kFanShift;
        const int last = std::min(first + kFan, textSize_);
        int best = 0;
        if (whole_) {
            for (int r = first; r < last; ++r)
                best = std::max(best, oldSize - sa[r]);
        } else if (shift >= 0) {
            const qint64 block = qint64(1) << shift;
            for (int r = first; r < last; ++r) {
                const int p = sa[r];
                best = std::max(best, int(std::min(block - (p & (block - 1)), qint64(oldSize) - p)));
            }
        } else {
            for (int r = first; r < last; ++r)
                best = std::max(best, keyOf(sa[r]));
        }
        level[g] = best;
    }
    tree_.push_back(std::move(level));
    while (tree_.back().size() > 1) {
        const std::vector<int>& below = tree_.back();
        std::vector<int> up((below.size() + kFan - 1) >> kFanShift, 0);
        for (size_t i = 0; i < below.size(); ++i)
            up[i >> kFanShift] = std::max(up[i >> kFanShift], below[i]);
        tree_.push_back(std::move(up));
    }
}

// The first rank under node g of level lev, from the left or (down) from
// the right, whose live reach is at least value, or -1. A node all of whose
// children fall short is lowered to the best of them on the way back.
int FlashIndex::descend(size_t lev, int g, int value, bool down) const
{
    int best = 0;
    if (lev == 0) {
        const int first = g * kFan;
        const int last = std::min(first + kFan, textSize_) - 1;
        for (int i = 0; i <= last - first; ++i) {
            const int x = down ? last - i : first + i;
            const int v = leaf(x);
            if (v >= value)
                return x;
            best = std::max(best, v);
        }
    } else {
        const std::vector<int>& below = tree_[lev - 1];
        const int first = g * kFan;
        const int last = int(std::min(size_t(first + kFan), below.size())) - 1;
        for (int i = 0; i <= last - first; ++i) {
            const int c = down ? last - i : first + i;
            if (open(lev - 1, size_t(c), value)) {
                const int x = descend(lev - 1, c, value, down);
                if (x >= 0)
                    return x;
            }
            best = std::max(best, below[size_t(c)]);
        }
    }
    tree_[lev][size_t(g)] = best;
    return -1;
}

// The nearest rank at or below r whose live reach is at least value, or -1.
int FlashIndex::findLeft(int r, int value) const
{
    const int first = r & ~(kFan - 1);
    for (int x = r; x >= first; --x) {
        if (leaf(x) >= value)
            return x;
    }
    // The nodes left of the path, nearest first, level by level upwards.
    int i = (r >> kFanShift) - 1;
    for (size_t lev = 0; lev < tree_.size() && i >= 0; ++lev) {
        const int stop = i & ~(kFan - 1);
        for (; i >= stop; --i) {
            if (open(lev, size_t(i), value)) {
                const int x = descend(lev, i, value, true);
                if (x >= 0)
                    return x;
            }
        }
        i = (stop >> kFanShift) - 1;
    }
    return -1;
}

// The nearest rank at or above r whose live reach is at least value, or the
// rank count.
int FlashIndex::findRight(int r, int value) const
{
    const int last = std::min((r | (kFan - 1)) + 1, textSize_);
    for (int x = r; x < last; ++x) {
        if (leaf(x) >= value)
            return x;
    }
    int i = (r >> kFanShift) + 1;
    for (size_t lev = 0; lev < tree_.size(); ++lev) {
        const int size = int(tree_[lev].size());
        if (i >= size)
            break;
        const int stop = std::min((i | (kFan - 1)) + 1, size);
        for (; i < stop; ++i) {
            if (open(lev, size_t(i), value)) {
                const int x = descend(lev, i, value, false);
                if (x >= 0)
                    return x;
            }
        }
        if (stop == size)
            break;
        i = stop >> kFanShift;
    }
    return textSize_;
}

// At least the best live reach among ranks a..b.
int FlashIndex::rangeBest(int a, int b) const
{
    int best = 0;
    while (a <= b && (a & (kFan - 1)) != 0)
        best = std::max(best, leaf(a++));
    while (a <= b && ((b + 1) & (kFan - 1)) != 0)
        best = std::max(best, leaf(b--));
    for (size_t lev = 0; a <= b; ++lev) {
        a >>= kFanShift;
        b >>= kFanShift;
        const std::vector<int>& nodes = tree_[lev];
        while (a <= b && (a & (kFan - 1)) != 0)
            best = std::max(best, nodes[size_t(a++)]);
        while (a <= b && ((b + 1) & (kFan - 1)) != 0)
            best = std::max(best, nodes[size_t(b--)]);
    }
    return best;
}

// The nearest live rank left of st (side 0) or right of en (side 1) that
// reaches `want`, with how much of the query it holds.
FlashIndex::ProbeSide::Found FlashIndex::nearest(int side, int st, int en, int want, const Query& query) const
{
    int r = side == 0 ? findLeft(st, want) : findRight(en, want);
    if (r >= textSize_)
        r = -1;
    if (r < 0)
        return {want, -1, 0, -1};
    const int reach = leaf(r);
    return {want, r, reach, commonPrefix(sa_[r], query, reach)};
}

int FlashIndex::commonPrefix(int p, const Query& query, int limit) const
{
    return matchLengthRuns(text_, textRuns_, p, d_.new_, d_.newRuns_, query.at,
                           std::min({limit, query.size, textSize_ - p}));
}

// The longest match of the query among the live suffixes, each confined to
// its reach. The suffixes next to where the query sorts share the most with
// it; when they are dead or cut short, the tree finds the nearest live ones
// that reach far enough, and a binary search on the length settles how long
// the best one is.
int FlashIndex::search(const Query& query, int* pos, int* dead, Bracket* bracket) const
{
    const uchar* q = query.bytes;
    const int n = textSize_;
    const int* sa = sa_.get();
    const uchar* t = text_;

    int st;
    int en;
    int shared;
    int lenSt = -1;
    int lenEn = -1;
    if (bracket && bracket->shared > 0) {
        st = bracket->st;
        en = bracket->en;
        lenSt = bracket->lenSt;
        lenEn = bracket->lenEn;
        shared = std::min(bracket->shared, query.size);
    } else {
        const int first = q[0] << 8;
        const int lo = query.size > 1 ? first | q[1] : first;
        const int hi = query.size > 1 ? lo : first | 0xFF;
        st = buckets_[size_t(lo)] - 1;
        en = buckets_[size_t(hi) + 1];
        shared = query.size > 1 ? 2 : 1;
        if (query.size >= 8 && en - st > 2 * kKeyStep) {
            // The sampled ranks inside the bucket: the last whose key sorts
            // below the query's first eight bytes and the first above them
            // bound it, and every rank between shares with the query what
            // both bounds share with it.
            const quint64 key = sortingEight(q);
            const int first = (st + kKeyStep) / kKeyStep;
            const int last = (en - 1) / kKeyStep;
            const quint64* keys = keys_.data();
            const int below = int(std::lower_bound(keys + first, keys + last + 1, key) - keys) - 1;
            const int above = int(std::upper_bound(keys + below + 1, keys + last + 1, key) - keys);
            auto common = [&](int i) {
                const quint64 x = keys[i] ^ key;
                return x ? __builtin_clzll(x) >> 3 : 8;
            };
            int sharedLo = shared;
            int sharedHi = shared;
            if (below >= first) {
                st = below * kKeyStep;
                sharedLo = common(below);
            }
            if (above <= last) {
                en = above * kKeyStep;
                sharedHi = common(above);
            }
            shared = std::max(shared, std::min(sharedLo, sharedHi));
        }
    }
    while (en - st >= 2) {
        const int x = st + (en - st) / 2;
        const int m = std::min(n - sa[x], query.size);
        const int from = std::min(m, std::max(shared, std::min(lenSt, lenEn)));
        const int k = from + commonPrefix(sa[x] + from, {q + from, query.size - from, query.at + from, false},
                                          m - from);
        // A suffix that ends inside the query sorts before it: the suffixes
        // that hold the whole query stay on the upper side.
        if (k < m ? t[sa[x] + k] < q[k] : m < query.size) {
            st = x;
            lenSt = k;
        } else {
            en = x;
            lenEn = k;
        }
    }
    // Every suffix from here up to some rank holds the whole query.
    const int firstWhole = en;
    *dead = -1;
    if (!whole_ && query.size >= 8) {
        for (const int r : {en, st, en + 1, st - 1}) {
            if (r >= 0 && r < n && !live_[size_t(blockOf(sa[r]))] && sameEight(sa[r], q)) {
                *dead = sa[r];
                break;
            }
        }
    }
    auto lengthAt = [&](int r) { return r < 0 || r >= n ? 0 : commonPrefix(sa[r], query, query.size); };
    if (lenSt < 0)
        lenSt = lengthAt(st);
    if (lenEn < 0)
        lenEn = lengthAt(en);

    auto reachAt = [&](int r, int len) { return r < 0 || r >= n ? 0 : std::min(len, leaf(r)); };
    const int atSt = reachAt(st, lenSt);
    const int atEn = reachAt(en, lenEn);
    int best = atEn;
    int bestRank = en;
    if (atSt > atEn) {
        best = atSt;
        bestRank = st;
    }
    int top = std::max(lenSt, lenEn);
    // The nearest live rank on a side that reaches `want` shares more with
    // the query than any live rank beyond it that does.
    int want = top;
    if (best < top && tree_.empty())
        buildTree();
    // A binary search on the length: each probe asks a side for the nearest
    // live rank that reaches `want`. One rank answers every length from the
    // one it was found for up to its reach, and when it holds less of the
    // query than it reaches, no rank beyond it holds more than that: most
    // probes are answered by the first rank each side found.
    ProbeSide sides[2];
    const int lowest = best + 1;
    auto probe = [&](int side) {
        ProbeSide& known = sides[side];
        const ProbeSide::Found* f = known.lookup(want);
        if (!f) {
            if (known.empty() && want > lowest)
                known.add(lowest, nearest(side, st, en, lowest, query));
            f = known.lookup(want);
            if (!f)
                f = known.add(want, nearest(side, st, en, want, query));
        }
        if (f->rank < 0 || f->value < want)
            return false;
        if (f->value > best) {
            best = f->value;
            bestRank = f->rank;
        }
        return true;
    };
    while (best < top) {
        bool found = false;
        if (st >= 0)
            found = probe(0);
        if (en < n)
            found = probe(1) || found;
        if (!found)
            top = want - 1;
        want = best + (top - best + 1) / 2;
    }
    if (query.cut && best == query.size) {
        // Many copies may hold the whole query; the one that reaches
        // furthest keeps the scan on one alignment for longest, as a search
        // over all the remaining bytes would.
        const int lastWhole =
            firstNotHolding(bestRank, n, [&](int r) { return lengthAt(r) >= query.size; }) - 1;
        // Over the whole old image every reach is exact and differs from
        // every other: a few copies are simply looked at.
        if (whole_ && lastWhole - firstWhole < kFan * kFan) {
            for (int r = firstWhole; r <= lastWhole; ++r) {
                if (leaf(r) > leaf(bestRank))
                    bestRank = r;
            }
        } else {
            if (tree_.empty())
                buildTree();
            // A reach the tree still holds too high is lowered by the search
            // that does not find it, so the next bound is lower.
            int furthest = rangeBest(firstWhole, lastWhole);
            for (int tries = 0; tries < 8 && furthest > leaf(bestRank); ++tries) {
                const int r = findRight(firstWhole, furthest);
                if (r <= lastWhole) {
                    bestRank = r;
                    break;
                }
                furthest = rangeBest(firstWhole, lastWhole);
            }
        }
    }
    if (best == 0) {
        // No match: any place inside the flash will do for the scan.
        const int r = std::clamp(en < n ? en : st, 0, std::max(n - 1, 0));
        *pos = n > 0 ? std::min(sa[r], d_.flashLen_) : 0;
        return 0;
    }
    *pos = sa[bestRank];
    if (bracket) {
        *bracket = Bracket();
        if (best == query.size && !query.cut) {
            // The ranks that hold the whole query run from firstWhole up to
            // the first that does not: found by doubling, then halving.
            auto holds = [&](int r) { return lengthAt(r) >= query.size; };
            int in = firstWhole;
            int step = 1;
            while (in + step < n && holds(in + step)) {
                in += step;
                step *= 2;
            }
            const int out = firstNotHolding(in, std::min(in + step, n), holds);
            *bracket = {st, out, lenSt, out < n ? lengthAt(out) : -1, query.size};
        }
    }
    return best;
}

// Adds step (1 or -1) to the counts of the eight bytes at every position of
// the old block whose eight bytes lie inside it. A count that reached 255
// stays there: it may stand for more positions than it can hold.
void FlashIndex::countGrams(qint64 block, int step) const
{
    const qint64 start = block * d_.blockSize_;
    const int end = int(std::min<qint64>(start + d_.blockSize_, textSize_));
    constexpr int kChunk = 64;
    size_t slots[kChunk];
    for (int p = int(start); p + 8 <= end;) {
        const int n = std::min(kChunk, end - 7 - p);
        for (int k = 0; k < n; ++k) {
            slots[k] = size_t((eightBytes(text_ + p + k) * kHashFactor) >> liveShift_);
            __builtin_prefetch(&liveGrams_[slots[k]], 1);
        }
        for (int k = 0; k < n; ++k) {
            uchar& c = liveGrams_[slots[k]];
            if (c != 255)
                c = uchar(c + step);
        }
        p += n;
    }
}

void FlashIndex::plan()
{
    whole_ = false;
    std::fill(live_.begin(), live_.end(), 1);
    buildTree();
    liveGrams_.reset();
    fruitless_ = 0;
}

void FlashIndex::countLiveGrams() const
{
    // Two counts per old byte: most hashes of absent bytes find a count of 0.
    int bits = 12;
    while (bits < 40 && (qint64(1) << bits) < 2 * qint64(textSize_))
        ++bits;
    liveShift_ = 64 - bits;
    liveGrams_.reset(static_cast<uchar*>(std::calloc(size_t(1) << bits, 1)));
    if (!liveGrams_)
        throw std::bad_alloc();
    adviseLargeBuffer(reinterpret_cast<char*>(liveGrams_.get()), qint64(1) << bits);
    for (size_t b = 0; b < live_.size(); ++b) {
        if (live_[b])
            countGrams(qint64(b), 1);
    }
}

void FlashIndex::apply(size_t t)
{
    for (int i = d_.killStart_[t]; i < d_.killStart_[t + 1]; ++i) {
        const size_t b = size_t(d_.kills_[size_t(i)]);
        if (live_[b] && liveGrams_)
            countGrams(qint64(b), -1);
        live_[b] = 0;
    }
}

// --- the written blocks ----------------------------------------------------

WrittenIndex::WrittenIndex(const FlashDiffer& d) : d_(d)
{
    const qint64 grams = qint64(d.newLimit_) / kGramStep + 1;
    int bits = 10;
    while (bits < 31 && (qint64(1) << bits) < grams)
        ++bits;
    shift_ = 64 - bits;
    heads_.reset(static_cast<int*>(std::calloc(size_t(1) << bits, sizeof(int))));
    next_.reset(static_cast<int*>(std::calloc(size_t(grams), sizeof(int))));
    if (!heads_ || !next_)
        throw std::bad_alloc();
    adviseLargeBuffer(reinterpret_cast<char*>(heads_.get()), (qint64(1) << bits) * 4);
    adviseLargeBuffer(reinterpret_cast<char*>(next_.get()), grams * 4);
}

void WrittenIndex::add(int j)
{
    const qint64 start = qint64(j) * d_.blockSize_;
    const qint64 end = std::min<qint64>(start + d_.blockSize_, d_.newLimit_);
    const uchar* text = d_.new_;
    empty_ = false;
    // The heads of a few dozen grams are fetched together before any is
    // set: they lie at random and most are far from the cache.
    constexpr int kBatch = 32;
    size_t slots[kBatch];
    qint64 p = (start + kGramStep - 1) / kGramStep * kGramStep;
    while (p + kGram <= end) {
        int n = 0;
        for (qint64 x = p; n < kBatch && x + kGram <= end; x += kGramStep, ++n) {
            slots[n] = slot(text + x);
            __builtin_prefetch(&heads_[slots[n]], 1);
        }
        for (int i = 0; i < n; ++i, p += kGramStep) {
            const int gram = int(p / kGramStep);
            next_[size_t(gram)] = heads_[slots[i]];
            heads_[slots[i]] = gram + 1;
        }
    }
}

int WrittenIndex::firstStart(const uchar* q, int n, int size) const
{
    const uchar* text = d_.new_;
    // A start i takes the grams at i..i + kGramStep - 1: each gram is
    // looked up once for all the starts it may hold, and once past
    // first + kGramStep - 1 none can hold a start before first.
    const int last = std::min(n - 1 + kGramStep - 1, size - kGram);
    for (int j = 0; j <= std::min(last, kGramStep - 1); ++j)
        __builtin_prefetch(&heads_[slot(q + j)]);
    int first = n;
    for (int j = 0; j <= last && j < first + kGramStep - 1; ++j) {
        const quint64 gramBytes = eightBytes(q + j);
        int gram = heads_[slot(q + j)];
        for (int c = 0; gram != 0 && c < kChain; gram = next_[size_t(gram - 1)], ++c) {
            const int at = (gram - 1) * kGramStep;
            if (eightBytes(text + at) != gramBytes)
                continue;
            // The bytes before the gram must match too: they start the match.
            const qint64 blockStart = d_.blockOf(at) * d_.blockSize_;
            for (int k = std::min(kGramStep - 1, j); k >= std::max(0, j - (first - 1)); --k) {
                if (at - k >= blockStart && eightBytes(text + at - k) == eightBytes(q + j - k)) {
                    first = j - k;
                    break;
                }
            }
        }
    }
    return first;
}

int WrittenIndex::search(const FlashIndex::Query& query, int* pos, int floor) const
{
    const uchar* text = d_.new_;
    const uchar* q = query.bytes;
    // Copies that match no further than the floor are passed over at their
    // first byte past it, not compared along their whole length.
    int best = floor;
    int bestPos = -1;
    // A cut query's whole copies are told apart by how far they go on.
    int bestReach = 0;
    for (int k = 0; k < kGramStep && k + kGram <= query.size; ++k) {
        const quint64 first = eightBytes(q + k);
        int gram = heads_[slot(q + k)];
        for (int c = 0; gram != 0 && c < kChain; gram = next_[size_t(gram - 1)], ++c) {
            const int at = (gram - 1) * kGramStep;
            const int start = at - k;
            const qint64 block = d_.blockOf(at);
            if (start < block * d_.blockSize_ || eightBytes(text + at) != first)
                continue;
            const int reach = int(std::min<qint64>((block + 1) * d_.blockSize_, d_.newLimit_) - start);
            const int limit = std::min(reach, query.size);
            if (limit < best || (limit == best && (!query.cut || bestPos < 0)))
                continue;
            if (best > 0 && best < limit && text[start + best] != q[best])
                continue;
            const int len = matchLengthRuns(text, d_.newRuns_, start, text, d_.newRuns_, query.at, limit);
            int further = 0;
            if (query.cut && len == query.size)
                further = len + matchLengthRuns(text, d_.newRuns_, start + len, text, d_.newRuns_, query.at + len,
                                                std::min(reach, d_.newSize_ - query.at) - len);
            if (len > best || (len == best && further > bestReach)) {
                best = len;
                bestPos = start;
                bestReach = further;
                if (best == query.size && !query.cut)
                    goto done;
            }
        }
    }
done:
    *pos = bestPos;
    return best;
}

// --- the flash differ ----------------------------------------------------

FlashDiffer::FlashDiffer(const QByteArray& oldData, const QByteArray& newData, qint64 blockSize)
    : oldHold_(oldData),
      newHold_(newData),
      old_(reinterpret_cast<const uchar*>(oldHold_.constData())),
      oldSize_(oldData.size()),
      new_(reinterpret_cast<const uchar*>(newHold_.constData())),
      newSize_(newData.size()),
      blockSize_(blockSize),
      newLimit_(std::min(oldData.size(), newData.size())),
      newRuns_(new_, newSize_),
      flash_(oldData),
      flashLen_(oldData.size())
{
    if ((blockSize_ & (blockSize_ - 1)) == 0) {
        blockShift_ = 0;
        while ((qint64(1) << blockShift_) < blockSize_)
            ++blockShift_;
    }
    // A block equal to the old one leaves the old bytes where they are; the
    // block that ends the new image inside the old one always counts, since
    // writing it shortens the flash.
    changes_.assign(size_t((qint64(newLimit_) + blockSize_ - 1) / blockSize_), 1);
    for (size_t j = 0; j < changes_.size(); ++j) {
        const qint64 start = qint64(j) * blockSize_;
        const qint64 len = std::min<qint64>(blockSize_, newLimit_ - start);
        if (len == blockSize_ && memcmp(old_ + start, new_ + start, size_t(len)) == 0)
            changes_[j] = 0;
    }
    index_.reset(new FlashIndex(*this));
}

FlashDiffer::~FlashDiffer() = default;

bool FlashDiffer::searchesWrittenBlocks() const
{
    return searchWritten_;
}

void FlashDiffer::searchWrittenBlocks()
{
    searchWritten_ = true;
}

qint64 FlashDiffer::firstWrittenStart(qint64 offset, int n) const
{
    const qint64 end = std::min((blockOf(offset) + 1) * blockSize_, qint64(newSize_));
    if (!written_ || written_->empty() || end - offset < kGram)
        return offset + n;
    return offset + written_->firstStart(new_ + offset, n, int(end - offset));
}

bool FlashDiffer::countsLiveBytes() const
{
    return index_->countsLiveGrams();
}

FlashMatcher FlashDiffer::matcher() const
{
    return FlashMatcher(*index_, searchWritten_ ? written_.get() : nullptr, new_);
}

void FlashDiffer::diffWhole(BlockDiff& out)
{
    out.newCrc = crc32Variant(newHold_);
    out.pieces.clear();
    scan(matcher(), old_, oldSize_, new_, newSize_, PieceSink{out, old_, new_});
}

void FlashDiffer::measureMovement(qint64* down, qint64* up)
{
    *down = 0;
    *up = 0;
    scan(matcher(), old_, oldSize_, new_, newSize_,
         [&](int oldPos, int newPos, int diffSize, int) {
             if (oldPos > newPos)
                 *down += diffSize;
             else if (oldPos < newPos)
                 *up += diffSize;
         });
}

void FlashDiffer::plan(const std::vector<qint64>& offsets)
{
    order_ = offsets;
    next_ = 0;
    // Which write changes which block and kills which old blocks: the
    // flash's own rule run ahead without bytes.
    const size_t writes = order_.size();
    const int never = INT_MAX;
    std::vector<int> death(size_t((qint64(oldSize_) + blockSize_ - 1) / blockSize_), never);
    writes_.assign(writes, -1);
    killStart_.assign(writes + 1, 0);
    kills_.clear();
    const qint64 oldAligned = qint64(oldSize_) / blockSize_ * blockSize_;
    qint64 flashLen = oldSize_;
    for (size_t t = 0; t < writes; ++t) {
        killStart_[t] = int(kills_.size());
        const qint64 offset = order_[t];
        if (offset > oldAligned)
            continue;
        const qint64 blockLen = std::min<qint64>(blockSize_, newSize_ - offset);
        const qint64 j = blockOf(offset);
        if (j < qint64(changes_.size()) && changes_[size_t(j)]) {
            writes_[t] = int(j);
            if (death[size_t(j)] == never) {
                death[size_t(j)] = int(t);
                kills_.push_back(int(j));
            }
        }
        qint64 len = flashLen;
        if (offset == oldAligned)
            len = std::min<qint64>(offset + blockLen, oldSize_);
        else if (blockLen < blockSize_)
            len = std::min(newSize_, oldSize_);
        if (len < flashLen) {
            // Old blocks that no longer lie wholly inside the flash.
            for (qint64 b = blockOf(len); b < qint64(death.size()); ++b) {
                if (death[size_t(b)] == never) {
                    death[size_t(b)] = int(t);
                    kills_.push_back(int(b));
                }
            }
            flashLen = len;
        }
    }
    killStart_[writes] = int(kills_.size());

    flash_ = largeBuffer(std::max(oldSize_, newSize_));
    memcpy(flash_.data(), old_, size_t(oldSize_));
    flashLen_ = oldSize_;
    written_.reset(new WrittenIndex(*this));
    index_->plan();
}

void FlashDiffer::diffCurrent(BlockDiff& out)
{
    const qint64 offset = order_[next_];
    const int blockLen = int(std::min<qint64>(blockSize_, newSize_ - offset));
    const uchar* block = new_ + offset;
    out.newCrc = crc32Variant(QByteArray::fromRawData(reinterpret_cast<const char*>(block), blockLen));
    out.pieces.clear();
    const uchar* flash = reinterpret_cast<const uchar*>(flash_.constData());
    scan(matcher(), flash, flashLen_, block, blockLen, PieceSink{out, flash, block});
}

// Whether the block left stretches of bytes unmatched (sent literally or
// with differences) that the blocks written before it may hold while no live
// old bytes do: the one case in which searching the written blocks can give
// a smaller difference.
bool FlashDiffer::writtenBlocksMayHelp(const BlockDiff& diff) const
{
    if (!written_ || written_->empty())
        return false;
    const qint64 offset = order_[next_];
    const int blockLen = int(std::min<qint64>(blockSize_, newSize_ - offset));
    const uchar* block = new_ + offset;
    // The positions sent literally or with differences.
    std::vector<uchar>& unmatched = unmatched_;
    unmatched.assign(size_t(blockLen), 0);
    int at = 0;
    for (const DiffPiece& piece : diff.pieces) {
        const char* d = piece.diff.constData();
        const int n = piece.diff.size();
        for (int k = 0; k < n;) {
            // Runs of zero differences in eight-byte steps.
            if (k + 8 <= n && eightBytes(reinterpret_cast<const uchar*>(d) + k) == 0) {
                k += 8;
                continue;
            }
            unmatched[size_t(at + k)] = d[k] != 0;
            ++k;
        }
        at += n;
        memset(unmatched.data() + at, 1, size_t(piece.extra.size()));
        at += piece.extra.size();
    }
    // Stretches of kStretch unmatched positions, each run of them cut into
    // stretches from its start: a stretch is tested from its end, so one
    // matched position passes over all before it. A stretch counts when
    // the written blocks hold it and the live old bytes do not; one they do
    // not hold moves the test on by a gram's step.
    int found = 0;
    const FlashMatcher old = matcher();
    for (int start = 0; start + kStretch <= blockLen;) {
        int i = start + kStretch - 1;
        while (i >= start && unmatched[size_t(i)])
            --i;
        if (i >= start) {
            start = i + 1;
            continue;
        }
        const int size = std::min(blockLen - start, kSampleSearch);
        int pos = 0;
        if (written_->search({block + start, size, int(offset) + start, false}, &pos) < kStretch) {
            start += kGramStep;
            continue;
        }
        FlashMatcher m = old;
        if (m.search(block + start, blockLen - start, &pos) < kStretch && ++found >= kStretches)
            return true;
        start += kStretch;
    }
    return false;
}

// Before the block is diffed: whether stretches of it at evenly spaced
// samples are held by the written blocks and not by the live old bytes. A
// block whose source was overwritten shows them at most samples; it is then
// diffed once, with the written blocks, instead of twice.
bool FlashDiffer::writtenBlocksHoldSamples() const
{
    if (!written_ || written_->empty())
        return false;
    constexpr int kSamples = 16;
    const qint64 offset = order_[next_];
    const int blockLen = int(std::min<qint64>(blockSize_, newSize_ - offset));
    const uchar* block = new_ + offset;
    const int step = std::max(kStretch, blockLen / kSamples);
    int found = 0;
    const FlashMatcher old = matcher();
    for (int start = 0; start + kStretch <= blockLen; start += step) {
        int pos = 0;
        if (written_->search({block + start, std::min(blockLen - start, kSampleSearch), int(offset) + start, false},
                             &pos) < kStretch)
            continue;
        FlashMatcher m = old;
        if (m.search(block + start, blockLen - start, &pos) < kStretch && ++found >= kStretches)
            return true;
    }
    return false;
}

void FlashDiffer::diffNext(BlockDiff& out)
{
    if (!searchWritten_ && writtenBlocksHoldSamples())
        searchWrittenBlocks();
    diffCurrent(out);
    if (!searchWritten_ && writtenBlocksMayHelp(out)) {
        searchWrittenBlocks();
        diffCurrent(out);
    }

    const qint64 offset = order_[next_];
    const qint64 blockLen = std::min<qint64>(blockSize_, newSize_ - offset);
    const qint64 oldAligned = qint64(oldSize_) / blockSize_ * blockSize_;
    if (offset <= oldAligned) {
        memcpy(flash_.data() + offset, new_ + offset, size_t(blockLen));
        if (offset == oldAligned)
            flashLen_ = int(std::min<qint64>(offset + blockLen, oldSize_));
        else if (blockLen < blockSize_)
            flashLen_ = std::min(newSize_, oldSize_);
    }
    const int j = writes_[next_];
    if (j >= 0)
        written_->add(j);
    index_->apply(next_);
    ++next_;
}
