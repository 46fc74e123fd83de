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

bool isPowerOfTwo(quint32 value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

bool writePack(const Logger& logger, const QString& path, const QByteArray& pack)
{
    OutputFile out(path);
    if (!out.open()) {
        logger.error("failed to open file for write");
        return false;
    }
    out.write(pack);
    if (!out.commit()) {
        logger.error("failed to write %s", path.toUtf8().constData());
        return false;
    }
    return true;
}

void printFormat1(const Logger& logger, ByteReader& r)
{
    r.seek(8);
    const quint32 oldCrc = r.readU32();
    const quint32 base = r.readU32();
    const quint32 oldSize = r.readU32();
    const quint32 compCrc = r.readU32();
    const quint32 compSize = r.readU32();
    logger.info("FOTA 01");
    logger.info("  oldCrc = 0x%08x", oldCrc);
    logger.info("  base = 0x%x", base);
    logger.info("  oldSize = 0x%x", oldSize);
    logger.info("  compCrc = 0x%08x", compCrc);
    logger.info("  compSize = 0x%x", compSize);
}

// Sum of the {size, offset} entries of a bundle table.
quint64 bundleTableSize(ByteReader& r, quint32 count)
{
    quint64 total = 0;
    for (quint32 i = 0; i < count && r.ok(); ++i) {
        total += r.readU32();
        r.skip(4);
    }
    return total;
}

bool printFormat2(const Logger& logger, const QByteArray& pack)
{
    logger.info("FOTA 02");
    ByteReader r(pack);
    r.seek(8);
    const quint32 fileSize = r.readU32();
    const quint32 crc = r.readU32();
    const quint32 headerSize = r.readU32();
    const quint32 tmpFileSize = r.readU32();
    const quint32 bulkCount = r.readU32();
    const quint32 blockCount = r.readU32();
    const quint32 nameSize = r.readU32();
    if (!r.ok()) {
        logger.error("truncated fota pack");
        return false;
    }
    if (fileSize != quint32(pack.size())) {
        logger.error("file size mismatch");
        return false;
    }
    if (crc32Variant(pack.mid(16)) != crc) {
        logger.error("file header CRC mismatch");
        return false;
    }
    const QByteArray oldName = r.readBytes(nameSize);
    const QByteArray newName = r.readBytes(nameSize);
    if (!r.ok()) {
        logger.error("truncated fota pack");
        return false;
    }
    logger.info("  headerSize = %u", headerSize);
    logger.info("  tmpFileSize = %u", tmpFileSize);
    logger.info("  bulkCount = %u", bulkCount);
    logger.info("  blockCount = %u", blockCount);
    logger.info("  verNameSize = %u", nameSize);
    logger.info("  oldVerName = \"%s\"", fotaFieldText(oldName).constData());
    logger.info("  newVerName = \"%s\"", fotaFieldText(newName).constData());

    // Each header is read whole before it is printed, so that a truncated one
    // prints nothing half.
    for (quint32 i = 0; i < bulkCount; ++i) {
        const quint32 type = r.readU32();
        if (!r.ok()) {
            logger.error("truncated fota pack");
            return false;
        }
        if (type > 4) {
            logger.error("bulk #%u, type %u (invalid)", i, type);
            return false;
        }
        QByteArray fname;
        quint32 f[7] = {};
        readFotaBulkFields(r, type, fname, f);
        quint64 dataSize = 0;
        if (type == 0)
            dataSize = bundleTableSize(r, f[4]);
        else if (type == 1)
            dataSize = bundleTableSize(r, f[6]);
        else if (type == 2)
            dataSize = bundleTableSize(r, 1);
        if (!r.ok()) {
            logger.error("truncated fota pack");
            return false;
        }
        const char* name = fname.constData();
        switch (type) {
        case 0: {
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

bool printFotaPackInfo(const Logger& logger, const QString& path)
{
    QByteArray pack;
    if (!readInputFile(logger, path, pack))
        return false;
    if (pack.size() >= 8 && memcmp(pack.constData(), "QVMOTA01", 8) == 0) {
        ByteReader r(pack);
        if (pack.size() < int(FotaPackBuilderV1::kHeaderSize)) {
            logger.error("truncated fota pack");
            return false;
        }
        printFormat1(logger, r);
        return true;
    }
    if (pack.size() >= 8 && memcmp(pack.constData(), "QVMOTA02", 8) == 0)
        return printFormat2(logger, pack);
    logger.error("invalid fota pack");
    return false;
}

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

    const quint32 blockSize = cmd.number(blockSizeOption);
    FotaPackBuilderV1 builder(cmd.logger());
    if (!isPowerOfTwo(blockSize)) {
        cmd.logger().error("block size %u is not pow of 2", blockSize);
        return -1;
    }
    if (!builder.setLodPair(cmd.positional(0), cmd.positional(1), blockSize))
        return -1;
    const QByteArray pack = builder.build();
    if (!builder.verify(pack))
        return cmd.finish(false, LogError, "failed to verify patch pack");
    return writePack(cmd.logger(), cmd.positional(2), pack) ? 0 : -1;
}

int cmdFotacreate2(const QStringList& args)
{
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
    FotaPackBuilder builder(logger, cmd.isSet(forceOption), cmd.value(oldVersionOption),
                            cmd.value(newVersionOption));
    if (cmd.isSet(singlePacOption)) {
        const QString value = cmd.value(singlePacOption);
        const QStringList parts = cmd.split(value, 2);
        if (!builder.addSinglePacPatch(parts.at(0), parts.at(1))) {
            logger.error("failed to configure single pac patch: %s", value.toUtf8().constData());
            return -1;
        }
    } else if (cmd.isSet(pacOption)) {
        for (const QString& value : cmd.parser().values(pacOption)) {
            const QStringList parts = cmd.split(value, 3);
            if (!builder.addPacPatch(parts.at(0), parts.at(1), parts.at(2))) {
                logger.error("failed to configure pac patch: %s", value.toUtf8().constData());
                return -1;
            }
        }
    } else if (cmd.isSet(lodOption)) {
        for (const QString& value : cmd.parser().values(lodOption)) {
            const QStringList parts = cmd.split(value, 4);
            const quint32 blockSize = parseNumber(parts.at(2));
            const quint32 bundleBlocks = parseNumber(parts.at(3));
            const QByteArray text = value.toUtf8();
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
        cmd.showHelp(-1);
    }

    const QByteArray pack = builder.build();
    if (!builder.verify(pack))
        return cmd.finish(false, LogError, "failed to verify patch pack");
    return writePack(logger, cmd.positional(0), pack) ? 0 : -1;
}
