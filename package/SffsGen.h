#pragma once

#include "Logger.h"
#include "SffsLayout.h"

#include <QByteArray>
#include <QMap>
#include <QString>

// Builds an SFFS file system image from files; `generate` lays them out in
// path order whatever the order they were added in.
class SffsGen
{
public:
    explicit SffsGen(const Logger& log) : log_(log) {}

    bool setLayout(quint32 blockSize, quint32 blockCount);
    bool addFile(const QString& path, const QByteArray& data);
    // The local file cut into pieces of pieceSize raw bytes, each an lzmar
    // stream stored as "path.%03d".
    bool addBlockedFile(const QString& localPath, const QString& path, quint32 pieceSize);
    bool generate();
    // A local file for addFile, read no further than the layout's blocks
    // hold; false after saying why ("too many blocks" for a larger one).
    bool readLocalFile(const QString& localPath, QByteArray& data) const
    {
        return readLocalFile(localPath, quint64(layout_.blockSize) * layout_.blockCount, data);
    }
    // Only the blocks used.
    QByteArray image() const { return image_.left(int(quint64(used_) * layout_.blockSize)); }

private:
    // The path rule shared with the reader; false after logging why.
    bool checkPathRule(const QString& path) const;
    // The rule, and no file where a directory of another path stands (or
    // the reverse).
    bool checkNewPath(const QString& path) const;
    // The same, where more than `most` bytes need more blocks than there are.
    bool readLocalFile(const QString& localPath, quint64 most, QByteArray& data) const;
    char* block(quint32 n) { return image_.data() + quint64(n) * layout_.blockSize; }
    bool allocBlock(quint32* n);
    bool addChild(quint32 parent, quint32 child);
    bool makePath(const QString& path, quint32* dirBlock);
    bool makeDirectory(quint32 parent, const QString& name);
    bool writeFile(quint32 parent, const QString& name, const QByteArray& data);

    Logger log_;
    SffsLayout layout_;
    QMap<QString, QByteArray> files_;
    QMap<QString, int> dirs_;
    QByteArray image_;
    quint32 used_ = 0;
};
