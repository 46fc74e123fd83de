/*
 * Builds and checks a format 1 pack from one pair of lod images. setLodPair loads the pair through
 * loadLodPair and fills the single flash-region item. build runs BulkPatchV1 over that item with
 * every block in one bundle and returns the header bytes followed by the data bytes. verify reads
 * the header back, matches it against the item, then replays the bundle over the old data and
 * compares the result with the new data. build and verify both read the item, so setLodPair must
 * have succeeded first.
 */
#include "FotaPackV1.h"

#include "ByteReader.h"
#include "Crc32.h"
#include "FotaPack.h"
#include "LzmaBuffer.h"

#include <algorithm>
#include <cstring>

bool FotaPackBuilderV1::setLodPair(const QString& oldPath, const QString& newPath, uint blockSize)
{
    quint32 address = 0;
    QByteArray oldData;
    QByteArray newData;
    if (!loadLodPair(logger, oldPath, newPath, address, oldData, newData))
        return false;
    // The item is reset first, so no field from an earlier pair survives into this one.
    item = FotaPatchItem();
    item.kind = FotaPatchItem::FlashRegion;
    item.flashName = kLodFlashName;
    // The pack holds 24-bit addresses; the full ones were compared above.
    item.base = address & 0xFFFFFF;
    item.blockSize = blockSize;
    item.bundleBlocks = 1;
    item.oldData = oldData;
    item.newData = newData;
    return true;
}

bool FotaPackV1Head::read(const QByteArray& pack)
{
    ByteReader r(pack);
    // The five words follow the 8-byte magic. A read past the end leaves r not ok, which is what
    // makes a short pack return false.
    r.seek(8);
    oldCrc = r.readU32();
    base = r.readU32();
    oldSize = r.readU32();
    compCrc = r.readU32();
    compSize = r.readU32();
    return r.ok();
}

QByteArray FotaPackBuilderV1::build()
{
    BulkPatchV1 bulk(logger);
    bulk.buildPatches(item.oldData, item.newData, item.blockSize, item.base);
    // One bundle spans the blocks from 0 to the block count, so the whole region is coded as one
    // stream.
    const QByteArray serial = bulk.serializeBundle(0, uint(bulk.blocks.size()));
    codeBundle(serial, bulk.data);
    return bulk.headerBytes() + bulk.dataBytes();
}

bool FotaPackBuilderV1::verify(const QByteArray& pack)
{
    logger.info("start pack verification ...");
    if (pack.size() < 8 || memcmp(pack.constData(), "QVMOTA01", 8) != 0) {
        logger.error("file magic mismatch");
        return false;
    }
    FotaPackV1Head head;
    if (!head.read(pack)) {
        logger.error("file size mismatch");
        return false;
    }
    logger.info("oldCrc = 0x%08x", head.oldCrc);
    logger.info("base = 0x%x", head.base);
    logger.info("oldSize = 0x%x", head.oldSize);
    logger.info("compCrc = 0x%08x", head.compCrc);
    logger.info("compSize = 0x%x", head.compSize);
    if (head.base != item.base) {
        logger.error("base address mismatch");
        return false;
    }
    if (head.oldSize != quint32(item.oldData.size())) {
        logger.error("old data size mismatch");
        return false;
    }
    if (head.oldCrc != crc32Variant(item.oldData)) {
        logger.error("old data CRC mismatch");
        return false;
    }
    // The body is never read past the pack, whatever compSize says.
    if (quint64(kHeaderSize) + head.compSize > quint64(pack.size())) {
        logger.error("file size mismatch");
        return false;
    }

    QByteArray flash = item.oldData;
    // The replay target is the old data grown to the larger size. For example, old 0x1000 and new
    // 0x1200 bytes give 0x1200 bytes. The added bytes hold whatever resize leaves until the replay
    // writes them.
    flash.resize(std::max(item.oldData.size(), item.newData.size()));
    if (!replayBundle(logger, LogInfo, true, pack.constData() + kHeaderSize, head.compSize, item, flash))
        return false;
    // When the new data is shorter than the old, the bytes past its size are not compared.
    if (flash.left(item.newData.size()) != item.newData) {
        logger.error("verify data mismatch");
        return false;
    }
    return true;
}
