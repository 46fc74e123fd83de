/*
 * Turns a linked ELF into images. Each command loads the file, finds a start and an end symbol,
 * and takes the bytes between them. It then writes them as a lod file with one packet, as a raw
 * binary, or as ROM hex text with one 32-bit word per line, split into one or more blocks. Every
 * failure logs an error and returns false.
 */
#include "ElfConvert.h"

#include "ByteReader.h"
#include "FileIo.h"
#include "Format.h"
#include "LodConvert.h"
#include "LodFile.h"
#include "NumberedFiles.h"

bool loadElfFile(const Logger& logger, ElfUtils& elf, const QString& path)
{
    // The ELF library is set up before every load; when that fails, no file is read.
    if (!ElfUtils::initLibrary(logger))
        return false;
    return elf.load(path);
}

namespace {

// The line before the closing one names the file and the option that gave
// the name: "failed to find symbol, X" says neither.
void logMissingSymbol(const Logger& logger, const ElfUtils& elf, const char* option, const QString& name)
{
    const QByteArray shown = name.toUtf8();
    logger.error("%s: %s: no such symbol in its symbol table (%s)", elf.path().constData(), shown.constData(),
                 option);
    logger.error("failed to find symbol, %s", shown.constData());
}

} // namespace

bool extractElfRange(const Logger& logger, const ElfUtils& elf, const QString& startSymbol,
                     const QString& endSymbol, quint32& start, quint32& end, QByteArray& data)
{
    if (!elf.findSymbol(startSymbol, start)) {
        logMissingSymbol(logger, elf, "--start", startSymbol);
        return false;
    }
    if (!elf.findSymbol(endSymbol, end)) {
        logMissingSymbol(logger, elf, "--end", endSymbol);
        return false;
    }
    data = elf.readRange(start, end);
    // An empty result counts as failure, whether the range was empty or could not be read.
    if (data.isEmpty()) {
        logger.error("failed to extract data from 0x%x to 0x%x", start, end);
        return false;
    }
    return true;
}

bool readElfRange(const Logger& logger, ElfUtils& elf, const ElfRangeOptions& options, quint32& start,
                  quint32& end, QByteArray& data)
{
    // The && stops at a failed load, so no symbol is looked up in a file that was never read.
    return loadElfFile(logger, elf, options.elfPath)
        && extractElfRange(logger, elf, options.startSymbol, options.endSymbol, start, end, data);
}

bool elfToLod(const Logger& logger, const ElfToLodOptions& options)
{
    LodFile lod(logger);
    for (const QString& param : options.params) {
        const QStringList parts = param.split('=');
        // Exactly one '=' is allowed, so "a=b=c" is refused and a value can never hold '='.
        if (parts.size() != 2) {
            logger.error("invalid param, %s", param.toUtf8().constData());
            return false;
        }
        // What the lod reader could not read back is not written.
        quint32 bootSector = 0;
        bool named = false;
        // Only the boot-sector param is checked, through the same reader the lod loader uses.
        if (parts[0] == QLatin1String(LodFile::kBootSector) &&
            !LodFile::readBootSector(logger, "--param", parts[1], bootSector, named))
            return false;
        lod.params.insert(parts[0], parts[1]);
    }

    ElfUtils elf(logger);
    quint32 start = 0, end = 0;
    QByteArray image;
    if (!readElfRange(logger, elf, options, start, end, image))
        return false;

    // With mips set, the top four address bits are dropped: 0x80001000 and 0xA0001000 both become
    // 0x00001000.
    const quint32 address = options.mips ? (start & 0x0FFFFFFF) : start;
    if (options.boot)
        lod.params.insert(LodFile::kBootSector, formatString("0x%x", address & 0xFFFFFF));
    if (!lod.addPacket(address, image))
        return false;
    qint64 size = 0;
    // save reports the bytes it wrote, which the read-bound warning then checks.
    if (!lod.save(options.outputPath, false, &size)) {
        logger.error("failed to store lod file");
        return false;
    }
    warnIfPastReadBound(logger, options.outputPath, size);
    return true;
}

bool elfToBin(const Logger& logger, const ElfToBinOptions& options)
{
    ElfUtils elf(logger);
    if (!loadElfFile(logger, elf, options.elfPath))
        return false;
    quint32 start = 0, end = 0;
    // With allowEmpty, a missing symbol leaves its address at 0. With both missing, the range is 0
    // to 0, and the size check below passes for an empty read.
    if (!elf.findSymbol(options.startSymbol, start) && !options.allowEmpty) {
        logMissingSymbol(logger, elf, "--start", options.startSymbol);
        return false;
    }
    if (!elf.findSymbol(options.endSymbol, end) && !options.allowEmpty) {
        logMissingSymbol(logger, elf, "--end", options.endSymbol);
        return false;
    }
    if (!options.allowEmpty && start == end) {
        logger.error("invalid range from 0x%x to 0x%x", start, end);
        return false;
    }
    const QByteArray image = elf.readRange(start, end);
    // The subtraction is unsigned, so an end before the start wraps to a huge size that no read
    // can match: a start of 0x100 and an end of 0x80 give 0xFFFFFF80.
    if (quint32(image.size()) != end - start) {
        logger.error("failed to extract data from 0x%x to 0x%x", start, end);
        return false;
    }
    return writeWholeFile(logger, options.outputPath, image);
}

bool elfToRomHex(const Logger& logger, const ElfToRomHexOptions& options)
{
    ElfUtils elf(logger);
    quint32 start = 0, end = 0;
    QByteArray image;
    if (!readElfRange(logger, elf, options, start, end, image))
        return false;

    quint32 padding = 0;
    // The padding is a decimal 0 or 1: with 1, bytes past the image are 0xFF, and with 0 they are
    // zero.
    if (!readDecimalText(logger, "--padding", options.padding, padding, 0, 1)) {
        logger.error("invalid padding");
        return false;
    }
    const char fill = padding ? char(0xFF) : char(0);

    QList<quint32> blocks;
    // Every size must be a whole number of words, since each line holds one word. Together the
    // sizes must cover the image, and anything past it is fill: a 10-byte image with "8,8" gives a
    // second block of bytes 8 to 15, of which bytes 10 to 15 are fill.
    if (options.hasSizes) {
        quint64 sum = 0;
        for (const QString& part : options.sizes.split(',')) {
            quint32 size = 0;
            if (!readNumberText(logger, "--size", part, size)) {
                logger.error("invalid size");
                return false;
            }
            if (size % 4 != 0) {
                logger.error("invalid --size %s, a multiple of 4 expected", part.toUtf8().constData());
                logger.error("invalid size");
                return false;
            }
            blocks.append(size);
            sum += size;
        }
        if (sum < quint64(image.size())) {
            logger.error("size list is too small");
            return false;
        }
    } else {
        // A trailing partial word is padded, not dropped.
        blocks.append((quint32(image.size()) + 3) & ~3u);
    }
    return writeRomHexBlocks(logger, image, blocks, fill, options.outputPath);
}

bool writeRomHexBlocks(const Logger& logger, const QByteArray& image, const QList<quint32>& blockSizes,
                       char fill, const QString& path)
{
    const quint64 imageSize = quint64(image.size());
    quint64 position = 0;
    // Any read past the image gives the fill byte, so a block can run past the image's end.
    auto byteAt = [&](quint64 at) { return at < imageSize ? image.at(int(at)) : fill; };
    // Several blocks are "path.0", "path.1", ...: an earlier run's higher
    // blocks would pass for this run's.
    const NumberedFiles files(path, 1);
    const bool pieces = blockSizes.size() > 1;
    // The blocks go in place together.
    OutputFileSet outputs(logger);
    // Only several blocks get numbered names; a single block is written to the path itself.
    if (pieces && !files.prepare(logger, outputs, blockSizes.size()))
        return false;
    for (int i = 0; i < blockSizes.size(); ++i) {
        const QString name = pieces ? files.name(i) : path;
        OutputFile& out = outputs.output(name, pieces ? OutputFileSet::Kind::Picked : OutputFileSet::Kind::Named);
        if (!out.open()) {
            logger.error("failed to open %s for write%s", name.toUtf8().constData(),
                         errorCause(out.error()).constData());
            return false;
        }
        // Written in pieces: a block may be far larger than the image.
        QByteArray text;
        // position carries over from block to block, so each block starts where the one before it
        // ended.
        const quint64 blockEnd = position + blockSizes[i];
        for (; position + 4 <= blockEnd; position += 4) {
            char word[4] = {byteAt(position), byteAt(position + 1), byteAt(position + 2), byteAt(position + 3)};
            char line[16];
            // The four bytes are read as a little-endian word: 01 02 03 04 prints 04030201.
            snprintf(line, sizeof(line), "%08x\n", ByteReader::u32At(word));
            // Each line is eight hex digits and a newline, so the terminating zero that snprintf
            // wrote is left out.
            text.append(line, 9);
            // Flushing at 1 MiB keeps the text bounded, however large the block is.
            if (text.size() >= (1 << 20)) {
                out.write(text);
                text.clear();
            }
        }
        out.write(text);
        if (!out.finishWriting()) {
            logger.error("failed to write %s%s", name.toUtf8().constData(), errorCause(out.error()).constData());
            return false;
        }
    }
    // No output takes its final place until every block has been written.
    return outputs.commit();
}
