// The block differ: suffix sort against a naive sort, the match search, the
// shapes of known differences, the rebuild invariants on random edits, and
// the flash differ's matches against a flash that blocks overwrite.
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

namespace {

// bsdiff's scan as published, one search at every position, with the
// differ's two shortcuts: a search looks among the suffixes that start with
// the query's first two bytes (its first byte when it has one), and a
// position whose eight bytes the old image lacks is passed over while the
// scan's alignment has scored nothing. As (oldPos, newPos, diffSize,
// extraSize) steps.
std::vector<std::vector<int>> scanByteByByte(const QByteArray& oldData, const QByteArray& newData)
{
    const uchar* old = reinterpret_cast<const uchar*>(oldData.constData());
    const uchar* nw = reinterpret_cast<const uchar*>(newData.constData());
    const int oldSize = oldData.size();
    const int newSize = newData.size();
    const std::vector<int> I = suffixArray(oldData);
    EightByteFilter eights(oldSize, 8);
    eights.addAll(old, oldSize);
    std::vector<std::vector<int>> steps;
    int scan = 0, len = 0, pos = 0, lastScan = 0, lastPos = 0, lastOffset = 0;
    while (scan < newSize) {
        int oldScore = 0;
        scan += len;
        int scsc = scan;
        for (; scan < newSize; ++scan) {
            if (oldScore == 0 && newSize - scan >= 8 && !eights.mayHold(nw + scan)) {
                len = 0;
                scsc = std::max(scsc, scan + 1);
                continue;
            }
            // The suffixes' two-byte keys rise with the rank; a one-byte
            // suffix counts as followed by 0.
            auto key = [&](int r) { return old[I[size_t(r)]] << 8 | (I[size_t(r)] + 1 < oldSize ? old[I[size_t(r)] + 1] : 0); };
            const int lo = newSize - scan > 1 ? nw[scan] << 8 | nw[scan + 1] : nw[scan] << 8;
            const int hi = newSize - scan > 1 ? lo : lo | 0xFF;
            int first = 1;
            int count = oldSize;
            while (count > 0) {
                const int half = count / 2;
                if (key(first + half) < lo) {
                    first += half + 1;
                    count -= half + 1;
                } else {
                    count = half;
                }
            }
            int end = first;
            while (end <= oldSize && key(end) <= hi)
                ++end;
            len = searchLongestMatch(I.data(), old, oldSize, nw + scan, newSize - scan, first - 1, std::min(end, oldSize),
                                     &pos);
            for (; scsc < scan + len; ++scsc)
                oldScore += scsc + lastOffset < oldSize && old[scsc + lastOffset] == nw[scsc];
            if ((len == oldScore && len != 0) || len > oldScore + 8)
                break;
            if (scan + lastOffset < oldSize && old[scan + lastOffset] == nw[scan])
                --oldScore;
        }
        if (len == oldScore && scan != newSize)
            continue;
        int s = 0, best = 0, lenf = 0;
        for (int i = 0; lastScan + i < scan && lastPos + i < oldSize;) {
            s += old[lastPos + i] == nw[lastScan + i];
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
                s += old[pos - i] == nw[scan - i];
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
                s += nw[lastScan + lenf - overlap + i] == old[lastPos + lenf - overlap + i];
                s -= nw[scan - lenb + i] == old[pos - lenb + i];
                if (s > best) {
                    best = s;
                    lens = i + 1;
                }
            }
            lenf += lens - overlap;
            lenb -= lens;
        }
        const int extra = (scan - lenb) - (lastScan + lenf);
        if (lenf > 0 || extra > 0)
            steps.push_back({lastPos, lastScan, lenf, extra});
        lastScan = scan - lenb;
        lastPos = pos - lenb;
        lastOffset = pos - scan;
    }
    return steps;
}

void expectStepsOfAScanByteByByte(const QByteArray& oldData, const QByteArray& newData)
{
    BlockDiff diff;
    computeBinaryDiff(diff, oldData, newData);
    EXPECT_EQ(rebuild(oldData, diff), newData);
    const std::vector<std::vector<int>> steps = scanByteByByte(oldData, newData);
    ASSERT_EQ(size_t(diff.pieces.size()), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        const DiffPiece& p = diff.pieces[int(i)];
        EXPECT_EQ((std::vector<int>{p.oldPos, p.newPos, p.diff.size(), p.extra.size()}), steps[i]) << "step " << i;
    }
}

} // namespace

// Fills of a repeating pattern around a few other bytes put every alignment
// within a few bytes of the best match, so the scan passes over long
// stretches without a search: it takes the steps a scan that searches at
// every position takes.
TEST(FotaBlockDiff, PassesOverAlignmentsAsAScanByteByByte)
{
    std::mt19937 rng(44);
    const QByteArray patterns[] = {QByteArray("\xff", 1), QByteArray("\x5a\xa5", 2),
                                   QByteArray("\xef\xbe\xad\xde", 4), QByteArray("FREE\xff\x00\x55\xaa-SPACE-\x01", 16)};
    for (const QByteArray& pattern : patterns) {
        for (int round = 0; round < 7; ++round) {
            SCOPED_TRACE(pattern.size() * 100 + round);
            QByteArray oldData = pattern.repeated(20000 / pattern.size());
            for (int k = int(rng() % 12); k > 0; --k)
                oldData[int(rng() % unsigned(oldData.size()))] = char(rng());
            QByteArray newData = oldData;
            switch (round) {
            case 0: break;
            case 1: newData[int(rng() % 20000)] = char(rng()); break;
            case 2: newData.insert(int(rng() % 20000), pattern.left(1 + int(rng() % pattern.size()))); break;
            case 3: newData.remove(int(rng() % 19000), 1 + int(rng() % 40)); break;
            case 4: newData = newData.mid(7000) + newData.left(7000); break;
            case 5: newData.insert(int(rng() % 20000), randomBytesBelow(rng, 30, 256)); break;
            default:
                // Rotated: the scan's first alignment is within two bytes of
                // the copy it finds, which ends at the old image's end. The
                // byte before that end is also the byte of a stretch of fill
                // that goes on past it: a longer match starts a few bytes
                // before the end of the one found.
                oldData = pattern.repeated(20000 / pattern.size());
                oldData[4989] = oldData[19997] = '\x77';
                newData = oldData.mid(7008) + oldData.left(7008);
                break;
            }
            expectStepsOfAScanByteByByte(oldData, newData);
        }
    }
    // Small alphabets: matches of every length, alignments that hold a while.
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        const QByteArray oldData = randomBytesBelow(rng, 3000 + int(rng() % 3000), 2 + round % 3);
        QByteArray newData = oldData;
        for (int e = int(rng() % 6); e > 0; --e) {
            const int at = int(rng() % unsigned(newData.size()));
            if (rng() % 2)
                newData.insert(at, randomBytesBelow(rng, 1 + int(rng() % 20), 4));
            else
                newData.remove(at, 1 + int(rng() % 20));
        }
        expectStepsOfAScanByteByByte(oldData, newData);
    }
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

int extraBytes(const BlockDiff& diff)
{
    int n = 0;
    for (const DiffPiece& p : diff.pieces)
        n += p.extra.size();
    return n;
}

// One block's difference as the differ makes it, checked against a copy of
// the flash taken just before: the pieces rebuild the block from that flash
// and read nothing past its valid length.
BlockDiff diffNextChecked(FlashDiffer& differ, const QByteArray& newData, qint64 offset, qint64 blockSize)
{
    const QByteArray before = differ.flash().left(differ.flashLength());
    BlockDiff diff;
    differ.diffNext(diff);
    const QByteArray block = newData.mid(int(offset), int(std::min<qint64>(blockSize, newData.size() - offset)));
    EXPECT_EQ(rebuild(before, diff), block) << "block at " << offset;
    EXPECT_EQ(diff.newCrc, crc32Variant(block));
    return diff;
}

} // namespace

// Forty copies of the same bytes, each at a block's start; all but one are
// overwritten before the block that wants them is diffed. However the dead
// copies sort around the query, the whole one is found.
TEST(FotaFlashDiffer, FindsTheWholeCopyAmongOverwrittenOnes)
{
    std::mt19937 rng(21);
    const int block = 1024;
    const QByteArray f = randomBytesBelow(rng, 1000);
    QByteArray oldData;
    for (int i = 0; i < 40; ++i)
        oldData += f + randomBytesBelow(rng, block - 1000);
    oldData += randomBytesBelow(rng, 8 * block);
    QByteArray newData = oldData;
    for (int i = 0; i < 40; ++i) {
        if (i != 27)
            newData.replace(i * block, block, randomBytesBelow(rng, block));
    }
    newData.replace(47 * block, block, f + randomBytesBelow(rng, block - 1000, 256));

    FlashDiffer differ(oldData, newData, block);
    std::vector<qint64> order;
    for (int i = 0; i < 48; ++i) {
        if (i != 27 && i != 47)
            order.push_back(qint64(i) * block);
    }
    order.push_back(47 * block);
    differ.plan(order);
    for (size_t i = 0; i + 1 < order.size(); ++i)
        diffNextChecked(differ, newData, order[i], block);
    const BlockDiff wanted = diffNextChecked(differ, newData, 47 * block, block);
    ASSERT_FALSE(wanted.pieces.isEmpty());
    EXPECT_EQ(wanted.pieces[0].oldPos, 27 * block);   // the copy that is still whole
    EXPECT_EQ(wanted.pieces[0].diff.left(1000), QByteArray(1000, '\0'));
}

// Every block's source lies in two old blocks that are both overwritten when
// it is diffed, so its bytes have copies, none of them live: once that is
// common the live bytes are counted and such bytes cost no search. A block
// diffed last whose copies are two overwritten ones and one live one still
// finds the live one.
TEST(FotaFlashDiffer, CountsLiveBytesAndStillFindsTheLiveCopy)
{
    std::mt19937 rng(12);
    const int block = 256;
    const int pairs = 60;
    std::vector<QByteArray> parts;
    QByteArray oldData;
    for (int i = 0; i < pairs; ++i) {
        parts.push_back(randomBytesBelow(rng, block, 256));
        oldData += parts.back() + parts.back();
    }
    // Live to the end: old blocks past the ones the shift writes.
    const int kept = 2 * pairs + 2;
    const int wanted = 5;
    for (int i = 2 * pairs; i < kept + 10; ++i)
        oldData += i == kept + 4 ? parts[wanted] : randomBytesBelow(rng, block, 256);
    // Each block takes the one two blocks before it; block `2 * pairs + 1`
    // takes the pair that two overwritten blocks and one live one hold.
    QByteArray newData = randomBytesBelow(rng, 2 * block, 256) + oldData.left(2 * (pairs - 1) * block);
    // No written block holds the pair either.
    newData.replace(2 * (wanted + 1) * block, 2 * block, randomBytesBelow(rng, 2 * block, 256));
    newData += parts[wanted];
    newData += oldData.mid(newData.size());
    ASSERT_EQ(newData.size(), oldData.size());

    FlashDiffer differ(oldData, newData, block);
    std::vector<qint64> order;
    for (int i = 0; i <= 2 * pairs; ++i)
        order.push_back(qint64(i) * block);
    differ.plan(order);
    for (size_t i = 0; i + 1 < order.size(); ++i)
        diffNextChecked(differ, newData, order[i], block);
    EXPECT_TRUE(differ.countsLiveBytes());
    const BlockDiff last = diffNextChecked(differ, newData, order.back(), block);
    EXPECT_EQ(extraBytes(last), 0);
    ASSERT_EQ(last.pieces.size(), 1);
    EXPECT_EQ(last.pieces[0].oldPos, (kept + 4) * block);
}

// A block made of pieces of the blocks written before it, at every offset
// and of 15 bytes or more, between random bytes: every position at which
// such a piece starts is one the scan searches the written blocks at, none
// where not eight bytes match is, and a stretch passes over exactly the
// positions that single ones do.
TEST(FotaFlashDiffer, WrittenBlocksShowEveryLongMatchStart)
{
    std::mt19937 rng(44);
    const int block = 256;
    const QByteArray oldData = randomBytesBelow(rng, 32 * block, 256);
    QByteArray newData = oldData;
    newData.replace(0, 8 * block, randomBytesBelow(rng, 8 * block, 256));
    const int target = 20 * block;
    QByteArray made;
    while (made.size() < block) {
        made += randomBytesBelow(rng, int(rng() % 12), 256);
        const int len = 15 + int(rng() % 40);
        const int from = int(rng() % 8) * block + int(rng() % unsigned(block - len));
        made += newData.mid(from, len);
    }
    newData.replace(target, block, made.left(block));

    FlashDiffer differ(oldData, newData, block);
    std::vector<qint64> order;
    for (int i = 0; i < 32; ++i)
        order.push_back(qint64(i) * block);
    differ.plan(order);
    for (int i = 0; i < 8; ++i)
        diffNextChecked(differ, newData, order[size_t(i)], block);

    // The longest match at each position inside one written block, byte by
    // byte.
    auto writtenMatch = [&](int at) {
        int best = 0;
        for (int w = 0; w < 8 * block; ++w) {
            int k = 0;
            while (at + k < target + block && (w + k) / block == w / block && newData[at + k] == newData[w + k])
                ++k;
            best = std::max(best, k);
        }
        return best;
    };
    std::vector<bool> starts(block);
    for (int i = 0; i < block; ++i) {
        starts[size_t(i)] = differ.firstWrittenStart(target + i, 1) == target + i;
        const int match = writtenMatch(target + i);
        if (match >= 15)
            EXPECT_TRUE(starts[size_t(i)]) << "a match starts at " << i;
        if (match < 8)
            EXPECT_FALSE(starts[size_t(i)]) << "no eight bytes match at " << i;
    }
    for (int from = 0; from < block; from += 7) {
        for (const int n : {1, 5, 9, 40, block}) {
            int first = from;
            while (first < std::min(from + n, block) && !starts[size_t(first)])
                ++first;
            if (first == std::min(from + n, block))
                first = from + n;
            EXPECT_EQ(differ.firstWrittenStart(target + from, n), target + first) << "from " << from << " n " << n;
        }
    }
}

// Random images with long runs and small alphabets, random block sizes and
// random orders, images that grow and shrink: every block rebuilds from the
// flash as it stands and reads nothing past its valid length.
TEST(FotaFlashDiffer, RebuildsFromTheFlashAsItStands)
{
    std::mt19937 rng(77);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const int limit = round % 4 == 0 ? 3 : 256;
        QByteArray oldData = randomBytesBelow(rng, 500 + int(rng() % 6000), limit);
        for (int r = int(rng() % 3); r > 0; --r)
            oldData.insert(int(rng() % unsigned(oldData.size())), QByteArray(40 + int(rng() % 3000), char(rng() % 2 ? 0xFF : 0)));
        QByteArray newData = oldData;
        for (int e = 0; e < 5; ++e) {
            const int at = newData.isEmpty() ? 0 : int(rng() % unsigned(newData.size()));
            switch (rng() % 5) {
            case 0: newData.insert(at, randomBytesBelow(rng, int(rng() % 300), 256)); break;
            case 1: newData.remove(at, int(rng() % 2000)); break;
            case 2: newData.insert(at, QByteArray(int(rng() % 4000), '\xff')); break;
            case 3: newData.append(oldData.mid(int(rng() % unsigned(oldData.size())), 1500)); break;
            default: if (!newData.isEmpty()) newData[at] = char(rng()); break;
            }
        }
        const qint64 block = qint64(64) << (rng() % 5);
        FlashDiffer differ(oldData, newData, block);
        if (round % 2)
            differ.searchWrittenBlocks();
        BlockDiff whole;
        differ.diffWhole(whole);
        EXPECT_EQ(rebuild(oldData, whole), newData);

        const qint64 oldBlocks = (oldData.size() + block - 1) / block;
        const qint64 newBlocks = (newData.size() + block - 1) / block;
        std::vector<qint64> order;
        for (qint64 i = oldBlocks; i < newBlocks; ++i)
            order.push_back(i * block);
        std::vector<qint64> common;
        for (qint64 i = 0; i < std::min(oldBlocks, newBlocks); ++i)
            common.push_back(i * block);
        std::shuffle(common.begin(), common.end(), rng);
        order.insert(order.end(), common.begin(), common.end());
        differ.plan(order);
        for (qint64 offset : order)
            diffNextChecked(differ, newData, offset, block);
        // Blocks that start past the old image's last whole block are not
        // copied into the flash: nothing could read them.
        const int copied = int(std::min<qint64>(newData.size(), oldData.size() / block * block + block));
        EXPECT_EQ(differ.flash().left(copied), newData.left(copied));
    }
}

// Without changes in the flash, the whole-image difference is bsdiff's: on
// random images, and on images of many records that share long heads (the
// searches that go on past a first short query sort among many copies).
TEST(FotaFlashDiffer, WholeImageDifferenceIsBsdiffs)
{
    std::mt19937 rng(5);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        QByteArray oldData;
        if (round % 2 == 0) {
            oldData = randomBytesBelow(rng, 1000 + int(rng() % 5000), 256);
        } else {
            const QByteArray head = randomBytesBelow(rng, 30 + int(rng() % 200), 256);
            for (int r = 40 + int(rng() % 120); r > 0; --r)
                oldData += head.left(head.size() - int(rng() % 4)) + randomBytesBelow(rng, 1 + int(rng() % 60), 4);
        }
        QByteArray newData = oldData.mid(int(rng() % 500));
        newData.insert(int(rng() % unsigned(newData.size())), randomBytesBelow(rng, 80, 256));
        newData[int(rng() % unsigned(newData.size()))] = char(rng());
        if (round % 2) {
            // Cut into pieces put back in another order.
            std::vector<QByteArray> pieces;
            for (int at = 0; at < newData.size(); at += 50 + int(rng() % 400))
                pieces.push_back(newData.mid(at, 50 + int(rng() % 400)));
            std::shuffle(pieces.begin(), pieces.end(), rng);
            newData.clear();
            for (const QByteArray& piece : pieces)
                newData += piece;
        }
        BlockDiff plain;
        computeBinaryDiff(plain, oldData, newData);
        FlashDiffer differ(oldData, newData, 512);
        BlockDiff whole;
        differ.diffWhole(whole);
        ASSERT_EQ(whole.pieces.size(), plain.pieces.size());
        for (int i = 0; i < plain.pieces.size(); ++i) {
            EXPECT_EQ(whole.pieces[i].oldPos, plain.pieces[i].oldPos);
            EXPECT_EQ(whole.pieces[i].newPos, plain.pieces[i].newPos);
            EXPECT_EQ(whole.pieces[i].diff, plain.pieces[i].diff);
            EXPECT_EQ(whole.pieces[i].extra, plain.pieces[i].extra);
        }
    }
}

// The written blocks join the search only when a block leaves bytes
// unmatched that they hold and the live old bytes do not: new content
// written twice. Unrelated images and edited ones never need them.
TEST(FotaFlashDiffer, SearchesWrittenBlocksWhenABlockNeedsThem)
{
    std::mt19937 rng(8);
    const int block = 512;
    const QByteArray oldData = randomBytesBelow(rng, 40 * block, 256);
    const QByteArray fresh = randomBytesBelow(rng, 6 * block + 100, 256);
    QByteArray edited = oldData;
    edited.insert(3000, randomBytesBelow(rng, 40, 256));
    edited.remove(15000, 300);
    struct Case {
        const char* name;
        QByteArray newData;
        bool needed;
    };
    const Case cases[] = {
        {"new content twice", oldData.left(20 * block) + fresh + fresh, true},
        {"unrelated", randomBytesBelow(rng, 40 * block, 256), false},
        {"edited", edited, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlashDiffer differ(oldData, c.newData, block);
        std::vector<qint64> order;
        for (qint64 i = 0; i < (c.newData.size() + block - 1) / block; ++i)
            order.push_back(i * block);
        differ.plan(order);
        int extra = 0;
        for (qint64 offset : order)
            extra += extraBytes(diffNextChecked(differ, c.newData, offset, block));
        EXPECT_EQ(differ.searchesWrittenBlocks(), c.needed);
        if (c.needed) {
            // The first copy goes literally, the second mostly not.
            EXPECT_LT(extra, fresh.size() + fresh.size() / 4);
        }
    }
}

// Runs of at least 32 equal bytes are listed with their ends; shorter ones
// and the bytes around a run are not.
TEST(FotaRunTable, ListsLongRunsOnly)
{
    const QByteArray data = QByteArray(31, 'a') + "x" + QByteArray(32, 'b') + "yz" + QByteArray(100, '\xff');
    const RunTable runs(reinterpret_cast<const uchar*>(data.constData()), data.size());
    const struct {
        int at;
        int end;
    } cases[] = {{0, -1}, {30, -1}, {31, -1}, {32, 64}, {63, 64}, {64, -1}, {65, -1}, {66, 166}, {165, 166}};
    for (const auto& c : cases)
        EXPECT_EQ(runs.endAt(c.at), c.end) << "at " << c.at;

    // Runs of every length at every offset, side by side and at both ends,
    // against the runs counted byte by byte.
    std::mt19937 rng(31);
    for (int round = 0; round < 200; ++round) {
        QByteArray bytes;
        while (bytes.size() < 600) {
            const int len = rng() % 3 ? 1 + int(rng() % 70) : 1;
            bytes += QByteArray(len, char(rng() % 4));
        }
        const RunTable table(reinterpret_cast<const uchar*>(bytes.constData()), bytes.size());
        for (int start = 0; start < bytes.size();) {
            int end = start + 1;
            while (end < bytes.size() && bytes[end] == bytes[start])
                ++end;
            for (int i = start; i < end; ++i)
                ASSERT_EQ(table.endAt(i), end - start >= RunTable::kMinRun ? end : -1) << "round " << round << " at " << i;
            start = end;
        }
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
