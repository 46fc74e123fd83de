#include "SffsGen.h"

#include "ByteReader.h"
#include "ByteWriter.h"
#include "FileIo.h"
#include "Format.h"
#include "LzmarCodec.h"

#include <QStringList>

#include <cstring>

namespace {

// GCC takes QByteArray::data() for the shared empty array and warns about
// every store through it; all offsets here are checked against the image.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif

// The block image lives in one QByteArray.
constexpr quint64 kMaxImageSize = kMaxByteArraySize;

QString slashed(QString path) { return path.replace(QLatin1Char('\\'), QLatin1Char('/')); }

// The name and fixed fields shared by DIRE and FILE records.
void writeEntry(char* b, quint32 tag, const QByteArray& name, quint32 sizeOrCount)
{
    ByteWriter::putU32(b, tag);
    memset(b + 4, 0, sffs::kNameSize);
    memcpy(b + 4, name.constData(), size_t(name.size()));
    ByteWriter::putU32(b + 68, sizeOrCount);
    ByteWriter::putU32(b + 72, 0);
    ByteWriter::putU16(b + 76, 0);
}

} // namespace

bool SffsGen::setLayout(quint32 blockSize, quint32 blockCount)
{
    if (blockSize < sffs::kMinBlockSize) {
        log_.error("invalid block size %u", blockSize);
        return false;
    }
    // Block numbers are 16 bits with 0xFFFF for an empty slot, and the
    // image must fit one array.
    if (blockCount < 2 || blockCount > 0xFFFF || quint64(blockSize) * blockCount > kMaxImageSize) {
        log_.error("invalid block count %u", blockCount);
        return false;
    }
    layout_ = SffsLayout::make(blockSize, blockCount);
    return true;
}

bool SffsGen::checkPathRule(const QString& p) const
{
    switch (sffs::checkPath(p)) {
    case sffs::PathCheck::BadName:
        log_.error("invalid file name: %s", utf8(p).constData());
        return false;
    case sffs::PathCheck::TooDeep:
        log_.error("directory nesting too deep: %s", utf8(p).constData());
        return false;
    case sffs::PathCheck::Ok:
        break;
    }
    return true;
}

bool SffsGen::checkNewPath(const QString& p) const
{
    if (!checkPathRule(p))
        return false;
    // A name cannot be a file and a directory at once: the dump could
    // write only one of them.
    bool clash = false;
    for (int i = 0; i < p.size() && !clash; ++i)
        clash = p.at(i) == QLatin1Char('/') && files_.contains(p.left(i));
    const QString asDir = p + QLatin1Char('/');
    const auto next = files_.lowerBound(asDir);
    if (clash || (next != files_.cend() && next.key().startsWith(asDir))) {
        log_.error("path is both a file and a directory: %s", utf8(p).constData());
        return false;
    }
    return true;
}

bool SffsGen::addFile(const QString& path, const QByteArray& data)
{
    const QString p = slashed(path);
    if (files_.contains(p)) {
        log_.error("file existed: %s", utf8(p).constData());
        return false;
    }
    if (!checkNewPath(p))
        return false;
    log_.debug("import %s, size %d", utf8(p).constData(), data.size());
    files_.insert(p, data);
    return true;
}

bool SffsGen::readLocalFile(const QString& localPath, quint64 most, QByteArray& data) const
{
    const ReadStatus read = readWholeFile(localPath, data, qint64(qMin<quint64>(most, kMaxInputFileSize)));
    if (read == ReadResult::TooLarge && quint64(read.bound) == most)
        log_.error("too many blocks");
    else if (!read)
        logReadFailure(log_, localPath, read, "failed to open for read: %s");
    return read.ok();
}

bool SffsGen::addBlockedFile(const QString& localPath, const QString& path, quint32 pieceSize)
{
    // The pieces' names are checked as they are added; the name without
    // its ending is checked here so that the message shows it.
    const QString p = slashed(path);
    if (!checkPathRule(p))
        return false;
    // Each piece is also one lzmar block, so the piece size must be a
    // block size the codec writes.
    if (!lzmarValidBlockSize(pieceSize)) {
        log_.error("invalid lzma block size %u", pieceSize);
        return false;
    }
    // Each piece takes at least one block, so no more is read than that
    // many pieces hold.
    QByteArray data;
    if (!readLocalFile(localPath, quint64(pieceSize) * layout_.blockCount, data))
        return false;
    // Readers know pieces by a three-digit ending; a thousand-and-first
    // piece would be taken for a plain file and the content cut short.
    const quint64 count = (quint64(data.size()) + pieceSize - 1) / pieceSize;
    if (count > sffs::kMaxPieces) {
        log_.error("blocked file %s needs %llu pieces, at most %u fit", utf8(p).constData(),
                   static_cast<unsigned long long>(count), sffs::kMaxPieces);
        return false;
    }
    const QList<QByteArray> pieces = lzmarCompressPieces(data, int(pieceSize), int(pieceSize));
    if (pieces.isEmpty() && !data.isEmpty()) {
        log_.error("failed to compress %s", utf8(localPath).constData());
        return false;
    }
    log_.debug("blocked file %s, size %d, block %u, count %d", utf8(p).constData(), data.size(), pieceSize,
               pieces.size());
    for (int i = 0; i < pieces.size(); ++i)
        if (!addFile(QString::asprintf("%s.%03d", utf8(p).constData(), i), pieces.at(i)))
            return false;
    return true;
}

bool SffsGen::allocBlock(quint32* n)
{
    if (used_ >= layout_.blockCount || used_ >= sffs::kEmpty) {
        log_.error("too many blocks");
        return false;
    }
    *n = used_++;
    return true;
}

bool SffsGen::addChild(quint32 parent, quint32 child)
{
    char* b = block(parent);
    const bool root = parent == 0;
    char* countField = b + (root ? 16 : 68);
    const quint32 count = ByteReader::u32At(countField);
    if (count >= (root ? layout_.rootChildMax : layout_.dirChildMax)) {
        log_.error(root ? "too many children in root" : "too many children in directory");
        return false;
    }
    ByteWriter::putU16(b + (root ? sffs::kRootChildren : sffs::kEntryChildren) + 2 * count, quint16(child));
    ByteWriter::putU32(countField, count + 1);
    return true;
}

bool SffsGen::makeDirectory(quint32 parent, const QString& name)
{
    const QByteArray n = utf8(name);
    if (n.size() >= sffs::kNameSize) {
        log_.error("directory name too long: %s", n.constData());
        return false;
    }
    quint32 b;
    if (!allocBlock(&b) || !addChild(parent, b))
        return false;
    log_.debug("dir %s, node %u, parent %u", n.constData(), b, parent);
    writeEntry(block(b), sffs::kTagDir, n, 0);
    return true;
}

bool SffsGen::makePath(const QString& path, quint32* dirBlock)
{
    const QStringList parts = path.split(QLatin1Char('/'));
    quint32 parent = 0;
    QString prefix;
    for (const QString& part : parts) {
        prefix = prefix.isEmpty() ? part : prefix + QLatin1Char('/') + part;
        auto it = dirs_.constFind(prefix);
        if (it != dirs_.constEnd()) {
            parent = quint32(it.value());
            continue;
        }
        if (!makeDirectory(parent, part))
            return false;
        parent = used_ - 1;
        dirs_.insert(prefix, int(parent));
    }
    *dirBlock = parent;
    return true;
}

bool SffsGen::writeFile(quint32 parent, const QString& name, const QByteArray& data)
{
    const QByteArray n = utf8(name);
    if (n.size() >= sffs::kNameSize) {
        log_.error("file name too long: %s", n.constData());
        return false;
    }
    const quint32 size = quint32(data.size());
    if (size > layout_.largeFileMax) {
        log_.error("file size is too large: %d %s", data.size(), n.constData());
        return false;
    }
    quint32 fileBlock;
    if (!allocBlock(&fileBlock) || !addChild(parent, fileBlock))
        return false;
    log_.debug("file %s, node %u, size %d, parent %u", n.constData(), fileBlock, data.size(), parent);
    writeEntry(block(fileBlock), sffs::kTagFile, n, size);

    const quint32 bs = layout_.blockSize;
    if (size <= layout_.tinyFileMax) {
        memcpy(block(fileBlock) + sffs::kEntryChildren, data.constData(), size);
        return true;
    }
    quint32 pos = 0;
    // One data block: its number goes to the slot, the next chunk into it.
    auto putData = [&](quint32 listBlock, quint32 slotOffset) {
        quint32 d;
        if (!allocBlock(&d))
            return false;
        ByteWriter::putU16(block(listBlock) + slotOffset, quint16(d));
        const quint32 take = qMin(bs, size - pos);
        memcpy(block(d), data.constData() + pos, take);
        pos += take;
        return true;
    };
    if (size <= layout_.smallFileMax) {
        for (quint32 slot = 0; pos < size; ++slot)
            if (!putData(fileBlock, sffs::kEntryChildren + 2 * slot))
                return false;
        return true;
    }
    for (quint32 t = 0; pos < size; ++t) {
        quint32 table;
        if (!allocBlock(&table))
            return false;
        ByteWriter::putU16(block(fileBlock) + sffs::kEntryChildren + 2 * t, quint16(table));
        ByteWriter::putU32(block(table), sffs::kTagTable);
        for (quint32 e = 0; e < layout_.tableEntryMax && pos < size; ++e)
            if (!putData(table, sffs::kTableEntries + 2 * e))
                return false;
    }
    return true;
}

bool SffsGen::generate()
{
    if (layout_.blockSize == 0) {
        log_.error("invalid block size %d", 0);
        return false;
    }
    // A plain file named like a piece joins the blocked files when read
    // back; the reader refuses the image if its raw size breaks theirs.
    const SffsBlockedFiles set = sffsGroupBlockedFiles(files_);
    for (auto it = set.pieces.cbegin(); it != set.pieces.cend(); ++it) {
        const QString bad = set.sizeMismatch(it.key());
        if (!bad.isEmpty()) {
            log_.error("blocked data size mismatch \"%s\" %u, expect %u", utf8(bad).constData(),
                       set.rawSizes.value(bad), set.pieceSize);
            return false;
        }
    }
    used_ = 0;
    dirs_.clear();
    image_ = QByteArray(int(quint64(layout_.blockSize) * layout_.blockCount), char(0xFF));
    quint32 root;
    allocBlock(&root);
    char* r = block(root);
    ByteWriter::putU32(r, sffs::kTagRoot);
    ByteWriter::putU32(r + 4, sffs::kVersion);
    ByteWriter::putU32(r + 8, layout_.blockSize);
    ByteWriter::putU32(r + 12, layout_.blockCount);
    ByteWriter::putU32(r + 16, 0);

    for (auto it = files_.cbegin(); it != files_.cend(); ++it) {
        const QString& path = it.key();
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        quint32 parent = 0;
        if (slash >= 0 && !makePath(path.left(slash), &parent))
            return false;
        if (!writeFile(parent, path.mid(slash + 1), it.value()))
            return false;
    }
    log_.debug("sffs block used %u/%u", used_, layout_.blockCount);
    return true;
}
