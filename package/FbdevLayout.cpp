// Reading of the JSON layout of a flash block device image, and the build
// of its partitions' file systems.
#include "FbdevLayout.h"

#include "FileIo.h"
#include "Format.h"
#include "SffsGen.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace {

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

// A number of the layout: a string read with base 0, or a JSON number
// that is a whole unsigned 32-bit value. A missing key is 0, and so is an
// empty string (where a missing key is 0: `empty`); anything else is
// refused by file and key (`field`), never taken as 0.
bool jsonNumber(const Logger& log, const QString& path, const QJsonObject& object, const char* key,
                const QString& field, quint32* value, EmptyField empty = EmptyField::Zero)
{
    *value = 0;
    const QJsonValue v = object.value(QLatin1String(key));
    if (v.isUndefined())
        return true;
    QString text = jsonValueText(v);
    Notation notation = Notation::Decimal;
    if (v.isString()) {
        text = v.toString();
        notation = Notation::C;
    } else if (v.isDouble() && v.toDouble() == std::floor(v.toDouble()) && std::fabs(v.toDouble()) < 1e18) {
        // Whole numbers in digits, so that one past 32 bits says so.
        text = QString::number(v.toDouble(), 'f', 0);
    }
    return readNumberField(log, utf8(path), utf8(field).constData(), text, *value, 0xFFFFFFFFu, notation,
                           v.isString() ? empty : EmptyField::Refused);
}

QString jsonText(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

// Where a value of the layout stands: the file and the key path from the
// top object (partiton[1].plain_file[0]); QJsonDocument keeps no lines.
QByteArray keyPlace(const QString& path, const QString& key)
{
    return utf8(path) + ": " + utf8(key);
}

QString keyPath(const QString& object, const QString& key)
{
    return object.isEmpty() ? key : object + QLatin1Char('.') + key;
}

// A key the layout does not know is said, not silently passed over: a
// misspelt key would leave out what it holds.
void warnUnknownKeys(const Logger& log, const QString& path, const QJsonObject& object,
                     std::initializer_list<const char*> known, const QString& where)
{
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QString key = it.key();
        if (std::any_of(known.begin(), known.end(), [&key](const char* k) { return key == QLatin1String(k); }))
            continue;
        const QByteArray place = keyPlace(path, keyPath(where, key));
        if (where.isEmpty() && key == QLatin1String("partition"))
            log.warning("%s: unknown key ignored: the partitions go under \"partiton\"", place.constData());
        else
            log.warning("%s: unknown key ignored", place.constData());
    }
}

QString partitionPath(int index)
{
    // The key is spelled this way in every layout file.
    return QString::asprintf("partiton[%d]", index);
}

// Layouts made on Windows separate folders with backslashes, in file
// system paths and PC paths alike.
QString slashed(QString path) { return path.replace(QLatin1Char('\\'), QLatin1Char('/')); }

// Reads the numbers of every partition and checks their LB ranges against
// the device and against each other before any file system is built, so
// that no block image larger than the device is made and no partition
// overwrites another's blocks.
bool readPartitions(const Logger& log, const QString& path, const QJsonArray& array, quint32 lbCount,
                    QList<FbdevLayout::Partition>* out)
{
    for (const QJsonValue& v : array) {
        FbdevLayout::Partition part;
        part.index = out->size();
        part.object = v.toObject();
        const QString where = partitionPath(part.index);
        warnUnknownKeys(log, path, part.object, {"offset", "count", "lzma_block_size", "plain_file", "lzma3_file"},
                        where);
        for (const char* list : {"plain_file", "lzma3_file"}) {
            const QJsonArray files = part.object.value(QLatin1String(list)).toArray();
            for (int i = 0; i < files.size(); ++i)
                warnUnknownKeys(log, path, files.at(i).toObject(), {"file", "local_file"},
                                where + QString::asprintf(".%s[%d]", list, i));
        }
        const auto number = [&](const char* key, quint32* value, EmptyField empty) {
            return jsonNumber(log, path, part.object, key, keyPath(where, QLatin1String(key)), value, empty);
        };
        if (!number("offset", &part.offset, EmptyField::Zero) || !number("count", &part.count, EmptyField::Zero))
            return false;
        // A missing piece size is 0x10000, so an empty one, always 0, is no
        // missing one.
        if (part.object.contains(QLatin1String("lzma_block_size")) &&
            !number("lzma_block_size", &part.pieceSize, EmptyField::Refused))
            return false;
        if (part.count == 0 && part.offset < lbCount)
            part.count = lbCount - part.offset;
        if (part.offset >= lbCount || quint64(part.offset) + part.count > lbCount) {
            log.error("%s: invalid partition start %u, count %u, the device has %u LBs",
                      keyPlace(path, where).constData(), part.offset, part.count, lbCount);
            return false;
        }
        out->append(part);
    }
    // In order of their first LB, a partition overlaps another exactly when
    // it overlaps its next neighbour.
    QList<const FbdevLayout::Partition*> byOffset;
    for (const FbdevLayout::Partition& part : qAsConst(*out))
        byOffset.append(&part);
    std::stable_sort(byOffset.begin(), byOffset.end(),
                     [](const FbdevLayout::Partition* a, const FbdevLayout::Partition* b) { return a->offset < b->offset; });
    for (int i = 1; i < byOffset.size(); ++i) {
        const FbdevLayout::Partition* a = byOffset.at(i - 1);
        const FbdevLayout::Partition* b = byOffset.at(i);
        if (quint64(b->offset) < quint64(a->offset) + a->count) {
            if (a->index > b->index)
                std::swap(a, b);
            log.error("%s: partitions %d (LB %u-%u) and %d (LB %u-%u) overlap", utf8(path).constData(), a->index,
                      a->offset, a->offset + a->count - 1, b->index, b->offset, b->offset + b->count - 1);
            return false;
        }
    }
    return true;
}

// One partition's file system, built and written into the flash image.
bool addPartition(const Logger& log, const QString& path, FbdevGen& gen, const FbdevLayout::Partition& part)
{
    const QString where = partitionPath(part.index);
    SffsGen sffs(log);
    if (!sffs.setLayout(gen.logicalBlockSize(), part.count)) {
        log.error("%s: failed to set sffs layout", keyPlace(path, where).constData());
        return false;
    }
    const auto failed = [&](const char* list, int i, const QString& name) {
        log.error("%s: failed to add: %s", keyPlace(path, where + QString::asprintf(".%s[%d]", list, i)).constData(),
                  utf8(name).constData());
        return false;
    };
    const QJsonArray plain = part.object.value(QLatin1String("plain_file")).toArray();
    for (int i = 0; i < plain.size(); ++i) {
        const QJsonObject file = plain.at(i).toObject();
        const QString name = jsonText(file, "file");
        const QString local = slashed(jsonText(file, "local_file"));
        QByteArray data;
        if (!sffs.readLocalFile(local, data) || !sffs.addFile(slashed(name), data))
            return failed("plain_file", i, name);
    }
    const QJsonArray blocked = part.object.value(QLatin1String("lzma3_file")).toArray();
    for (int i = 0; i < blocked.size(); ++i) {
        const QJsonObject file = blocked.at(i).toObject();
        const QString name = jsonText(file, "file");
        if (!sffs.addBlockedFile(slashed(jsonText(file, "local_file")), name, part.pieceSize))
            return failed("lzma3_file", i, name);
    }
    if (!sffs.generate()) {
        log.error("%s: failed to generate file system", keyPlace(path, where).constData());
        return false;
    }
    return gen.addPartition(part.offset, part.count, sffs.image());
}

} // namespace

FbdevLayout::FbdevLayout(const Logger& log) : log_(log) {}

FbdevLayout::~FbdevLayout() = default;

bool FbdevLayout::load(const QString& jsonPath)
{
    const Logger& log = log_;
    QByteArray text;
    if (!readInputFile(log, jsonPath, text, kMaxTextFileSize))
        return false;
    if (text.isEmpty()) {
        log.error("%s is empty: a flash layout (a JSON object) expected", utf8(jsonPath).constData());
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        // The parser knows where, as the offset just past the byte it
        // stopped at: told as that byte's line and column.
        log.error("%s: invalid JSON at offset %d: %s", offsetPlace(jsonPath, text, parseError.offset).constData(),
                  parseError.offset, utf8(parseError.errorString()).constData());
        return false;
    }
    if (!document.isObject()) {
        log.error("invalid JSON in %s: the layout is not an object", utf8(jsonPath).constData());
        return false;
    }
    const QJsonObject root = document.object();
    // The local files are inputs too, noted before anything is said.
    QStringList localFiles;
    for (const QJsonValue& part : root.value(QLatin1String("partiton")).toArray())
        for (const char* list : {"plain_file", "lzma3_file"})
            for (const QJsonValue& file : part.toObject().value(QLatin1String(list)).toArray())
                localFiles.append(slashed(jsonText(file.toObject(), "local_file")));
    noteInputPaths(localFiles);
    path_ = jsonPath;
    warnUnknownKeys(log, jsonPath, root, {"type", "offset", "size", "erase_block", "logic_block", "partiton"},
                    QString());
    const QString type = jsonText(root, "type");
    std::unique_ptr<FbdevGen>& gen = gen_;
    if (type == QLatin1String("FBD1")) {
        gen.reset(new FbdevGenV1(log));
    } else if (type == QLatin1String("FBD2")) {
        gen.reset(new FbdevGenV2(log));
    } else {
        log.error("%s: unknown flash block device type: %s", keyPlace(jsonPath, "type").constData(),
                  utf8(type).constData());
        return false;
    }
    FlashGeometry geometry;
    const auto number = [&](const char* key, quint32* value) {
        return jsonNumber(log, jsonPath, root, key, QLatin1String(key), value);
    };
    if (!number("offset", &geometry.phys_start) || !number("size", &geometry.phys_size) ||
        !number("erase_block", &geometry.eb_size) || !number("logic_block", &geometry.pb_size) ||
        !gen->setGeometry(geometry)) {
        log.error("%s: invalid flash layout", utf8(jsonPath).constData());
        return false;
    }
    partitions_.clear();
    return readPartitions(log, jsonPath, root.value(QLatin1String("partiton")).toArray(), gen->logicalBlockCount(),
                          &partitions_);
}

bool FbdevLayout::build()
{
    for (const Partition& part : qAsConst(partitions_))
        if (!addPartition(log_, path_, *gen_, part))
            return false;
    return true;
}

const QByteArray& FbdevLayout::image() const
{
    return gen_->image();
}
