#pragma once

#include "FlashGeometry.h"
#include "Logger.h"
#include "SffsLayout.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

// Reads an SFFS file system: checks its structure, collects every file by
// path and tells plain files from the pieces of blocked files.
class SffsLoader
{
public:
    explicit SffsLoader(const Logger& log) : log_(log) {}

    // The file the image came from: what is wrong with it is said by its
    // name first (loadFile sets it).
    void setSource(const QString& path) { source_ = path.toUtf8(); }

    // From an FBD2 raw image; the file system starts at LB blockOffset.
    bool loadFlash(const QByteArray& raw, const FlashGeometry& geometry, quint32 blockOffset);
    bool loadFile(const QString& path, quint32 blockSize, quint32 blockOffset);
    bool loadImage(const QByteArray& image, quint32 blockSize, quint32 blockOffset);
    bool parse(const QByteArray& image, quint32 blockSize);

    QByteArray fileContent(const QString& name) const;
    // The stored pieces joined in piece order.
    QByteArray blockedFileData(const QString& name) const;
    // The pieces expanded: the content as it was before compression.
    QByteArray blockedFileContent(const QString& name) const;

    const QStringList& plainFiles() const { return plainFiles_; }
    const QMap<QString, QStringList>& blockedFiles() const { return blockedFiles_; }
    quint32 blockedPieceSize() const { return blockedPieceSize_; }
    const QMap<QString, QByteArray>& files() const { return files_; }
    const QStringList& directories() const { return directories_; }

    // Writes every stored file (pieces as they are stored) under a new
    // directory; paths that would leave it are refused before anything is
    // written.
    bool dumpToDirectory(const QString& dir) const;

private:
    const char* block(quint32 n) const { return blocks_ + quint64(n) * layout_.blockSize; }
    bool walkDirectory(const QString& parentPath, quint32 block, int depth);
    bool walkEntries(const QString& path, const char* entries, quint32 count, int depth);
    bool readFile(const QString& parentPath, quint32 block);
    bool readDataBlocks(QByteArray& out, const char* list, quint32 listCount, quint32 size);
    bool readTable(QByteArray& out, quint32 block, quint32 size);
    bool joinBlockedFiles();
    // "<source>: <what>" (or "<source> <what>" for "is ..."), at error
    // level, before the format's own line; nothing without a source.
    void reason(const QByteArray& what) const;

    Logger log_;
    QByteArray source_;
    QVector<quint8> visited_;
    QStringList directories_;
    QMap<QString, QByteArray> files_;
    const char* blocks_ = nullptr;
    QMap<QString, QStringList> blockedFiles_;
    QStringList plainFiles_;
    SffsLayout layout_;
    quint32 blockedPieceSize_ = 0;
};
