#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <cstdlib>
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

// One bit per hash of every eight bytes put in: false when eight bytes were
// never put in (true may be wrong now and then). Lets the scan skip a search
// that cannot find a match long enough to matter.
class EightByteFilter
{
public:
    // Room for about `count` entries at `bitsPerEntry` bits each.
    EightByteFilter(qint64 count, int bitsPerEntry);
    void add(const uchar* p);
    // Every eight bytes of [p, p + size).
    void addAll(const uchar* p, int size);
    bool mayHold(const uchar* p) const;

private:
    struct Free {
        void operator()(void* p) const { std::free(p); }
    };
    // From calloc: the pages no entry falls into are never touched, which
    // is most of them for an image of long runs.
    std::unique_ptr<quint64[], Free> bits_;
    int shift_ = 64;
};

// The maximal runs of one byte value, at least kMinRun long, of a byte
// array: comparisons step over a run in one go instead of byte by byte.
class RunTable
{
public:
    static constexpr int kMinRun = 32;

    RunTable() = default;
    RunTable(const uchar* data, int size);
    // End of the listed run that holds index i, or -1.
    int endAt(int i) const;

private:
    std::vector<int> starts_;
    std::vector<int> ends_;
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
    bool mayHoldEight(const uchar* p) const { return eights_.mayHold(p); }

private:
    const uchar* old_;
    int size_;
    // Filled by the sort: no need to clear a quarter of a gigabyte first.
    std::unique_ptr<int[]> ranks_;
    std::vector<int> buckets_;
    EightByteFilter eights_;
};

class FlashIndex;
class FlashMatcher;
class WrittenIndex;

// Diffs a new image block by block against a flash that holds an old image
// and takes each new block once it is diffed, the way a target applies the
// blocks. Every block finds its matches in the flash as it stands then: old
// bytes of the blocks not yet written, new bytes of the blocks written, never
// bytes that were overwritten or lie past the flash's valid length.
//
// The matches are looked up in a suffix array of the old image sorted once
// (see FlashIndex), and in a hash index of the written blocks (see
// WrittenIndex) only once a block shows it can use them: a block whose
// stretches of unmatched bytes also occur in the blocks written before it
// and not in the live old bytes. Until then those searches would cost for
// nothing, since the old bytes serve every block of most image pairs. Bytes whose only old copy a written block overwrote
// cost no search, as bytes that occur nowhere in the old image: a block's
// cost does not depend on how many of its copies were overwritten.
class FlashDiffer
{
public:
    // The inputs are shared, not copied; blockSize must not be 0.
    FlashDiffer(const QByteArray& oldData, const QByteArray& newData, qint64 blockSize);
    ~FlashDiffer();
    FlashDiffer(const FlashDiffer&) = delete;
    FlashDiffer& operator=(const FlashDiffer&) = delete;

    // bsdiff's difference of the whole new image against the whole old one.
    // Only before plan().
    void diffWhole(BlockDiff& out);
    // Of the same difference only the difference bytes of the pieces that
    // move data down (oldPos above newPos) and up, without keeping them.
    void measureMovement(qint64* down, qint64* up);

    // The offsets in the new image of the blocks in the order they are
    // written. Each is diffed by one diffNext() call.
    void plan(const std::vector<qint64>& offsets);
    // Diffs the next planned block against the flash as it stands (pieces
    // relative to the block and the flash) and writes it into the flash.
    void diffNext(BlockDiff& out);

    // The flash as the blocks diffed so far left it, and its valid length.
    const QByteArray& flash() const { return flash_; }
    int flashLength() const { return flashLen_; }
    // Whether the written blocks are searched too (for tests and logs).
    bool searchesWrittenBlocks() const;
    // Starts searching the written blocks now, whatever the blocks show.
    void searchWrittenBlocks();
    // The first new offset from `offset` on, below offset + n and inside
    // its block, at which a match of 15 bytes or more inside one written
    // block may start (offset + n where none may): the scan passes over the
    // others without a search of the written blocks (for tests).
    qint64 firstWrittenStart(qint64 offset, int n) const;
    // Whether the eight bytes of the live old blocks are counted, which
    // lets the scan pass over bytes whose copies were all overwritten (for
    // tests and logs).
    bool countsLiveBytes() const;

private:
    friend class FlashIndex;
    friend class WrittenIndex;

    qint64 blockOf(qint64 p) const { return blockShift_ >= 0 ? p >> blockShift_ : p / blockSize_; }
    FlashMatcher matcher() const;
    void diffCurrent(BlockDiff& out);
    bool writtenBlocksMayHelp(const BlockDiff& diff) const;
    bool writtenBlocksHoldSamples() const;

    QByteArray oldHold_;
    QByteArray newHold_;
    const uchar* old_;
    int oldSize_;
    const uchar* new_;
    int newSize_;
    qint64 blockSize_;
    int blockShift_ = -1;
    // New bytes at or past this never lie in the flash's valid part.
    int newLimit_;
    // Per block below newLimit_: whether writing it changes the flash.
    std::vector<uchar> changes_;
    RunTable newRuns_;

    std::unique_ptr<FlashIndex> index_;

    QByteArray flash_;
    int flashLen_;

    // The plan: block offsets, and per write the changing block it writes
    // (-1 when none) and the old blocks whose bytes it overwrites or cuts
    // off (kills_[killStart_[t] .. killStart_[t + 1])).
    std::vector<qint64> order_;
    size_t next_ = 0;
    std::vector<int> writes_;
    std::vector<int> killStart_;
    std::vector<int> kills_;
    // The changing blocks written so far, and whether they are searched.
    std::unique_ptr<WrittenIndex> written_;
    bool searchWritten_ = false;
    // Which bytes of the block just diffed were not matched: kept from block
    // to block, since a new one each time costs its pages each time.
    mutable std::vector<uchar> unmatched_;
};

// bsdiff's scan over a suffix array of the old data, giving pieces in place
// of a patch file.
void computeBinaryDiff(BlockDiff& out, const QByteArray& oldData, const QByteArray& newData);

// Leaves the suffix array of `old` in I (oldSize + 1 entries, I[0] the
// empty suffix).
void sortSuffixes(int* I, const uchar* old, int oldSize);
// Longest match of newPart among suffix ranks st..en; its old position goes
// to *pos. A tie takes the upper rank.
int searchLongestMatch(const int* I, const uchar* old, int oldSize, const uchar* newPart, int newPartSize,
                       int st, int en, int* pos);
