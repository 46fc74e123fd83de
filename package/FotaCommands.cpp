/*
 * Implements the fotainfo, fotacreate1 and fotacreate2 commands. Each one builds a Command,
 * declares its options and positionals, parses them and passes the values on. fotainfo reads a
 * whole pack file and picks the format by its eight-byte magic. It then lists the header, and for
 * format 2 every bulk header, through the logger at info level. The two create commands feed old
 * and new images to a format-1 or format-2 builder and build the pack in memory. The same builder
 * verifies the pack, and the file is written only after that check passes.
 */
#include "FotaCommands.h"

#include "ByteReader.h"
#include "Command.h"
#include "Crc32.h"
#include "FileIo.h"
#include "Format.h"
#include "FotaPack.h"
#include "FotaPackV1.h"

#include <cstring>

namespace {

// True for exactly one set bit, because value & (value - 1) clears the lowest set bit. For example
// 0x10000 & 0xFFFF = 0 passes, while 0x18000 & 0x17FFF = 0x10000 fails. Zero is excluded
// explicitly, since 0 & 0xFFFFFFFF is also 0.
bool isPowerOfTwo(quint32 value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

// Writes the built pack as the whole output file. Its result is what writeWholeFile reports, and
// the create commands turn it into 0 or -1.
bool writePack(const Logger& logger, const QString& path, const QByteArray& pack)
{
    return writeWholeFile(logger, path, pack);
}

// Only prints an already read header and checks nothing, so the caller must have read it
// successfully.
void printFormat1(const Logger& logger, const FotaPackV1Head& head)
{
    logger.info("FOTA 01");
    logger.info("  oldCrc = 0x%08x", head.oldCrc);
    logger.info("  base = 0x%x", head.base);
    logger.info("  oldSize = 0x%x", head.oldSize);
    logger.info("  compCrc = 0x%08x", head.compCrc);
    logger.info("  compSize = 0x%x", head.compSize);
}

// The listing of a format-2 pack; `why`, when given, receives what is wrong
// with a pack it stops at, "offset <n>: <what>".
bool printFormat2(const Logger& logger, const QByteArray& pack, QByteArray* why = nullptr)
{
    // Without a caller's buffer, messages go into this local one, so every failure path below can
    // assign to `wrong` without a null check.
    QByteArray unused;
    QByteArray& wrong = why ? *why : unused;
    logger.info("FOTA 02");
    ByteReader r(pack);
    FotaPackHead head;
    // On success head.read leaves r.pos at the first bulk header, which the loop below reads on
    // from. The status names the first check that failed.
    const FotaPackHead::Status status = head.read(r, pack);
    // The offsets in these messages name the field each check concerns: 8 for the file size, 12
    // for the header CRC, 36 for the version names after the 36-byte header.
    switch (status) {
    case FotaPackHead::Ok:
        break;
    case FotaPackHead::Truncated:
        wrong = formatByteArray("offset 8: the file ends at %d bytes, a header of 36 bytes expected", pack.size());
        break;
    case FotaPackHead::SizeMismatch:
        wrong = formatByteArray("offset 8: file size %u, the file holds %d bytes", head.fileSize, pack.size());
        break;
    case FotaPackHead::CrcMismatch:
        // Recomputes the CRC over the bytes from offset 16 on, to show the value the header would
        // need to hold.
        wrong = formatByteArray("offset 12: CRC 0x%08x, the bytes from offset 16 on give 0x%08x", head.crc,
                                crc32Variant(pack.mid(16)));
        break;
    case FotaPackHead::NamesTruncated:
        wrong = formatByteArray("offset 36: two version names of %u bytes each run past the end of the file (%d "
                                "bytes)",
                                head.nameSize, pack.size());
        break;
    }
    if (status != FotaPackHead::Ok) {
        // Indexed by the status value, so the entries must keep the order of FotaPackHead::Status.
        // Both truncation statuses share one text, and Ok never reaches this line.
        const char* const texts[] = {nullptr, "truncated fota pack", "file size mismatch", "file header CRC mismatch",
                                     "truncated fota pack"};
        logger.error("%s", texts[status]);
        return false;
    }
    logger.info("  headerSize = %u", head.headerSize);
    logger.info("  tmpFileSize = %u", head.tmpFileSize);
    logger.info("  bulkCount = %u", head.bulkCount);
    logger.info("  blockCount = %u", head.blockCount);
    logger.info("  verNameSize = %u", head.nameSize);
    logger.info("  oldVerName = \"%s\"", fotaFieldText(head.oldName).constData());
    logger.info("  newVerName = \"%s\"", fotaFieldText(head.newName).constData());

    // Each header is read whole before it is printed, so that a truncated one
    // prints nothing half.
    for (quint32 i = 0; i < head.bulkCount; ++i) {
        // Only the type is read first, so an out-of-range type is refused before any fields are
        // read, since their layout depends on the type.
        FotaBulkHead bulk;
        // The bulk's start offset, kept for the messages because the reads below move r.pos.
        const quint32 at = r.pos;
        if (!bulk.readType(r)) {
            wrong = formatByteArray("offset %u: the file ends before bulk #%u of %u", at, i, head.bulkCount);
            logger.error("truncated fota pack");
            return false;
        }
        const quint32 type = bulk.type;
        // Types 0 to 4 match the five cases of the switch below, so nothing past this check falls
        // outside it.
        if (type > 4) {
            wrong = formatByteArray("offset %u: bulk #%u of type %u, 0 to 4 expected", at, i, type);
            logger.error("bulk #%u, type %u (invalid)", i, type);
            return false;
        }
        // readFields and tableDataSize report no failure of their own. The single r.ok() check
        // after both catches a read past the end in either one.
        bulk.readFields(r);
        const quint64 dataSize = FotaBulkHead::tableDataSize(r, bulk.bundleCount());
        if (!r.ok()) {
            wrong = formatByteArray("offset %u: bulk #%u's header runs past the end of the file (%d bytes)", at, i,
                                    pack.size());
            logger.error("truncated fota pack");
            return false;
        }
        // The fields are numbers in stored order, and their meaning depends on the type. Some
        // cases print them out of order, for example type 1 prints f[1] before f[0].
        const quint32* f = bulk.fields;
        const char* name = bulk.fname.constData();
        switch (type) {
        case 0: {
            // Four bytes unpacked from f[0], lowest byte first, so 0x44434241 prints "ABCD". %.4s
            // stops after four bytes because the array has no terminator.
            char flashName[4];
            for (int k = 0; k < 4; ++k)
                flashName[k] = char((f[0] >> (8 * k)) & 0xFF);
            logger.info("bulk #%u, type %u (FLASH patch)", i, type);
            logger.info("  flashName = \"%.4s\"", flashName);
            logger.info("  base = 0x%x", f[1]);
            logger.info("  oldSize = %u", f[2]);
            logger.info("  oldCrc = 0x%x", f[3]);
            logger.info("  bundleCount = %u", f[4]);
            logger.info("  dataSize = %llu", dataSize);
            break;
        }
        case 1:
            logger.info("bulk #%u, type %u (blocked file patch)", i, type);
            logger.info("  fname = \"%s\"", name);
            logger.info("  oldFileCrc = 0x%x", f[1]);
            logger.info("  oldFileSize = %u", f[0]);
            logger.info("  oldCrc = 0x%x", f[3]);
            logger.info("  oldSize = %u", f[2]);
            logger.info("  newSize = %u", f[4]);
            logger.info("  dataBlockSize = %u", f[5]);
            logger.info("  bundleCount = %u", f[6]);
            logger.info("  dataSize = %llu", dataSize);
            break;
        case 2:
            logger.info("bulk #%u, type %u (plain file patch)", i, type);
            logger.info("  fname = \"%s\"", name);
            logger.info("  oldCrc = 0x%x", f[1]);
            logger.info("  oldSize = %u", f[0]);
            logger.info("  newSize = %u", f[2]);
            logger.info("  dataSize = %llu", dataSize);
            break;
        case 3:
            logger.info("bulk #%u, type %u (remove file)", i, type);
            logger.info("  fname = \"%s\"", name);
            logger.info("  size = %u", f[0]);
            logger.info("  crc = 0x%x", f[1]);
            break;
        case 4:
            logger.info("bulk #%u, type %u (insert file)", i, type);
            logger.info("  fname = \"%s\"", name);
            logger.info("  crc = 0x%x", f[1]);
            logger.info("  size = %u", f[0]);
            logger.info("  offset = %u", f[2]);
            logger.info("  comp size = %u", f[3]);
            break;
        }
    }
    return true;
}

} // namespace

// Reads the whole file, then dispatches on its first eight bytes. Anything that is neither magic
// is refused, with one message that tells empty, short and wrong-magic files apart. Returns false
// on any read or format failure, true once a listing is complete.
bool printFotaPackInfo(const Logger& logger, const QString& path)
{
    QByteArray pack;
    if (!readInputFile(logger, path, pack))
        return false;
    const QByteArray name = utf8(path);
    if (pack.size() >= 8 && memcmp(pack.constData(), "QVMOTA01", 8) == 0) {
        FotaPackV1Head head;
        // A file with the format-1 magic but fewer than the 28 header bytes fails here.
        if (!head.read(pack)) {
            logger.error("%s: %d bytes, a format-1 pack's header holds 28", name.constData(), pack.size());
            logger.error("truncated fota pack");
            return false;
        }
        printFormat1(logger, head);
        return true;
    }
    if (pack.size() >= 8 && memcmp(pack.constData(), "QVMOTA02", 8) == 0) {
        // A pack the listing stops at is told by file and place before the
        // listing and its own line; the listing itself is as it was.
        QByteArray why;
        // The first pass uses a default-constructed Logger only to collect `why`. The located
        // message is printed before the second pass, which lists through the real logger and
        // decides the result. Both passes read the same bytes, so they stop at the same place.
        if (!printFormat2(Logger(), pack, &why) && !why.isEmpty())
            logger.error("%s: %s", name.constData(), why.constData());
        return printFormat2(logger, pack);
    }
    if (pack.isEmpty())
        logger.error("%s is empty: a FOTA pack (QVMOTA01 or QVMOTA02) expected", name.constData());
    else if (pack.size() < 8)
        logger.error("%s: %d bytes, a FOTA pack holds at least 8", name.constData(), pack.size());
    else
        logger.error("%s: offset 0: magic %s, QVMOTA01 or QVMOTA02 expected", name.constData(),
                     shownMagic(pack.left(8)).constData());
    logger.error("invalid fota pack");
    return false;
}

// Exit code 0 when the pack was listed, -1 on any failure.
int cmdFotainfo(const QStringList& args)
{
    Command cmd(args, "fotainfo", "show fota pack information");
    cmd.addPositional("pack", "fota pack file name");
    cmd.parse();
    return printFotaPackInfo(cmd.logger(), cmd.positional(0)) ? 0 : -1;
}

int cmdFotacreate1(const QStringList& args)
{
    Command cmd(args, "fotacreate1", "create fota pack, format version 1");
    const QCommandLineOption blockSizeOption(
        "blocksize",
        "Flash block size. It should match reserved block size configured in codes. Default value is 64KB (0x10000).",
        "blocksize", "0x10000");
    cmd.addOption(blockSizeOption);
    cmd.addPositional("old", "old LOD file name");
    cmd.addPositional("new", "new LOD file name");
    cmd.addPositional("pack", "output patch pack file name");
    cmd.parse();

    quint32 blockSize = 0;
    // The default "0x10000" goes through readNumberText like any value given on the command line.
    // A text that cannot be parsed ends the command with -1.
    if (!readNumberText(cmd.logger(), "--blocksize", cmd.value(blockSizeOption), blockSize))
        return -1;
    FotaPackBuilderV1 builder(cmd.logger());
    // Checked before setLodPair, so a bad size fails before any LOD file is read.
    if (!isPowerOfTwo(blockSize)) {
        cmd.logger().error("block size %u is not pow of 2", blockSize);
        return -1;
    }
    if (!builder.setLodPair(cmd.positional(0), cmd.positional(1), blockSize))
        return -1;
    // build and verify run on the same builder. A pack that fails verification ends the command
    // through cmd.finish and is never written.
    const QByteArray pack = builder.build();
    if (!builder.verify(pack))
        return cmd.finish(false, LogError, "failed to verify patch pack");
    return writePack(cmd.logger(), cmd.positional(2), pack) ? 0 : -1;
}

int cmdFotacreate2(const QStringList& args)
{
    // The sources are chosen by precedence, not refused when combined. --single-pac wins over
    // --pac, which wins over --lod, and the options not chosen are not read.
    Command cmd(args, "fotacreate2", "create fota pack, format version 2");
    const QCommandLineOption oldVersionOption("oldversion", "old version name, information to be embedded into fota",
                                              "oldver", QString());
    const QCommandLineOption newVersionOption("newversion", "new version name, information to be embedded into fota",
                                              "newver", QString());
    const QCommandLineOption forceOption("force", "create diff for same content, for debug only");
    const QCommandLineOption singlePacOption("single-pac", "single pac, without reference", "pac,xml", QString());
    const QCommandLineOption pacOption("pac", "pac diff", "old,new,xml", QString());
    const QCommandLineOption lodOption("lod", "lod diff", "old,new,block_size,bundle", QString());
    cmd.addOption(oldVersionOption);
    cmd.addOption(newVersionOption);
    cmd.addOption(forceOption);
    cmd.addOption(singlePacOption);
    cmd.addOption(pacOption);
    cmd.addOption(lodOption);
    cmd.addPositional("output", "output image file");
    cmd.parse();

    const Logger& logger = cmd.logger();
    // force lets files with equal content still get a patch, as addFilePatch shows. The two
    // version names are embedded into the pack.
    FotaPackBuilder builder(logger, cmd.isSet(forceOption), cmd.value(oldVersionOption),
                            cmd.value(newVersionOption));
    if (cmd.isSet(singlePacOption)) {
        const QString value = cmd.value(singlePacOption);
        // cmd.split is given the expected part count, and the at() calls below depend on that
        // count.
        const QStringList parts = cmd.split(singlePacOption, value, "pac,xml", 2);
        if (!builder.addSinglePacPatch(parts.at(0), parts.at(1))) {
            logger.error("failed to configure single pac patch: %s", value.toUtf8().constData());
            return -1;
        }
    } else if (cmd.isSet(pacOption)) {
        // --pac may be repeated. Every value adds its own patch to the one builder in command-line
        // order, and the first failure ends the command.
        for (const QString& value : cmd.parser().values(pacOption)) {
            const QStringList parts = cmd.split(pacOption, value, "old,new,xml", 3);
            if (!builder.addPacPatch(parts.at(0), parts.at(1), parts.at(2))) {
                logger.error("failed to configure pac patch: %s", value.toUtf8().constData());
                return -1;
            }
        }
    } else if (cmd.isSet(lodOption)) {
        for (const QString& value : cmd.parser().values(lodOption)) {
            const QStringList parts = cmd.split(lodOption, value, "old,new,block_size,bundle", 4);
            // The value's UTF-8 text is made once, for the failure messages of all three checks
            // below.
            const QByteArray text = value.toUtf8();
            quint32 blockSize = 0;
            quint32 bundleBlocks = 0;
            // For example "old.lod,new.lod,0x10000,4" gives a block size of 0x10000 and 4 bundle
            // blocks. Either number failing to parse refuses the whole value.
            if (!readNumberText(logger, "block_size", parts.at(2), blockSize) ||
                !readNumberText(logger, "bundle", parts.at(3), bundleBlocks)) {
                logger.error("failed to configure lod patch: %s", text.constData());
                return -1;
            }
            if (!isPowerOfTwo(blockSize)) {
                logger.error("block size %u is not pow of 2", blockSize);
                logger.error("failed to configure lod patch: %s", text.constData());
                return -1;
            }
            if (!builder.addLodPatch(parts.at(0), parts.at(1), blockSize, bundleBlocks)) {
                logger.error("failed to configure lod patch: %s", text.constData());
                return -1;
            }
        }
    } else {
        cmd.refuse("no patch given: one of --single-pac, --pac, --lod");
    }

    // Reached with every configured patch added. The pack is then built, verified and written
    // exactly as in fotacreate1.
    const QByteArray pack = builder.build();
    if (!builder.verify(pack))
        return cmd.finish(false, LogError, "failed to verify patch pack");
    return writePack(logger, cmd.positional(0), pack) ? 0 : -1;
}
