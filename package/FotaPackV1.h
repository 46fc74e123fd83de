#pragma once

#include "FotaBulk.h"
#include "Logger.h"

#include <QByteArray>
#include <QString>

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
