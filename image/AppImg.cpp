/*
 * Finishes and inspects application images. makeAppImg takes the bytes between two ELF symbols,
 * checks the magic, stamps the size and CRC words with finishAppImage, and writes the file.
 * printAppImgInfo reads the header words back and computes the CRC again the same way, with the
 * CRC word zeroed. It then logs each field and every slot, so that a stored CRC that no longer
 * matches shows as failed.
 */
#include "AppImg.h"

#include "ByteReader.h"
#include "ByteWriter.h"
#include "Crc32.h"
#include "ElfConvert.h"
#include "FileIo.h"

using namespace AppImg;

// printAppImgInfo names each slot's type through this table.
const EnumNameTable appImageSlotTypeTable = {
    {1, "COPY"},
    {2, "STUB"},
    {3, "BSS"},
    {4, "XIP"},
};

bool finishAppImage(QByteArray& image)
{
    // Twelve bytes cover the magic, size and CRC words; a shorter image has no room for the words
    // written below.
    if (image.size() < 12 || ByteReader::u32At(image.constData()) != kMagic)
        return false;
    // The size is written before the CRC is computed, so the CRC covers the size as well.
    ByteWriter::putU32(image.data() + kSizeAt, quint32(image.size()));
    // Zeroing the CRC word first makes the CRC depend only on the rest of the image, which is how
    // printAppImgInfo checks it.
    ByteWriter::putU32(image.data() + kCrcAt, quint32(0));
    ByteWriter::putU32(image.data() + kCrcAt, crc32(image));
    return true;
}

bool makeAppImg(const Logger& logger, const MakeAppImgOptions& options)
{
    ElfUtils elf(logger);
    quint32 start = 0, end = 0;
    QByteArray image;
    if (!readElfRange(logger, elf, options, start, end, image))
        return false;
    if (!finishAppImage(image)) {
        logger.error("elf is not an appimg");
        return false;
    }
    return writeWholeFile(logger, options.outputPath, image);
}

bool printAppImgInfo(const Logger& logger, const QString& path)
{
    QByteArray file;
    if (!readInputFile(logger, path, file))
        return false;
    // The last slot starts at 32 + 5 * 16 = 112 and ends at 128, so this length check keeps every
    // header read inside the file.
    if (file.size() < kHeaderSize) {
        logger.error("appimg file is too short: %s", path.toUtf8().constData());
        return false;
    }
    auto u32 = [&](int at) { return ByteReader::u32At(file.constData() + at); };
    const quint32 storedCrc = u32(kCrcAt);
    // The CRC is checked on a copy, so the stored word is still there to print.
    QByteArray zeroed = file;
    ByteWriter::putU32(zeroed.data() + kCrcAt, quint32(0));
    const quint32 crc = crc32(zeroed);

    logger.info("magic:      0x%08x", u32(0));
    logger.info("size:       %u", u32(kSizeAt));
    logger.info("crc:        0x%08x %s", storedCrc, storedCrc == crc ? "OK" : "failed");
    // The stub version is printed as its high and low 16 bits: 0x00020003 prints 2.3.
    logger.info("stub:       %u.%u", u32(kStubVersionAt) >> 16, u32(kStubVersionAt) & 0xFFFF);
    logger.info("entry:      0x%x", u32(kEntryAt));
    logger.info("exit:       0x%x", u32(kExitAt));
    for (int i = 0; i < kSlotCount; ++i) {
        const int slot = kSlotsAt + i * kSlotSize;
        const quint32 type = u32(slot);
        // A type word of zero marks an unused slot, and its other words are not shown.
        if (type == 0) {
            logger.info("#%d:         (empty)", i);
            continue;
        }
        logger.info("#%d:         %s %u/%u/0x%x", i, enumName(int(type), appImageSlotTypeTable).toUtf8().constData(),
                    u32(slot + 4), u32(slot + 8), u32(slot + 12));
    }
    return true;
}
