// DevDescModel, its XML reader: the description files, element by element,
// with the checks of each element's children and attributes.

#include "DevDescModel.h"

#include "ExpressionEvaluator.h"
#include "Format.h"
#include "HwXmlSource.h"

#include <QRegularExpression>

// parseElement lower-cases a tag before looking it up, so tags match in any case. All five
// register tags map to one kind bit and differ only in regTagWidthTable; "comment" and "comments"
// share a kind.
const QMap<QString, quint32> hwTagKindTable = {
    {"var", HwVar},
    {"enum", HwEnum},
    {"entry", HwEntry},
    {"bound", HwBound},
    {"bits", HwBits},
    {"options", HwOptions},
    {"option", HwOption},
    {"bitgroup", HwBitGroup},
    {"bigarchive", HwBigArchive},
    {"archive", HwArchive},
    {"module", HwModule},
    {"instance", HwInstance},
    {"altaddress", HwAltAddress},
    {"struct", HwStruct},
    {"reg", HwReg},
    {"reg32", HwReg},
    {"reg16", HwReg},
    {"reg8", HwReg},
    {"ireg", HwReg},
    {"l", HwLow},
    {"h", HwHigh},
    {"memory", HwMemory},
    {"hole", HwHole},
    {"comment", HwComment},
    {"comments", HwComment},
    {"cjoker", HwCJoker},
    {"range", HwRange},
    {"include", HwInclude},
};

// The value is the register kind that regKindSize and the DevDescReg constructor take. "reg" and
// "reg32" share kind 0.
const QMap<QString, int> regTagWidthTable = {
    {"reg", 0}, {"reg32", 0}, {"reg16", 1}, {"reg8", 2}, {"ireg", 3},
};

namespace {

// What each element may contain.
constexpr quint32 kDocumentChildren = HwBigArchive | HwArchive;
constexpr quint32 kArchiveChildren = HwVar | HwEnum | HwModule | HwInstance | HwComment | HwCJoker | HwRange | HwInclude;
constexpr quint32 kModuleChildren =
    HwVar | HwEnum | HwInstance | HwStruct | HwReg | HwMemory | HwHole | HwComment | HwRange;
constexpr quint32 kStructChildren = HwInstance | HwStruct | HwReg | HwMemory | HwHole | HwComment;
constexpr quint32 kRegChildren = HwBits | HwBitGroup | HwLow | HwHigh | HwComment;
constexpr quint32 kBitsChildren = HwOptions | HwComment;
constexpr quint32 kEnumChildren = HwEntry | HwBound | HwComment;
constexpr quint32 kCommentOnly = HwComment;
// Pins each mask's value, so a change to a mask or to an enum bit breaks the build until both
// agree.
static_assert(kArchiveChildren == 0x780C03 && kModuleChildren == 0x2E6803 && kStructChildren == 0xE6800
                  && kRegChildren == 0x98090 && kBitsChildren == 0x80020 && kEnumChildren == 0x8000C,
              "allowed-children masks");

// Elements are read recursively; a description needs a few levels, a
// document nested thousands deep would only exhaust the stack.
constexpr int kMaxElementDepth = 256;

// QFileInfo::baseName as on Windows: either slash ends the directory part.
QString windowsBaseName(const QString& path)
{
    const int slash = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    const QString file = path.mid(slash + 1);
    const int dot = file.indexOf('.');
    return dot < 0 ? file : file.left(dot);
}

// Offsets and sizes are 32-bit: an entity must end below 4 GiB, or the
// sizes and offsets after it would wrap.
bool endsInRange(quint32 offset, quint64 bytes)
{
    // The sum is done in 64 bits, so it can't wrap. For example, offset 0xFFFFFFF0 plus 0x20 bytes
    // is 0x100000010, which is refused. An end of exactly 0xFFFFFFFF is accepted.
    return quint64(offset) + bytes <= 0xFFFFFFFFull;
}

QString pastFourGiB(quint32 offset, quint64 bytes)
{
    return QString("0x%1 bytes at offset 0x%2 would end past 0xffffffff").arg(bytes, 0, 16).arg(offset, 0, 16);
}

const QString kNoElements = QStringLiteral("count 0: an array holds at least one element");

// A child of one name is there already (names compared as written).
QString heldAlready(const DevDescEntity* parent, const QString& childName)
{
    // Callers compare names by exact case through childNamed, as the header comment says.
    return QString("%1 already holds one named %2").arg(entityText(parent), childName);
}

} // namespace

// When every code unit is already safe, the text comes back unchanged with no copy. Otherwise the
// safe prefix is copied and each unsafe character becomes "_": "a-b" gives "a_b". A valid
// surrogate pair, one character, gives a single "_".
QString identifierChars(const QString& text)
{
    const int size = text.size();
    const QChar* c = text.constData();
    int i = 0;
    auto safe = [](ushort u) {
        return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
    };
    while (i < size && safe(c[i].unicode()))
        ++i;
    if (i == size)
        return text;
    QString out;
    out.reserve(size);
    out.append(c, i);
    for (; i < size; ++i) {
        const ushort u = c[i].unicode();
        if (safe(u)) {
            out += c[i];
        } else if (QChar::isHighSurrogate(u) && i + 1 < size && QChar::isLowSurrogate(c[i + 1].unicode())) {
            // One character, one "_".
            out += '_';
            ++i;
        } else if (QChar::isSurrogate(u)) {
            // Text that is no valid UTF-16: the expression decides as ever.
            static const QRegularExpression unsafe("[^A-Za-z0-9_]");
            QString replaced = text;
            return replaced.replace(unsafe, "_");
        } else {
            out += '_';
        }
    }
    return out;
}

QString sanitizeName(const QString& text)
{
    // simplified trims and collapses whitespace, so "a  b " becomes "a_b". Text that is all
    // whitespace simplifies to nothing, so the raw text is used: three spaces give "___".
    const QString name = text.simplified();
    return identifierChars(name.isEmpty() ? text : name);
}

void DevDescModel::told(const HwXmlElement& element, const QString& why) const
{
    // The element as written: its tag, and its name where it has one.
    QString what = element.tagName();
    // Archives are identified by their relative attribute; every other element by its name.
    const QString elementName = element.attribute(element.tagName().compare("archive", Qt::CaseInsensitive) == 0
                                                      ? "relative"
                                                      : "name")
                                    .simplified();
    if (!elementName.isEmpty())
        what += ' ' + elementName;
    logger.error("%s: %s: %s", filePlace(xmlPath, element.lineNumber()).constData(), utf8(what).constData(),
                 utf8(why).constData());
}

bool DevDescModel::missing(const char* attribute, const HwXmlElement& element) const
{
    // Always returns false, so a parser can return the call directly.
    told(element, QString("no %1 attribute, or an empty one").arg(attribute));
    logger.error("%s attribute is missing, line %d", attribute, element.lineNumber());
    return false;
}

bool DevDescModel::unreadNumber(const char* attribute, const HwXmlElement& element, NumberRead why) const
{
    // Reports the attribute's text as written, with the reason the read failed, against the 0 to
    // 0xFFFFFFFF range.
    logger.error("%s: %s", filePlace(xmlPath, element.lineNumber()).constData(),
                 numberProblem(attribute, element.attribute(attribute), why, 0, 0xFFFFFFFF).constData());
    return false;
}

bool DevDescModel::invalid(const char* attribute, const HwXmlElement& element, const QString& why) const
{
    if (!why.isEmpty()) {
        told(element, why);
        logger.error("%s attribute is invalid, line %d", attribute, element.lineNumber());
        return false;
    }
    // Every call sets the evaluator's fault and misfit afresh, and one that
    // sets either fails the load, so what is seen here is the attribute's
    // own. A value that does not fit 32 bits is told with the text written.
    if (evaluator->misfit() != NumberRead::Good)
        return unreadNumber(attribute, element, evaluator->misfit());
    // An expression the script engine refused: where, what was written,
    // and the engine's own words.
    if (!evaluator->scriptError().isEmpty()) {
        logger.error("%s: invalid %s %s, the script engine says: %s",
                     filePlace(xmlPath, element.lineNumber()).constData(), attribute,
                     utf8(element.attribute(attribute)).constData(), utf8(evaluator->scriptError()).constData());
        return false;
    }
    // A value the script engine could not give says where and why first.
    logger.error("%s: invalid %s %s, %s", filePlace(xmlPath, element.lineNumber()).constData(), attribute,
                 utf8(element.attribute(attribute)).constData(),
                 evaluator->fault().isEmpty() ? "the expression gives no value"
                                              : utf8(evaluator->fault()).constData());
    logger.error("%s attribute is invalid, line %d", attribute, element.lineNumber());
    return false;
}

bool DevDescModel::duplicated(const QString& what, const QString& entityName, const HwXmlElement& element,
                              const QString& why) const
{
    told(element, why);
    logger.error("duplicated %s %s, line %d", utf8(what).constData(), utf8(entityName).constData(),
                 element.lineNumber());
    return false;
}

bool DevDescModel::misplaced(const QString& entityName, quint32 offset, quint32 width, const HwXmlElement& element) const
{
    // Rounds up to the next multiple of the width. Offset 6 with width 4 gives (6+3)/4*4 = 8.
    const quint64 aligned = (quint64(offset) + width - 1) / width * width;
    told(element, QString("a C compiler would move it from 0x%1 to 0x%2, and the header would not match the "
                          "description")
                      .arg(offset, 0, 16)
                      .arg(aligned, 0, 16));
    logger.error("%s %s at offset 0x%x is not aligned to its width %u, line %d", utf8(element.tagName()).constData(),
                 utf8(entityName).constData(), offset, width, element.lineNumber());
    return false;
}

bool DevDescModel::unevenSize(const QString& entityName, quint32 bytes, quint32 width, const HwXmlElement& element) const
{
    // Rounds the size up in the same way: 6 bytes with width 4 pad to 8.
    const quint64 padded = (quint64(bytes) + width - 1) / width * width;
    told(element, QString("a C compiler would pad it from 0x%1 to 0x%2 bytes, and the header would not match the "
                          "description")
                      .arg(bytes, 0, 16)
                      .arg(padded, 0, 16));
    logger.error("%s %s size 0x%x is not a multiple of its width %u, line %d", utf8(element.tagName()).constData(),
                 utf8(entityName).constData(), bytes, width, element.lineNumber());
    return false;
}

// The reader index starts from what the model already holds, so a second document's names are
// checked against the first's. A document with no element succeeds and reads nothing. After
// reading, xml and the index are cleared, so childNamed and sizeSoFar fall back to the entities'
// own methods.
bool DevDescModel::loadXml(const QString& path)
{
    std::unique_ptr<HwXmlSource> source = openHwXml(logger, path, kMaxElementDepth);
    if (!source)
        return false;
    xml = source.get();
    xmlPath = path;
    readerIndex.reset(new ReaderIndex);
    readerIndex->build(*this);
    HwXmlElement document;
    const bool ok = !xml->nextChild(document) || parseChildren(document, root, kDocumentChildren);
    xml = nullptr;
    readerIndex.reset();
    return ok;
}

bool DevDescModel::parseChildren(const HwXmlElement&, DevDescEntity* parent, quint32 mask)
{
    // The children of the innermost open element, which is the one named.
    const Reading reading(*readerIndex, parent);
    HwXmlElement child;
    while (xml->nextChild(child)) {
        if (!parseElement(child, parent, mask))
            return false;
        // Each child is closed before the next is read.
        xml->close();
    }
    return true;
}

bool DevDescModel::parseElement(const HwXmlElement& element, DevDescEntity* parent, quint32 mask)
{
    const QString tag = element.tagName().toLower();
    // An unknown tag has kind 0, which no mask allows, so it falls into the refusal below.
    const quint32 kind = hwTagKindTable.value(tag, 0);
    if (!(kind & mask)) {
        // Where it stands: the document element (or a bigarchive), the
        // options of a field, or an entity.
        const QString inside = parent == root ? QString(mask == HwArchive ? "bigarchive" : "the document element")
                               : mask == HwOption ? "options of " + entityText(parent)
                                                  : entityText(parent);
        told(element, kind ? "not allowed inside " + inside : QString("no element of a hardware description"));
        logger.error("invalid tag name %s, line %d", utf8(tag).constData(), element.lineNumber());
        return false;
    }
    switch (kind) {
    // A bigarchive adds no entity: its archives go straight under the same parent.
    case HwBigArchive: return parseChildren(element, parent, HwArchive);
    // Assignment, so a later comment replaces an earlier one.
    case HwComment: parent->comment = xml->commentText(); return true;
    case HwCJoker: parent->setCJoker(xml->cjokerText()); return true;
    case HwLow:
    case HwHigh:
    case HwRange:
    // These kinds are accepted and add nothing to the model.
    case HwInclude: return true;
    case HwVar: return parseVar(element, parent);
    case HwEnum: return parseEnum(element, parent);
    case HwEntry: return parseEntry(element, parent);
    case HwBound: return parseBound(element, parent);
    case HwBits: return parseBits(element, parent);
    case HwOptions: return parseOptions(element, parent);
    case HwOption: return parseOption(element, parent);
    case HwBitGroup: return parseBitGroup(element, parent);
    case HwArchive: return parseArchive(element, parent);
    case HwModule: return parseModule(element, parent);
    case HwInstance: return parseInstance(element, parent);
    case HwAltAddress: return parseAltAddress(element, parent);
    case HwStruct: return parseStructOrArray(element, parent);
    case HwReg: return parseRegOrArray(element, parent);
    case HwMemory: return parseMemory(element, parent);
    case HwHole: return parseHole(element, parent);
    default: return false;
    }
}

bool DevDescModel::parseArchive(const HwXmlElement& element, DevDescEntity* parent)
{
    const QString relative = element.attribute("relative");
    if (relative.isEmpty())
        return missing("relative", element);
    // Two archives in different directories with the same base name, ignoring case, are refused as
    // duplicates.
    const QString archiveName = windowsBaseName(relative);
    if (readerIndex->archives.find(archiveName))
        return duplicated("archive", archiveName, element,
                          QString("an earlier archive is named %1 too (archives are named by the base name of "
                                  "their relative path, ignoring case)").arg(archiveName));

    // The archive is filled while detached and is appended only on success, so a failure leaves
    // the parent unchanged.
    DevDescArchive* archive = new DevDescArchive(parent);
    archive->name = archiveName;
    archive->relativePath = relative;
    if (!parseChildren(element, archive, kArchiveChildren)) {
        discard(archive);
        return false;
    }
    // An archive with nothing in it makes no header.
    if (archive->children.isEmpty()) {
        // With no children, nothing was listed or indexed under it, so a plain delete is enough.
        delete archive;
        return true;
    }
    archives.append(archive);
    readerIndex->archives.add(archive);
    parent->children.append(archive);
    return true;
}

bool DevDescModel::parseModule(const HwXmlElement& element, DevDescEntity* parent)
{
    const QString moduleName = sanitizeName(element.attribute("name"));
    if (moduleName.isEmpty())
        return missing("name", element);
    // Modules are indexed only once they are complete, so neither a module's own instances nor a
    // later module's duplicate check can see an unfinished one.
    if (readerIndex->modules.find(moduleName))
        return duplicated("module", moduleName, element,
                          QString("an earlier module is named %1 too (ignoring case)").arg(moduleName));

    DevDescModule* module = new DevDescModule(parent);
    module->name = moduleName;
    module->category = element.attribute("category", "Unclassified");
    if (!parseChildren(element, module, kModuleChildren)) {
        discard(module);
        return false;
    }
    const QList<DevDescHole*> holes = module->descendantHoles();
    if (!holes.isEmpty()) {
        // Holes are written as arrays of the module's narrowest direct register.
        const quint32 unit = holeUnit(module);
        for (DevDescHole* hole : holes)
            hole->unit = unit;
    }
    // A module's size is the sum of its children, holes included.
    module->size = module->childrenSize();
    modules.append(module);
    readerIndex->modules.add(module);
    parent->children.append(module);
    return true;
}

bool DevDescModel::parseInstance(const HwXmlElement& element, DevDescEntity* parent)
{
    const QString instanceName = sanitizeName(element.attribute("name"));
    const QString type = element.attribute("type");
    const QString addressText = element.attribute("address");
    if (instanceName.isEmpty())
        return missing("name", element);
    // Instances name peripherals, base address and pointer macros: two that
    // differ only in case or underscores would give one name twice.
    const QString upperKey = instanceName.toUpper();
    const QString camelKey = "hwp_" + toLowerCamel(instanceName);
    if (instanceNames.contains(upperKey) || instanceNames.contains(camelKey))
        return duplicated("instance", instanceName, element,
                          QString("an earlier instance gives the same peripheral name %1 or pointer macro %2")
                              .arg(upperKey, camelKey));
    if (type.isEmpty())
        return missing("type", element);
    if (addressText.isEmpty())
        return missing("address", element);
    // Only modules that are already complete can be found, which is why the message says "ends
    // before it".
    DevDescModule* module = readerIndex->modules.find(type);
    if (!module)
        return invalid("type", element, QString("type %1 names no module that ends before it").arg(type));
    quint32 address = 0;
    // No reason is given here, so invalid reports the evaluator's own fault or misfit.
    if (!evaluator->evaluate(addressText, address))
        return invalid("address", element);

    DevDescInstance* instance = new DevDescInstance(parent);
    instance->name = instanceName;
    instance->module = module;
    instance->address = address;
    // An instance may hold only altaddress elements.
    if (!parseChildren(element, instance, HwAltAddress)) {
        discard(instance);
        return false;
    }
    instances.append(instance);
    instanceNames << upperKey << camelKey;
    parent->children.append(instance);
    return true;
}

bool DevDescModel::parseAltAddress(const HwXmlElement& element, DevDescEntity* parent)
{
    const QString altName = element.attribute("name");
    const QString addressText = element.attribute("address");
    if (altName.isEmpty())
        return missing("name", element);
    if (addressText.isEmpty())
        return missing("address", element);
    quint32 address = 0;
    if (!evaluator->evaluate(addressText, address))
        return invalid("address", element);
    // The mask lets altaddress appear only inside an instance, so the cast succeeds whenever this
    // is reached from parseChildren.
    if (DevDescInstance* instance = parent->toInstance())
        instance->altAddresses.insert(altName, address);
    return true;
}

bool DevDescModel::parseVar(const HwXmlElement& element, DevDescEntity* parent)
{
    const QString varName = sanitizeName(element.attribute("name"));
    const QString valueText = element.attribute("value");
    if (varName.isEmpty())
        return missing("name", element);
    if (valueText.isEmpty())
        return missing("value", element);
    quint32 value = 0;
    // The variable is defined before the element's children are read, so later expressions in the
    // document can use its name.
    if (!evaluator->defineVariable(varName, valueText, value))
        return invalid("value", element);

    DevDescVar* var = new DevDescVar(parent);
    var->name = varName;
    var->value = value;
    if (!parseChildren(element, var, kCommentOnly)) {
        discard(var);
        return false;
    }
    parent->children.append(var);
    return true;
}

bool DevDescModel::parseEnum(const HwXmlElement& element, DevDescEntity* parent)
{
    const QString enumName = sanitizeName(element.attribute("name"));
    if (enumName.isEmpty())
        return missing("name", element);
    if (readerIndex->enums.find(enumName))
        return duplicated("enum", enumName, element,
                          QString("an earlier enum is named %1 too (ignoring case)").arg(enumName));

    DevDescEnum* e = new DevDescEnum(parent);
    e->name = enumName;
    if (!parseChildren(element, e, kEnumChildren)) {
        discard(e);
        return false;
    }
    enums.append(e);
    readerIndex->enums.add(e);
    parent->children.append(e);
    return true;
}

bool DevDescModel::parseEntry(const HwXmlElement& element, DevDescEntity* parent)
{
    // An entry has two roles: inside a bitgroup it is a reference to a field or group, inside an
    // enum it is a named value.
    if (DevDescBitGroup* group = parent->toBitGroup()) {
        // A reference to a field or group declared earlier in the register.
        const QString ref = sanitizeName(element.attribute("ref"));
        if (ref.isEmpty())
            return missing("ref", element);
        // The register is open while its group is read, so only fields and groups read before this
        // one, matched by exact name, can be found. A referenced group's members are copied as
        // they stand at this point.
        DevDescEntity* target = group->parent ? childNamed(group->parent, ref) : nullptr;
        if (target && target->toBitField())
            group->members.append(target->toBitField());
        else if (target && target->toBitGroup())
            group->members += target->toBitGroup()->members;
        else
            return invalid("ref", element,
                           QString("ref %1 names no bits or bitgroup before it in %2")
                               .arg(ref, group->parent ? entityText(group->parent) : QString("its register")));
        return true;
    }

    DevDescEnum* e = parent->toEnum();
    if (!e)
        return false;
    const QString entryName = sanitizeName(element.attribute("name"));
    if (entryName.isEmpty())
        return missing("name", element);
    const QString valueText = element.attribute("value");
    quint32 value = 0;
    // An explicit value sets the next default. For example, A=4 then B with no value gives B 5,
    // and then C gets 6. Either way, the entry's name is defined for later expressions.
    if (!valueText.isEmpty()) {
        if (!evaluator->defineVariable(entryName, valueText, value))
            return invalid("value", element);
        e->nextValue = value + 1;
    } else {
        value = e->nextValue++;
        if (!evaluator->defineNumber(entryName, value))
            return invalid("name", element);
    }

    DevDescEnumEntry* entry = new DevDescEnumEntry(parent);
    entry->name = entryName;
    entry->value = value;
    if (!parseChildren(element, entry, kCommentOnly)) {
        discard(entry);
        return false;
    }
    parent->children.append(entry);
    return true;
}

bool DevDescModel::parseBound(const HwXmlElement& element, DevDescEntity* parent)
{
    DevDescEnum* e = parent->toEnum();
    if (!e)
        return false;
    const QString boundName = sanitizeName(element.attribute("name"));
    if (boundName.isEmpty())
        return missing("name", element);
    // A bound takes the next value without advancing it. After entries of 4 and 5, a bound gets 6,
    // and so does the entry after it.
    if (!evaluator->defineNumber(boundName, e->nextValue))
        return invalid("name", element);
    DevDescEnumBound* bound = new DevDescEnumBound(parent);
    bound->name = boundName;
    bound->value = e->nextValue;
    if (!parseChildren(element, bound, kCommentOnly)) {
        discard(bound);
        return false;
    }
    parent->children.append(bound);
    return true;
}

bool DevDescModel::parseMemory(const HwXmlElement& element, DevDescEntity* parent)
{
    const QString memoryName = sanitizeName(element.attribute("name"));
    const QString sizeText = element.attribute("size");
    if (memoryName.isEmpty())
        return missing("name", element);
    if (sizeText.isEmpty())
        return missing("size", element);
    quint32 bytes = 0;
    if (!evaluator->evaluate(sizeText, bytes))
        return invalid("size", element);
    // The memory begins where its earlier siblings end.
    if (!endsInRange(sizeSoFar(parent), bytes))
        return invalid("size", element, pastFourGiB(sizeSoFar(parent), bytes));

    DevDescMemory* memory = new DevDescMemory(parent);
    memory->name = memoryName;
    memory->offset = sizeSoFar(parent);
    memory->size = bytes;
    if (!parseChildren(element, memory, kCommentOnly)) {
        discard(memory);
        return false;
    }
    parent->children.append(memory);
    return true;
}

bool DevDescModel::parseHole(const HwXmlElement& element, DevDescEntity* parent)
{
    quint32 bits = 0;
    // A hole with no size is 32 bits. The size must be whole bytes: 24 gives 3 bytes, while 12 is
    // refused.
    if (!evaluator->evaluate(element.attribute("size", "32"), bits))
        return invalid("size", element);
    if (bits % 8 != 0)
        return invalid("size", element, QString("size %1 bits is no whole number of bytes").arg(bits));
    if (!endsInRange(sizeSoFar(parent), bits / 8))
        return invalid("size", element, pastFourGiB(sizeSoFar(parent), bits / 8));

    DevDescHole* hole = new DevDescHole(parent);
    hole->bits = bits;
    hole->size = bits / 8;
    hole->offset = sizeSoFar(parent);
    // Mask 0 refuses any child element.
    if (!parseChildren(element, hole, 0)) {
        discard(hole);
        return false;
    }
    parent->children.append(hole);
    return true;
}

// Sizes a parsed array and hangs it under its parent; an array reaching past
// the 32-bit address space is refused.
bool DevDescModel::placeArray(DevDescArray* array, quint32 count, const HwXmlElement& element,
                              DevDescEntity* parent)
{
    // The total is count times one element's size, computed in 64 bits. Once this check passes,
    // the 32-bit product below can't wrap: for example, 4 elements of 8 bytes give 32.
    if (!endsInRange(array->offset, quint64(count) * array->childrenSize())) {
        const QString why = pastFourGiB(array->offset, quint64(count) * array->childrenSize());
        // The reason is built before discard destroys the array.
        discard(array);
        return invalid("count", element, why);
    }
    array->size = count * array->childrenSize();
    parent->children.append(array);
    return true;
}

bool DevDescModel::parseRegOrArray(const HwXmlElement& element, DevDescEntity* parent)
{
    const QString countText = element.attribute("count");
    if (countText.isEmpty())
        return parseReg(element, parent);

    const QString regName = sanitizeName(element.attribute("name"));
    if (regName.isEmpty())
        return missing("name", element);
    // The name is checked against the parent here, before the array is made, because the register
    // inside is checked against the new array instead.
    if (childNamed(parent, regName))
        return duplicated(element.tagName(), regName, element, heldAlready(parent, regName));
    quint32 count = 0;
    if (!evaluator->evaluate(countText, count))
        return invalid("count", element);
    if (count == 0)
        return invalid("count", element, kNoElements);
    const quint32 offset = sizeSoFar(parent);
    // The array must start on its element register's width: with a width of 4, offset 6 is
    // refused.
    const quint32 width = regKindSize(regTagWidthTable.value(element.tagName().toLower()));
    if (offset % width != 0)
        return misplaced(regName, offset, width, element);

    DevDescArray* array = new DevDescArray(parent);
    array->name = regName;
    array->count = count;
    array->offset = offset;
    if (!parseReg(element, array)) {
        discard(array);
        return false;
    }
    return placeArray(array, count, element, parent);
}

bool DevDescModel::parseReg(const HwXmlElement& element, DevDescEntity* parent)
{
    const QString regName = sanitizeName(element.attribute("name"));
    if (regName.isEmpty())
        return missing("name", element);
    if (childNamed(parent, regName))
        return duplicated(element.tagName(), regName, element, heldAlready(parent, regName));

    // The offset must be a multiple of the register width the tag gives.
    const int kind = regTagWidthTable.value(element.tagName().toLower());
    const quint32 offset = sizeSoFar(parent);
    if (offset % regKindSize(kind) != 0)
        return misplaced(regName, offset, regKindSize(kind), element);
    DevDescReg* reg = new DevDescReg(parent, kind);
    reg->name = regName;
    reg->offset = offset;
    // A protect value without "r" sets noRead and one without "w" sets noWrite. For example, "r"
    // gives a register with noWrite set.
    const QString protect = element.attribute("protect", "rw");
    reg->noRead = !protect.contains('r');
    reg->noWrite = !protect.contains('w');
    if (!parseChildren(element, reg, kRegChildren)) {
        discard(reg);
        return false;
    }
    // Runs once, after all of the register's fields and groups have been read.
    reg->normalizeBitFields();
    parent->children.append(reg);
    return true;
}

bool DevDescModel::parseBits(const HwXmlElement& element, DevDescEntity* parent)
{
    DevDescReg* reg = parent->toReg();
    if (!reg)
        return false;
    // A field's default access follows the register's protect, so a read-only register's fields
    // default to "r".
    QString defaultAccess;
    if (!reg->noRead)
        defaultAccess += 'r';
    if (!reg->noWrite)
        defaultAccess += 'w';
    const QString fieldName = sanitizeName(element.attribute("name"));
    const QString access = element.attribute("access", defaultAccess);
    const QString pos = element.attribute("pos");
    const QString cut = element.attribute("cut");
    const QString cutEnumName = element.attribute("cutenum");
    const QString cutStart = element.attribute("cutstart");
    const QString cutPrefix = sanitizeName(element.attribute("cutprefix"));
    if (fieldName.isEmpty())
        return missing("name", element);
    if (pos.isEmpty())
        return missing("pos", element);

    quint32 msb = 0;
    quint32 lsb = 0;
    // A position is either a single bit or msb:lsb. "3:7" is swapped to msb 7, lsb 3. Because
    // empty parts are skipped, "7:" is refused, while "7::3" reads as 7 and 3.
    if (!pos.contains(':')) {
        if (!evaluator->evaluate(pos, msb))
            return invalid("pos", element);
        lsb = msb;
    } else {
        const QStringList parts = pos.split(':', Qt::SkipEmptyParts);
        if (parts.size() != 2)
            return invalid("pos", element, QString("pos %1 is neither a bit nor msb:lsb").arg(pos));
        if (!evaluator->evaluate(parts.at(0), msb) || !evaluator->evaluate(parts.at(1), lsb))
            return invalid("pos", element);
        if (msb < lsb)
            std::swap(msb, lsb);
    }
    // A field past the register's last bit would widen the union and
    // shift by more than the type holds.
    if (quint64(msb) >= quint64(reg->size) * 8)
        return invalid("pos", element,
                       QString("pos %1 reaches bit %2, past bit %3, the last of %4")
                           .arg(pos).arg(msb).arg(quint64(reg->size) * 8 - 1).arg(entityText(reg)));

    DevDescBitField* field = new DevDescBitField(reg);
    field->name = fieldName;
    field->writeOnly = !access.contains('r');
    // The letters are checked in this order: c, then s, then w. So "rwc" gives mode 3 and "r"
    // gives 0. writeOnly is set by the absence of "r".
    field->writeMode = access.contains('c') ? 3 : access.contains('s') ? 2 : access.contains('w') ? 1 : 0;
    field->lsb = lsb;
    field->msb = msb;
    if (!parseChildren(element, field, kBitsChildren)) {
        discard(field);
        return false;
    }
    // A linked enum adds one option per entry, after any options written in the element.
    if (field->linkedEnum) {
        for (const DevDescEnumEntry* entry : field->linkedEnum->descendantEntries()) {
            DevDescBitOption* option = new DevDescBitOption(field);
            option->name = entry->name;
            option->value = entry->value;
            field->children.append(option);
        }
    }

    const quint64 width = quint64(msb) - lsb + 1;
    // A one-bit field ignores cut. As an example of cutting, pos "7:0" with cut "2" gives four
    // pieces: [1:0], [3:2], [5:4] and [7:6].
    if (cut.isEmpty() || width <= 1) {
        noteBits(reg, element, fieldName, lsb, msb);
        reg->children.append(field);
        return true;
    }

    // The field becomes width / cut pieces of cut bits each, and a group of
    // the field's name holding them. No register is wider than 32 bits, so
    // a wider field would only make a flood of pieces.
    quint64 cutValue = 0;
    // The cut is read as a plain decimal number, not through the script engine.
    const NumberRead cutRead = readWholeNumber(cut, Notation::Decimal, 0, 0xFFFFFFFF, &cutValue);
    if (cutRead != NumberRead::Good) {
        discard(field);
        return unreadNumber("cut", element, cutRead);
    }
    const quint32 pieceBits = quint32(cutValue);
    if (pieceBits == 0 || width % pieceBits != 0 || width > 32) {
        discard(field);
        return invalid("cut", element,
                       pieceBits == 0 ? QString("cut 0 makes no pieces")
                       : width > 32   ? QString("a field of %1 bits is cut, more than a register holds").arg(width)
                                      : QString("cut %1 does not divide the field's %2 bits").arg(pieceBits).arg(width));
    }
    DevDescEnum* cutEnum = nullptr;
    quint32 base = 0;
    if (!cutEnumName.isEmpty()) {
        // The enum must already be complete. Its first value is the base: piece i is named by the
        // entry whose value is start+i+base, or by the number start+i when there is none.
        cutEnum = readerIndex->enums.find(cutEnumName);
        if (!cutEnum) {
            discard(field);
            return invalid("cutenum", element, QString("cutenum %1 names no enum that ends before it").arg(cutEnumName));
        }
        base = cutEnum->firstValue();
    }
    quint32 start = 0;
    if (!cutStart.isEmpty() && !evaluator->evaluate(cutStart, start)) {
        discard(field);
        return invalid("cutstart", element);
    }
    // This check comes after the cut checks, so a field that is both cut and linked is refused
    // here, after those.
    if (field->linkedEnum) {
        const QString why = QString("a field whose options link enum %1 can't be cut").arg(field->linkedEnum->name);
        discard(field);
        return invalid("cut", element, why);
    }
    // A prefix "P" names the pieces "P_2", "P_3", and so on.
    const QString prefix = cutPrefix.isEmpty() ? QString() : cutPrefix + "_";

    // The pieces go into the register first and the group of the field's name goes after them, so
    // each member comes before the group in children.
    DevDescBitGroup* group = new DevDescBitGroup(reg);
    group->name = field->name;
    const quint32 pieces = quint32(width / pieceBits);
    for (quint32 i = 0; i < pieces; ++i) {
        const DevDescEnumEntry* entry = cutEnum ? readerIndex->entryByValue(cutEnum, start + i + base, work) : nullptr;
        const QString pieceName = prefix + (entry ? entry->name : QString::number(start + i));
        DevDescBitField* piece = field->clonePiece(pieceName, lsb + i * pieceBits, lsb + i * pieceBits + pieceBits - 1);
        group->members.append(piece);
        reg->children.append(piece);
    }
    reg->children.append(group);
    // Nothing refers to the field itself, only to its pieces.
    delete field;
    // The whole range is noted once, not piece by piece.
    noteBits(reg, element, fieldName, lsb, msb);
    return true;
}

// parseBits calls this after the field's own open entry has been popped, so the innermost entry is
// the register.
void DevDescModel::noteBits(const DevDescReg* reg, const HwXmlElement& element, const QString& fieldName,
                            quint32 lsb, quint32 msb)
{
    // The register is the element being read; msb is below its width.
    ReaderIndex::Open& o = readerIndex->open.last();
    if (o.entity != reg)
        return;
    // Each of 32 slots holds -1 until a field claims that bit. Only the first field to cover a bit
    // owns it.
    if (o.bitOwner.isEmpty())
        o.bitOwner.fill(-1, 32);
    int overlapped = -1;
    // Bits are bounded at 32 as well, to stay inside the vector.
    for (quint32 bit = lsb; bit <= msb && bit < 32; ++bit) {
        int& owner = o.bitOwner[int(bit)];
        if (owner < 0)
            owner = o.fields.size();
        else if (overlapped < 0)
            overlapped = owner;
    }
    o.fields.append({fieldName, lsb, msb, element.lineNumber()});
    // An overlap only warns, and the load goes on. For example, A [7:0] then B [3:0] warns that B
    // overlaps A.
    if (overlapped < 0)
        return;
    // The generators lay fields out one after another: the union would
    // outgrow the register and later fields would move.
    const ReaderIndex::Open::Field& other = o.fields.at(overlapped);
    const auto bits = [](quint32 low, quint32 high) {
        return low == high ? QString("[%1]").arg(low) : QString("[%1:%2]").arg(high).arg(low);
    };
    logger.warning("%s: bits %s %s overlaps bits %s %s (line %d) in %s: the header and the SVD take fields to be "
                   "apart",
                   filePlace(xmlPath, element.lineNumber()).constData(), utf8(fieldName).constData(),
                   utf8(bits(lsb, msb)).constData(), utf8(other.name).constData(),
                   utf8(bits(other.lsb, other.msb)).constData(), other.line, utf8(entityText(reg)).constData());
}

bool DevDescModel::parseOptions(const HwXmlElement& element, DevDescEntity* parent)
{
    DevDescBitField* field = parent->toBitField();
    if (!field)
        return false;
    const QString linkEnum = element.attribute("linkenum");
    if (!linkEnum.isEmpty()) {
        // The linked enum must already be complete. Its options are added by parseBits once all
        // the children have been read.
        DevDescEnum* e = readerIndex->enums.find(linkEnum);
        if (!e)
            return invalid("linkenum", element, QString("linkenum %1 names no enum that ends before it").arg(linkEnum));
        field->linkedEnum = e;
    }
    HwXmlElement child;
    while (xml->nextChild(child)) {
        const QString tag = child.tagName();
        // The tags "default", "mask" and "shift" are compared as written and skipped. Every other
        // child is read as an option of the field.
        if (tag != "default" && tag != "mask" && tag != "shift" && !parseElement(child, field, HwOption))
            return false;
        xml->close();
    }
    return true;
}

bool DevDescModel::parseOption(const HwXmlElement& element, DevDescEntity* parent)
{
    const QString optionName = sanitizeName(element.attribute("name"));
    if (optionName.isEmpty())
        return missing("name", element);
    quint32 value = 0;
    // An option with no value gets 0.
    if (!evaluator->evaluate(element.attribute("value", "0"), value))
        return invalid("value", element);

    DevDescBitOption* option = new DevDescBitOption(parent);
    option->name = optionName;
    option->value = value;
    if (!parseChildren(element, option, kCommentOnly)) {
        discard(option);
        return false;
    }
    parent->children.append(option);
    return true;
}

bool DevDescModel::parseBitGroup(const HwXmlElement& element, DevDescEntity* parent)
{
    const QString groupName = sanitizeName(element.attribute("name"));
    if (groupName.isEmpty())
        return missing("name", element);
    DevDescBitGroup* group = new DevDescBitGroup(parent);
    group->name = groupName;
    // A group holds only entries, and each one is a reference.
    if (!parseChildren(element, group, HwEntry)) {
        discard(group);
        return false;
    }
    parent->children.append(group);
    return true;
}

bool DevDescModel::parseStructOrArray(const HwXmlElement& element, DevDescEntity* parent)
{
    const QString structName = sanitizeName(element.attribute("name"));
    if (structName.isEmpty())
        return missing("name", element);
    // The name is checked before the struct or array is built.
    if (childNamed(parent, structName))
        return duplicated(element.tagName(), structName, element, heldAlready(parent, structName));
    const QString countText = element.attribute("count");
    if (countText.isEmpty())
        return parseStruct(element, parent);

    quint32 count = 0;
    if (!evaluator->evaluate(countText, count))
        return invalid("count", element);
    if (count == 0)
        return invalid("count", element, kNoElements);
    DevDescArray* array = new DevDescArray(parent);
    array->name = structName;
    array->count = count;
    array->offset = sizeSoFar(parent);
    if (!parseStruct(element, array)) {
        discard(array);
        return false;
    }
    // Only the whole array's start is checked for alignment; parseStruct skips its own offset
    // check for an element inside an array.
    const quint32 width = layoutAlignment(array);
    if (array->offset % width != 0) {
        const quint32 offset = array->offset;
        discard(array);
        return misplaced(structName, offset, width, element);
    }
    return placeArray(array, count, element, parent);
}

bool DevDescModel::parseStruct(const HwXmlElement& element, DevDescEntity* parent)
{
    const QString structName = sanitizeName(element.attribute("name"));
    if (structName.isEmpty())
        return missing("name", element);
    if (childNamed(parent, structName))
        return duplicated(element.tagName(), structName, element, heldAlready(parent, structName));

    DevDescStruct* s = new DevDescStruct(parent);
    s->name = structName;
    s->offset = sizeSoFar(parent);
    if (!parseChildren(element, s, kStructChildren)) {
        discard(s);
        return false;
    }
    // The struct's size is the sum of its children.
    s->size = s->childrenSize();
    // Where the struct starts and how long it is as C sees it: a compiler
    // aligns it to its widest member and pads its end to a multiple of it.
    const quint32 width = layoutAlignment(s);
    const bool inArray = parent->toArray() != nullptr;
    const quint32 offset = s->offset;
    const quint32 bytes = s->size;
    if (!inArray && offset % width != 0) {
        discard(s);
        return misplaced(structName, offset, width, element);
    }
    if (bytes % width != 0) {
        discard(s);
        return unevenSize(structName, bytes, width, element);
    }
    parent->children.append(s);
    return true;
}
