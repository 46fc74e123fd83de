// The block differ: suffix sort against a naive sort, the match search, the
// shapes of known differences, and the rebuild invariants on random edits.
#include "BlockDiff.h"

#include "Crc32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Bytes below 200 only, so that the values 200..255 are foreign to the data.
QByteArray randomBytesBelow(std::mt19937& rng, int size, int limit = 200)
{
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i)
        out[i] = char(rng() % unsigned(limit));
    return out;
}

// Rebuilds the new data from the old one and the pieces, checking every
// invariant of a finished difference on the way.
QByteArray rebuild(const QByteArray& oldData, const BlockDiff& diff)
{
    QByteArray out;
    for (const DiffPiece& p : diff.pieces) {
        EXPECT_EQ(p.newPos, out.size());
        EXPECT_FALSE(p.diff.isEmpty() && p.extra.isEmpty());
        EXPECT_GE(p.oldPos, 0);
        EXPECT_LE(qint64(p.oldPos) + p.diff.size(), oldData.size());
        for (int k = 0; k < p.diff.size(); ++k)
            out.append(char(uchar(oldData[p.oldPos + k]) + uchar(p.diff[k])));
        out.append(p.extra);
    }
    return out;
}

std::vector<int> naiveSuffixArray(const QByteArray& data)
{
    std::vector<int> sa(size_t(data.size()) + 1);
    for (size_t i = 0; i < sa.size(); ++i)
        sa[i] = int(i);
    const uchar* d = reinterpret_cast<const uchar*>(data.constData());
    const int n = data.size();
    std::sort(sa.begin(), sa.end(), [&](int a, int b) {
        const int len = std::min(n - a, n - b);
        const int c = memcmp(d + a, d + b, size_t(len));
        return c != 0 ? c < 0 : (n - a) < (n - b);
    });
    return sa;
}

std::vector<int> suffixArray(const QByteArray& data)
{
    std::vector<int> I(size_t(data.size()) + 1);
    sortSuffixes(I.data(), reinterpret_cast<const uchar*>(data.constData()), data.size());
    return I;
}

} // namespace

TEST(FotaSuffixSort, MatchesNaiveSortOnAwkwardInputs)
{
    std::mt19937 rng(11);
    struct Case {
        const char* name;
        QByteArray data;
    };
    // One byte value placed exactly 16 times makes a first group that is
    // partitioned; 15 times one that the selection pass finishes.
    auto withValue = [&](int count) {
        QByteArray data = randomBytesBelow(rng, 400);
        for (int i = 0; i < count; ++i)
            data[i * 23 + 5] = char(250);
        return data;
    };
    const Case cases[] = {
        {"empty", QByteArray()},
        {"one byte", QByteArray("x")},
        {"group of 16", withValue(16)},
        {"group of 15", withValue(15)},
        {"one long run", QByteArray(3000, 'a')},
        {"period 3", QByteArray("abc").repeated(700)},
        {"period 17 with noise", QByteArray("0123456789abcdefg").repeated(100) + randomBytesBelow(rng, 50)},
        {"binary", randomBytesBelow(rng, 5000, 2)},
        {"random", randomBytesBelow(rng, 5000, 256)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(suffixArray(c.data), naiveSuffixArray(c.data));
    }
}

TEST(FotaMatchSearch, LongestMatchAndUpperTie)
{
    const QByteArray old("acab");
    const std::vector<int> I = suffixArray(old);
    ASSERT_EQ(I, (std::vector<int>{4, 2, 0, 3, 1}));   // "", ab, acab, b, cab
    const uchar* o = reinterpret_cast<const uchar*>(old.constData());
    int pos = -1;

    // "ab" and "acab" both match "aa" for one byte: the upper rank wins.
    EXPECT_EQ(searchLongestMatch(I.data(), o, 4, reinterpret_cast<const uchar*>("aa"), 2, 1, 2, &pos), 1);
    EXPECT_EQ(pos, 0);

    EXPECT_EQ(searchLongestMatch(I.data(), o, 4, reinterpret_cast<const uchar*>("cabx"), 4, 0, 4, &pos), 3);
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(searchLongestMatch(I.data(), o, 4, reinterpret_cast<const uchar*>("aca"), 3, 0, 4, &pos), 3);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(searchLongestMatch(I.data(), o, 4, reinterpret_cast<const uchar*>("zz"), 2, 0, 4, &pos), 0);

    // An empty old input has only the empty suffix.
    const int empty[1] = {0};
    EXPECT_EQ(searchLongestMatch(empty, o, 0, reinterpret_cast<const uchar*>("ab"), 2, 0, 0, &pos), 0);
    EXPECT_EQ(pos, 0);
}

TEST(FotaBlockDiff, ShapesOfKnownDifferences)
{
    std::mt19937 rng(5);
    const QByteArray data = randomBytesBelow(rng, 2000);

    // Identical inputs: one piece of zero difference bytes.
    BlockDiff same;
    computeBinaryDiff(same, data, data);
    ASSERT_EQ(same.pieces.size(), 1);
    EXPECT_EQ(same.pieces[0].oldPos, 0);
    EXPECT_EQ(same.pieces[0].newPos, 0);
    EXPECT_EQ(same.pieces[0].diff, QByteArray(2000, '\0'));
    EXPECT_TRUE(same.pieces[0].extra.isEmpty());
    EXPECT_EQ(same.newCrc, crc32Variant(data));

    // Empty old input: the whole new data as extra bytes.
    BlockDiff fromNothing;
    computeBinaryDiff(fromNothing, QByteArray(), data);
    ASSERT_EQ(fromNothing.pieces.size(), 1);
    EXPECT_EQ(fromNothing.pieces[0].oldPos, 0);
    EXPECT_TRUE(fromNothing.pieces[0].diff.isEmpty());
    EXPECT_EQ(fromNothing.pieces[0].extra, data);

    // Empty new input: nothing, CRC 0.
    BlockDiff toNothing;
    toNothing.newCrc = 7;
    toNothing.pieces.append(DiffPiece());
    computeBinaryDiff(toNothing, data, QByteArray());
    EXPECT_TRUE(toNothing.pieces.isEmpty());
    EXPECT_EQ(toNothing.newCrc, 0u);

    // A few changed bytes: no extra, differences only where bytes changed.
    QByteArray edited = data;
    const int changed[] = {3, 700, 1500};
    for (int at : changed)
        edited[at] = char(uchar(edited[at]) + 1);
    BlockDiff edits;
    computeBinaryDiff(edits, data, edited);
    EXPECT_EQ(rebuild(data, edits), edited);
    for (const DiffPiece& p : edits.pieces) {
        EXPECT_TRUE(p.extra.isEmpty());
        for (int k = 0; k < p.diff.size(); ++k) {
            const int at = p.newPos + k;
            const bool isChanged = std::find(std::begin(changed), std::end(changed), at) != std::end(changed);
            EXPECT_EQ(p.diff[k] != 0, isChanged) << "at " << at;
        }
    }

    // A foreign run inserted: it becomes the extra bytes between two
    // differences that start at the matching old positions.
    const QByteArray foreign(50, char(230));
    const QByteArray inserted = data.left(1000) + foreign + data.mid(1000);
    BlockDiff insert;
    computeBinaryDiff(insert, data, inserted);
    ASSERT_EQ(insert.pieces.size(), 2);
    EXPECT_EQ(insert.pieces[0].oldPos, 0);
    EXPECT_EQ(insert.pieces[0].diff, QByteArray(1000, '\0'));
    EXPECT_EQ(insert.pieces[0].extra, foreign);
    EXPECT_EQ(insert.pieces[1].oldPos, 1000);
    EXPECT_EQ(insert.pieces[1].newPos, 1050);
    EXPECT_EQ(insert.pieces[1].diff, QByteArray(1000, '\0'));
    EXPECT_TRUE(insert.pieces[1].extra.isEmpty());
}

TEST(FotaBlockDiff, RebuildsRandomEdits)
{
    std::mt19937 rng(99);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const int limit = round % 3 == 0 ? 4 : 256;   // small alphabets repeat a lot
        QByteArray oldData = randomBytesBelow(rng, int(rng() % 3000), limit);
        QByteArray newData = oldData;
        const int edits = int(rng() % 6);
        for (int e = 0; e < edits; ++e) {
            const int at = newData.isEmpty() ? 0 : int(rng() % unsigned(newData.size()));
            switch (rng() % 4) {
            case 0: newData.insert(at, randomBytesBelow(rng, int(rng() % 100), 256)); break;
            case 1: newData.remove(at, int(rng() % 200)); break;
            case 2: if (!newData.isEmpty()) newData[at] = char(rng()); break;
            default: newData.append(oldData.mid(int(rng() % unsigned(oldData.size() + 1)), 300)); break;
            }
        }
        BlockDiff diff;
        computeBinaryDiff(diff, oldData, newData);
        EXPECT_EQ(rebuild(oldData, diff), newData);
        EXPECT_EQ(diff.newCrc, crc32Variant(newData));
    }
}

namespace {

// The difference of newData against `current`, a flash that held `old` and
// has since been partly overwritten, through one index of `old`.
BlockDiff diffAgainstFlash(const SuffixIndex& index, const QByteArray& current, const QByteArray& newData)
{
    BlockDiff diff;
    computeBinaryDiff(diff, index, reinterpret_cast<const uchar*>(current.constData()), current.size(),
                      reinterpret_cast<const uchar*>(newData.constData()), newData.size());
    return diff;
}

int extraBytes(const BlockDiff& diff)
{
    int n = 0;
    for (const DiffPiece& p : diff.pieces)
        n += p.extra.size();
    return n;
}

} // namespace

// Matches come from the old image's suffixes but are measured against the
// flash: overwritten bytes never count, and nothing past the flash's valid
// length is referred to.
TEST(FotaBlockDiff, AgainstAnOverwrittenFlash)
{
    std::mt19937 rng(21);
    const QByteArray f = randomBytesBelow(rng, 2000);
    // Three copies of f; the flash has lost the two whose suffixes sort
    // right beside the new data's, so the third one is found among their
    // neighbours.
    const QByteArray old = randomBytesBelow(rng, 3000) + f + char(0x10) + randomBytesBelow(rng, 3000) + f + char(0x30)
                           + randomBytesBelow(rng, 3000) + f + char(0x50) + randomBytesBelow(rng, 1000);
    const int third = 3 * 3000 + 2 * 2001;
    const SuffixIndex index(reinterpret_cast<const uchar*>(old.constData()), old.size());
    QByteArray flash = old;
    flash.replace(3000, 2000, randomBytesBelow(rng, 2000));
    flash.replace(5001 + 3000, 2000, randomBytesBelow(rng, 2000));

    const QByteArray wanted = f + char(0x20) + randomBytesBelow(rng, 30, 256);
    const BlockDiff fromThird = diffAgainstFlash(index, flash, wanted);
    EXPECT_EQ(rebuild(flash, fromThird), wanted);
    ASSERT_FALSE(fromThird.pieces.isEmpty());
    EXPECT_EQ(fromThird.pieces[0].oldPos, third);   // the copy that is still whole
    EXPECT_EQ(fromThird.pieces[0].diff.left(2000), QByteArray(2000, '\0'));

    // Only the first copy is left and the flash ends inside it: the bytes
    // past the end are not used.
    QByteArray shorter = old.left(3000 + 1500);
    const BlockDiff cut = diffAgainstFlash(index, shorter, f);
    EXPECT_EQ(rebuild(shorter, cut), f);
    for (const DiffPiece& p : cut.pieces)
        EXPECT_LE(qint64(p.oldPos) + p.diff.size(), shorter.size());
    EXPECT_GE(extraBytes(cut) + 20, 500);   // the last 500 bytes of f are nowhere
    EXPECT_EQ(cut.pieces[0].diff.left(1500), QByteArray(1500, '\0'));

    // The flash unchanged: the same difference as against the image itself.
    BlockDiff plain;
    computeBinaryDiff(plain, old, wanted);
    const BlockDiff same = diffAgainstFlash(index, QByteArray(old.constData(), old.size()), wanted);
    ASSERT_EQ(same.pieces.size(), plain.pieces.size());
    for (int i = 0; i < plain.pieces.size(); ++i) {
        EXPECT_EQ(same.pieces[i].oldPos, plain.pieces[i].oldPos);
        EXPECT_EQ(same.pieces[i].diff, plain.pieces[i].diff);
        EXPECT_EQ(same.pieces[i].extra, plain.pieces[i].extra);
    }
}

// Random flashes: whatever was overwritten or cut off, the pieces rebuild
// the new data from the flash and stay inside it.
TEST(FotaBlockDiff, RebuildsFromRandomFlashes)
{
    std::mt19937 rng(77);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const int limit = round % 4 == 0 ? 3 : 256;
        const QByteArray old = randomBytesBelow(rng, 200 + int(rng() % 4000), limit);
        const SuffixIndex index(reinterpret_cast<const uchar*>(old.constData()), old.size());
        QByteArray flash = old.left(int(rng() % unsigned(old.size() + 1)));
        for (int w = int(rng() % 4); w > 0 && !flash.isEmpty(); --w) {
            const int at = int(rng() % unsigned(flash.size()));
            const QByteArray junk = randomBytesBelow(rng, std::min(int(rng() % 600), flash.size() - at), limit);
            flash.replace(at, junk.size(), junk);
        }
        QByteArray newData = old.mid(int(rng() % unsigned(old.size())), 1500);
        newData.insert(int(rng() % unsigned(newData.size() + 1)), randomBytesBelow(rng, int(rng() % 50), 256));
        const BlockDiff diff = diffAgainstFlash(index, flash, newData);
        EXPECT_EQ(rebuild(flash, diff), newData);
        EXPECT_EQ(diff.newCrc, crc32Variant(newData));
    }
}

// The eight-byte filter of the index never misses bytes that are there,
// and tells most absent ones apart; an image shorter than eight bytes
// holds none.
TEST(FotaSuffixIndex, EightByteFilter)
{
    std::mt19937 rng(4);
    const QByteArray old = randomBytesBelow(rng, 50000, 256);
    const SuffixIndex index(reinterpret_cast<const uchar*>(old.constData()), old.size());
    const uchar* o = reinterpret_cast<const uchar*>(old.constData());
    for (int i = 0; i + 8 <= old.size(); ++i)
        ASSERT_TRUE(index.mayHoldEight(o + i)) << i;
    int told = 0;
    for (int i = 0; i < 1000; ++i) {
        const QByteArray absent = randomBytesBelow(rng, 8, 256);
        if (old.indexOf(absent) < 0 && !index.mayHoldEight(reinterpret_cast<const uchar*>(absent.constData())))
            ++told;
    }
    EXPECT_GT(told, 700);

    const QByteArray tiny("1234567");
    const SuffixIndex small(reinterpret_cast<const uchar*>(tiny.constData()), tiny.size());
    EXPECT_FALSE(small.mayHoldEight(reinterpret_cast<const uchar*>("12345678")));
}
