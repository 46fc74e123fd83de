// The block differ of the flash bulks against the slow way: sorting the
// simulated flash anew for every block. On small images of every shape that
// firmware takes, partitions that change places among them, both ways round,
// the packed blocks may be at most 5 % larger than the slow way's, and they
// must replay onto the old image (by the applier below, which shares nothing
// with the bulk's own replay) to give the new one.
#include "FotaBulk.h"
#include "FotaPack.h"

#include "Crc32.h"

#include <gtest/gtest.h>

#include <QFile>

#include <algorithm>
#include <random>
#include <vector>

namespace differ_oracle {

constexpr quint32 kBase = 0x80010000;

QByteArray randomBytes(std::mt19937& rng, int size)
{
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i)
        out[i] = char(rng());
    return out;
}

void appendWord(QByteArray& out, quint32 w)
{
    for (int k = 0; k < 4; ++k)
        out.append(char(w >> (8 * k)));
}

// A program as a build lays it out: functions of 32-bit words; calls hold
// the relative offset of another function and literal pools its absolute
// address, so a function that grows moves the code behind it and changes
// every word that refers across the move.
class Program
{
public:
    Program(unsigned seed, int size) : rng_(seed)
    {
        for (int i = 0; i < 48; ++i)
            opcodes_.push_back(quint32(rng_()) & 0xFC00FFFF);
        int total = 0;
        while (total < size) {
            std::vector<Word> f;
            const int words = 8 + int(rng_() % 120);
            for (int i = 0; i < words; ++i)
                f.push_back(randomWord());
            total += 4 * words;
            functions_.push_back(f);
        }
    }

    // A few functions rewritten, grown or shrunk, as the next build.
    void edit(unsigned seed, int count)
    {
        std::mt19937 r(seed);
        for (int e = 0; e < count; ++e) {
            std::vector<Word>& f = functions_[r() % functions_.size()];
            const size_t at = r() % f.size();
            switch (r() % 3) {
            case 0: f[at] = {0, opcodes_[r() % opcodes_.size()] | quint32(r() & 0x3FF) << 16}; break;
            case 1: f.insert(f.begin() + long(at), 1 + r() % 10, Word{0, opcodes_[r() % opcodes_.size()]}); break;
            default: f.erase(f.begin() + long(at), f.begin() + long(std::min(f.size(), at + 1 + r() % 3))); break;
            }
        }
    }

    QByteArray code() const
    {
        std::vector<quint32> starts;
        quint32 at = 0;
        for (const std::vector<Word>& f : functions_) {
            starts.push_back(at);
            at += 4 * quint32(f.size());
        }
        QByteArray out;
        at = 0;
        for (const std::vector<Word>& f : functions_) {
            for (const Word& w : f) {
                const quint32 target = starts[w.value % starts.size()];
                if (w.kind == 1)
                    appendWord(out, 0x94000000 | (((target - at) >> 2) & 0x03FFFFFF));
                else if (w.kind == 2)
                    appendWord(out, kBase + target);
                else
                    appendWord(out, w.value);
                at += 4;
            }
        }
        return out;
    }

private:
    struct Word {
        int kind;   // 0 an instruction, 1 a call, 2 a pointer
        quint32 value;
    };

    Word randomWord()
    {
        const unsigned k = rng_() % 100;
        if (k < 86)
            return {0, opcodes_[rng_() % opcodes_.size()] | quint32(rng_() & 0x3FF) << 16};
        return {k < 93 ? 1 : 2, quint32(rng_())};
    }

    std::mt19937 rng_;
    std::vector<quint32> opcodes_;
    std::vector<std::vector<Word>> functions_;
};

struct Pair {
    const char* name;
    QByteArray oldData;
    QByteArray newData;
};

constexpr int kBlock = 4096;
constexpr int kImage = 64 * 1024;

std::vector<Pair> imageFamilies()
{
    std::mt19937 rng(2024);
    std::vector<Pair> out;

    Program program(7, kImage + 2000);
    const QByteArray before = program.code().left(kImage);
    program.edit(8, 6);
    out.push_back({"program", before, program.code().left(kImage)});

    // A small build followed by 0xFF up to the flash size.
    Program small(9, 9000);
    const QByteArray smallBefore = small.code();
    small.edit(10, 3);
    const QByteArray smallAfter = small.code();
    out.push_back({"build and 0xFF fill", smallBefore + QByteArray(kImage - smallBefore.size(), '\xff'),
                   smallAfter + QByteArray(kImage - smallAfter.size(), '\xff')});

    // One pattern repeated, with 64 bytes put in or taken out near the start.
    const QByteArray pattern = randomBytes(rng, 2500);
    const QByteArray repeated = pattern.repeated(kImage / pattern.size() + 1).left(kImage);
    out.push_back({"repeated, insertion", repeated,
                   (repeated.left(700) + randomBytes(rng, 64) + repeated.mid(700)).left(kImage)});
    out.push_back({"repeated, deletion", repeated, repeated.left(700) + repeated.mid(764)});

    // Random data with a few bytes changed, some put in and some taken out.
    const QByteArray noise = randomBytes(rng, kImage);
    QByteArray changed = noise;
    for (int i = 0; i < 6; ++i)
        changed[int(rng() % kImage)] = char(rng());
    changed.insert(20000, randomBytes(rng, 100));
    changed.remove(45000, 60);
    out.push_back({"random, a few changes", noise, changed});

    // A lod image: packets of words between runs of 0x00 and 0xFF (zeroed
    // data, erased gaps), with words put in and taken out.
    QByteArray runs;
    while (runs.size() < kImage + 8000) {
        runs += randomBytes(rng, 4 * int(3 + rng() % 70));
        runs += QByteArray(4 * int(5 + rng() % 500), rng() % 2 ? '\xff' : '\0');
    }
    out.push_back({"lod: runs of 0x00 and 0xFF", runs.left(kImage),
                   (runs.left(5000) + randomBytes(rng, 40) + runs.mid(5000, 35000) + runs.mid(44000)).left(kImage)});

    // Growth by whole and part blocks (partly new, partly copied), a new
    // image that ends inside the old one's last blocks with a short block.
    out.push_back({"growth", noise, noise + randomBytes(rng, 5000) + noise.mid(3000, 6000)});
    out.push_back({"short last block", noise, noise.left(30000) + noise.mid(31000, 20100)});

    // A region moved up, and one moved down.
    out.push_back({"moved up", noise, noise.left(2000) + noise.mid(12000, 40000) + noise.mid(2000, 10000)
                                          + noise.mid(52000)});
    out.push_back({"moved down", noise, noise.left(2000) + noise.mid(42000, 10000) + noise.mid(2000, 40000)
                                            + noise.mid(52000)});

    // New content written twice: the second copy is found only in the
    // blocks written before it.
    const QByteArray fresh = randomBytes(rng, 5 * kBlock + 300);
    out.push_back({"new content twice", noise,
                   noise.left(4 * kBlock) + fresh + fresh + noise.mid(4 * kBlock + 2 * fresh.size())});
    return out;
}

// Partitions that change places: some blocks overwrite the only old copy of
// bytes that later blocks want, which then go as literal data.
std::vector<Pair> movedPartitions()
{
    std::mt19937 rng(2025);
    std::vector<Pair> out;
    const QByteArray noise = randomBytes(rng, kImage);
    Program parts(11, kImage + 2000);
    const QByteArray p = parts.code().left(kImage);
    parts.edit(12, 6);
    const QByteArray next = parts.code().left(kImage);
    out.push_back({"rotated by a block", p, p.mid(kBlock) + p.left(kBlock)});
    out.push_back({"rotated by a quarter", p, p.mid(kImage / 4) + p.left(kImage / 4)});
    out.push_back({"halves swapped, next build", p, next.mid(kImage / 2) + next.left(kImage / 2)});
    QByteArray reversed;
    for (int at = kImage - 2 * kBlock; at >= 0; at -= 2 * kBlock)
        reversed += p.mid(at, 2 * kBlock);
    out.push_back({"regions reversed", p, reversed});
    QByteArray cycle = p;
    const int region = 2 * kBlock;
    const int a = kImage / 8, b = kImage / 2, c = 3 * kImage / 4;
    cycle.replace(b, region, p.mid(a, region));
    cycle.replace(c, region, p.mid(b, region));
    cycle.replace(a, region, p.mid(c, region));
    out.push_back({"cycle of three regions", p, cycle});
    // The part whose source is overwritten has a twin in a partition that
    // stays: it is copied from there.
    const QByteArray moved = p.left(3 * kImage / 4);
    const QByteArray stays = moved.mid(kBlock, 2 * kBlock) + p.mid(3 * kImage / 4 + 2 * kBlock);
    out.push_back({"rotated beside a twin that stays", moved + stays,
                   moved.mid(3 * kBlock) + moved.left(3 * kBlock) + stays});
    // The part whose source is overwritten is written twice: the second
    // copy is found in the blocks written before it.
    const QByteArray lost = p.left(2 * kBlock);
    out.push_back({"lost part written twice", p, p.mid(2 * kBlock, 12 * kBlock) + lost + lost});
    // A block whose old source is overwritten all along, the second half of
    // which blocks written before it hold.
    out.push_back({"lost part half written before", p,
                   p.mid(2 * kBlock, 10 * kBlock) + lost.mid(kBlock) + lost.mid(kBlock) + lost.mid(kBlock / 2, kBlock)
                       + p.mid(13 * kBlock)});
    // Data moved up by half a block while more moves down: the blocks below
    // are written first, so each moved block's source is overwritten up to
    // the block edge and whole after it.
    out.push_back({"moved up across block edges", noise,
                   noise.mid(10 * kBlock) + noise.mid(5 * kBlock + kBlock / 2, 4 * kBlock)
                       + randomBytes(rng, 6 * kBlock)});
    return out;
}

// Flash filled with a repeating pattern of 1, 2, 4 or 16 bytes around 1 to 8
// other bytes in every block, one byte changed: every alignment on the fill
// is almost as good as a block's own copy.
std::vector<Pair> sparseFills()
{
    std::mt19937 rng(2026);
    std::vector<Pair> out;
    const struct {
        const char* name;
        QByteArray pattern;
    } fills[] = {
        {"fill of one byte", QByteArray("\xff", 1)},
        {"fill of two bytes", QByteArray("\x5a\xa5", 2)},
        {"fill of a word", QByteArray("\xef\xbe\xad\xde", 4)},
        {"fill of 16 bytes", QByteArray("FREE\xff\x00\x55\xaa-SPACE-\x01", 16)},
    };
    for (const auto& fill : fills) {
        QByteArray image = fill.pattern.repeated(kImage / fill.pattern.size());
        for (int block = 0; block < kImage; block += kBlock) {
            for (int k = 1 + int(rng() % 8); k > 0; --k)
                image[block + int(rng() % kBlock)] = char(rng());
        }
        QByteArray changed = image;
        changed[int(rng() % kImage)] = char(rng());
        out.push_back({fill.name, image, changed});
    }
    return out;
}

// Real compiled code (newlib's C library for the Cortex-M, as Debian
// installs it) rotated, with two parts swapped and cut in 16 pieces put in
// another order; none when the library is not installed.
std::vector<Pair> realCode()
{
    QFile library("/usr/lib/arm-none-eabi/newlib/thumb/v7e-m/nofp/libc.a");
    if (!library.open(QIODevice::ReadOnly))
        return {};
    // Past the archive's symbol table: the objects' code and data.
    const QByteArray code = library.read(kImage + 600000).right(kImage);
    if (code.size() < kImage)
        return {};
    std::mt19937 rng(2027);
    std::vector<Pair> out;
    out.push_back({"real code rotated", code, code.mid(4098) + code.left(4098)});
    out.push_back({"real code, two parts swapped", code,
                   code.left(9000) + code.mid(30000, 25000) + code.mid(9000, 21000) + code.mid(55000)});
    std::vector<int> cuts{0, kImage};
    while (cuts.size() < 17)
        cuts.push_back(1 + int(rng() % (kImage - 1)));
    std::sort(cuts.begin(), cuts.end());
    std::vector<QByteArray> pieces;
    for (size_t i = 0; i + 1 < cuts.size(); ++i)
        pieces.push_back(code.mid(cuts[i], cuts[i + 1] - cuts[i]));
    std::shuffle(pieces.begin(), pieces.end(), rng);
    QByteArray shuffled;
    for (const QByteArray& piece : pieces)
        shuffled += piece;
    out.push_back({"real code in 16 pieces, shuffled", code, shuffled});
    return out;
}

// Replays stored blocks onto the old image, block by block in stored order,
// the way a target does: each block is built from the flash as the blocks
// before it left it, and may read neither past the old image nor, once the
// block that ends the new image inside the old one is written, past the new
// image's end. Returns the flash cut to the new size, or an empty array with
// the failure in *why.
QByteArray replay(const QList<BlockDiff>& blocks, const QByteArray& oldData, int newSize, QString* why)
{
    QByteArray flash = oldData;
    flash.resize(std::max(oldData.size(), newSize));
    int valid = oldData.size();
    for (const BlockDiff& block : blocks) {
        if (block.pieces.isEmpty()) {
            *why = "block without pieces";
            return QByteArray();
        }
        const qint64 start = qint64(quint32(block.pieces.first().newPos) - kBase);
        QByteArray bytes;
        for (const DiffPiece& p : block.pieces) {
            const qint64 from = qint64(quint32(p.oldPos) - kBase);
            if (qint64(quint32(p.newPos) - kBase) != start + bytes.size()) {
                *why = "pieces do not follow each other";
                return QByteArray();
            }
            if (from < 0 || from + p.diff.size() > valid) {
                *why = QString("piece reads %1..%2 of a flash valid to %3").arg(from).arg(from + p.diff.size()).arg(valid);
                return QByteArray();
            }
            for (int k = 0; k < p.diff.size(); ++k)
                bytes.append(char(uchar(flash[int(from) + k]) + uchar(p.diff[k])));
            bytes.append(p.extra);
        }
        if (crc32Variant(bytes) != block.newCrc) {
            *why = "block CRC";
            return QByteArray();
        }
        flash.replace(int(start), bytes.size(), bytes);
        if (bytes.size() < kBlock && start + bytes.size() == newSize && newSize < oldData.size())
            valid = newSize;
    }
    return flash.left(newSize);
}

// The slow way: the whole-image difference decides the order, then every
// block is diffed against the simulated flash by a suffix sort of its own.
QList<BlockDiff> perBlockSort(const QByteArray& oldData, const QByteArray& newData)
{
    BlockDiff whole;
    computeBinaryDiff(whole, oldData, newData);
    qint64 backward = 0;
    qint64 forward = 0;
    for (const DiffPiece& p : whole.pieces) {
        if (p.oldPos > p.newPos)
            backward += p.diff.size();
        else if (p.oldPos < p.newPos)
            forward += p.diff.size();
    }
    const int oldBlocks = (oldData.size() + kBlock - 1) / kBlock;
    const int newBlocks = (newData.size() + kBlock - 1) / kBlock;
    std::vector<int> order;
    for (int i = oldBlocks; i < newBlocks; ++i)
        order.push_back(i);
    const int common = std::min(oldBlocks, newBlocks);
    for (int i = 0; i < common; ++i)
        order.push_back(backward > forward ? i : common - 1 - i);

    QByteArray flash = oldData;
    flash.resize(std::max(oldData.size(), newData.size()));
    int flashLen = oldData.size();
    const int oldAligned = oldData.size() / kBlock * kBlock;
    QList<BlockDiff> blocks;
    for (int i : order) {
        const int offset = i * kBlock;
        const int len = std::min(kBlock, newData.size() - offset);
        BlockDiff diff;
        computeBinaryDiff(diff, flash.left(flashLen), newData.mid(offset, len));
        for (DiffPiece& p : diff.pieces) {
            p.oldPos = qint32(quint32(p.oldPos) + kBase);
            p.newPos = qint32(quint32(p.newPos) + kBase + quint32(offset));
        }
        blocks.append(diff);
        if (offset == oldAligned) {
            flash.replace(offset, len, newData.mid(offset, len));
            flashLen = std::min(offset + len, oldData.size());
        } else if (offset < oldAligned) {
            flash.replace(offset, len, newData.mid(offset, len));
            if (len < kBlock)
                flashLen = std::min(newData.size(), oldData.size());
        }
    }
    return blocks;
}

int packedSize(const QList<BlockDiff>& blocks)
{
    BulkPatchFlash bulk(Logger(), kLodFlashName);
    bulk.blocks = blocks;
    bulk.packBundles(1);
    return int(bulk.dataSize());
}

// Each family both ways round: the bulk's blocks replay to the new image and
// pack at most 5 % larger than the per-block sort's.
void expectLikeAPerBlockSort(const std::vector<Pair>& families)
{
    for (const Pair& family : families) {
        for (const bool reversed : {false, true}) {
            const QByteArray& oldData = reversed ? family.newData : family.oldData;
            const QByteArray& newData = reversed ? family.oldData : family.newData;
            SCOPED_TRACE(std::string(family.name) + (reversed ? ", reversed" : ""));

            BulkPatchFlash bulk(Logger(), kLodFlashName);
            bulk.buildPatches(oldData, newData, kBlock, kBase);
            QString why;
            EXPECT_EQ(replay(bulk.blocks, oldData, newData.size(), &why), newData) << why.toStdString();

            const QList<BlockDiff> slow = perBlockSort(oldData, newData);
            ASSERT_EQ(replay(slow, oldData, newData.size(), &why), newData) << why.toStdString();
            bulk.packBundles(1);
            const int ours = int(bulk.dataSize());
            const int oracle = packedSize(slow);
            EXPECT_LE(ours, oracle * 1.05) << "ours " << ours << ", per-block sort " << oracle;
        }
    }
}

TEST(FotaDifferOracle, PacksLikeAPerBlockSortOnEveryImageShape)
{
    expectLikeAPerBlockSort(imageFamilies());
}

TEST(FotaDifferOracle, PacksLikeAPerBlockSortWherePartitionsChangePlaces)
{
    expectLikeAPerBlockSort(movedPartitions());
}

TEST(FotaDifferOracle, PacksLikeAPerBlockSortOnSparseFills)
{
    expectLikeAPerBlockSort(sparseFills());
}

TEST(FotaDifferOracle, PacksLikeAPerBlockSortOnRealCode)
{
    const std::vector<Pair> families = realCode();
    if (families.empty())
        GTEST_SKIP() << "newlib for arm-none-eabi is not installed";
    expectLikeAPerBlockSort(families);
}

} // namespace differ_oracle
