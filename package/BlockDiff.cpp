#include "BlockDiff.h"

#include "Crc32.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace {

int matchLength(const uchar* a, int aSize, const uchar* b, int bSize)
{
    int i = 0;
    while (i < aSize && i < bSize && a[i] == b[i])
        ++i;
    return i;
}

} // namespace

namespace {

// The selection pass that finishes a short group.
void selectSmallGroup(int* I, int* V, int start, int len, int h)
{
    auto key = [&](int e) { return V[I[e] + h]; };
    int j = 1;
    for (int k = start; k < start + len; k += j) {
        j = 1;
        int x = key(k);
        for (int i = 1; k + i < start + len; ++i) {
            if (key(k + i) < x) {
                x = key(k + i);
                j = 0;
            }
            if (key(k + i) == x) {
                std::swap(I[k + j], I[k + i]);
                ++j;
            }
        }
        for (int i = 0; i < j; ++i)
            V[I[k + i]] = k + j - 1;
        if (j == 1)
            I[k] = -1;
    }
}

} // namespace

void splitSuffixGroup(int* I, int* V, int start, int len, int h)
{
    if (len < 16) {
        selectSmallGroup(I, V, start, len, h);
        return;
    }

    // bsdiff recurses into the lower part, then numbers the equal part, then
    // goes on with the upper part; group numbers stay consistent only in
    // that order. The same order runs here from a stack on the heap, so that
    // unlucky pivots cannot exhaust the call stack.
    struct Task {
        int start;
        int len;
        bool numberEqual;   // give [start, start + len) its group number
    };
    std::vector<Task> tasks{{start, len, false}};
    while (!tasks.empty()) {
        const Task t = tasks.back();
        tasks.pop_back();
        if (t.numberEqual) {
            for (int e = t.start; e < t.start + t.len; ++e)
                V[I[e]] = t.start + t.len - 1;
            if (t.len == 1)
                I[t.start] = -1;
            continue;
        }
        if (t.len < 16) {
            selectSmallGroup(I, V, t.start, t.len, h);
            continue;
        }

        auto key = [&](int e) { return V[I[e] + h]; };
        const int end = t.start + t.len;
        const int x = key(t.start + t.len / 2);
        int jj = 0;
        int kk = 0;
        for (int i = t.start; i < end; ++i) {
            if (key(i) < x)
                ++jj;
            if (key(i) == x)
                ++kk;
        }
        jj += t.start;
        kk += jj;

        int i = t.start;
        int j = 0;
        int k = 0;
        while (i < jj) {
            if (key(i) < x) {
                ++i;
            } else if (key(i) == x) {
                std::swap(I[i], I[jj + j]);
                ++j;
            } else {
                std::swap(I[i], I[kk + k]);
                ++k;
            }
        }
        while (jj + j < kk) {
            if (key(jj + j) == x) {
                ++j;
            } else {
                std::swap(I[jj + j], I[kk + k]);
                ++k;
            }
        }

        // Pushed in reverse: lower part, equal part, upper part.
        if (end > kk)
            tasks.push_back({kk, end - kk, false});
        tasks.push_back({jj, kk - jj, true});
        if (jj > t.start)
            tasks.push_back({t.start, jj - t.start, false});
    }
}

void sortSuffixes(int* I, int* V, const uchar* old, int oldSize)
{
    int bucket[256] = {};
    for (int i = 0; i < oldSize; ++i)
        ++bucket[old[i]];
    for (int i = 1; i < 256; ++i)
        bucket[i] += bucket[i - 1];
    for (int i = 255; i > 0; --i)
        bucket[i] = bucket[i - 1];
    bucket[0] = 0;

    for (int i = 0; i < oldSize; ++i)
        I[++bucket[old[i]]] = i;
    I[0] = oldSize;
    for (int i = 0; i < oldSize; ++i)
        V[i] = bucket[old[i]];
    V[oldSize] = 0;
    for (int i = 1; i < 256; ++i) {
        if (bucket[i] == bucket[i - 1] + 1)
            I[bucket[i]] = -1;
    }
    I[0] = -1;

    for (int h = 1; I[0] != -(oldSize + 1); h += h) {
        int run = 0;
        int i = 0;
        while (i < oldSize + 1) {
            if (I[i] < 0) {
                run -= I[i];
                i -= I[i];
            } else {
                if (run)
                    I[i - run] = -run;
                const int len = V[I[i]] + 1 - i;
                splitSuffixGroup(I, V, i, len, h);
                i += len;
                run = 0;
            }
        }
        if (run)
            I[i - run] = -run;
    }

    for (int i = 0; i < oldSize + 1; ++i)
        I[V[i]] = i;
}

int searchLongestMatch(const int* I, const uchar* old, int oldSize, const uchar* newPart, int newPartSize,
                       int st, int en, int* pos)
{
    while (en - st >= 2) {
        const int x = st + (en - st) / 2;
        const int n = std::min(oldSize - I[x], newPartSize);
        if (memcmp(old + I[x], newPart, size_t(n)) < 0)
            st = x;
        else
            en = x;
    }
    const int a = matchLength(old + I[st], oldSize - I[st], newPart, newPartSize);
    const int b = matchLength(old + I[en], oldSize - I[en], newPart, newPartSize);
    if (a > b) {
        *pos = I[st];
        return a;
    }
    *pos = I[en];
    return b;
}

void computeBinaryDiff(BlockDiff& out, const QByteArray& oldData, const QByteArray& newData)
{
    out.newCrc = crc32Variant(newData);
    out.pieces.clear();

    const uchar* old = reinterpret_cast<const uchar*>(oldData.constData());
    const uchar* nw = reinterpret_cast<const uchar*>(newData.constData());
    const int oldSize = oldData.size();
    const int newSize = newData.size();

    std::vector<int> I(size_t(oldSize) + 1);
    std::vector<int> V(size_t(oldSize) + 1);
    sortSuffixes(I.data(), V.data(), old, oldSize);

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
            len = searchLongestMatch(I.data(), old, oldSize, nw + scan, newSize - scan, 0, oldSize, &pos);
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
        for (int k = 0; k < lenf; ++k)
            piece.diff[k] = char(uchar(nw[lastScan + k] - old[lastPos + k]));
        const int extraStart = lastScan + lenf;
        const int extraLen = (scan - lenb) - extraStart;
        if (extraLen > 0)
            piece.extra = QByteArray(newData.constData() + extraStart, extraLen);
        if (!piece.diff.isEmpty() || !piece.extra.isEmpty())
            out.pieces.append(piece);

        lastScan = scan - lenb;
        lastPos = pos - lenb;
        lastOffset = pos - scan;
    }
}
