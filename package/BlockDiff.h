#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <memory>
#include <vector>

// One step from old bytes to new ones: `diff` is added byte by byte to the
// old data at oldPos, then `extra` follows literally.
struct DiffPiece {
    qint32 oldPos = 0;
    qint32 newPos = 0;
    QByteArray diff;
    QByteArray extra;
};

// The difference of a whole new input against an old one. The pieces cover
// the new data from position 0 without gaps, in ascending newPos.
struct BlockDiff {
    quint32 newCrc = 0;
    QList<DiffPiece> pieces;
};

// The sorted suffixes of one old image: the costly step of a difference,
// done once and shared by every difference against that image. The bytes
// are referred to, not copied; they must outlive the index.
class SuffixIndex
{
public:
    SuffixIndex(const uchar* old, int oldSize);

    const uchar* old() const { return old_; }
    int size() const { return size_; }
    // Ranks 0..size: I[0] is the empty suffix.
    const int* ranks() const { return ranks_.get(); }
    // The first rank of the suffixes that start with the two bytes k (high
    // byte first), for k = 0..65536: a search starts inside its bucket.
    const int* buckets() const { return buckets_.data(); }
    // False when the eight bytes at p occur nowhere in the old image (true
    // may be wrong now and then).
    bool mayHoldEight(const uchar* p) const;

private:
    const uchar* old_;
    int size_;
    // Filled by the sort: no need to clear a quarter of a gigabyte first.
    std::unique_ptr<int[]> ranks_;
    std::vector<int> buckets_;
    // One bit per hash of every eight bytes of the image.
    std::vector<quint64> eights_;
    int eightsShift_ = 64;
};

// bsdiff's scan over a suffix array of the old data, giving pieces in place
// of a patch file.
void computeBinaryDiff(BlockDiff& out, const QByteArray& oldData, const QByteArray& newData);

// The same scan against `current`, the first currentSize bytes of a flash
// that held the indexed old image and has since been partly overwritten
// (currentSize never above the image's size). Matches are looked up among
// the old image's suffixes and measured against `current`, so a match ends
// where overwritten bytes stop agreeing; the pieces refer to `current`.
void computeBinaryDiff(BlockDiff& out, const SuffixIndex& index, const uchar* current, int currentSize,
                       const uchar* newData, int newSize);

// Leaves the suffix array of `old` in I (oldSize + 1 entries, I[0] the
// empty suffix).
void sortSuffixes(int* I, const uchar* old, int oldSize);
// Longest match of newPart among suffix ranks st..en; its old position goes
// to *pos. A tie takes the upper rank.
int searchLongestMatch(const int* I, const uchar* old, int oldSize, const uchar* newPart, int newPartSize,
                       int st, int en, int* pos);
