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

#include <algorithm>
#include <cmath>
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

// What a JSON value holds, for a message.
QString jsonValueText(const QJsonValue& v)
{
    switch (v.type()) {
    case QJsonValue::String:
        return QLatin1Char('"') + v.toString() + QLatin1Char('"');
    case QJsonValue::Double:
        return QString::number(v.toDouble(), 'g', 17);
    case QJsonValue::Bool:
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Array:
        return QStringLiteral("an array");
    case QJsonValue::Object:
        return QStringLiteral("an object");
    default:
        return QStringLiteral("null");
    }
}

// A number of the layout: a string with a C base prefix, or a JSON number
// that is a whole unsigned 32-bit value. A missing key is 0; anything else
// is refused, never taken as 0. `where` names the partition, if any.
bool jsonNumber(const Logger& log, const QJsonObject& object, const char* key, const QString& where,
                quint32* value)
{
    *value = 0;
    const QJsonValue v = object.value(QLatin1String(key));
    if (v.isUndefined())
        return true;
    bool ok = false;
    if (v.isString()) {
        *value = parseNumber(v.toString(), &ok);
    } else if (v.isDouble()) {
        const double d = v.toDouble();
        ok = d >= 0 && d <= 4294967295.0 && d == std::floor(d);
        *value = ok ? quint32(d) : 0;
    }
    if (!ok)
        log.error("invalid number for \"%s\"%s: %s", key, utf8(where).constData(),
                  utf8(jsonValueText(v)).constData());
    return ok;
}

QString jsonText(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

// Layouts made on Windows separate folders with backslashes, in file
// system paths and PC paths alike.
QString slashed(QString path) { return path.replace(QLatin1Char('\\'), QLatin1Char('/')); }

// The LB range of one partition and what it holds.
struct Partition {
    int index = 0;
    quint32 offset = 0;
    quint32 count = 0;
    quint32 pieceSize = 0x10000;
    QJsonObject object;
};

// Reads the numbers of every partition and checks their LB ranges against
// the device and against each other before any file system is built, so
// that no block image larger than the device is made and no partition
// overwrites another's blocks.
bool readPartitions(const Logger& log, const QJsonArray& array, quint32 lbCount, QList<Partition>* out)
{
    for (const QJsonValue& v : array) {
        Partition part;
        part.index = out->size();
        part.object = v.toObject();
        const QString where = QString::asprintf(" in partition %d", part.index);
        if (!jsonNumber(log, part.object, "offset", where, &part.offset) ||
            !jsonNumber(log, part.object, "count", where, &part.count))
            return false;
        if (part.object.contains(QLatin1String("lzma_block_size")) &&
            !jsonNumber(log, part.object, "lzma_block_size", where, &part.pieceSize))
            return false;
        if (part.count == 0 && part.offset < lbCount)
            part.count = lbCount - part.offset;
        if (part.offset >= lbCount || quint64(part.offset) + part.count > lbCount) {
            log.error("invalid partition start %u, count %u", part.offset, part.count);
            return false;
        }
        out->append(part);
    }
    // In order of their first LB, a partition overlaps another exactly when
    // it overlaps its next neighbour.
    QList<const Partition*> byOffset;
    for (const Partition& part : qAsConst(*out))
        byOffset.append(&part);
    std::stable_sort(byOffset.begin(), byOffset.end(),
                     [](const Partition* a, const Partition* b) { return a->offset < b->offset; });
    for (int i = 1; i < byOffset.size(); ++i) {
        const Partition* a = byOffset.at(i - 1);
        const Partition* b = byOffset.at(i);
        if (quint64(b->offset) < quint64(a->offset) + a->count) {
            if (a->index > b->index)
                std::swap(a, b);
            log.error("partitions %d (LB %u-%u) and %d (LB %u-%u) overlap", a->index, a->offset,
                      a->offset + a->count - 1, b->index, b->offset, b->offset + b->count - 1);
            return false;
        }
    }
    return true;
}

// One partition's file system, built and written into the flash image.
bool addPartition(const Logger& log, FbdevGen& gen, const Partition& part)
{
    SffsGen sffs(log);
    if (!sffs.setLayout(gen.logicalBlockSize(), part.count)) {
        log.error("failed to set sffs layout");
        return false;
    }
    for (const QJsonValue& v : part.object.value(QLatin1String("plain_file")).toArray()) {
        const QJsonObject file = v.toObject();
        const QString name = jsonText(file, "file");
        const QString local = slashed(jsonText(file, "local_file"));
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
    for (const QJsonValue& v : part.object.value(QLatin1String("lzma3_file")).toArray()) {
        const QJsonObject file = v.toObject();
        const QString name = jsonText(file, "file");
        if (!sffs.addBlockedFile(slashed(jsonText(file, "local_file")), name, part.pieceSize)) {
            log.error("failed to add: %s", utf8(name).constData());
            return false;
        }
    }
    if (!sffs.generate()) {
        log.error("failed to generate file system");
        return false;
    }
    return gen.addPartition(part.offset, part.count, sffs.image());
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
    if (!jsonNumber(log, root, "offset", QString(), &geometry.phys_start) ||
        !jsonNumber(log, root, "size", QString(), &geometry.phys_size) ||
        !jsonNumber(log, root, "erase_block", QString(), &geometry.eb_size) ||
        !jsonNumber(log, root, "logic_block", QString(), &geometry.pb_size) || !gen->setGeometry(geometry)) {
        log.error("invalid flash layout");
        return false;
    }
    // The key is spelled this way in every layout file.
    QList<Partition> partitions;
    if (!readPartitions(log, root.value(QLatin1String("partiton")).toArray(), gen->logicalBlockCount(), &partitions))
        return false;
    for (const Partition& part : partitions)
        if (!addPartition(log, *gen, part))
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
    return dumpFlash(cmd, loader, cmd.positional(0), FlashGeometry(), cmd.positional(1));
}

int cmdFbdevdump2(const QStringList& args)
{
    Command cmd(args, "fbdevdump2", "Dump raw flash bin (version 2) to logical bin");
    cmd.addPositional("flash", "flash geometry in: start,size,eb_size,pb_size");
    cmd.addPositional("input", "input raw flash bin");
    cmd.addPositional("output", "output logical block device bin");
    cmd.parse();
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
    cmd.parse();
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
