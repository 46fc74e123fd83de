#include "BlockDiff.h"

#include "Crc32.h"

#include <divsufsort.h>

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace {

// Equal leading bytes of a and b, a word at a time.
int matchLength(const uchar* a, int aSize, const uchar* b, int bSize)
{
    const int n = std::min(aSize, bSize);
    int i = 0;
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    for (; i + 8 <= n; i += 8) {
        quint64 x;
        quint64 y;
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        if (x != y)
            return i + (__builtin_ctzll(x ^ y) >> 3);
    }
#endif
    while (i < n && a[i] == b[i])
        ++i;
    return i;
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

quint64 eightBytes(const uchar* p)
{
    quint64 v;
    memcpy(&v, p, 8);
    return v;
}

// Where the scan looks up and measures its matches.
struct Source {
    const SuffixIndex* index;
    const int* I;
    const int* buckets;
    const uchar* old;     // the indexed image
    int oldSize;
    const uchar* cur;     // what the pieces refer to
    int curSize;
    bool same;            // cur is the indexed image itself
};

// Neighbours looked at when overwritten bytes cut the best match short.
constexpr int kNeighbourLimit = 16;

int searchCurrent(const Source& s, const uchar* newPart, int newPartSize, int* pos)
{
    // The bucket of newPart's first two bytes (of its first byte when it
    // has one) holds every suffix that can match it for more than that.
    int st = 0;
    int en = s.oldSize;
    int shared = 0;
    if (newPartSize > 0) {
        const int first = newPart[0] << 8;
        const int lo = newPartSize > 1 ? first | newPart[1] : first;
        const int hi = newPartSize > 1 ? lo : first | 0xFF;
        st = s.buckets[lo] - 1;
        en = std::min(s.oldSize, s.buckets[hi + 1]);
        shared = newPartSize > 1 ? 2 : 1;
    }
    const Bounds b = narrow(s.I, s.old, s.oldSize, newPart, newPartSize, st, en, shared);
    if (s.same) {
        if (b.lenSt > b.lenEn) {
            *pos = s.I[b.st];
            return b.lenSt;
        }
        *pos = s.I[b.en];
        return b.lenEn;
    }

    auto measured = [&](int p) {
        return p < s.curSize ? matchLength(s.cur + p, s.curSize - p, newPart, newPartSize) : 0;
    };
    const int atSt = measured(s.I[b.st]);
    const int atEn = measured(s.I[b.en]);
    int best = atEn;
    int bestPos = s.I[b.en];
    if (atSt > atEn) {
        best = atSt;
        bestPos = s.I[b.st];
    }
    // A cut match: other suffixes that share as much with newPart in the
    // old image may still be whole in the flash. They lie next to the two
    // ranks; a fixed few on each side are measured, each at the cost of the
    // match it finds.
    if (atSt < b.lenSt || atEn < b.lenEn) {
        auto tryRank = [&](int r) {
            const int m = measured(s.I[r]);
            if (m > best) {
                best = m;
                bestPos = s.I[r];
            }
        };
        for (int r = b.st - 1; r >= 0 && r >= b.st - kNeighbourLimit; --r)
            tryRank(r);
        for (int r = b.en + 1; r <= s.oldSize && r <= b.en + kNeighbourLimit; ++r)
            tryRank(r);
    }
    // Nothing past the flash's valid bytes may be referred to.
    *pos = std::min(bestPos, s.curSize);
    return best;
}

void scan(BlockDiff& out, const Source& src, const uchar* nw, int newSize)
{
    const uchar* old = src.cur;
    const int oldSize = src.curSize;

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
        for (; scan < newSize; ++scan) {
            // With nothing matched on the current alignment, only a match of
            // nine bytes or more ends this loop; where no eight bytes of the
            // old image are those at scan there is none, and the search is
            // skipped (most positions right after a changed byte).
            if (oldScore == 0 && newSize - scan >= 8 && !src.index->mayHoldEight(nw + scan)) {
                len = 0;
                scsc = std::max(scsc, scan + 1);
                continue;
            }
            len = searchCurrent(src, nw + scan, newSize - scan, &pos);
            for (; scsc < scan + len; ++scsc) {
                if (scsc + lastOffset < oldSize && old[scsc + lastOffset] == nw[scsc])
                    ++oldScore;
            }
            if ((len == oldScore && len != 0) || len > oldScore + 8)
                break;
            if (scan + lastOffset < oldSize && old[scan + lastOffset] == nw[scan])
                --oldScore;
        }

        if (len == oldScore && scan != newSize)
            continue;

        qint64 s = 0;
        qint64 best = 0;
        int lenf = 0;
        for (int i = 0; lastScan + i < scan && lastPos + i < oldSize;) {
            if (old[lastPos + i] == nw[lastScan + i])
                ++s;
            ++i;
            if (s * 2 - i > best * 2 - lenf) {
                best = s;
                lenf = i;
            }
        }

        int lenb = 0;
        if (scan < newSize) {
            s = 0;
            best = 0;
            for (int i = 1; scan >= lastScan + i && pos >= i; ++i) {
                if (old[pos - i] == nw[scan - i])
                    ++s;
                if (s * 2 - i > best * 2 - lenb) {
                    best = s;
                    lenb = i;
                }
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

        DiffPiece piece;
        piece.oldPos = lastPos;
        piece.newPos = lastScan;
        piece.diff.resize(lenf);
        char* d = piece.diff.data();
        for (int k = 0; k < lenf; ++k)
            d[k] = char(uchar(nw[lastScan + k] - old[lastPos + k]));
        const int extraStart = lastScan + lenf;
        const int extraLen = (scan - lenb) - extraStart;
        if (extraLen > 0)
            piece.extra = QByteArray(reinterpret_cast<const char*>(nw) + extraStart, extraLen);
        if (!piece.diff.isEmpty() || !piece.extra.isEmpty())
            out.pieces.append(piece);

        lastScan = scan - lenb;
        lastPos = pos - lenb;
        lastOffset = pos - scan;
    }
}

} // namespace

void sortSuffixes(int* I, const uchar* old, int oldSize)
{
    I[0] = oldSize;
    if (oldSize > 0)
        divsufsort(old, I + 1, oldSize);
}

SuffixIndex::SuffixIndex(const uchar* old, int oldSize)
    : old_(old), size_(oldSize), ranks_(new int[size_t(oldSize) + 1]), buckets_(65537)
{
    sortSuffixes(ranks_.get(), old, oldSize);
    // Keys rise with the ranks; a one-byte suffix sorts first among those
    // that start with its byte.
    auto key = [&](int p) { return p + 1 < oldSize ? old[p] << 8 | old[p + 1] : old[p] << 8; };
    int r = 1;
    for (int k = 0; k < 65536; ++k) {
        while (r <= oldSize && key(ranks_[r]) < k)
            ++r;
        buckets_[size_t(k)] = r;
    }
    buckets_[65536] = oldSize + 1;

    // About one bit in eight set, so that a miss is the common answer.
    int bits = 12;
    while (bits < 40 && (qint64(1) << bits) < 8 * qint64(oldSize))
        ++bits;
    eights_.assign(size_t(1) << (bits - 6), 0);
    eightsShift_ = 64 - bits;
    for (int i = 0; i + 8 <= oldSize; ++i) {
        const quint64 h = (eightBytes(old + i) * 0x9E3779B97F4A7C15ull) >> eightsShift_;
        eights_[h >> 6] |= quint64(1) << (h & 63);
    }
}

bool SuffixIndex::mayHoldEight(const uchar* p) const
{
    const quint64 h = (eightBytes(p) * 0x9E3779B97F4A7C15ull) >> eightsShift_;
    return (eights_[h >> 6] >> (h & 63)) & 1;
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

void computeBinaryDiff(BlockDiff& out, const SuffixIndex& index, const uchar* current, int currentSize,
                       const uchar* newData, int newSize)
{
    out.newCrc = crc32Variant(QByteArray::fromRawData(reinterpret_cast<const char*>(newData), newSize));
    out.pieces.clear();
    const bool same = current == index.old() && currentSize == index.size();
    scan(out, {&index, index.ranks(), index.buckets(), index.old(), index.size(), current, currentSize, same},
         newData, newSize);
}

void computeBinaryDiff(BlockDiff& out, const QByteArray& oldData, const QByteArray& newData)
{
    const uchar* old = reinterpret_cast<const uchar*>(oldData.constData());
    const SuffixIndex index(old, oldData.size());
    computeBinaryDiff(out, index, old, oldData.size(), reinterpret_cast<const uchar*>(newData.constData()),
                      newData.size());
}
