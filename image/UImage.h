#pragma once

#include "ElfConvert.h"
#include "Logger.h"

#include <QByteArray>
#include <QString>

// A legacy U-Boot image: the 64-byte big-endian header, then the data.
class UImageBuilder
{
public:
    static constexpr quint32 kMagic = 0x27051956;
    static constexpr int kHeaderSize = 64;

    explicit UImageBuilder(const Logger& logger);

    // The header (standalone ARM program, Linux, no compression) and the
    // data; also kept in image().
    QByteArray build();
    const QByteArray& image() const { return image_; }

    Logger logger;
    QString name = "UIMAGE";
    quint32 timestamp = 0;   // the constructor sets the current time
    quint32 loadAddress = 0;
    quint32 entryAddress = 0;
    QByteArray data;

private:
    QByteArray image_;
};

// mkuimage: the range between two symbols with the ELF entry point.
struct MakeUImageOptions : ElfRangeOptions
{
    QString name = "UIMAGE";
    bool hasTimestamp = false;
    quint32 timestamp = 0;
};
bool makeUImage(const Logger& logger, const MakeUImageOptions& options);

// uimageinfo: prints the header and checks both CRCs.
bool printUImageInfo(const Logger& logger, const QString& path);
