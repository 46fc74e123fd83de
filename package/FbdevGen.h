#pragma once

#include "FlashGeometry.h"
#include "Logger.h"

#include <QByteArray>

// Builds the raw image of a flash block device from partitions of logical
// blocks. Physical blocks are filled strictly in order across all
// partitions.
class FbdevGen
{
public:
    explicit FbdevGen(const Logger& log) : log_(log) {}
    virtual ~FbdevGen() = default;

    virtual bool setGeometry(const FlashGeometry& geometry) = 0;
    // Writes `data` (whole LBs, possibly fewer than lbCount) as the LBs
    // startLb, startLb + 1, ... into the next free PBs.
    virtual bool addPartition(quint32 startLb, quint32 lbCount, const QByteArray& data) = 0;
    virtual quint32 logicalBlockCount() { return numbers_.lbCount; }
    virtual quint32 logicalBlockSize() { return numbers_.lbSize; }
    virtual QByteArray& image() { return image_; }

protected:
    // The checks and numbers both layouts share; false after logging why.
    bool startGeometry(const FlashGeometry& geometry, int version);
    bool checkPartition(quint32 startLb, quint32 lbCount, const QByteArray& data) const;

    Logger log_;
    FlashGeometry geometry_;
    FbdevNumbers numbers_;
    QByteArray image_;
    quint32 pbWritten_ = 0;
};

// FBD1: PB 0 of every EB that holds data is a header with the table of the
// LBs in the other PBs.
class FbdevGenV1 : public FbdevGen
{
public:
    using FbdevGen::FbdevGen;
    bool setGeometry(const FlashGeometry& geometry) override;
    bool addPartition(quint32 startLb, quint32 lbCount, const QByteArray& data) override;
    bool writeBlock(quint32 lb, const char* data);
};

// FBD2: every PB carries the geometry tag, its LB number and a CRC-32.
class FbdevGenV2 : public FbdevGen
{
public:
    using FbdevGen::FbdevGen;
    bool setGeometry(const FlashGeometry& geometry) override;
    bool addPartition(quint32 startLb, quint32 lbCount, const QByteArray& data) override;

private:
    quint8 tag_ = 0;
};

// The check word of an FBD2 PB: CRC-32 of all but its last 4 bytes, kept
// away from the erased and zeroed values.
quint32 fbdevPbCheck(const char* pb, quint32 pbSize);
