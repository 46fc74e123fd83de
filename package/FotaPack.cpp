// FotaPackBuilder, its core: the flash, file, insert and remove changes, the
// pack build and its verification, and the reader of the pack head. Its pac
// part is in FotaFromPac.cpp, its file-set part in FotaFileSet.cpp.

#include "FotaPack.h"

#include "ByteReader.h"
#include "ByteWriter.h"
#include "Crc32.h"
#include "LodConvert.h"
#include "LodFile.h"
#include "LzmaBuffer.h"

#include <QRegularExpression>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Encodes the name as UTF-8 and pads it with NULs up to size bytes. In build, size is the longer
// version name rounded up to a multiple of 4, so it is never shorter than the encoded name.
QByteArray paddedName(const QString& name, int size)
{
    QByteArray out = name.toUtf8();
    out.append(QByteArray(size - out.size(), '\0'));
    return out;
}

struct BundleEntry {
    quint32 size;
    quint32 offset;
};

} // namespace

// Returns the bytes before the first NUL, or the whole field when it has none. This strips the
// padding that paddedName adds.
QByteArray fotaFieldText(const QByteArray& field)
{
    const int nul = field.indexOf('\0');
    return nul < 0 ? field : field.left(nul);
}

// Reads the head in the layout that build writes: an 8-byte magic, which is skipped, then file
// size, CRC, header size, tmp size, bulk count, block count, name size and two names of nameSize
// bytes each. The size and CRC are checked before the names are read. A broken body therefore
// reports SizeMismatch or CrcMismatch, not NamesTruncated.
FotaPackHead::Status FotaPackHead::read(ByteReader& r, const QByteArray& pack)
{
    r.seek(8);
    fileSize = r.readU32();
    crc = r.readU32();
    headerSize = r.readU32();
    tmpFileSize = r.readU32();
    bulkCount = r.readU32();
    blockCount = r.readU32();
    nameSize = r.readU32();
    if (!r.ok())
        return Truncated;
    if (fileSize != quint32(pack.size()))
        return SizeMismatch;
    // The CRC covers everything after the first 16 bytes (magic, file size and CRC itself), which
    // is exactly the body that build hashes.
    if (crc32Variant(pack.mid(16)) != crc)
        return CrcMismatch;
    oldName = r.readBytes(nameSize);
    newName = r.readBytes(nameSize);
    return r.ok() ? Ok : NamesTruncated;
}

// Reads only the type word so the caller can compare it with the expected item kind before it
// parses the rest of the bulk header.
bool FotaBulkHead::readType(ByteReader& r)
{
    type = r.readU32();
    return r.ok();
}

// Maps each status to the matching text from the caller's FaultTexts and logs it. verify passes
// the same text for Truncated and SizeMismatch, so those two cases log alike.
bool FotaPackHead::read(ByteReader& r, const QByteArray& pack, const Logger& logger, const FaultTexts& texts)
{
    const char* fault = nullptr;
    switch (read(r, pack)) {
    case Ok:
        return true;
    case Truncated:
        fault = texts.truncated;
        break;
    case SizeMismatch:
        fault = texts.sizeMismatch;
        break;
    case CrcMismatch:
        fault = texts.crcMismatch;
        break;
    case NamesTruncated:
        fault = texts.namesTruncated;
        break;
    }
    logger.error("%s", fault);
    return false;
}

// Every bulk except a flash region starts with a length-prefixed name, and its NUL padding is cut
// off. Then as many words as the five-entry table gives for this type are read. The remaining
// slots of the seven are zeroed, so bundleCount and the logging never see stale values. type must
// be a valid index into that table.
void FotaBulkHead::readFields(ByteReader& r)
{
    if (type != FotaPatchItem::FlashRegion) {
        const quint32 nameLen = r.readU32();
        fname = fotaFieldText(r.readBytes(nameLen));
    }
    const int fixedWords[] = {5, 7, 3, 2, 4};
    for (int k = 0; k < 7; ++k)
        fields[k] = k < fixedWords[type] ? r.readU32() : 0;
}

// Gives the bundle count from the field that holds it for each type. A plain file always has
// exactly one entry, and insert or remove bulks have none.
quint32 FotaBulkHead::bundleCount() const
{
    switch (type) {
    case FotaPatchItem::FlashRegion:
        return fields[4];
    case FotaPatchItem::BlockedFile:
        return fields[6];
    case FotaPatchItem::PlainFile:
        return 1;
    default:
        return 0;
    }
}

// Each table entry is 8 bytes: a size word, which is summed, and an offset word, which is skipped.
// The loop stops as soon as the reader fails. Entries of (100, x) and (40, y) give 140, and the
// 64-bit total cannot wrap.
quint64 FotaBulkHead::tableDataSize(ByteReader& r, quint32 count)
{
    quint64 total = 0;
    for (quint32 i = 0; i < count && r.ok(); ++i) {
        total += r.readU32();
        r.skip(4);
    }
    return total;
}

// Joins with a slash, then turns backslashes into slashes before it collapses runs of slashes, so
// mixed separators also merge. For example, dir "a\\" and name "/b" become "a\\//b", then "a///b",
// then "a/b".
QString joinPath(const QString& dir, const QString& name)
{
    static const QRegularExpression slashes("/+");
    QString path = QString("%1/%2").arg(dir, name);
    path.replace('\\', '/');
    path.replace(slashes, "/");
    return path;
}

// Boot sectors are patched and packets merged before the regions are counted, so contiguous
// packets count as one region. Each image must end with exactly one region, and both must start at
// the same address. address, oldData and newData are written only on success.
bool loadLodPair(const Logger& logger, const QString& oldPath, const QString& newPath, quint32& address,
                 QByteArray& oldData, QByteArray& newData)
{
    const QByteArray oldName = oldPath.toUtf8();
    const QByteArray newName = newPath.toUtf8();
    LodFile oldLod(logger);
    if (!oldLod.load(oldPath)) {
        logger.error("failed to load old image: %s", oldName.constData());
        return false;
    }
    LodFile newLod(logger);
    if (!newLod.load(newPath)) {
        logger.error("failed to load new image: %s", newName.constData());
        return false;
    }
    oldLod.patchBootSector();
    oldLod.mergePackets();
    newLod.patchBootSector();
    newLod.mergePackets();

    // An image without any word has no region to patch.
    if (oldLod.packets.size() > 1) {
        logger.error("multiple region in old image: %s", oldName.constData());
        return false;
    }
    if (oldLod.packets.isEmpty()) {
        logNoWord(logger, oldPath, "the old image must be one region");
        return false;
    }
    if (newLod.packets.size() > 1) {
        logger.error("multiple region in new image: %s", newName.constData());
        return false;
    }
    if (newLod.packets.isEmpty()) {
        logNoWord(logger, newPath, "the new image must be one region");
        return false;
    }
    if (oldLod.packets.firstKey() != newLod.packets.firstKey()) {
        logger.error("base address mismatch: %s %s", oldName.constData(), newName.constData());
        return false;
    }
    address = oldLod.packets.firstKey();
    oldData = oldLod.packets.first();
    newData = newLod.packets.first();
    return true;
}

FotaPackBuilder::FotaPackBuilder(const Logger& logger, bool force, const QString& oldVersion,
                                 const QString& newVersion)
    : logger(logger), force(force), oldVersion(oldVersion), newVersion(newVersion)
{
}

// Unchanged data adds nothing unless force is set. The order of items becomes the order of bulks
// in the pack, and verify relies on that order.
void FotaPackBuilder::addFlashPatch(const QByteArray& oldData, const QByteArray& newData, uint flashName, uint base,
                                    uint blockSize, uint bundleBlocks)
{
    if (!force && oldData == newData)
        return;
    FotaPatchItem item;
    item.kind = FotaPatchItem::FlashRegion;
    item.flashName = flashName;
    item.base = base;
    item.blockSize = blockSize;
    item.bundleBlocks = bundleBlocks;
    item.oldData = oldData;
    item.newData = newData;
    items.append(item);
}

void FotaPackBuilder::addPlainFilePatch(const QByteArray& oldData, const QByteArray& newData, const QString& dir,
                                        const QString& name, uint blockSize)
{
    if (!force && oldData == newData)
        return;
    FotaPatchItem item;
    item.kind = FotaPatchItem::PlainFile;
    item.blockSize = blockSize;
    item.path = joinPath(dir, name);
    item.oldData = oldData;
    item.newData = newData;
    items.append(item);
}

// A blocked file keeps both the stored bytes (oldStored) and the old data. verify checks the first
// two header words against the stored bytes and the next two against oldData.
void FotaPackBuilder::addBlockedFilePatch(const QByteArray& oldStored, const QByteArray& oldData,
                                          const QByteArray& newData, const QString& dir, const QString& name,
                                          uint blockSize)
{
    if (!force && oldData == newData)
        return;
    FotaPatchItem item;
    item.kind = FotaPatchItem::BlockedFile;
    item.blockSize = blockSize;
    item.path = joinPath(dir, name);
    item.oldData = oldData;
    item.newData = newData;
    item.oldStored = oldStored;
    items.append(item);
}

// Inserts and removals are always added, whatever force is. A removal keeps the old content only
// so that verify can check its size and CRC.
void FotaPackBuilder::addInsertFile(const QString& dir, const QString& name, const QByteArray& content)
{
    FotaPatchItem item;
    item.kind = FotaPatchItem::InsertFile;
    item.path = joinPath(dir, name);
    item.newData = content;
    items.append(item);
}

void FotaPackBuilder::addRemoveFile(const QString& dir, const QString& name, const QByteArray& oldContent)
{
    FotaPatchItem item;
    item.kind = FotaPatchItem::RemoveFile;
    item.path = joinPath(dir, name);
    item.oldData = oldContent;
    items.append(item);
}

// Returns false only when the images cannot be paired. Identical images still return true but add
// no item unless force is set.
bool FotaPackBuilder::addLodPatch(const QString& oldPath, const QString& newPath, uint blockSize, uint bundleBlocks)
{
    quint32 address = 0;
    QByteArray oldData;
    QByteArray newData;
    if (!loadLodPair(logger, oldPath, newPath, address, oldData, newData))
        return false;
    addFlashPatch(oldData, newData, kLodFlashName, address, blockSize, bundleBlocks);
    return true;
}

QByteArray FotaPackBuilder::build()
{
    // The vector owns every bulk and frees them all when build returns. Each item adds exactly one
    // bulk, which is why verify can match bulks to items by index.
    std::vector<std::unique_ptr<BulkOperation>> bulks;
    for (const FotaPatchItem& item : items) {
        BulkPatchV2* patch = nullptr;
        switch (item.kind) {
        case FotaPatchItem::FlashRegion:
            patch = new BulkPatchFlash(logger, item.flashName);
            break;
        case FotaPatchItem::PlainFile:
            patch = new BulkPatchPlainFile(logger, item);
            break;
        case FotaPatchItem::BlockedFile:
            patch = new BulkPatchBlockedFile(logger, item);
            break;
        case FotaPatchItem::InsertFile:
            bulks.emplace_back(new BulkInsertFile(logger, item.path, item.newData));
            break;
        // Any kind not listed above, including RemoveFile, becomes a remove bulk.
        default:
            bulks.emplace_back(new BulkRemoveFile(logger, item.path, item.oldData));
            break;
        }
        if (patch) {
            bulks.emplace_back(patch);
            // The patch is placed in the vector before it is built, so it is owned even while its
            // bundles are computed.
            patch->buildPatches(item.oldData, item.newData, item.blockSize, item.base);
            patch->packBundles(item.bundleBlocks);
        }
    }

    const int oldLen = oldVersion.toUtf8().size();
    const int newLen = newVersion.toUtf8().size();
    // Rounds the longer UTF-8 name up to 4 bytes. For example, "v1.2" (4) and "v1.10" (5) give
    // (5+3)&~3 = 8.
    const int nameSize = (std::max(oldLen, newLen) + 3) & ~3;

    quint32 headerSize = kFixedHeaderSize + 2 * quint32(nameSize);
    quint32 tmpFileSize = 0;
    quint32 blockCount = 0;
    // The first pass needs every bulk header size, because data offsets can only be assigned once
    // the whole header length is known. tmpFileSize is the largest single need, not a sum.
    for (const auto& bulk : bulks) {
        headerSize += bulk->headerSize();
        tmpFileSize = std::max(tmpFileSize, bulk->tmpSize);
        blockCount += bulk->blockCount();
    }
    logger.debug("bulk count %d, header size %u, tmp file size %u, block count %u", int(bulks.size()), headerSize,
                 tmpFileSize, blockCount);

    quint32 fileSize = headerSize;
    // Data blocks follow the header in bulk order. Each dataOffset is set here, before headerBytes
    // is called below, since the header entries point at this data.
    for (const auto& bulk : bulks) {
        bulk->dataOffset = fileSize;
        fileSize += bulk->dataSize();
    }
    logger.debug("file size %u", fileSize);

    // The body is everything after the 16-byte prefix, and it is in the same order that
    // FotaPackHead::read parses.
    QByteArray body;
    ByteWriter::appendU32(body, headerSize);
    ByteWriter::appendU32(body, tmpFileSize);
    ByteWriter::appendU32(body, quint32(bulks.size()));
    ByteWriter::appendU32(body, blockCount);
    ByteWriter::appendU32(body, quint32(nameSize));
    body.append(paddedName(oldVersion, nameSize));
    body.append(paddedName(newVersion, nameSize));
    for (const auto& bulk : bulks)
        body.append(bulk->headerBytes());
    for (const auto& bulk : bulks)
        body.append(bulk->dataBytes());

    QByteArray pack("QVMOTA02", 8);
    // The stored size counts the 8-byte magic and the two prefix words, so it equals the size of
    // the whole returned pack.
    ByteWriter::appendU32(pack, quint32(16 + body.size()));
    ByteWriter::appendU32(pack, crc32Variant(body));
    pack.append(body);
    return pack;
}

bool FotaPackBuilder::replayBundles(const QByteArray& pack, quint32 tableOffset, quint32 bundleCount,
                                    const FotaPatchItem& item)
{
    // Replays onto a copy of the old data, grown to the larger of the two sizes so bundles can
    // write past the old end. With old 100 and new 60 bytes, the buffer is 100 bytes and only the
    // first 60 are compared at the end.
    QByteArray flash = item.oldData;
    flash.resize(std::max(item.oldData.size(), item.newData.size()));
    ByteReader table(pack);
    table.seek(tableOffset);
    for (quint32 i = 0; i < bundleCount; ++i) {
        const quint32 size = table.readU32();
        const quint32 offset = table.readU32();
        if (!table.ok()) {
            logger.error("bulk header exceeds file size");
            return false;
        }
        logger.debug("bundle #%u data size = %u, offset = %u", i, size, offset);
        // The sum is taken in 64 bits so that a large offset plus size cannot wrap and pass the
        // bounds check.
        if (quint64(offset) + size > quint64(pack.size())) {
            logger.error("bundle offset and size invalid");
            return false;
        }
        if (!replayBundle(logger, LogDebug, false, pack.constData() + offset, size, item, flash))
            return false;
    }
    // Replaying alone proves nothing. Only the result matching the new data counts, and any bytes
    // past the new size are ignored.
    if (flash.left(item.newData.size()) != item.newData) {
        logger.error("verify data mismatch");
        return false;
    }
    return true;
}

bool FotaPackBuilder::verify(const QByteArray& pack)
{
    logger.debug("start pack verification ...");
    // Checks the magic first, because the head reader starts at offset 8 and never looks at it.
    if (pack.size() < 8 || memcmp(pack.constData(), "QVMOTA02", 8) != 0) {
        logger.error("file magic mismatch");
        return false;
    }
    ByteReader r(pack);
    FotaPackHead head;
    if (!head.read(r, pack, logger,
                   {"file size mismatch", "file size mismatch", "file header CRC mismatch",
                    "bulk header exceeds file size"}))
        return false;
    logger.debug("headerSize = %u", head.headerSize);
    logger.debug("tmpFileSize = %u", head.tmpFileSize);
    logger.debug("bulkCount = %u", head.bulkCount);
    logger.debug("blockCount = %u", head.blockCount);
    logger.debug("verNameSize = %u", head.nameSize);
    logger.debug("oldVerName = %s", fotaFieldText(head.oldName).constData());
    logger.debug("newVerName = %s", fotaFieldText(head.newName).constData());

    // The pack is checked against this builder's items, so the bulk count must equal the item
    // count.
    if (head.bulkCount != quint32(items.size())) {
        logger.error("bulk count mismatch");
        return false;
    }

    for (quint32 i = 0; i < head.bulkCount; ++i) {
        const FotaPatchItem& item = items.at(int(i));
        FotaBulkHead bulk;
        if (!bulk.readType(r)) {
            logger.error("bulk header exceeds file size");
            return false;
        }
        const quint32 type = bulk.type;
        logger.debug("verify bulk #%u, type %u", i, type);
        // The parsed type must equal the item kind. This match also keeps readFields indexing its
        // table with a kind that build produced.
        if (type != item.kind) {
            logger.error("bulk type mismatch");
            return false;
        }

        bulk.readFields(r);
        if (!r.ok()) {
            logger.error("bulk header exceeds file size");
            return false;
        }
        if (type != FotaPatchItem::FlashRegion)
            logger.debug("fname = \"%s\"", bulk.fname.constData());
        const quint32* f = bulk.fields;

        const quint32 itemOldCrc = crc32Variant(item.oldData);
        const quint32 itemOldSize = quint32(item.oldData.size());
        const quint32 itemNewSize = quint32(item.newData.size());
        switch (type) {
        case FotaPatchItem::FlashRegion: {
            logger.debug("flashName = 0x%x", f[0]);
            logger.debug("base = 0x%x", f[1]);
            logger.debug("oldSize = %u", f[2]);
            logger.debug("oldCrc = 0x%x", f[3]);
            logger.debug("bundleCount = %u", f[4]);
            if (f[0] != item.flashName) {
                logger.error("flash name mismatch");
                return false;
            }
            if (f[1] != item.base) {
                logger.error("base address mismatch");
                return false;
            }
            if (f[2] != itemOldSize) {
                logger.error("old data size mismatch");
                return false;
            }
            if (f[3] != itemOldCrc) {
                logger.error("old data CRC mismatch");
                return false;
            }
            // r.pos is where the bundle table starts, right after the fixed words. replayBundles
            // reads it with its own reader, so r is then moved past 8 bytes per entry. The product
            // is computed in 64 bits and capped at the largest 32-bit value.
            if (!replayBundles(pack, r.pos, f[4], item))
                return false;
            r.skip(quint32(std::min<quint64>(quint64(f[4]) * 8, 0xFFFFFFFFu)));
            break;
        }
        case FotaPatchItem::BlockedFile: {
            logger.debug("oldFileCrc = 0x%x", f[1]);
            logger.debug("oldFileSize = %u", f[0]);
            logger.debug("oldCrc = 0x%x", f[3]);
            logger.debug("oldSize = %u", f[2]);
            logger.debug("newSize = %u", f[4]);
            logger.debug("dataBlockSize = %u", f[5]);
            logger.debug("bundleCount = %u", f[6]);
            // f[0] and f[1] describe the stored file and are checked against oldStored. f[2] and
            // f[3] describe the decoded old data.
            if (f[0] != quint32(item.oldStored.size())) {
                logger.error("old file data size mismatch");
                return false;
            }
            if (f[1] != crc32Variant(item.oldStored)) {
                logger.error("old file data CRC mismatch");
                return false;
            }
            if (f[2] != itemOldSize) {
                logger.error("old data size mismatch");
                return false;
            }
            if (f[3] != itemOldCrc) {
                logger.error("old data CRC mismatch");
                return false;
            }
            if (f[4] != itemNewSize) {
                logger.error("new data size mismatch");
                return false;
            }
            if (!replayBundles(pack, r.pos, f[6], item))
                return false;
            r.skip(quint32(std::min<quint64>(quint64(f[6]) * 8, 0xFFFFFFFFu)));
            break;
        }
        case FotaPatchItem::PlainFile: {
            logger.debug("oldCrc = 0x%x", f[1]);
            logger.debug("oldSize = %u", f[0]);
            logger.debug("newSize = %u", f[2]);
            if (f[0] != itemOldSize) {
                logger.error("old data size mismatch");
                return false;
            }
            if (f[1] != itemOldCrc) {
                logger.error("old data CRC mismatch");
                return false;
            }
            if (f[2] != itemNewSize) {
                logger.error("new data size mismatch");
                return false;
            }
            // Its one bundle entry sits at the end of the header.
            const quint32 entry = r.pos;
            // Reads the size of the single entry to decide whether it holds a bundle. The offset
            // word is skipped, and replayBundles reads the same entry again from the saved
            // position.
            const quint32 bundleSize = r.readU32();
            r.skip(4);
            if (!r.ok()) {
                logger.error("bulk header exceeds file size");
                return false;
            }
            // An empty bundle holds nothing to replay; the comparison then
            // tells whether that was right.
            const bool hasBundle = bundleSize != 0;
            if (!replayBundles(pack, entry, hasBundle ? 1 : 0, item))
                return false;
            break;
        }
        // A removal carries no data, so only the old size and CRC can be checked.
        case FotaPatchItem::RemoveFile:
            logger.debug("size = %u", f[0]);
            logger.debug("crc = 0x%x", f[1]);
            if (f[0] != itemOldSize) {
                logger.error("file size mismatch");
                return false;
            }
            if (f[1] != itemOldCrc) {
                logger.error("file crc mismatch");
                return false;
            }
            break;
        case FotaPatchItem::InsertFile: {
            logger.debug("crc = 0x%x", f[1]);
            logger.debug("size = %u", f[0]);
            logger.debug("offset = %u", f[2]);
            logger.debug("comp size = %u", f[3]);
            if (f[0] != itemNewSize) {
                logger.error("file size mismatch");
                return false;
            }
            if (f[1] != crc32Variant(item.newData)) {
                logger.error("file data CRC mismatch");
                return false;
            }
            // The bounds check is done in 64 bits before the compressed bytes are read from the
            // pack.
            if (quint64(f[2]) + f[3] > quint64(pack.size())) {
                logger.error("comp data offset and size invalid");
                return false;
            }
            QByteArray content;
            // A nonzero result from lzmaDecompress counts as failure. Otherwise the decompressed
            // bytes must equal the inserted content exactly.
            if (lzmaDecompress(pack.constData() + f[2], int(f[3]), content) != 0 || content != item.newData) {
                logger.error("verify data mismatch");
                return false;
            }
            break;
        }
        }
    }
    return true;
}
