/*
 * Command-line entry points that turn a JSON layout into a flash block device image, unpack a
 * version-1 or version-2 raw flash image into a logical block device image, and extract an SFFS
 * image, logical or raw, into a directory. Each command declares its arguments on a Command and
 * parses them. It then hands the input to a layout, loader or SFFS object and writes what that
 * object produces. Success gives 0; failure gives -1 or the value of cmd.finish. Each dump command
 * checks whether the input looks like the other version and, if so, names the command that reads
 * it.
 */
#include "FlashCommands.h"

#include "ByteReader.h"
#include "Command.h"
#include "FbdevGen.h"
#include "FbdevLayout.h"
#include "FbdevLoader.h"
#include "FileIo.h"
#include "Format.h"
#include "SffsGen.h"
#include "SffsLoader.h"

namespace {

// Extra help text that Command shows with the fbdevgen usage; it lists the JSON keys a
// configuration is written with.
const char* kFbdevgenHelp =
    "\nThe input json format:\n"
    "* type: FBD1 or FBD2\n"
    "* offset: flash offset\n"
    "* size: flash block device size\n"
    "* erase_block: erase block size\n"
    "* logic_block: logic block size\n"
    "* partiton (array; the key is spelled so)\n"
    "  * offset: logic block offset\n"
    "  * count: logic block count\n"
    "  * lzma_block_size: (optional) blocked LZMA size\n"
    "  * plain_file (array)\n"
    "    * file: file name in file system\n"
    "    * local_file: local file name in PC\n"
    "  * lzma3_file (array)\n"
    "    * file: file name in file system, not including suffix\n"
    "    * local_file: local file name in PC\n";

// The layout is loaded and built before the output is touched, so invalid JSON writes nothing; the
// layout reports its own errors. The image then goes through open, write and commit in that order,
// and the first failing step stops the chain and logs the path with the cause taken from
// out.error().
bool fbdevgen(const Logger& log, const QString& jsonPath, const QString& outputPath)
{
    FbdevLayout layout(log);
    if (!layout.load(jsonPath) || !layout.build())
        return false;
    OutputFile out(outputPath);
    if (!out.open() || !out.write(layout.image()) || !out.commit()) {
        log.error("failed to write output file %s%s", outputPath.toUtf8().constData(), errorCause(out.error()).constData());
        return false;
    }
    return true;
}

// The physical block size of a version-2 image, found from its first
// block: the tag, the fixed 1 and 0, and a check at the block's end that
// holds for one of the sizes a block may have; 0 when none does.
quint32 version2BlockSize(const QByteArray& raw)
{
    const char* b = raw.constData();
    // The first byte is the tag and must not be 0 or 0xFF, the two values geometryTag never gives;
    // bytes 1 to 3 must be 1, 0, 0.
    if (raw.size() < 4 || quint8(b[0]) == 0 || quint8(b[0]) == 0xFF || b[1] != 1 || b[2] != 0 || b[3] != 0)
        return 0;
    // Tries power-of-two sizes from 16 up to 0x10000, never past the data. At each size the
    // block's last 8 bytes must hold a 16-bit 1 at pb - 8 and, at pb - 4, the 32-bit value
    // fbdevPbCheck computes for that size. The smallest size that passes is returned; a 2048-byte
    // block, for example, is found on the eighth try.
    for (quint32 pb = 16; pb <= 0x10000 && pb <= quint32(raw.size()); pb *= 2) {
        if (ByteReader::u16At(b + pb - 8) == 1 && ByteReader::u32At(b + pb - 4) == fbdevPbCheck(b, pb))
            return pb;
    }
    return 0;
}

} // namespace

int cmdFbdevgen(const QStringList& args)
{
    Command cmd(args, "fbdevgen", "Generate flash block device image.", kFbdevgenHelp);
    cmd.addPositional("json", "json configuration file");
    cmd.addPositional("output", "output image file");
    cmd.parse();
    return fbdevgen(cmd.logger(), cmd.positional(0), cmd.positional(1)) ? 0 : -1;
}

int cmdFbdevdump1(const QStringList& args)
{
    Command cmd(args, "fbdevdump1", "Dump raw flash bin (version 1) to logical bin");
    cmd.addPositional("input", "input raw flash bin");
    cmd.addPositional("output", "output logical block device bin");
    cmd.parse();
    // A geometry of zeros: the image's own header gives it.
    FbdevLoaderV1 loader(cmd.logger());
    const QString input = cmd.positional(0);
    QByteArray raw;
    // The whole file is read before the loader runs, so the version-2 check below can look at it.
    if (!readInputFile(cmd.logger(), input, raw))
        return cmd.finish(false, LogError, "failed to load flash block device image");
    // A version-2 image can pass for a version-1 header (its data may hold
    // the version word): the user is told which command reads it, and
    // nothing is made of it here, not even a geometry nobody gave.
    if (const quint32 pb = version2BlockSize(raw)) {
        // Only pb_size can be taken from the image. The message fills it in and leaves start, size
        // and eb_size for the user to supply.
        cmd.logger().error("%s is a version-2 flash image (FBD2, physical blocks of 0x%x bytes): fbdevdump2 "
                           "reads it, given its geometry start,size,eb_size,0x%x",
                           utf8(input).constData(), pb, pb);
        return cmd.finish(false, LogError, "failed to load flash block device image");
    }
    loader.setSource(input);
    if (!loader.load(raw, FlashGeometry()))
        return cmd.finish(false, LogError, "failed to load flash block device image");
    return writeWholeFile(cmd.logger(), cmd.positional(1), loader.image()) ? 0 : -1;
}

int cmdFbdevdump2(const QStringList& args)
{
    Command cmd(args, "fbdevdump2", "Dump raw flash bin (version 2) to logical bin");
    cmd.addPositional("flash", "flash geometry in: start,size,eb_size,pb_size");
    cmd.addPositional("input", "input raw flash bin");
    cmd.addPositional("output", "output logical block device bin");
    cmd.parse();
    FlashGeometry geometry;
    // parseFlashGeometry logs its own error, so this returns -1 without the finish message.
    if (!parseFlashGeometry(cmd.logger(), "flash", cmd.positional(0), &geometry))
        return -1;
    FbdevLoaderV2 loader(cmd.logger());
    loader.setSource(cmd.positional(1));
    QByteArray raw;
    if (!readInputFile(cmd.logger(), cmd.positional(1), raw) || !loader.load(raw, geometry))
        return cmd.finish(false, LogError, "failed to load flash block device image");
    // A load can succeed yet find no erase block that passes its checks, for instance with a wrong
    // geometry or a version-1 file. That is reported as an error rather than written as an empty
    // image.
    if (loader.validEraseBlocks() == 0) {
        cmd.logger().error("%s holds no valid erase block (0 of %u)", utf8(cmd.positional(1)).constData(),
                           loader.eraseBlockCount());
        // Only a hint. The command fails either way, and the hint says which command fits.
        if (FbdevLoaderV1::isImage(raw))
            cmd.logger().error("%s is a version-1 flash image (FBD1): fbdevdump1 reads it",
                               utf8(cmd.positional(1)).constData());
        return cmd.finish(false, LogError, "failed to load flash block device image");
    }
    return writeWholeFile(cmd.logger(), cmd.positional(2), loader.image()) ? 0 : -1;
}

int cmdSffsdump(const QStringList& args)
{
    Command cmd(args, "sffsdump",
                "Extract logical bin or flash bin to directory. For flash bin\n"
                "flash option is needed. For logical bin, blocksize is needed.");
    const QCommandLineOption flash("flash", "flash geometry in: start,size,eb_size,pb_size", "geom");
    const QCommandLineOption blockSize("blocksize", "block size, only needed for logical bin", "bs");
    const QCommandLineOption offset("offset", "partition block offset, default to 0", "offset", "0");
    cmd.addOption(flash);
    cmd.addOption(blockSize);
    cmd.addOption(offset);
    cmd.addPositional("input", "input logical bin, or flash bin");
    cmd.addPositional("output", "output directory");
    cmd.parse();
    // Exactly one of the two options is required. Equal isSet results mean both or neither were
    // given, and the message says which.
    if (cmd.isSet(flash) == cmd.isSet(blockSize))
        cmd.refuse(cmd.isSet(flash) ? "--flash and --blocksize given, one of them expected"
                                    : "missing option --flash or --blocksize");
    const Logger& log = cmd.logger();
    quint32 blockOffset = 0;
    quint32 blockBytes = 0;
    FlashGeometry geometry;
    // --offset always has a value, because its default is "0", so it is always parsed; the other
    // two are parsed only when given. Each reader logs its own error.
    if (!readNumberText(log, "--offset", cmd.value(offset), blockOffset) ||
        (cmd.isSet(blockSize) && !readNumberText(log, "--blocksize", cmd.value(blockSize), blockBytes)) ||
        (cmd.isSet(flash) && !parseFlashGeometry(log, "--flash", cmd.value(flash), &geometry)))
        return -1;
    const QString input = cmd.positional(0);

    SffsLoader sffs(log);
    sffs.setSource(input);
    // With --flash, the raw flash is read whole here and unpacked with the parsed geometry.
    // Otherwise SffsLoader opens the logical bin itself, using the block size.
    if (cmd.isSet(flash)) {
        QByteArray raw;
        const ReadStatus read = readWholeFile(input, raw);
        if (!read) {
            logReadFailure(log, input, read, "failed to open \"%s\" for read");
            return cmd.finish(false, LogError, "failed to load SFFS image");
        }
        if (!sffs.loadFlash(raw, geometry, blockOffset))
            return cmd.finish(false, LogError, "failed to load SFFS image");
    } else if (!sffs.loadFile(input, blockBytes, blockOffset)) {
        return cmd.finish(false, LogError, "failed to load SFFS image");
    }
    // The exit value follows whether dumpToDirectory succeeds.
    return cmd.finish(sffs.dumpToDirectory(cmd.positional(1)), LogError, "failed to dump directory");
}
