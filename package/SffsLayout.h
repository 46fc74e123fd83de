#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// The numbers of an SFFS file system that follow from its block size B and
// block count C. The size limits are computed exactly and capped at the
// largest size the 32-bit size field can hold.
struct SffsLayout
{
    quint32 blockSize = 0;
    quint32 blockCount = 0;
    quint32 tinyFileMax = 0;
    quint32 smallFileMax = 0;
    quint32 largeFileMax = 0;
    quint32 rootChildMax = 0;
    quint32 dirChildMax = 0;
    quint32 fileBlockMax = 0;
    quint32 tableEntryMax = 0;

    // B must be at least kMinBlockSize.
    static SffsLayout make(quint32 blockSize, quint32 blockCount);
};

namespace sffs {
constexpr quint32 kMinBlockSize = 97;
constexpr quint32 kVersion = 0x00010001;
constexpr quint32 kTagRoot = 0x544F4F52;  // "ROOT"
constexpr quint32 kTagDir = 0x45524944;   // "DIRE"
constexpr quint32 kTagFile = 0x454C4946;  // "FILE"
constexpr quint32 kTagTable = 0x4C424154; // "TABL"
constexpr quint16 kEmpty = 0xFFFF;
constexpr int kNameSize = 64;
constexpr quint32 kRootChildren = 32;
constexpr quint32 kEntryChildren = 96;
constexpr quint32 kTableEntries = 4;

// Whether a path names a piece of a blocked file: it ends in a dot and
// three digits after its first character.
bool isPieceName(const QString& path);

// Piece numbers the readers recognise: three digits, so at most 1000.
constexpr quint32 kMaxPieces = 1000;

// Paths hold at most this many components: far above any real layout, and
// it keeps the path texts a crafted image can make bounded.
constexpr int kMaxPathDepth = 32;

enum class PathCheck { Ok, BadName, TooDeep };

// The one rule for paths ('/' separated) that the generator writes and the
// reader dumps: every component a plain name on the host (not empty, "."
// or "..", no NUL), at most kMaxPathDepth components.
PathCheck checkPath(const QString& path);
} // namespace sffs

// Files sorted into plain files and the pieces of blocked files, by the
// one rule the reader joins them with and the generator checks them by.
struct SffsBlockedFiles
{
    QMap<QString, QStringList> pieces; // blocked file -> its piece paths, sorted
    QStringList plain;                 // the other paths, in path order
    quint32 pieceSize = 0;             // the largest raw size of any piece
    QMap<QString, quint32> rawSizes;   // by piece path

    // The first piece of `name`, but its last, whose raw size is not
    // pieceSize (the reader refuses the image then), or an empty text.
    QString sizeMismatch(const QString& name) const;
};
SffsBlockedFiles sffsGroupBlockedFiles(const QMap<QString, QByteArray>& files);

// The next piece's path: boot.bin.004 -> boot.bin.005, x.999 -> x.1000.
QString sffsNextPieceName(const QString& pieceName);
