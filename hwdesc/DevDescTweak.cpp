// DevDescModel, its tweaks: lower-case names and the removal of reserved
// bit fields.

#include "DevDescIndex.h"
#include "DevDescModel.h"

#include "FileIo.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <iterator>

namespace {

// Splits a dotted path into its segments, keeping empty ones so a doubled or trailing dot reaches
// the look-up as an empty segment: "uart.ctrl" gives ["uart", "ctrl"], "uart." gives ["uart", ""].
QStringList splitPath(const QString& path)
{
    return path.split('.', Qt::KeepEmptyParts);
}

// The shape each key takes; a value of another shape reads as empty.
struct TweakKey {
    // The top-level key of the tweak object, compared with each key as Latin-1 text and
    // case-sensitively.
    const char* name;
    // The JSON type the value must have; another type only draws a warning, and the value then
    // reads as empty or false through Qt's conversions.
    QJsonValue::Type type;
    const char* expected;
};
// Only the key check below consults this table; each key is read again by name further down, so a
// new key needs both an entry here and its own reading step.
const TweakKey kTweakKeys[] = {
    {"module_rename", QJsonValue::Object, "an object of paths and names"},
    {"module_remove", QJsonValue::Array, "a list of paths"},
    {"module_lowercase_all", QJsonValue::Bool, "true or false"},
    {"module_remove_reserved_bits_all", QJsonValue::Bool, "true or false"},
    {"module_lowercase", QJsonValue::Array, "a list of module names"},
    {"archive_lowercase", QJsonValue::Array, "a list of archive names"},
    {"module_remove_reserved_bits", QJsonValue::Array, "a list of module names"},
    {"archive_remove_reserved_bits", QJsonValue::Array, "a list of archive names"},
};

// Where a failure or a warning of the tweak stands: "<file>: <key>..." .
QByteArray tweakPlace(const QString& path, const QString& where)
{
    // For example tweakPlace("t.json", "module_remove") gives "t.json: module_remove", to which
    // callers append an index or a message.
    return (path + ": " + where).toUtf8();
}

} // namespace

// Applies the steps in a fixed order: renames, removals, the two all-module switches, then the
// module and archive lists for lower-casing and for reserved bits. It returns false only when the
// file can't be read or a path, module or archive is not found; steps done before such a failure
// stay applied. Malformed JSON, a non-object document, unknown keys and wrongly shaped values only
// warn.
bool DevDescModel::applyTweak(const QString& path)
{
    QByteArray bytes;
    if (!readInputFile(logger, path, bytes, kMaxTextFileSize))
        return false;
    // Text that is no JSON object changes nothing, but is said: the whole
    // tweak would be left out.
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        logger.warning("%s: invalid JSON at offset %d: %s, nothing tweaked",
                       offsetPlace(path, bytes, parseError.offset).constData(), parseError.offset,
                       parseError.errorString().toUtf8().constData());
        // True, so the caller carries on as if the tweak were empty.
        return true;
    }
    if (!document.isObject()) {
        logger.warning("%s: an object expected, nothing tweaked", path.toUtf8().constData());
        return true;
    }
    const QJsonObject tweak = document.object();
    // Other keys, and keys of another shape, are ignored, but said: a
    // misspelt key or a value of the wrong shape would leave out what it
    // holds.
    for (auto it = tweak.constBegin(); it != tweak.constEnd(); ++it) {
        const QString key = it.key();
        const auto known = std::find_if(std::begin(kTweakKeys), std::end(kTweakKeys),
                                        [&key](const TweakKey& k) { return key == QLatin1String(k.name); });
        if (known == std::end(kTweakKeys))
            logger.warning("%s: unknown key ignored", tweakPlace(path, key).constData());
        else if (it.value().type() != known->type)
            logger.warning("%s: %s expected, ignored", tweakPlace(path, key).constData(), known->expected);
    }
    // An element of a list that is no string reads as the empty name.
    const auto stringsOf = [&](const char* key) {
        QStringList result;
        const QJsonArray list = tweak.value(QLatin1String(key)).toArray();
        for (int i = 0; i < list.size(); ++i) {
            if (!list.at(i).isString())
                logger.warning("%s[%d]: a string expected, read as \"\"", tweakPlace(path, key).constData(), i);
            // The element is kept even when it was no string, so the indices in later messages
            // still match positions in the JSON list.
            result.append(list.at(i).toString());
        }
        return result;
    };
    const auto told = [&](const QString& where, const QString& why) {
        logger.error("%s: %s", tweakPlace(path, where).constData(), why.toUtf8().constData());
    };

    // Every look-up goes through one index of names, kept through the
    // renames and removals, and each module and archive is lower-cased and
    // rid of its reserved bits once.
    QSet<const DevDescEntity*> lowercasedOnce;
    // Both once-sets live on this frame; the model only points at them while the tweak runs.
    QSet<const DevDescEntity*> unreservedOnce;
    names.reset(new DevDescNameIndex(modules, archives, work));
    lowercased = &lowercasedOnce;
    unreserved = &unreservedOnce;
    // The destructor clears the index and both set pointers on every return, early ones included,
    // so no pointer to the local sets outlives this call; outside a tweak the lower-case and
    // reserved-bit methods see null sets and skip their once checks.
    struct Reset {
        DevDescModel& model;
        ~Reset()
        {
            model.names.reset();
            model.lowercased = nullptr;
            model.unreserved = nullptr;
        }
    } reset{*this};

    const QJsonObject renames = tweak.value("module_rename").toObject();
    for (auto it = renames.constBegin(); it != renames.constEnd(); ++it) {
        // Each key is a dotted path and each value the new name; the first unknown path stops the
        // tweak with the earlier renames already done.
        const QStringList entityPath = splitPath(it.key());
        DevDescEntity* e = findByPath(entityPath);
        if (!e) {
            told("module_rename: " + it.key(), pathProblem(entityPath, false));
            logger.error("%s not exist", it.key().toUtf8().constData());
            return false;
        }
        if (!it.value().isString())
            logger.warning("%s: a string expected, renamed to \"\"",
                           tweakPlace(path, "module_rename: " + it.key()).constData());
        names->rename(e, it.value().toString());
    }
    {
        // Removals drop what the lists and the tree still hold of them
        // once, at the end, also when one of them fails.
        Removals removals;
        const QStringList entries = stringsOf("module_remove");
        for (int i = 0; i < entries.size(); ++i) {
            const QStringList entityPath = splitPath(entries.at(i));
            if (!removeByPath(entityPath, removals)) {
                told(QString("module_remove[%1]").arg(i), pathProblem(entityPath, true));
                logger.error("%s not exist", entries.at(i).toUtf8().constData());
                finish(removals);
                return false;
            }
        }
        finish(removals);
    }
    // A missing key or a non-Bool value reads as false, so the switch is simply off.
    if (tweak.value("module_lowercase_all").toBool())
        lowercaseAllModules();
    if (tweak.value("module_remove_reserved_bits_all").toBool())
        removeReservedBitsAllModules();
    // Logs both lines and returns null for an unknown name; the callers stop the tweak on null.
    const auto moduleOf = [&](const char* key, int i, const QString& moduleName) {
        DevDescModule* module = findModule(moduleName);
        if (!module) {
            told(QString("%1[%2]").arg(key).arg(i), QString("\"%1\" names no module").arg(moduleName));
            logger.error("%s not exist, %s", "module", moduleName.toUtf8().constData());
        }
        return module;
    };
    // Only reports; the archive step that follows does its own look-up and returns false for the
    // same name.
    const auto archiveKnown = [&](const char* key, int i, const QString& archiveName) {
        if (findArchive(archiveName))
            return true;
        // The archive step's own line follows.
        told(QString("%1[%2]").arg(key).arg(i),
             QString("\"%1\" names no archive (an archive is named by the base name of its relative path)")
                 .arg(archiveName));
        return false;
    };
    // Names are handled in list order; a module listed twice, or already done by the all-module
    // switch, is skipped through the once-set.
    const QStringList lowercaseModules = stringsOf("module_lowercase");
    for (int i = 0; i < lowercaseModules.size(); ++i) {
        DevDescModule* module = moduleOf("module_lowercase", i, lowercaseModules.at(i));
        if (!module)
            return false;
        lowercaseModule(module);
    }
    const QStringList lowercaseArchives = stringsOf("archive_lowercase");
    for (int i = 0; i < lowercaseArchives.size(); ++i) {
        archiveKnown("archive_lowercase", i, lowercaseArchives.at(i));
        if (!lowercaseArchive(lowercaseArchives.at(i)))
            return false;
    }
    const QStringList unreserveModules = stringsOf("module_remove_reserved_bits");
    for (int i = 0; i < unreserveModules.size(); ++i) {
        DevDescModule* module = moduleOf("module_remove_reserved_bits", i, unreserveModules.at(i));
        if (!module)
            return false;
        // Modules already cleared by the all-module switch, or listed twice, return at once.
        removeReservedBits(module);
    }
    const QStringList unreserveArchives = stringsOf("archive_remove_reserved_bits");
    for (int i = 0; i < unreserveArchives.size(); ++i) {
        archiveKnown("archive_remove_reserved_bits", i, unreserveArchives.at(i));
        if (!removeReservedBitsOfArchive(unreserveArchives.at(i)))
            return false;
    }
    return true;
}

// Lower-cases every register, array and struct below the module by assigning the name directly;
// bit fields and other kinds keep their names. The number of descendants visited is added to
// `work`, and with a once-set present each module is done only once.
void DevDescModel::lowercaseModule(DevDescModule* module)
{
    if (lowercased && lowercased->contains(module))
        return;
    const QList<DevDescEntity*> all = module->descendants();
    for (DevDescEntity* e : all) {
        if (e->toReg() || e->toArray() || e->toStruct())
            e->name = e->name.toLower();
    }
    work += quint64(all.size());
    // Marked after the work, and only while a tweak has set the pointer.
    if (lowercased)
        lowercased->insert(module);
}

bool DevDescModel::lowercaseArchive(const QString& archiveName)
{
    DevDescArchive* archive = findArchive(archiveName);
    if (!archive) {
        logger.error("%s not exist, %s", "archive", archiveName.toUtf8().constData());
        return false;
    }
    // Archives and modules share the one set, both being entities, so each pointer marks what was
    // done.
    if (lowercased && lowercased->contains(archive))
        return true;
    const QList<DevDescModule*> archiveModules = archive->descendantModules();
    // The module count is added here; each module adds its own descendants in lowercaseModule.
    work += quint64(archiveModules.size());
    for (DevDescModule* module : archiveModules)
        lowercaseModule(module);
    if (lowercased)
        lowercased->insert(archive);
    return true;
}

void DevDescModel::lowercaseAllModules()
{
    // Every module in `modules`; inside a tweak those already done are skipped, outside one each
    // call lower-cases again.
    for (DevDescModule* module : modules)
        lowercaseModule(module);
}

// A field is reserved when its name contains "reserved" in any case, as "Reserved_3" or
// "RESERVED", and its parent is a register; fields under anything else are kept. Reserved fields
// are first taken out of every bit group of the module and out of their registers' children, and
// only then deleted, so no list keeps a pointer to a deleted field.
void DevDescModel::removeReservedBits(DevDescModule* module)
{
    if (unreserved && unreserved->contains(module))
        return;
    // One pass over the module's fields, one over its groups and one over
    // each touched register, whatever the number of reserved fields.
    const QList<DevDescBitField*> fields = module->descendantBitFields();
    const QList<DevDescBitGroup*> groups = module->descendantBitGroups();
    QSet<const DevDescBitField*> reserved;
    QList<DevDescReg*> touched;
    // The list keeps the registers in the order first met; the set lets each appear once even with
    // several reserved fields.
    QSet<const DevDescReg*> touchedSet;
    for (DevDescBitField* field : fields) {
        DevDescReg* reg = field->parent ? field->parent->toReg() : nullptr;
        if (!reg || !field->name.contains("reserved", Qt::CaseInsensitive))
            continue;
        reserved.insert(field);
        if (!touchedSet.contains(reg)) {
            touchedSet.insert(reg);
            touched.append(reg);
        }
    }
    work += quint64(fields.size()) + quint64(groups.size());
    // The module counts as done even with no reserved field, so a repeat call returns at once.
    if (unreserved)
        unreserved->insert(module);
    if (reserved.isEmpty())
        return;
    // Only the bit fields collected above match; any other child is kept.
    const auto isReserved = [&reserved](const DevDescEntity* e) {
        const DevDescBitField* field = e->toBitField();
        return field && reserved.contains(field);
    };
    for (DevDescBitGroup* group : groups) {
        QList<DevDescBitField*>& members = group->members;
        members.erase(std::remove_if(members.begin(), members.end(), isReserved), members.end());
        // Each group's remaining members are added to `work`, as are each touched register's
        // children below.
        work += quint64(members.size());
    }
    for (DevDescReg* reg : touched) {
        reg->children.erase(std::remove_if(reg->children.begin(), reg->children.end(), isReserved),
                            reg->children.end());
        work += quint64(reg->children.size());
    }
    // Deletion must follow both unlinking passes, and normalizing the registers comes after it.
    for (const DevDescBitField* field : reserved)
        delete field;
    // The bits of the removed fields become bit holes.
    for (DevDescReg* reg : touched)
        reg->normalizeBitFields();
}

// Works like lowercaseArchive, with the same not-found message and once handling, but removes
// reserved fields.
bool DevDescModel::removeReservedBitsOfArchive(const QString& archiveName)
{
    DevDescArchive* archive = findArchive(archiveName);
    if (!archive) {
        logger.error("%s not exist, %s", "archive", archiveName.toUtf8().constData());
        return false;
    }
    if (unreserved && unreserved->contains(archive))
        return true;
    const QList<DevDescModule*> archiveModules = archive->descendantModules();
    work += quint64(archiveModules.size());
    for (DevDescModule* module : archiveModules)
        removeReservedBits(module);
    if (unreserved)
        unreserved->insert(archive);
    return true;
}

void DevDescModel::removeReservedBitsAllModules()
{
    // Every module in `modules`, in list order; inside a tweak those already cleared are skipped.
    for (DevDescModule* module : modules)
        removeReservedBits(module);
}
