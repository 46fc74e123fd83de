#pragma once

#include "FotaBulk.h"
#include "Logger.h"

#include <QByteArray>
#include <QString>

// The fixed header of a format 1 pack after its magic.
struct FotaPackV1Head {
    quint32 oldCrc = 0;
    quint32 base = 0;
    quint32 oldSize = 0;
    quint32 compCrc = 0;
    quint32 compSize = 0;

    // False when the pack is shorter than the header.
    bool read(const QByteArray& pack);
};

// The single-region pack of format 1 ("QVMOTA01"): one region from a pair of
// lod images, all blocks in one LZMA stream.
class FotaPackBuilderV1
{
public:
    explicit FotaPackBuilderV1(const Logger& logger) : logger(logger) {}

    static constexpr quint32 kHeaderSize = BulkPatchV1::kHeaderSize;

    bool setLodPair(const QString& oldPath, const QString& newPath, uint blockSize);
    QByteArray build();
    bool verify(const QByteArray& pack);

    Logger logger;
    FotaPatchItem item;
};
