/*
 * Reads an SFFS image back into a map from path to content. loadFlash and loadFile feed loadImage,
 * which skips blockOffset blocks and hands a view to parse; parse checks the root block, then
 * walks the tree from block 0 through walkDirectory, walkEntries, readFile, readTable and
 * readDataBlocks, marking every block it reaches in visited_ so a block reached twice fails the
 * load. blocks_ points into the caller's image only during that walk. joinBlockedFiles then groups
 * piece files as the generator does, and the accessors and dumpToDirectory work from the resulting
 * maps.
 */
#include "SffsLoader.h"

#include "ByteReader.h"
#include "FbdevLoader.h"
#include "FileIo.h"
#include "Format.h"
#include "LzmarCodec.h"

#include <QDir>
#include <QFileInfo>

namespace {

QString sffsEntryPath(const QString& parentPath, const char* nameField)
{
    // A name filling all 64 bytes has no NUL; qstrnlen stops at the field's end either way.
    const int length = int(qstrnlen(nameField, sffs::kNameSize));
    QString name = QString::fromUtf8(nameField, length);
    QString path = parentPath.isEmpty() ? name : QString("%1/%2").arg(parentPath, name);
    // A backslash inside a stored name becomes a separator, so the dump's path check sees it as
    // two components.
    return path.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

} // namespace

void SffsLoader::reason(const QByteArray& what) const
{
    // Messages starting with "is " or "holds " follow the source name as a sentence, the rest
    // after a colon; with no source set nothing is said.
    if (!source_.isEmpty())
        log_.error("%s%s%s", source_.constData(), what.startsWith("is ") || what.startsWith("holds ") ? " " : ": ",
                   what.constData());
}

bool SffsLoader::loadFlash(const QByteArray& raw, const FlashGeometry& geometry, quint32 blockOffset)
{
    FbdevLoaderV2 loader(log_);
    loader.setSource(QString::fromUtf8(source_));
    if (!loader.load(raw, geometry)) {
        log_.error("failed to load flash block device image");
        return false;
    }
    // An image of no valid erase block loads as one of 0xFF, which holds
    // no root block: what it is instead is the better news.
    if (loader.validEraseBlocks() == 0 && !source_.isEmpty()) {
        reason(formatByteArray("holds no valid erase block (0 of %u)", loader.eraseBlockCount()));
        // The hint is given besides the zero-block message, and the load still fails.
        if (FbdevLoaderV1::isImage(raw))
            reason(formatByteArray("is a version-1 flash image (FBD1): fbdevdump1 reads it, then sffsdump --blocksize "
                                   "0x%x its logical image",
                                   quint32(ByteReader::u16At(raw.constData() + 24))));
        log_.error("failed to load flash block device image");
        return false;
    }
    return loadImage(loader.image(), loader.logicalBlockSize(), blockOffset);
}

bool SffsLoader::loadFile(const QString& path, quint32 blockSize, quint32 blockOffset)
{
    QByteArray image;
    const ReadStatus read = readWholeFile(path, image);
    if (!read) {
        logReadFailure(log_, path, read, "failed to open \"%s\" for read");
        return false;
    }
    // A source set earlier by the caller is kept.
    if (source_.isEmpty())
        setSource(path);
    return loadImage(image, blockSize, blockOffset);
}

bool SffsLoader::loadImage(const QByteArray& image, quint32 blockSize, quint32 blockOffset)
{
    // The image must reach past the whole block at blockOffset: offset 2 with blocks of 512 needs
    // at least 1536 bytes.
    if ((quint64(blockOffset) + 1) * blockSize > quint64(image.size())) {
        const quint64 least = (quint64(blockOffset) + 1) * blockSize;
        reason(image.isEmpty() ? formatByteArray("is empty: an SFFS image of at least %llu bytes (block %u of %u "
                                                 "bytes) expected",
                                                 least, blockOffset, blockSize)
                               : formatByteArray("%d bytes, an SFFS image to block %u of %u bytes holds %llu",
                                                 image.size(), blockOffset, blockSize, least));
        log_.error("image size is less than one block, image size %d, block size %u, block offset %u", image.size(),
                   blockSize, blockOffset);
        return false;
    }
    const quint64 start = quint64(blockOffset) * blockSize;
    // fromRawData copies nothing, so the view is valid only while image lives; parse keeps blocks_
    // no longer than its own call.
    const QByteArray view = QByteArray::fromRawData(image.constData() + start, int(image.size() - start));
    return parse(view, blockSize);
}

bool SffsLoader::parse(const QByteArray& image, quint32 blockSize)
{
    // Cleared first so a failed parse leaves no pointer into the image.
    blocks_ = nullptr;
    if (image.size() < 8 || ByteReader::u32At(image.constData()) != sffs::kTagRoot ||
        ByteReader::u32At(image.constData() + 4) != sffs::kVersion) {
        if (image.size() < 8)
            reason(formatByteArray("block 0: %d bytes, a root block (ROOT, version 0x%08x) expected", image.size(),
                                   sffs::kVersion));
        else
            reason(formatByteArray("block 0: tag 0x%08x version 0x%08x, a root block (ROOT, version 0x%08x) expected",
                                   ByteReader::u32At(image.constData()), ByteReader::u32At(image.constData() + 4),
                                   sffs::kVersion));
        log_.error("root block invalid");
        return false;
    }
    // An image of 8 to 11 bytes reads as block size 0, which fails the minimum check below.
    const quint32 readSize = image.size() >= 12 ? ByteReader::u32At(image.constData() + 8) : 0;
    if (blockSize != readSize) {
        reason(formatByteArray("block 0: block size %u, %u given", readSize, blockSize));
        log_.error("block size mismatch, given %u read %u", blockSize, readSize);
        return false;
    }
    if (blockSize < sffs::kMinBlockSize) {
        reason(formatByteArray("block 0: block size %u, at least %u expected", blockSize, sffs::kMinBlockSize));
        log_.error("invalid block size %u", blockSize);
        return false;
    }
    // Byte 12 is in range: a block size of at least 97 was read from byte 8.
    const quint32 blockCount = ByteReader::u32At(image.constData() + 12);
    // The 64-bit product keeps a large count from wrapping past the check.
    if (quint64(blockSize) * blockCount > quint64(image.size())) {
        reason(formatByteArray("block 0: %u blocks of %u bytes, the image holds %d bytes", blockCount, blockSize,
                               image.size()));
        log_.error("image is incomplete");
        return false;
    }
    layout_ = SffsLayout::make(blockSize, blockCount);
    log_.debug("block_size = %u", blockSize);
    log_.debug("block_count = %u", blockCount);
    log_.verbose("tiny file max = %u", layout_.tinyFileMax);
    log_.verbose("small file max = %u", layout_.smallFileMax);
    log_.verbose("large file max = %u", layout_.largeFileMax);

    blocks_ = image.constData();
    // One flag per block, 0 or 1; the bound check above keeps blockCount within the image, so the
    // int size holds.
    visited_ = QVector<quint8>(int(blockCount), 0);
    directories_.clear();
    files_.clear();
    blockedFiles_.clear();
    plainFiles_.clear();
    blockedPieceSize_ = 0;
    // Blocked files are grouped only after the whole tree was read without error.
    const bool ok = walkDirectory(QString(), 0, 0) && joinBlockedFiles();
    blocks_ = nullptr;
    if (!ok)
        return false;
    log_.debug("used block count: %d", int(visited_.count(1)));
    return true;
}

bool SffsLoader::walkDirectory(const QString& parentPath, quint32 n, int depth)
{
    // Checked before marking: a child slot pointing back to block 0 or to any directory already
    // walked is refused, which also ends loops.
    if (n >= layout_.blockCount || visited_[int(n)]) {
        reason(n >= layout_.blockCount
                   ? formatByteArray("block %u: a directory past the %u blocks", n, layout_.blockCount)
                   : formatByteArray("block %u: a directory listed twice", n));
        log_.error("invalid block number");
        return false;
    }
    visited_[int(n)] = 1;
    const char* b = block(n);
    // The root's tag was checked in parse; it has no name, so its children sit at the root's path.
    if (n == 0)
        return walkEntries(QString(), b + sffs::kRootChildren, layout_.rootChildMax, depth);
    if (ByteReader::u32At(b) != sffs::kTagDir) {
        reason(formatByteArray("block %u: tag 0x%08x, a directory (DIRE) expected", n, ByteReader::u32At(b)));
        log_.error("directory tag mismatch");
        return false;
    }
    const QString path = sffsEntryPath(parentPath, b + 4);
    directories_.append(path);
    return walkEntries(path, b + sffs::kEntryChildren, layout_.dirChildMax, depth);
}

bool SffsLoader::walkEntries(const QString& path, const char* entries, quint32 count, int depth)
{
    for (quint32 i = 0; i < count; ++i) {
        const quint16 n = ByteReader::u16At(entries + 2 * i);
        // The stored child count is not read: every slot up to the layout's maximum is scanned,
        // and empty ones skipped.
        if (n == sffs::kEmpty)
            continue;
        // An out-of-range number in a slot is only logged, unlike in readFile and the data lists.
        if (n >= layout_.blockCount) {
            log_.verbose("invalid block number %d, ignored", n);
            continue;
        }
        const quint32 tag = ByteReader::u32At(block(n));
        // The generator's limit: every level lengthens the path of
        // everything below it, and a crafted chain of directories would
        // otherwise turn a small image into gigabytes of path text.
        if ((tag == sffs::kTagDir || tag == sffs::kTagFile) && depth + 1 > sffs::kMaxPathDepth) {
            reason(formatByteArray("block %u: an entry of %s nested deeper than %d levels", quint32(n),
                                   path.isEmpty() ? "/" : utf8(path).constData(), sffs::kMaxPathDepth));
            log_.error("directory nesting too deep");
            return false;
        }
        bool ok;
        if (tag == sffs::kTagDir) {
            ok = walkDirectory(path, n, depth + 1);
        } else if (tag == sffs::kTagFile) {
            ok = readFile(path, n);
        } else {
            reason(formatByteArray("block %u: tag 0x%08x in the index of %s, a directory or file expected",
                                   quint32(n), tag, path.isEmpty() ? "/" : utf8(path).constData()));
            log_.error("invalid block %d in directory index", n);
            return false;
        }
        if (!ok)
            return false;
    }
    return true;
}

bool SffsLoader::readFile(const QString& parentPath, quint32 n)
{
    if (n >= layout_.blockCount) {
        log_.error("invalid file block number %d", int(n));
        return false;
    }
    const char* b = block(n);
    if (ByteReader::u32At(b) != sffs::kTagFile) {
        log_.error("file block %d tag mismatch", int(n));
        return false;
    }
    // The tag is checked before the visited flag, so a slot naming a non-file block reports a tag
    // mismatch.
    if (visited_[int(n)]) {
        log_.error("block %d double linked", int(n));
        return false;
    }
    visited_[int(n)] = 1;
    const QString path = sffsEntryPath(parentPath, b + 4);
    const quint32 size = ByteReader::u32At(b + 68);
    log_.debug("file \"%s\" size %u", utf8(path).constData(), size);

    const quint32 bs = layout_.blockSize;
    const char* list = b + sffs::kEntryChildren;
    QByteArray content;
    // The size field picks the storage as writeFile does: a tiny file's bytes sit inline after the
    // 96-byte header.
    if (size <= layout_.tinyFileMax) {
        content = QByteArray(list, int(size));
    } else if (size <= layout_.smallFileMax) {
        // A small file's slots list its data blocks directly.
        if (!readDataBlocks(content, list, layout_.fileBlockMax, size))
            return false;
    } else if (size <= layout_.largeFileMax) {
        // For B 512, size 200000 needs 391 data blocks and two tables of 254 entries; the first
        // table reads 130048 bytes, the second the 69952 left.
        const quint64 dataBlocks = (quint64(size) + bs - 1) / bs;
        const quint64 tables = (dataBlocks + layout_.tableEntryMax - 1) / layout_.tableEntryMax;
        // More tables than file slots would read table numbers beyond the slot list.
        if (tables > layout_.fileBlockMax) {
            log_.error("invalid file size %u", size);
            return false;
        }
        const quint64 chunk = quint64(layout_.tableEntryMax) * bs;
        for (quint32 t = 0; t < tables; ++t) {
            const quint64 remaining = size - quint64(content.size());
            if (!readTable(content, ByteReader::u16At(list + 2 * t), quint32(qMin(chunk, remaining))))
                return false;
        }
    } else {
        log_.error("invalid file size %u", size);
        return false;
    }
    // A second entry of the same path replaces the first.
    files_[path] = content;
    return true;
}

bool SffsLoader::readDataBlocks(QByteArray& out, const char* list, quint32 listCount, quint32 size)
{
    const quint32 bs = layout_.blockSize;
    quint32 i = 0;
    while (size > 0) {
        // Past the list a number reads as empty, which the next check refuses, so a size the slots
        // cannot cover fails instead of reading beyond the list.
        const quint16 n = i < listCount ? ByteReader::u16At(list + 2 * i) : sffs::kEmpty;
        ++i;
        if (n >= layout_.blockCount || visited_[n]) {
            log_.error("invalid data block number %d", n);
            return false;
        }
        visited_[n] = 1;
        // Only the last block of a file is read in part.
        const quint32 take = qMin(bs, size);
        out.append(block(n), int(take));
        size -= take;
    }
    return true;
}

bool SffsLoader::readTable(QByteArray& out, quint32 n, quint32 size)
{
    log_.verbose("scan tab %u, remain size %u", n, size);
    if (n >= layout_.blockCount) {
        log_.error("invalid tab block number %d", int(n));
        return false;
    }
    // Unlike readFile, the visited flag is checked before the tag here.
    if (visited_[int(n)]) {
        log_.error("block %d double linked", int(n));
        return false;
    }
    visited_[int(n)] = 1;
    const char* b = block(n);
    if (ByteReader::u32At(b) != sffs::kTagTable) {
        log_.error("tab block %d tag mismatch", int(n));
        return false;
    }
    return readDataBlocks(out, b + sffs::kTableEntries, layout_.tableEntryMax, size);
}

bool SffsLoader::joinBlockedFiles()
{
    // The same grouping and size rule the generator enforced; a mismatch fails the whole load.
    const SffsBlockedFiles set = sffsGroupBlockedFiles(files_);
    blockedFiles_ = set.pieces;
    plainFiles_ = set.plain;
    blockedPieceSize_ = set.pieceSize;
    log_.debug("blocked data size %u", blockedPieceSize_);
    for (auto it = blockedFiles_.cbegin(); it != blockedFiles_.cend(); ++it) {
        const QString bad = set.sizeMismatch(it.key());
        if (!bad.isEmpty()) {
            log_.error("blocked data size mismatch \"%s\" %u, expect %u", utf8(bad).constData(),
                       set.rawSizes.value(bad), blockedPieceSize_);
            return false;
        }
        log_.debug("blocked file \"%s\" count %d", utf8(it.key()).constData(), it.value().size());
    }
    return true;
}

QByteArray SffsLoader::fileContent(const QString& name) const
{
    QString path = name;
    return files_.value(path.replace(QLatin1Char('\\'), QLatin1Char('/')));
}

QByteArray SffsLoader::blockedFileData(const QString& name) const
{
    QByteArray out;
    // The raw piece streams, joined in sorted piece order and not decompressed; an unknown name
    // gives an empty array.
    for (const QString& piece : blockedFiles_.value(name))
        out.append(files_.value(piece));
    return out;
}

QByteArray SffsLoader::blockedFileContent(const QString& name) const
{
    QList<QByteArray> pieces;
    for (const QString& piece : blockedFiles_.value(name))
        pieces.append(files_.value(piece));
    // An unknown name returns empty without calling the codec.
    if (pieces.isEmpty())
        return QByteArray();
    return lzmarDecompressPieces(pieces);
}

bool SffsLoader::dumpToDirectory(const QString& dir) const
{
    // A name taken by anything else fails below, with the system's cause.
    if (QFileInfo(dir).isDir()) {
        log_.error("directory already exists: %s", utf8(dir).constData());
        return false;
    }
    // Paths come from inside the image: the generator's rule keeps every
    // component a plain name, so nothing lands outside dir.
    for (auto it = files_.cbegin(); it != files_.cend(); ++it) {
        // Every path is checked before anything is created, so a bad one leaves no files on disk.
        if (sffs::checkPath(it.key()) != sffs::PathCheck::Ok) {
            log_.error("unsafe file path \"%s\"", utf8(it.key()).constData());
            return false;
        }
    }
    // The folder is made whole under a temporary name and renamed into
    // place with everything in it: a failure leaves no folder behind.
    OutputFileSet files(log_);
    if (!files.makePath(dir)) {
        log_.error("failed to create directory %s%s", utf8(dir).constData(), errorCause(files.pathError()).constData());
        return false;
    }
    const QDir root(dir);
    for (auto it = files_.cbegin(); it != files_.cend(); ++it) {
        const QString& path = it.key();
        log_.debug("dump file \"%s\", size %d", utf8(path).constData(), it.value().size());
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        OutputFile& out = files.output(root.filePath(path));
        // Each file's parent directories are made first; the chain stops at the first step that
        // fails.
        const bool ok = (slash < 0 || files.makePath(root.filePath(path.left(slash)))) && out.open() &&
                        out.write(it.value()) && out.finishWriting();
        if (!ok) {
            // No descriptor or no space left is told as such.
            log_.error("failed to open \"%s\" for write%s", utf8(path).constData(),
                       errorCause(out.error() ? out.error() : files.pathError()).constData());
            return false;
        }
    }
    // Only here does the finished folder appear under its name.
    return files.commit();
}
