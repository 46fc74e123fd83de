#include "FlashCommands.h"

#include "Command.h"
#include "FbdevGen.h"
#include "FbdevLoader.h"
#include "FileIo.h"
#include "Format.h"
#include "SffsGen.h"
#include "SffsLoader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

namespace {

const char* kFbdevgenHelp =
    "\nThe input json format:\n"
    "* type: FBD1 or FBD2\n"
    "* offset: flash offset\n"
    "* size: flash block device size\n"
    "* erase_block: erase block size\n"
    "* logic_block: logic block size\n"
    "* partition (array)\n"
    "  * offset: logic block offset\n"
    "  * count: logic block count\n"
    "  * lzma_block_size: (optional) blocked LZMA size\n"
    "  * plain_file (array)\n"
    "    * file: file name in file system\n"
    "    * local_file: local file name in PC\n"
    "  * lzma3_file (array)\n"
    "    * file: file name in file system, not including suffix\n"
    "    * local_file: local file name in PC\n";

QByteArray utf8(const QString& s) { return s.toUtf8(); }

// Every number of the layout is a string with a C base prefix; anything
// else, a JSON number included, reads as 0.
quint32 jsonNumber(const QJsonObject& object, const char* key)
{
    const QJsonValue v = object.value(QLatin1String(key));
    return v.isString() ? parseNumber(v.toString()) : 0;
}

QString jsonText(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

QString slashed(QString path) { return path.replace(QLatin1Char('\\'), QLatin1Char('/')); }

// One partition's file system, built and written into the flash image.
bool addPartition(const Logger& log, FbdevGen& gen, const QJsonObject& part)
{
    const quint32 offset = jsonNumber(part, "offset");
    quint32 count = jsonNumber(part, "count");
    const quint32 lbCount = gen.logicalBlockCount();
    if (count == 0 && offset < lbCount)
        count = lbCount - offset;
    // Refused before the file system is built, so that no block image
    // larger than the device is made.
    if (offset >= lbCount || quint64(offset) + count > lbCount) {
        log.error("invalid partition start %d, count %d", int(offset), int(count));
        return false;
    }
    SffsGen sffs(log);
    if (!sffs.setLayout(gen.logicalBlockSize(), count)) {
        log.error("failed to set sffs layout");
        return false;
    }
    const quint32 pieceSize =
        part.contains(QLatin1String("lzma_block_size")) ? jsonNumber(part, "lzma_block_size") : 0x10000;

    for (const QJsonValue& v : part.value(QLatin1String("plain_file")).toArray()) {
        const QJsonObject file = v.toObject();
        const QString name = jsonText(file, "file");
        const QString local = jsonText(file, "local_file");
        QByteArray data;
        if (readWholeFile(local, data, qMin(kMaxInputFileSize, sffs.maxFileSize())) != ReadResult::Ok) {
            log.error("failed to open for read: %s", utf8(local).constData());
            log.error("failed to add: %s", utf8(name).constData());
            return false;
        }
        if (!sffs.addFile(slashed(name), data)) {
            log.error("failed to add: %s", utf8(name).constData());
            return false;
        }
    }
    for (const QJsonValue& v : part.value(QLatin1String("lzma3_file")).toArray()) {
        const QJsonObject file = v.toObject();
        const QString name = jsonText(file, "file");
        if (!sffs.addBlockedFile(jsonText(file, "local_file"), name, pieceSize)) {
            log.error("failed to add: %s", utf8(name).constData());
            return false;
        }
    }
    if (!sffs.generate()) {
        log.error("failed to generate file system");
        return false;
    }
    return gen.addPartition(offset, count, sffs.image());
}

bool fbdevgen(const Logger& log, const QString& jsonPath, const QString& outputPath)
{
    QByteArray text;
    if (!readInputFile(log, jsonPath, text, false, kMaxTextFileSize))
        return false;
    const QJsonObject root = QJsonDocument::fromJson(text).object();
    const QString type = jsonText(root, "type");
    std::unique_ptr<FbdevGen> gen;
    if (type == QLatin1String("FBD1")) {
        gen.reset(new FbdevGenV1(log));
    } else if (type == QLatin1String("FBD2")) {
        gen.reset(new FbdevGenV2(log));
    } else {
        log.error("unknown flash block device type: %s", utf8(type).constData());
        return false;
    }
    FlashGeometry geometry;
    geometry.phys_start = jsonNumber(root, "offset");
    geometry.phys_size = jsonNumber(root, "size");
    geometry.eb_size = jsonNumber(root, "erase_block");
    geometry.pb_size = jsonNumber(root, "logic_block");
    if (!gen->setGeometry(geometry)) {
        log.error("invalid flash layout");
        return false;
    }
    // The key is spelled this way in every layout file.
    for (const QJsonValue& part : root.value(QLatin1String("partiton")).toArray())
        if (!addPartition(log, *gen, part.toObject()))
            return false;

    OutputFile out(outputPath);
    if (!out.open() || !out.write(gen->image()) || !out.commit()) {
        log.error("failed to write output file");
        return false;
    }
    return true;
}

// Loads a raw flash image and writes its logical image.
int dumpFlash(Command& cmd, FbdevLoader& loader, const QString& input, const FlashGeometry& geometry,
              const QString& output)
{
    if (!loader.loadFile(input, geometry))
        return cmd.finish(false, LogError, "failed to load flash block device image");
    return writeWholeFile(cmd.logger(), output, loader.image()) ? 0 : -1;
}

} // namespace

int cmdFbdevgen(const QStringList& args)
{
    Command cmd(args, "fbdevgen", "Generate flash block device image.", kFbdevgenHelp);
    cmd.addPositional("json", "json configuration file");
    cmd.addPositional("output", "output image file");
    cmd.parse(3);
    return fbdevgen(cmd.logger(), cmd.positional(0), cmd.positional(1)) ? 0 : -1;
}

int cmdFbdevdump1(const QStringList& args)
{
    Command cmd(args, "fbdevdump1", "Dump raw flash bin (version 1) to logical bin");
    cmd.addPositional("input", "input raw flash bin");
    cmd.addPositional("output", "output logical block device bin");
    cmd.parse(3);
    // A geometry of zeros: the image's own header gives it.
    FbdevLoaderV1 loader(cmd.logger());
    return dumpFlash(cmd, loader, cmd.positional(0), FlashGeometry(), cmd.positional(1));
}

int cmdFbdevdump2(const QStringList& args)
{
    Command cmd(args, "fbdevdump2", "Dump raw flash bin (version 2) to logical bin");
    cmd.addPositional("flash", "flash geometry in: start,size,eb_size,pb_size");
    cmd.addPositional("input", "input raw flash bin");
    cmd.addPositional("output", "output logical block device bin");
    cmd.parse(4);
    FlashGeometry geometry;
    if (!parseFlashGeometry(cmd.positional(0), &geometry))
        cmd.showHelp(-1);
    FbdevLoaderV2 loader(cmd.logger());
    return dumpFlash(cmd, loader, cmd.positional(1), geometry, cmd.positional(2));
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
    cmd.parse(3);
    if (cmd.isSet(flash) == cmd.isSet(blockSize))
        cmd.showHelp(-1);
    const Logger& log = cmd.logger();
    const quint32 blockOffset = cmd.number(offset);
    const QString input = cmd.positional(0);

    SffsLoader sffs(log);
    if (cmd.isSet(flash)) {
        FlashGeometry geometry;
        if (!parseFlashGeometry(cmd.value(flash), &geometry))
            cmd.showHelp(-1);
        QByteArray raw;
        if (readWholeFile(input, raw) != ReadResult::Ok) {
            log.error("failed to open \"%s\" for read", utf8(input).constData());
            return cmd.finish(false, LogError, "failed to load SFFS image");
        }
        if (!sffs.loadFlash(raw, geometry, blockOffset))
            return cmd.finish(false, LogError, "failed to load SFFS image");
    } else if (!sffs.loadFile(input, cmd.number(blockSize), blockOffset)) {
        return cmd.finish(false, LogError, "failed to load SFFS image");
    }
    return cmd.finish(sffs.dumpToDirectory(cmd.positional(1)), LogError, "failed to dump directory");
}
