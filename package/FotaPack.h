#pragma once

#include "FotaBulk.h"
#include "Logger.h"

#include <QByteArray>
#include <QList>
#include <QString>

// "%1/%2" with backslashes turned into slashes and runs of slashes joined.
QString joinPath(const QString& dir, const QString& name);

// Collects the changes of a format 2 pack ("QVMOTA02"), builds the pack and
// verifies it by replaying every bulk against the changes.
class FotaPackBuilder
{
public:
    FotaPackBuilder(const Logger& logger, bool force, const QString& oldVersion, const QString& newVersion);

    static constexpr quint32 kFixedHeaderSize = 36;

    // Flash, plain-file and blocked-file changes with equal contents are
    // dropped unless `force` is set.
    void addFlashPatch(const QByteArray& oldData, const QByteArray& newData, uint flashName, uint base,
                       uint blockSize, uint bundleBlocks);
    void addPlainFilePatch(const QByteArray& oldData, const QByteArray& newData, const QString& dir,
                           const QString& name, uint blockSize);
    void addBlockedFilePatch(const QByteArray& oldStored, const QByteArray& oldData, const QByteArray& newData,
                             const QString& dir, const QString& name, uint blockSize);
    void addInsertFile(const QString& dir, const QString& name, const QByteArray& content);
    void addRemoveFile(const QString& dir, const QString& name, const QByteArray& oldContent);
    // One flash region from two single-region lod images.
    bool addLodPatch(const QString& oldPath, const QString& newPath, uint blockSize, uint bundleBlocks);

    QByteArray build();
    bool verify(const QByteArray& pack);

    Logger logger;
    bool force = false;
    QList<FotaPatchItem> items;
    QString oldVersion;
    QString newVersion;

private:
    bool replayBundles(const QByteArray& pack, quint32 tableOffset, quint32 bundleCount,
                       const FotaPatchItem& item);
};

// Loads, prepares and checks an old and a new lod image that each hold one
// region at the same address; the regions' address and contents go out.
bool loadLodPair(const Logger& logger, const QString& oldPath, const QString& newPath, quint32& address,
                 QByteArray& oldData, QByteArray& newData);

// Flash name "SFL1": the characters in written order, the first lowest.
constexpr quint32 kLodFlashName = quint32('S') | quint32('F') << 8 | quint32('L') << 16 | quint32('1') << 24;
