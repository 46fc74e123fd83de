/*
 * Builds the entries of a FOTA pack and replays patch bundles. BulkPatch diffs old content against
 * new, block by block, through a FlashDiffer, in an order chosen from the way the data moves.
 * Format 1 keeps one data blob. Format 2 serializes runs of blocks into bundles, codes each one
 * with xz's raw LZMA1 encoder behind an LZMA-alone head, and its headers carry a size and offset
 * table for the bundles. Each subclass writes its own header words, and dataOffset must be set
 * before headerBytes because the offsets count from it. replayBundle decodes one bundle and
 * applies it to a flash buffer, checking every size, address and CRC on the way.
 */
#include "FotaBulk.h"

#include "ByteReader.h"
#include "ByteWriter.h"
#include "Crc32.h"
#include "LargeBuffer.h"
#include "LzmaBuffer.h"

#include <lzma.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

quint32 nameFieldSize(const QString& name)
{
    // Adds 4, then clears the low two bits: 5 bytes give 8 and 8 bytes give 12, so at least one
    // NUL always follows the name.
    return (quint32(name.toUtf8().size()) + 4) & ~3u;
}

void appendNameField(QByteArray& out, const QString& name)
{
    const QByteArray utf8 = name.toUtf8();
    out.append(utf8);
    // The padding is the field size less the UTF-8 length, 1 to 4 NULs.
    out.append(QByteArray(int(nameFieldSize(name)) - utf8.size(), '\0'));
}

bool codeBundle(const QByteArray& bundle, QByteArray& out)
{
    // The coder settings of every LZMA-alone buffer: lc 3, lp 0, pb 2,
    // normal mode, 255 fast bytes, bt4.
    lzma_options_lzma options;
    // Starts from preset 5 and then overrides the fields below; lzma_lzma_preset returns nonzero
    // when it fails.
    if (lzma_lzma_preset(&options, 5))
        return false;
    options.dict_size = kBundleWindow;
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
    options.mode = LZMA_MODE_NORMAL;
    options.nice_len = 255;
    options.mf = LZMA_MF_BT4;
    options.depth = 0;
    // The size is in the head, so the stream has no end marker.
    options.ext_flags = 0;
    lzma_set_ext_size(options, quint64(bundle.size()));
    // A raw filter chain must end with the LZMA_VLI_UNKNOWN entry.
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

    // The 13-byte LZMA-alone head is a properties byte, a 32-bit dictionary size and a 64-bit
    // uncompressed size. The raw encoder writes only the stream that follows it.
    QByteArray coded(13, '\0');
    coded[0] = char(0x5D);
    ByteWriter::putU32(coded.data() + 1, 1u << 25);
    ByteWriter::putU64(coded.data() + 5, quint64(bundle.size()));
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&strm, filters) != LZMA_OK)
        return false;
    strm.next_in = reinterpret_cast<const uint8_t*>(bundle.constData());
    strm.avail_in = size_t(bundle.size());
    lzma_ret rc = LZMA_OK;
    // Each round grows the output by at least 64 KiB, or by an eighth of the input if that is
    // more, codes with LZMA_FINISH and trims the unused room. LZMA_OK means more room is needed,
    // LZMA_STREAM_END ends the loop, and any other code is failure.
    while (rc == LZMA_OK) {
        const int done = coded.size();
        const int room = std::max(1 << 16, bundle.size() / 8);
        coded.resize(done + room);
        strm.next_out = reinterpret_cast<uint8_t*>(coded.data() + done);
        strm.avail_out = size_t(room);
        rc = lzma_code(&strm, LZMA_FINISH);
        coded.resize(done + room - int(strm.avail_out));
    }
    lzma_end(&strm);
    if (rc != LZMA_STREAM_END)
        return false;
    // `out` is assigned only on success.
    out = coded;
    return true;
}

void logAtLevel(const Logger& logger, int level, const char* fmt, ...)
{
    // Formatting is skipped when the level is off.
    if (!logger.enabled(level))
        return;
    va_list ap;
    va_start(ap, fmt);
    const QString text = QString::vasprintf(fmt, ap);
    va_end(ap);
    // Levels numerically at or below LogInfo go to info, all others to debug.
    if (level <= LogInfo)
        logger.info(text);
    else
        logger.debug(text);
}

// --- patch bulks ---------------------------------------------------------

void BulkPatch::buildPatches(const QByteArray& oldData, const QByteArray& newData, uint blockSize, uint base)
{
    // These fields are set before the zero block size return, so the header words stay meaningful
    // even with no blocks.
    this->base = base;
    this->blockSize = blockSize;
    oldSize = quint32(oldData.size());
    oldCrc = crc32Variant(oldData);
    tmpSize = blockSize;
    blocks.clear();
    if (blockSize == 0)
        return;

    // Ceiling division in 64 bits: 10000 bytes in 4096-byte blocks make 3.
    const qint64 oldBlocks = (qint64(oldData.size()) + blockSize - 1) / blockSize;
    const qint64 newBlocks = (qint64(newData.size()) + blockSize - 1) / blockSize;

    // One index serves the whole-image difference and every block's
    // difference against the simulated flash.
    FlashDiffer differ(oldData, newData, blockSize);

    // Which way the data moves decides the order of the blocks inside the
    // old image, so that a block is not overwritten before the blocks that
    // still read its old bytes are written.
    qint64 backward = 0;
    qint64 forward = 0;
    differ.measureMovement(&backward, &forward);

    std::vector<qint64> order;
    // Blocks past the end of the old image come first, then the shared blocks, ascending when data
    // mostly moves backward and descending otherwise. For example, 3 old blocks, 5 new and forward
    // movement give the offsets 3, 4, 2, 1, 0 times blockSize.
    for (qint64 i = oldBlocks; i < newBlocks; ++i)
        order.push_back(i * blockSize);
    const qint64 common = std::min(oldBlocks, newBlocks);
    if (backward > forward) {
        for (qint64 i = 0; i < common; ++i)
            order.push_back(i * blockSize);
    } else {
        for (qint64 i = common; i > 0; --i)
            order.push_back((i - 1) * blockSize);
    }
    // The differ learns the order here; each diffNext below returns the next block of it, so
    // order[i] and the diffed block stay in step.
    differ.plan(order);
    // A large image takes seconds: progress in tenths at debug level.
    const size_t tenth = std::max<size_t>(1, order.size() / 10);
    for (size_t i = 0; i < order.size(); ++i) {
        // Read before and after each block, so the message appears only at the block where the
        // differ starts searching written blocks.
        const bool searched = differ.searchesWrittenBlocks();
        diffBlock(differ, order[i]);
        if (!searched && differ.searchesWrittenBlocks())
            logger.debug("block at 0x%x needs the blocks written before it: they are searched too",
                         quint32(base + quint32(order[i])));
        if ((i + 1) % tenth == 0 || i + 1 == order.size())
            logger.debug("diffed %d of %d blocks", int(i + 1), int(order.size()));
    }
}

// The block is diffed against the flash as the target holds it when the
// block is written (the differ keeps that flash), then shifted to target
// addresses.
void BulkPatch::diffBlock(FlashDiffer& differ, qint64 offset)
{
    BlockDiff diff;
    differ.diffNext(diff);
    for (DiffPiece& piece : diff.pieces) {
        // Both positions become target addresses: oldPos is shifted by base, newPos by base plus
        // the block's offset, in wrapping 32-bit arithmetic.
        piece.oldPos = qint32(quint32(piece.oldPos) + base);
        piece.newPos = qint32(quint32(piece.newPos) + base + quint32(offset));
    }
    blocks.append(diff);
}

QByteArray BulkPatch::serializeBundle(uint firstBlock, uint count) const
{
    // Sized first, then filled: a bundle may hold a whole image.
    qint64 recordSize = 4;
    qint64 diffSize = 0;
    qint64 extraSize = 0;
    for (uint b = firstBlock; b < firstBlock + count; ++b) {
        const BlockDiff& block = blocks.at(int(b));
        recordSize += 12 + 12 * qint64(block.pieces.size());
        for (const DiffPiece& piece : block.pieces) {
            diffSize += piece.diff.size();
            extraSize += piece.extra.size();
        }
    }
    QByteArray out;
    out.reserve(int(recordSize + diffSize + extraSize));
    adviseLargeBuffer(out.data(), out.capacity());
    // The layout is the count, all records, all diff bytes, then all extra bytes. replayBundle
    // reads them in that order.
    ByteWriter::appendU32(out, count);
    for (uint b = firstBlock; b < firstBlock + count; ++b) {
        const BlockDiff& block = blocks.at(int(b));
        // A block without pieces records 0 as its position. Replay writes nothing for it, but its
        // CRC must still match that of an empty block.
        ByteWriter::appendU32(out, block.pieces.isEmpty() ? 0 : quint32(block.pieces.first().newPos));
        ByteWriter::appendU32(out, block.newCrc);
        ByteWriter::appendU32(out, quint32(block.pieces.size()));
        for (const DiffPiece& piece : block.pieces) {
            ByteWriter::appendU32(out, quint32(piece.oldPos));
            ByteWriter::appendU32(out, quint32(piece.diff.size()));
            ByteWriter::appendU32(out, quint32(piece.extra.size()));
        }
    }
    for (uint b = firstBlock; b < firstBlock + count; ++b) {
        for (const DiffPiece& piece : blocks.at(int(b)).pieces)
            out.append(piece.diff);
    }
    for (uint b = firstBlock; b < firstBlock + count; ++b) {
        for (const DiffPiece& piece : blocks.at(int(b)).pieces)
            out.append(piece.extra);
    }
    logger.debug("block %u count %u, serial size %d", firstBlock, count, out.size());
    return out;
}

QByteArray BulkPatchV1::headerBytes() const
{
    // 8 magic bytes and five 32-bit words, the 28 bytes of kHeaderSize.
    QByteArray out("QVMOTA01", 8);
    ByteWriter::appendU32(out, oldCrc);
    ByteWriter::appendU32(out, base);
    ByteWriter::appendU32(out, oldSize);
    ByteWriter::appendU32(out, crc32Variant(data));
    ByteWriter::appendU32(out, quint32(data.size()));
    return out;
}

quint32 BulkPatchV2::dataSize() const
{
    quint32 total = 0;
    // The sum wraps at 32 bits, the width the headers store.
    for (const QByteArray& bundle : bundles)
        total += quint32(bundle.size());
    return total;
}

QByteArray BulkPatchV2::dataBytes() const
{
    QByteArray out;
    for (const QByteArray& bundle : bundles)
        out.append(bundle);
    return out;
}

void BulkPatchV2::packBundles(uint bundleBlocks)
{
    const uint total = uint(blocks.size());
    logger.debug("pack bundle, bundle block count %u/%u", bundleBlocks, total);
    // 0, or a count above the total, puts every block in one bundle; otherwise 10 blocks with n =
    // 4 give bundles of 4, 4 and 2.
    uint n = bundleBlocks;
    if (n == 0 || n > total)
        n = total;
    bundles.clear();
    for (uint first = 0; first < total; first += n) {
        const uint count = std::min(n, total - first);
        const QByteArray serial = serializeBundle(first, count);
        QByteArray compressed;
        codeBundle(serial, compressed);
        bundles.append(compressed);
        logger.debug("pack count %u, data size %d/%d", count, serial.size(), compressed.size());
    }
}

void BulkPatchV2::appendBundleTable(QByteArray& out) const
{
    // Bundles are laid out back to back from dataOffset, the same order dataBytes concatenates
    // them in.
    quint32 offset = dataOffset;
    for (const QByteArray& bundle : bundles) {
        ByteWriter::appendU32(out, quint32(bundle.size()));
        ByteWriter::appendU32(out, offset);
        offset += quint32(bundle.size());
    }
}

QByteArray BulkPatchFlash::headerBytes() const
{
    QByteArray out;
    // Six 32-bit words, 24 bytes, then 8 per bundle, matching headerSize.
    ByteWriter::appendU32(out, FotaPatchItem::FlashRegion);
    ByteWriter::appendU32(out, flashName);
    ByteWriter::appendU32(out, base);
    ByteWriter::appendU32(out, oldSize);
    ByteWriter::appendU32(out, oldCrc);
    ByteWriter::appendU32(out, quint32(bundles.size()));
    appendBundleTable(out);
    return out;
}

quint32 BulkPatchBlockedFile::headerSize() const
{
    // 36 is the nine 32-bit words around the name field; the bundle table adds 8 per bundle.
    return nameFieldSize(item.path) + 36 + 8 * quint32(bundles.size());
}

QByteArray BulkPatchBlockedFile::headerBytes() const
{
    QByteArray out;
    ByteWriter::appendU32(out, FotaPatchItem::BlockedFile);
    ByteWriter::appendU32(out, nameFieldSize(item.path));
    appendNameField(out, item.path);
    ByteWriter::appendU32(out, quint32(item.oldStored.size()));
    ByteWriter::appendU32(out, crc32Variant(item.oldStored));
    ByteWriter::appendU32(out, oldSize);
    ByteWriter::appendU32(out, oldCrc);
    ByteWriter::appendU32(out, quint32(item.newData.size()));
    ByteWriter::appendU32(out, item.blockSize);
    ByteWriter::appendU32(out, quint32(bundles.size()));
    appendBundleTable(out);
    return out;
}

quint32 BulkPatchPlainFile::headerSize() const
{
    // 28 is the seven 32-bit words around the name field.
    return nameFieldSize(item.path) + 28;
}

QByteArray BulkPatchPlainFile::headerBytes() const
{
    // Room for exactly one bundle: plain files are packed as one.
    QByteArray out;
    ByteWriter::appendU32(out, FotaPatchItem::PlainFile);
    ByteWriter::appendU32(out, nameFieldSize(item.path));
    appendNameField(out, item.path);
    ByteWriter::appendU32(out, oldSize);
    ByteWriter::appendU32(out, oldCrc);
    ByteWriter::appendU32(out, quint32(item.newData.size()));
    // The sum of all bundles, which is the one bundle's size when exactly one is packed.
    ByteWriter::appendU32(out, dataSize());
    ByteWriter::appendU32(out, dataOffset);
    return out;
}

quint32 BulkRemoveFile::headerSize() const
{
    // 16 is the four 32-bit words around the name field.
    return nameFieldSize(name) + 16;
}

QByteArray BulkRemoveFile::headerBytes() const
{
    QByteArray out;
    ByteWriter::appendU32(out, FotaPatchItem::RemoveFile);
    ByteWriter::appendU32(out, nameFieldSize(name));
    appendNameField(out, name);
    ByteWriter::appendU32(out, quint32(oldContent.size()));
    ByteWriter::appendU32(out, crc32Variant(oldContent));
    return out;
}

BulkInsertFile::BulkInsertFile(const Logger& logger, const QString& name, const QByteArray& content)
    : BulkOperation(logger), name(name), size(quint32(content.size())), crc(crc32Variant(content))
{
    // The content is compressed once, at construction; the target's working buffer is the
    // uncompressed size.
    lzmaCompress(content.constData(), content.size(), compressed);
    tmpSize = size;
}

quint32 BulkInsertFile::headerSize() const
{
    // 24 is the six 32-bit words around the name field.
    return nameFieldSize(name) + 24;
}

QByteArray BulkInsertFile::headerBytes() const
{
    QByteArray out;
    ByteWriter::appendU32(out, FotaPatchItem::InsertFile);
    ByteWriter::appendU32(out, nameFieldSize(name));
    appendNameField(out, name);
    ByteWriter::appendU32(out, size);
    ByteWriter::appendU32(out, crc);
    ByteWriter::appendU32(out, dataOffset);
    ByteWriter::appendU32(out, quint32(compressed.size()));
    return out;
}

// --- replay --------------------------------------------------------------

bool replayBundle(const Logger& logger, int level, bool detail, const char* data, quint32 size,
                  const FotaPatchItem& item, QByteArray& flash)
{
    QByteArray plain;
    if (lzmaDecompress(data, int(size), plain) != 0) {
        logger.error("decompress failed");
        return false;
    }

    // First walk: the three parts must add up to the decompressed length
    // before any of them is read.
    ByteReader walk(plain);
    const quint32 blockCount = walk.readU32();
    logAtLevel(logger, level, "decompSize = %d", plain.size());
    logAtLevel(logger, level, "blockCount = %u", blockCount);
    quint64 headerSize = 4;
    quint64 diffTotal = 0;
    quint64 extraTotal = 0;
    // The walk stops as soon as the reader runs out. Each block skips its position and CRC, and
    // the sizes are summed in 64 bits.
    for (quint32 b = 0; b < blockCount && walk.ok(); ++b) {
        walk.skip(8);
        const quint32 pieces = walk.readU32();
        headerSize += 12;
        for (quint32 p = 0; p < pieces && walk.ok(); ++p) {
            walk.skip(4);
            diffTotal += walk.readU32();
            extraTotal += walk.readU32();
            headerSize += 12;
        }
    }
    logAtLevel(logger, level, "headerSize = %llu", headerSize);
    logAtLevel(logger, level, "diffSize = %llu", diffTotal);
    logAtLevel(logger, level, "extraSize = %llu", extraTotal);
    // The parts must add up exactly. One block with one piece of 100 diff and 20 extra bytes needs
    // 4 + 12 + 12 + 100 + 20 = 148.
    if (!walk.ok() || headerSize + diffTotal + extraTotal != quint64(plain.size())) {
        logger.error("decompress size mismatch");
        return false;
    }

    const quint64 oldSize = quint64(item.oldData.size());
    const quint64 newSize = quint64(item.newData.size());
    // Diff and extra bytes are taken in order, and both pointers advance piece by piece.
    const char* diffs = plain.constData() + headerSize;
    const char* extras = diffs + diffTotal;
    ByteReader records(plain);
    records.skip(4);
    for (quint32 b = 0; b < blockCount; ++b) {
        const quint32 newPos = records.readU32();
        const quint32 newCrc = records.readU32();
        const quint32 pieceCount = records.readU32();
        if (detail)
            logAtLevel(logger, level, "block #%u newPos = %u, newCrc = 0x%x, pieceCount = %u", b, newPos, newCrc,
                       pieceCount);
        // Addresses below the base wrap to large offsets and fail the checks.
        const quint64 pos = quint32(newPos - item.base);
        QByteArray block;
        for (quint32 p = 0; p < pieceCount; ++p) {
            const quint32 oldPos = records.readU32();
            const quint32 diffSize = records.readU32();
            const quint32 extraSize = records.readU32();
            if (detail)
                logAtLevel(logger, level, "piece #%u oldPos = %u, diffSize = %u, extraSize = %u", p, oldPos,
                           diffSize, extraSize);
            const quint64 pieceLen = quint64(diffSize) + extraSize;
            // The block so far counts too: its bytes land at pos as well.
            if (pos + quint64(block.size()) + pieceLen > newSize) {
                logger.error("newPos invalid");
                return false;
            }
            // A block's pieces together may not exceed the item's block size.
            if (quint64(block.size()) + pieceLen > item.blockSize) {
                logger.error("diff extra invalid");
                return false;
            }
            // The source is the flash as replayed so far, so blocks written earlier are already in
            // place, as on the target.
            const quint64 from = quint32(oldPos - item.base);
            if (from + diffSize > oldSize) {
                logger.error("oldPos invalid");
                return false;
            }
            const int start = block.size();
            block.resize(start + int(pieceLen));
            char* out = block.data() + start;
            const char* old = flash.constData() + from;
            for (quint32 k = 0; k < diffSize; ++k)
                out[k] = char(uchar(old[k]) + uchar(diffs[k]));
            memcpy(out + diffSize, extras, extraSize);
            diffs += diffSize;
            extras += extraSize;
        }
        // The CRC is checked before the write, so a failing block leaves its bytes of the flash
        // untouched; blocks written earlier stay written.
        if (crc32Variant(block) != newCrc) {
            logger.error("newCrc mismatch");
            return false;
        }
        if (!block.isEmpty())
            memcpy(flash.data() + pos, block.constData(), size_t(block.size()));
    }
    return true;
}
