// A reader and applier of format 2 FOTA packs ("QVMOTA02") written from the
// layout alone: it shares nothing with the builder's verification, so the
// fuzz targets can hold the product's packs and verdicts against it.
#pragma once

#include "Crc32.h"
#include "LzmaBuffer.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtEndian>

#include <algorithm>

namespace fuzz {
namespace fota {

// Bounded reads of little-endian words; a read past the end clears ok.
class Cursor
{
public:
    Cursor(const QByteArray& bytes, qint64 pos = 0) : bytes_(bytes), pos_(pos) {}
    quint32 u32()
    {
        if (!ok || pos_ < 0 || pos_ + 4 > bytes_.size()) {
            ok = false;
            return 0;
        }
        const quint32 v = qFromLittleEndian<quint32>(bytes_.constData() + pos_);
        pos_ += 4;
        return v;
    }
    QByteArray bytes(quint32 n)
    {
        if (!ok || pos_ < 0 || pos_ + qint64(n) > bytes_.size()) {
            ok = false;
            return QByteArray();
        }
        const QByteArray out = bytes_.mid(int(pos_), int(n));
        pos_ += n;
        return out;
    }
    qint64 pos() const { return pos_; }
    bool ok = true;

private:
    const QByteArray& bytes_;
    qint64 pos_;
};

struct Bundle {
    quint32 size;
    quint32 offset;
};

struct Bulk {
    quint32 type = 0;
    QByteArray name;
    // The fixed words after the type (and name), as many as the type has.
    QList<quint32> words;
    QList<Bundle> bundles;
    qint64 headerStart = 0;
    qint64 headerEnd = 0;
};

struct Pack {
    quint32 fileSize = 0;
    quint32 crc = 0;
    quint32 headerSize = 0;
    quint32 tmpFileSize = 0;
    quint32 bulkCount = 0;
    quint32 blockCount = 0;
    quint32 nameSize = 0;
    QList<Bulk> bulks;
    // Where the bulk headers end.
    qint64 headersEnd = 0;
};

// The head and every bulk header; false (and why) when the pack is not one.
inline bool readPack(const QByteArray& data, Pack& p, QString* why)
{
    if (!data.startsWith("QVMOTA02")) {
        *why = "magic";
        return false;
    }
    Cursor c(data, 8);
    p.fileSize = c.u32();
    p.crc = c.u32();
    p.headerSize = c.u32();
    p.tmpFileSize = c.u32();
    p.bulkCount = c.u32();
    p.blockCount = c.u32();
    p.nameSize = c.u32();
    if (!c.ok || p.fileSize != quint32(data.size()) || p.crc != crc32Variant(data.mid(16))) {
        *why = "head, size or CRC";
        return false;
    }
    c.bytes(p.nameSize);
    c.bytes(p.nameSize);
    static const int fixedWords[] = {5, 7, 3, 2, 4};
    for (quint32 i = 0; i < p.bulkCount && c.ok; ++i) {
        Bulk b;
        b.headerStart = c.pos();
        b.type = c.u32();
        if (b.type > 4) {
            *why = QString("bulk %1 of type %2").arg(i).arg(b.type);
            return false;
        }
        if (b.type != 0)
            b.name = c.bytes(c.u32());
        for (int k = 0; k < fixedWords[b.type]; ++k)
            b.words.append(c.u32());
        quint32 bundles = 0;
        if (b.type == 0)
            bundles = b.words.value(4);
        else if (b.type == 1)
            bundles = b.words.value(6);
        else if (b.type == 2)
            bundles = 1;
        if (quint64(bundles) * 8 > quint64(data.size())) {
            *why = "bundle table past the end";
            return false;
        }
        for (quint32 k = 0; k < bundles && c.ok; ++k) {
            const quint32 size = c.u32();
            b.bundles.append({size, c.u32()});
        }
        b.headerEnd = c.pos();
        p.bulks.append(b);
    }
    if (!c.ok) {
        *why = "bulk headers past the end";
        return false;
    }
    p.headersEnd = c.pos();
    return true;
}

// Replays the bundles of one patch bulk onto `old`, every block in stored
// order reading the flash as the blocks before it left it. A piece may read
// the old image only; with `strict`, also not past the new end once the
// short block that ends a shrunk image is written (what the differ
// promises). Gives the flash cut to newSize and the blocks written, or
// false and why.
inline bool applyBundles(const QByteArray& pack, const Bulk& bulk, quint32 base, quint32 blockSize,
                         const QByteArray& old, quint32 newSize, bool strict, QByteArray& out, QString* why,
                         quint32* written = nullptr)
{
    QByteArray flash = old;
    flash.resize(std::max<int>(old.size(), int(newSize)));
    qint64 valid = old.size();
    for (const Bundle& bundle : bulk.bundles) {
        if (bundle.size == 0 && bulk.type == 2)
            continue;
        if (quint64(bundle.offset) + bundle.size > quint64(pack.size())) {
            *why = "bundle past the end";
            return false;
        }
        QByteArray raw;
        if (lzmaDecompress(pack.constData() + bundle.offset, int(bundle.size), raw) != 0) {
            *why = "bundle does not decode";
            return false;
        }
        Cursor c(raw);
        const quint32 count = c.u32();
        struct Piece {
            quint32 oldPos, diff, extra;
        };
        struct Block {
            quint32 newPos, crc;
            QList<Piece> pieces;
        };
        QList<Block> blocks;
        quint64 diffTotal = 0;
        for (quint32 b = 0; b < count && c.ok; ++b) {
            Block block;
            block.newPos = c.u32();
            block.crc = c.u32();
            const quint32 pieces = c.u32();
            if (quint64(pieces) * 12 > quint64(raw.size())) {
                *why = "piece table past the end";
                return false;
            }
            for (quint32 k = 0; k < pieces && c.ok; ++k) {
                Piece piece;
                piece.oldPos = c.u32();
                piece.diff = c.u32();
                piece.extra = c.u32();
                diffTotal += piece.diff;
                block.pieces.append(piece);
            }
            blocks.append(block);
            if (quint64(blocks.size()) * 12 > quint64(raw.size()))
                break;
        }
        if (!c.ok || quint64(blocks.size()) != count) {
            *why = "block table past the end";
            return false;
        }
        quint64 diffAt = quint64(c.pos());
        quint64 extraAt = diffAt + diffTotal;
        for (const Block& block : blocks) {
            const qint64 start = qint64(quint32(block.newPos - base));
            QByteArray bytes;
            for (const Piece& piece : block.pieces) {
                const qint64 from = qint64(quint32(piece.oldPos - base));
                if (from + piece.diff > (strict ? valid : old.size())) {
                    *why = QString("piece reads %1..%2 of an old image of %3").arg(from).arg(from + piece.diff).arg(valid);
                    return false;
                }
                if (diffAt + piece.diff > quint64(raw.size()) || extraAt + piece.extra > quint64(raw.size())) {
                    *why = "piece bytes past the bundle";
                    return false;
                }
                if (quint64(bytes.size()) + piece.diff + piece.extra > blockSize) {
                    *why = "block larger than the block size";
                    return false;
                }
                for (quint32 k = 0; k < piece.diff; ++k)
                    bytes.append(char(uchar(flash[int(from + k)]) + uchar(raw[int(diffAt + k)])));
                bytes.append(raw.constData() + extraAt, int(piece.extra));
                diffAt += piece.diff;
                extraAt += piece.extra;
            }
            if (crc32Variant(bytes) != block.crc) {
                *why = "block CRC";
                return false;
            }
            if (start + bytes.size() > qint64(newSize)) {
                *why = "block past the new end";
                return false;
            }
            flash.replace(int(start), bytes.size(), bytes);
            if (written)
                ++*written;
            if (quint32(bytes.size()) < blockSize && start + bytes.size() == qint64(newSize)
                && qint64(newSize) < old.size())
                valid = newSize;
        }
        if (extraAt != quint64(raw.size())) {
            *why = "bundle length";
            return false;
        }
    }
    out = flash.left(int(newSize));
    return true;
}

} // namespace fota
} // namespace fuzz
