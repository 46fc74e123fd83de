// DevDescModel, its tweaks: lower-case names and the removal of reserved
// bit fields.

#include "DevDescModel.h"

#include "FileIo.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <iterator>

namespace {

QStringList stringsOf(const QJsonValue& value)
{
    QStringList result;
    for (const QJsonValue& element : value.toArray())
        result.append(element.toString());
    return result;
}

QStringList splitPath(const QString& path)
{
    return path.split('.', Qt::KeepEmptyParts);
}

} // namespace

bool DevDescModel::applyTweak(const QString& path)
{
    QByteArray bytes;
    if (!readInputFile(logger, path, bytes, kMaxTextFileSize))
        return false;
    // Text that is no JSON object changes nothing.
    const QJsonObject tweak = QJsonDocument::fromJson(bytes).object();
    // Other keys are ignored, but said: a misspelt key would leave out
    // what it holds.
    static const char* const kKnown[] = {"module_rename", "module_remove", "module_lowercase_all",
                                         "module_remove_reserved_bits_all", "module_lowercase", "archive_lowercase",
                                         "module_remove_reserved_bits", "archive_remove_reserved_bits"};
    for (auto it = tweak.constBegin(); it != tweak.constEnd(); ++it) {
        const QString key = it.key();
        if (std::none_of(std::begin(kKnown), std::end(kKnown),
                         [&key](const char* k) { return key == QLatin1String(k); }))
            logger.warning("%s: %s: unknown key ignored", path.toUtf8().constData(), key.toUtf8().constData());
    }

    const QJsonObject renames = tweak.value("module_rename").toObject();
    for (auto it = renames.constBegin(); it != renames.constEnd(); ++it) {
        DevDescEntity* e = findByPath(splitPath(it.key()));
        if (!e) {
            logger.error("%s not exist", it.key().toUtf8().constData());
            return false;
        }
        e->name = it.value().toString();
    }
    for (const QString& entry : stringsOf(tweak.value("module_remove"))) {
        if (!removeByPath(splitPath(entry))) {
            logger.error("%s not exist", entry.toUtf8().constData());
            return false;
        }
    }
    if (tweak.value("module_lowercase_all").toBool())
        lowercaseAllModules();
    if (tweak.value("module_remove_reserved_bits_all").toBool())
        removeReservedBitsAllModules();
    for (const QString& moduleName : stringsOf(tweak.value("module_lowercase"))) {
        DevDescModule* module = findModule(moduleName);
        if (!module) {
            logger.error("%s not exist, %s", "module", moduleName.toUtf8().constData());
            return false;
        }
        lowercaseModule(module);
    }
    for (const QString& archiveName : stringsOf(tweak.value("archive_lowercase"))) {
        if (!lowercaseArchive(archiveName))
            return false;
    }
    for (const QString& moduleName : stringsOf(tweak.value("module_remove_reserved_bits"))) {
        DevDescModule* module = findModule(moduleName);
        if (!module) {
            logger.error("%s not exist, %s", "module", moduleName.toUtf8().constData());
            return false;
        }
        removeReservedBits(module);
    }
    for (const QString& archiveName : stringsOf(tweak.value("archive_remove_reserved_bits"))) {
        if (!removeReservedBitsOfArchive(archiveName))
            return false;
    }
    return true;
}

void DevDescModel::lowercaseModule(DevDescModule* module)
{
    for (DevDescEntity* e : module->descendants()) {
        if (e->toReg() || e->toArray() || e->toStruct())
            e->name = e->name.toLower();
    }
}

bool DevDescModel::lowercaseArchive(const QString& archiveName)
{
    DevDescArchive* archive = findArchive(archiveName);
    if (!archive) {
        logger.error("%s not exist, %s", "archive", archiveName.toUtf8().constData());
        return false;
    }
    for (DevDescModule* module : archive->descendantModules())
        lowercaseModule(module);
    return true;
}

void DevDescModel::lowercaseAllModules()
{
    for (DevDescModule* module : modules)
        lowercaseModule(module);
}

void DevDescModel::removeReservedBits(DevDescModule* module)
{
    const QList<DevDescBitField*> fields = module->descendantBitFields();
    const QList<DevDescBitGroup*> groups = module->descendantBitGroups();
    QList<DevDescReg*> touched;
    for (DevDescBitField* field : fields) {
        DevDescReg* reg = field->parent ? field->parent->toReg() : nullptr;
        if (!reg || !field->name.contains("reserved", Qt::CaseInsensitive))
            continue;
        for (DevDescBitGroup* group : groups)
            group->members.removeAll(field);
        reg->children.removeAll(field);
        if (!touched.contains(reg))
            touched.append(reg);
        delete field;
    }
    // The bits of the removed fields become bit holes.
    for (DevDescReg* reg : touched)
        reg->normalizeBitFields();
}

bool DevDescModel::removeReservedBitsOfArchive(const QString& archiveName)
{
    DevDescArchive* archive = findArchive(archiveName);
    if (!archive) {
        logger.error("%s not exist, %s", "archive", archiveName.toUtf8().constData());
        return false;
    }
    for (DevDescModule* module : archive->descendantModules())
        removeReservedBits(module);
    return true;
}

void DevDescModel::removeReservedBitsAllModules()
{
    for (DevDescModule* module : modules)
        removeReservedBits(module);
}
