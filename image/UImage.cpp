/*
 * Builds and inspects legacy U-Boot images. makeUImage reads an ELF address range into a
 * UImageBuilder, which puts a 64-byte big-endian header in front of the data, and writes the
 * result to a file. printUImageInfo reads such a file back, recomputes both CRCs the way build()
 * made them and logs each header field with its check result.
 */
#include "UImage.h"

#include "Crc32.h"
#include "ElfConvert.h"
#include "FileIo.h"
#include "Format.h"

#include <QDateTime>
#include <QtEndian>

#include <cstring>

namespace {

// Byte offsets of the header fields. The name runs from 32 to the end of the 64-byte header.
enum Offset { kMagicAt = 0, kHeaderCrcAt = 4, kTimeAt = 8, kSizeAt = 12, kLoadAt = 16, kEntryAt = 20,
              kDataCrcAt = 24, kOsAt = 28, kArchAt = 29, kTypeAt = 30, kCompressionAt = 31, kNameAt = 32 };
constexpr int kNameBytes = 32;

} // namespace

UImageBuilder::UImageBuilder(const Logger& logger)
    : logger(logger), timestamp(quint32(QDateTime::currentSecsSinceEpoch()))
{
}

QByteArray UImageBuilder::build()
{
    // Zero-filled so the header CRC field is 0 while the header CRC is computed, and unused name
    // bytes are NUL.
    char h[kHeaderSize] = {};
    qToBigEndian(kMagic, h + kMagicAt);
    qToBigEndian(timestamp, h + kTimeAt);
    qToBigEndian(quint32(data.size()), h + kSizeAt);
    qToBigEndian(loadAddress, h + kLoadAt);
    qToBigEndian(entryAddress, h + kEntryAt);
    // The data CRC covers only the payload, never the header.
    qToBigEndian(crc32(data), h + kDataCrcAt);
    h[kOsAt] = 5;            // Linux
    h[kArchAt] = 2;          // ARM
    h[kTypeAt] = 1;          // standalone program
    h[kCompressionAt] = 0;   // none
    // At most 31 bytes: the last name byte stays zero.
    const QByteArray nameBytes = name.toUtf8().left(kNameBytes - 1);
    memcpy(h + kNameAt, nameBytes.constData(), size_t(nameBytes.size()));
    // The header CRC is computed last, over all 64 bytes while its own field is still zero.
    // Changing any header byte after this line would make the stored value wrong.
    qToBigEndian(crc32(reinterpret_cast<const uchar*>(h), kHeaderSize), h + kHeaderCrcAt);
    image_ = QByteArray(h, kHeaderSize) + data;
    return image_;
}

bool makeUImage(const Logger& logger, const MakeUImageOptions& options)
{
    UImageBuilder builder(logger);
    builder.name = options.name;
    if (options.hasTimestamp)
        builder.timestamp = options.timestamp;

    ElfUtils elf(logger);
    quint32 start = 0, end = 0;
    if (!readElfRange(logger, elf, options, start, end, builder.data))
        return false;
    // The header and the data make one array.
    if (builder.data.size() > kMaxByteArraySize - UImageBuilder::kHeaderSize) {
        logger.error("data from 0x%x to 0x%x is larger than %lld bytes", start, end,
                     static_cast<long long>(kMaxByteArraySize - UImageBuilder::kHeaderSize));
        return false;
    }
    // The load address is the start of the range that was read. The entry point comes from the ELF
    // file, not from the range.
    builder.loadAddress = start;
    builder.entryAddress = elf.entry();
    return writeWholeFile(logger, options.outputPath, builder.build());
}

bool printUImageInfo(const Logger& logger, const QString& path)
{
    QByteArray file;
    if (!readInputFile(logger, path, file))
        return false;
    const char* h = file.constData();
    // 64-bit sum: a size near 4 GiB must not wrap past the check.
    if (file.size() < UImageBuilder::kHeaderSize ||
        quint64(file.size()) < quint64(UImageBuilder::kHeaderSize) + qFromBigEndian<quint32>(h + kSizeAt)) {
        logger.error("uimage file is too short: %s", path.toUtf8().constData());
        return false;
    }
    // Safe to read here, because the check above proved the file holds the header and this many
    // data bytes.
    const quint32 size = qFromBigEndian<quint32>(h + kSizeAt);
    QByteArray header = file.left(UImageBuilder::kHeaderSize);
    // Clears the stored header CRC in a copy, so the recomputed CRC covers the same bytes build()
    // covered.
    qToBigEndian(quint32(0), header.data() + kHeaderCrcAt);
    const quint32 headerCrc = crc32(header);
    const quint32 dataCrc = crc32(reinterpret_cast<const uchar*>(h) + UImageBuilder::kHeaderSize, int(size));
    const quint32 storedHeaderCrc = qFromBigEndian<quint32>(h + kHeaderCrcAt);
    const quint32 storedDataCrc = qFromBigEndian<quint32>(h + kDataCrcAt);
    const quint32 time = qFromBigEndian<quint32>(h + kTimeAt);

    logger.info("magic:  0x%08x", qFromBigEndian<quint32>(h + kMagicAt));
    logger.info("hcrc:   0x%08x %s", storedHeaderCrc, okText(storedHeaderCrc == headerCrc));
    logger.info("time:   %s (%u)",
                QDateTime::fromSecsSinceEpoch(time).toString(Qt::TextDate).toUtf8().constData(), time);
    logger.info("size:   %u", size);
    logger.info("load:   0x%x", qFromBigEndian<quint32>(h + kLoadAt));
    logger.info("entry:  0x%x", qFromBigEndian<quint32>(h + kEntryAt));
    logger.info("dcrc:   0x%08x %s", storedDataCrc, okText(storedDataCrc == dataCrc));
    // The name may fill all 32 bytes with no NUL. memchr stops at 32, so the printed name never
    // reads past the header.
    const char* name = h + kNameAt;
    const void* nul = memchr(name, 0, kNameBytes);
    const int nameLength = nul ? int(static_cast<const char*>(nul) - name) : kNameBytes;
    logger.info("name:   %s", QByteArray(name, nameLength).constData());
    return true;
}
