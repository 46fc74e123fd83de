#pragma once

#include "FlashGeometry.h"
#include "Logger.h"

#include <QByteArray>
#include <QString>

// Rebuilds the logical image (LB n at n x LB size) from a raw flash image.
// LBs that no valid PB carries stay 0xFF; of several valid copies of an LB
// the last one in EB and PB order wins.
class FbdevLoader
{
public:
    explicit FbdevLoader(const Logger& log) : log_(log) {}
    virtual ~FbdevLoader() = default;

    // Whether `raw` looks like this layout for `geometry`; logs nothing.
    virtual bool probe(const QByteArray& raw, const FlashGeometry& geometry) = 0;
    virtual bool loadFile(const QString& path, const FlashGeometry& geometry);
    virtual bool load(const QByteArray& raw, const FlashGeometry& geometry) = 0;
    virtual quint32 logicalBlockSize() { return numbers_.lbSize; }
    virtual quint32 logicalBlockCount() { return numbers_.lbCount; }
    virtual QByteArray& image() { return image_; }
    virtual const QByteArray& image() const { return image_; }
    // The file the raw image came from: what is wrong with it is said by
    // its name first (loadFile sets it).
    void setSource(const QString& path) { source_ = path.toUtf8(); }

protected:
    // "<source>: <what>" (or "<source> <what>" when `what` starts with
    // "is "), at error level, before the format's own line; nothing
    // without a source.
    void reason(const QByteArray& what) const;
    // That the raw image is shorter than `least` bytes, for a `what`.
    void tooShort(qint64 size, quint64 least, const char* what) const;

    // The geometry tests both loaders make silently, then the test that the
    // raw image holds every EB the geometry names.
    bool acceptGeometry(const QByteArray& raw, int version);

    Logger log_;
    QByteArray source_;
    FlashGeometry geometry_;
    FbdevNumbers numbers_;
    QByteArray image_;
};

class FbdevLoaderV1 : public FbdevLoader
{
public:
    using FbdevLoader::FbdevLoader;
    bool probe(const QByteArray& raw, const FlashGeometry& geometry) override;
    bool load(const QByteArray& raw, const FlashGeometry& geometry) override;
    void loadEraseBlock(const QByteArray& raw, quint32 eb);
    // The header block of the first erase block in place: a version-1
    // image, whatever another reader makes of it.
    static bool isImage(const QByteArray& raw);
};

class FbdevLoaderV2 : public FbdevLoader
{
public:
    using FbdevLoader::FbdevLoader;
    bool probe(const QByteArray& raw, const FlashGeometry& geometry) override;
    bool load(const QByteArray& raw, const FlashGeometry& geometry) override;
    bool verifyBlock(const char* pb);
    // EBs of the last load that are quick-initialised or hold a free or
    // sound PB. None means the input is not this layout: random bytes
    // load as an image of 0xFF.
    quint32 validEraseBlocks() const { return validEbs_; }
    quint32 eraseBlockCount() const { return numbers_.ebCount; }

private:
    quint8 tag_ = 0;
    quint32 validEbs_ = 0;
};
