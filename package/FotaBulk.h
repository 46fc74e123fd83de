#pragma once

#include "BlockDiff.h"
#include "Logger.h"

#include <QByteArray>
#include <QList>
#include <QString>

// One requested change of a FOTA pack.
struct FotaPatchItem {
    enum Kind : quint32 { FlashRegion = 0, BlockedFile = 1, PlainFile = 2, RemoveFile = 3, InsertFile = 4 };

    quint32 kind = FlashRegion;
    // Four ASCII characters, the first in the lowest byte (flash regions).
    quint32 flashName = 0;
    quint32 base = 0;
    // Flash block size, or the whole new size of a plain file.
    quint32 blockSize = 0;
    // Blocks per bundle of a flash region; 0 puts all blocks in one bundle.
    quint32 bundleBlocks = 0;
    QString path;
    QByteArray oldData;
    QByteArray newData;
    // The old blocked file's compressed pieces as stored, concatenated.
    QByteArray oldStored;
};

// How far back the coder of a bundle looks. The difference bytes repeat
// locally (runs of zeros, the same address shifts), so a wider window only
// costs memory and time: the stream's head still declares 32 MiB.
constexpr quint32 kBundleWindow = 1u << 20;

// A bundle coded in the LZMA-alone layout of LzmaBuffer.h (properties 0x5D,
// 32 MiB declared, the size, no end marker) with a kBundleWindow window, by
// xz's coder: most of a bundle is runs of zero difference bytes, and the LZMA
// SDK's match finder compares them byte by byte (two and a half times xz's
// time on an image padded with 0xFF). False when the coder fails.
bool codeBundle(const QByteArray& bundle, QByteArray& out);

// NUL-padded names as the pack headers hold them.
// Length of a name field: the UTF-8 bytes and 1 to 4 NULs up to a multiple of 4.
quint32 nameFieldSize(const QString& name);
void appendNameField(QByteArray& out, const QString& name);

// One entry of a pack. The builders set dataOffset, then take the header and
// data bytes.
class BulkOperation
{
public:
    explicit BulkOperation(const Logger& logger) : logger(logger) {}
    virtual ~BulkOperation() = default;

    virtual quint32 headerSize() const = 0;
    virtual QByteArray headerBytes() const = 0;
    virtual quint32 dataSize() const = 0;
    virtual quint32 blockCount() const = 0;
    virtual QByteArray dataBytes() const = 0;

    quint32 dataOffset = 0;
    // Working buffer the target needs for this bulk.
    quint32 tmpSize = 0;

protected:
    Logger logger;
};

// Old content patched block by block, in the order the target writes them.
class BulkPatch : public BulkOperation
{
public:
    using BulkOperation::BulkOperation;

    quint32 blockCount() const override { return quint32(blocks.size()); }
    virtual void buildPatches(const QByteArray& oldData, const QByteArray& newData, uint blockSize, uint base);

    // The uncompressed bundle layout of blocks [firstBlock, firstBlock + count).
    QByteArray serializeBundle(uint firstBlock, uint count) const;

    QList<BlockDiff> blocks;
    quint32 oldCrc = 0;
    quint32 oldSize = 0;
    quint32 base = 0;
    quint32 blockSize = 0;

protected:
    // Diffs the differ's next planned block, which starts at `offset` in the
    // new content, and stores it with target addresses.
    void diffBlock(FlashDiffer& differ, qint64 offset);
};

// Format 1: the pack header and one LZMA stream of all blocks.
class BulkPatchV1 : public BulkPatch
{
public:
    using BulkPatch::BulkPatch;

    static constexpr quint32 kHeaderSize = 28;

    quint32 headerSize() const override { return kHeaderSize; }
    QByteArray headerBytes() const override;
    quint32 dataSize() const override { return quint32(data.size()); }
    QByteArray dataBytes() const override { return data; }

    QByteArray data;
};

// Format 2: blocks packed into bundles, each its own LZMA stream.
class BulkPatchV2 : public BulkPatch
{
public:
    using BulkPatch::BulkPatch;

    quint32 dataSize() const override;
    QByteArray dataBytes() const override;
    void packBundles(uint bundleBlocks);

    QList<QByteArray> bundles;

protected:
    // {size, offset} of every bundle, numbered from dataOffset.
    void appendBundleTable(QByteArray& out) const;
};

class BulkPatchFlash : public BulkPatchV2
{
public:
    BulkPatchFlash(const Logger& logger, quint32 flashName) : BulkPatchV2(logger), flashName(flashName) {}

    quint32 headerSize() const override { return 24 + 8 * quint32(bundles.size()); }
    QByteArray headerBytes() const override;

    quint32 flashName = 0;
};

class BulkPatchBlockedFile : public BulkPatchV2
{
public:
    BulkPatchBlockedFile(const Logger& logger, const FotaPatchItem& item) : BulkPatchV2(logger), item(item) {}

    quint32 headerSize() const override;
    QByteArray headerBytes() const override;

    const FotaPatchItem& item;
};

class BulkPatchPlainFile : public BulkPatchV2
{
public:
    BulkPatchPlainFile(const Logger& logger, const FotaPatchItem& item) : BulkPatchV2(logger), item(item) {}

    quint32 headerSize() const override;
    QByteArray headerBytes() const override;

    const FotaPatchItem& item;
};

class BulkRemoveFile : public BulkOperation
{
public:
    BulkRemoveFile(const Logger& logger, const QString& name, const QByteArray& oldContent)
        : BulkOperation(logger), name(name), oldContent(oldContent) {}

    quint32 headerSize() const override;
    QByteArray headerBytes() const override;
    quint32 dataSize() const override { return 0; }
    quint32 blockCount() const override { return 1; }
    QByteArray dataBytes() const override { return QByteArray(); }

    QString name;
    QByteArray oldContent;
};

class BulkInsertFile : public BulkOperation
{
public:
    BulkInsertFile(const Logger& logger, const QString& name, const QByteArray& content);

    quint32 headerSize() const override;
    QByteArray headerBytes() const override;
    quint32 dataSize() const override { return quint32(compressed.size()); }
    quint32 blockCount() const override { return 1; }
    QByteArray dataBytes() const override { return compressed; }

    QString name;
    QByteArray compressed;
    quint32 size = 0;
    quint32 crc = 0;
};

// Replays one compressed bundle onto `flash` (the item's old content,
// enlarged to the larger of its old and new sizes) as the target would.
// Progress goes out at `level` (`detail` adds a line per block and piece);
// the first mismatch is logged at error level and gives false.
bool replayBundle(const Logger& logger, int level, bool detail, const char* data, quint32 size,
                  const FotaPatchItem& item, QByteArray& flash);

// printf to the logger at info or debug level.
void logAtLevel(const Logger& logger, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
