/*
 * Turns a block size and count into the limits of a layout, and holds the rules the generator and
 * loader share: which paths are allowed, which names are pieces, and how pieces are grouped by the
 * name before their ending, each piece's first four bytes read as its raw size.
 */
#include "SffsLayout.h"

#include "ByteReader.h"

#include <QStringList>

#include <algorithm>

namespace {

// Clamps a 64-bit product so a limit past the 32-bit size field reads as that field's largest
// value.
quint32 cap(quint64 v) { return quint32(std::min<quint64>(v, 0xFFFFFFFFu)); }

} // namespace

SffsLayout SffsLayout::make(quint32 blockSize, quint32 blockCount)
{
    SffsLayout l;
    const quint64 b = blockSize;
    l.blockSize = blockSize;
    l.blockCount = blockCount;
    // The subtractions are header sizes (96 for DIRE and FILE, 32 for the root, 4 for a table),
    // each slot a two-byte block number; for B 512 they give 416 tiny bytes, 240 root slots, 208
    // directory and file slots and 254 table entries.
    l.tinyFileMax = blockSize - 96;
    l.rootChildMax = (blockSize - 32) / 2;
    l.dirChildMax = (blockSize - 96) / 2;
    l.fileBlockMax = (blockSize - 96) / 2;
    l.tableEntryMax = (blockSize - 4) / 2;
    const quint64 small = b * l.fileBlockMax;
    l.smallFileMax = cap(small);
    // For B 512: 512 × 208 = 106496 small, times 254 = 27049984 large; the product is taken in 64
    // bits before cap.
    l.largeFileMax = cap(small * l.tableEntryMax);
    return l;
}

namespace sffs {

bool isPieceName(const QString& path)
{
    const int n = path.size();
    if (n < 5 || path.at(n - 4) != QLatin1Char('.'))
        return false;
    for (int i = n - 3; i < n; ++i)
        if (path.at(i) < QLatin1Char('0') || path.at(i) > QLatin1Char('9'))
            return false;
    return true;
}

PathCheck checkPath(const QString& path)
{
    const QStringList parts = path.split(QLatin1Char('/'));
    for (const QString& part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..") ||
            part.contains(QChar(0)) || part.contains(QLatin1Char('\\')))
            return PathCheck::BadName;
    }
    return parts.size() > kMaxPathDepth ? PathCheck::TooDeep : PathCheck::Ok;
}

} // namespace sffs

SffsBlockedFiles sffsGroupBlockedFiles(const QMap<QString, QByteArray>& files)
{
    SffsBlockedFiles set;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        // A piece too short to hold its raw size cannot be an lzmar stream.
        if (sffs::isPieceName(it.key()) && it.value().size() >= 4) {
            const quint32 rawSize = ByteReader::u32At(it.value().constData());
            set.rawSizes.insert(it.key(), rawSize);
            // Dropping the last four characters strips ".NNN", so "a.bin.003" joins the group
            // "a.bin".
            set.pieces[it.key().left(it.key().size() - 4)].append(it.key());
            set.pieceSize = std::max(set.pieceSize, rawSize);
        } else {
            set.plain.append(it.key());
        }
    }
    for (QStringList& pieces : set.pieces)
        std::sort(pieces.begin(), pieces.end());
    return set;
}

QString SffsBlockedFiles::sizeMismatch(const QString& name) const
{
    const QStringList list = pieces.value(name);
    // The last piece is skipped since it may be shorter than the rest.
    for (int i = 0; i + 1 < list.size(); ++i)
        if (rawSizes.value(list.at(i)) != pieceSize)
            return list.at(i);
    return QString();
}

QString sffsNextPieceName(const QString& pieceName)
{
    const int number = pieceName.right(3).toInt();
    return pieceName.left(pieceName.size() - 4) + QString::asprintf(".%03d", number + 1);
}
