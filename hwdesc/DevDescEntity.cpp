/*
 * Implements the description tree: children owned and deleted by their parent, queries over direct
 * children and all descendants, and lookup and removal by a path of names. Removal keeps the
 * layout of what stays, through equal holes and rebuilt bit holes. The free functions derive
 * alignments, hole widths, bit masks and text forms from a node.
 */
#include "DevDescEntity.h"

#include <algorithm>

// QMap::value gives an empty string for a kind outside 0..3, so cType is empty there.
const QMap<int, QString> widthCTypeTable = {
    {0, "uint32_t"},
    {1, "uint16_t"},
    {2, "uint8_t"},
    {3, "uint8_t"},
};

// Each child's destructor deletes its own children in turn, so the whole subtree goes; an entity
// taken out by takeByPath is no longer listed and survives.
DevDescEntity::~DevDescEntity()
{
    qDeleteAll(children);
}

// Sums the sizes of direct children only, holes included; the quint32 sum wraps modulo 2^32 on
// overflow.
quint32 DevDescEntity::childrenSize() const
{
    quint32 total = 0;
    for (const DevDescEntity* child : children)
        total += child->size;
    return total;
}

DevDescModule* DevDescEntity::parentModule() const
{
    for (DevDescEntity* e = parent; e; e = e->parent) {
        if (DevDescModule* module = e->toModule())
            return module;
    }
    return nullptr;
}

DevDescEntity* DevDescEntity::findChild(const QString& childName) const
{
    for (DevDescEntity* child : children) {
        if (child->name == childName)
            return child;
    }
    return nullptr;
}

bool DevDescEntity::containsBitField() const
{
    for (const DevDescEntity* child : children) {
        if (child->toBitField())
            return true;
    }
    return false;
}

// Each level's list is its children followed by their descendants: with children A and B and A's
// child A1, the result is A, B, A1.
QList<DevDescEntity*> DevDescEntity::descendants() const
{
    QList<DevDescEntity*> result = children;
    for (const DevDescEntity* child : children)
        result += child->descendants();
    return result;
}

namespace {

template <class T>
QList<T*> filtered(const QList<DevDescEntity*>& list, T* (DevDescEntity::*cast)())
{
    QList<T*> result;
    for (DevDescEntity* e : list) {
        if (T* t = (e->*cast)())
            result.append(t);
    }
    return result;
}

} // namespace

QList<DevDescEnumEntry*> DevDescEntity::descendantEntries() const
{
    return filtered(descendants(), &DevDescEntity::toEnumEntry);
}

QList<DevDescModule*> DevDescEntity::descendantModules() const
{
    return filtered(descendants(), &DevDescEntity::toModule);
}

QList<DevDescBitField*> DevDescEntity::descendantBitFields() const
{
    return filtered(descendants(), &DevDescEntity::toBitField);
}

QList<DevDescBitGroup*> DevDescEntity::descendantBitGroups() const
{
    return filtered(descendants(), &DevDescEntity::toBitGroup);
}

QList<DevDescHole*> DevDescEntity::descendantHoles() const
{
    return filtered(descendants(), &DevDescEntity::toHole);
}

// An empty path returns this entity; each step follows the first case-insensitive match, and a
// step with no match gives null.
DevDescEntity* DevDescEntity::findByPath(const QStringList& path)
{
    DevDescEntity* e = this;
    for (const QString& part : path) {
        DevDescEntity* next = nullptr;
        for (DevDescEntity* child : e->children) {
            if (child->name.compare(part, Qt::CaseInsensitive) == 0) {
                next = child;
                break;
            }
        }
        if (!next)
            return nullptr;
        e = next;
    }
    return e;
}

DevDescEntity* DevDescEntity::takeByPath(const QStringList& path)
{
    if (path.isEmpty())
        return nullptr;
    // All but the last name lead to the owner; a one-name path makes this entity the owner.
    DevDescEntity* owner = findByPath(path.mid(0, path.size() - 1));
    if (!owner)
        return nullptr;
    int index = -1;
    for (int i = 0; i < owner->children.size() && index < 0; ++i) {
        if (owner->children.at(i)->name.compare(path.last(), Qt::CaseInsensitive) == 0)
            index = i;
    }
    if (index < 0)
        return nullptr;
    // An array holds exactly one register or struct; an empty one would
    // mean nothing to either generator.
    while (owner->toArray() && owner != this && owner->parent) {
        // Climbs through nested arrays so the outermost one is taken, with index becoming that
        // array's place in its own owner.
        DevDescEntity* array = owner;
        owner = array->parent;
        index = owner->children.indexOf(array);
    }
    // An owner that is still an array means the climb reached this entity or a parentless node, so
    // nothing is taken.
    if (owner->toArray())
        return nullptr;

    DevDescEntity* taken = owner->children.at(index);
    if (leavesHole(taken)) {
        // The unit comes from the owner if it is a module, else from the nearest enclosing module,
        // and is 4 with neither.
        const DevDescModule* module = owner->toModule() ? owner->toModule() : owner->parentModule();
        owner->children[index] = holeInPlaceOf(owner, taken, module ? holeUnit(module) : 4);
        return taken;
    }
    // Entities without a layout place are simply unlinked; a register that loses a field gets its
    // bit holes rebuilt.
    owner->children.removeAt(index);
    if (taken->toBitField() && owner->toReg())
        owner->toReg()->normalizeBitFields();
    return taken;
}

bool leavesHole(const DevDescEntity* taken)
{
    return taken->toReg() || taken->toArray() || taken->toStruct() || taken->toMemory() || taken->toHole();
}

DevDescHole* holeInPlaceOf(DevDescEntity* owner, const DevDescEntity* taken, quint32 unit)
{
    DevDescHole* hole = new DevDescHole(owner);
    // A size of 16 gives 128 bits; a size of 0x20000000 or more saturates the bit count at
    // 0xFFFFFFF8.
    hole->offset = taken->offset;
    hole->size = taken->size;
    // Only the dump shows the bit count; the size in bytes stays exact.
    hole->bits = taken->size <= 0xFFFFFFFFu / 8 ? taken->size * 8 : 0xFFFFFFF8u;
    hole->unit = unit;
    return hole;
}

bool DevDescEntity::removeByPath(const QStringList& path)
{
    DevDescEntity* taken = takeByPath(path);
    delete taken;
    return taken != nullptr;
}

DevDescEnumEntry* DevDescEnum::entryByValue(quint32 value) const
{
    for (DevDescEntity* child : children) {
        DevDescEnumEntry* entry = child->toEnumEntry();
        if (entry && entry->value == value)
            return entry;
    }
    return nullptr;
}

// Only the first child is looked at; an empty enum or another kind gives 0, the same as an entry
// valued 0.
quint32 DevDescEnum::firstValue() const
{
    if (children.isEmpty())
        return 0;
    const DevDescEntity* first = children.first();
    if (const DevDescEnumEntry* entry = first->toEnumEntry())
        return entry->value;
    if (const DevDescEnumBound* bound = first->toEnumBound())
        return bound->value;
    return 0;
}

quint32 regKindSize(int kind)
{
    return kind == 0 ? 4 : kind == 1 ? 2 : 1;
}

DevDescReg::DevDescReg(DevDescEntity* parent, int kind) : DevDescEntity(parent), kind(kind)
{
    size = regKindSize(kind);
}

QString DevDescReg::cType() const
{
    return widthCTypeTable.value(kind);
}

void DevDescReg::normalizeBitFields()
{
    QList<DevDescBitField*> fields;
    QList<DevDescEntity*> kept;
    // Old bit holes are deleted so that repeated calls do not pile them up; other children keep
    // their order ahead of the fields.
    for (DevDescEntity* child : children) {
        if (DevDescBitField* field = child->toBitField())
            fields.append(field);
        else if (child->toBitHole())
            delete child;
        else
            kept.append(child);
    }
    // With no fields, only the old bit holes go, and hasBitFields is left as it was.
    if (fields.isEmpty()) {
        children = kept;
        return;
    }

    const quint64 width = quint64(size) * 8;
    // False when one field covers the whole width, as 31:0 in a 4-byte register, so the header
    // writes no union for it.
    hasBitFields = !(fields.size() == 1 && quint64(fields.first()->msb) - fields.first()->lsb + 1 == width);

    std::stable_sort(fields.begin(), fields.end(),
                     [](const DevDescBitField* a, const DevDescBitField* b) { return a->lsb < b->lsb; });
    // Kept in 64 bits: a field ending at bit 0xFFFFFFFF must not wrap to 0.
    quint64 next = 0;
    auto addHole = [&](quint64 lsb, quint64 msb) {
        DevDescBitHole* hole = new DevDescBitHole(this);
        hole->lsb = quint32(lsb);
        hole->msb = quint32(msb);
        kept.append(hole);
    };
    // For 32 bits with fields 4:7 and 0:1: sorted to 0:1, 4:7; next becomes 2, then hole 2:3, next
    // 8, then hole 8:31.
    for (DevDescBitField* field : fields) {
        if (field->lsb > next)
            addHole(next, quint64(field->lsb) - 1);
        kept.append(field);
        next = quint64(field->msb) + 1;
    }
    if (next < width)
        addHole(next, width - 1);
    children = kept;
}

QList<DevDescBitOption*> DevDescBitField::options() const
{
    QList<DevDescBitOption*> result;
    for (DevDescEntity* child : children) {
        if (DevDescBitOption* option = child->toBitOption())
            result.append(option);
    }
    return result;
}

// The piece points to the same parent but is not in its children; the caller places it. Its
// options are copies that it owns.
DevDescBitField* DevDescBitField::clonePiece(const QString& pieceName, quint32 pieceLsb, quint32 pieceMsb) const
{
    DevDescBitField* piece = new DevDescBitField(parent);
    piece->name = pieceName;
    piece->lsb = pieceLsb;
    piece->msb = pieceMsb;
    piece->comment = comment;
    piece->writeOnly = writeOnly;
    piece->writeMode = writeMode;
    for (const DevDescBitOption* option : options())
        piece->children.append(option->clone(piece));
    return piece;
}

DevDescBitOption* DevDescBitOption::clone(DevDescEntity* newParent) const
{
    DevDescBitOption* copy = new DevDescBitOption(newParent);
    copy->name = name;
    copy->value = value;
    return copy;
}

// A struct or module takes the largest alignment among its registers, arrays and structs,
// recursively: a 2-byte register beside an array of 4-byte registers gives 4.
quint32 layoutAlignment(const DevDescEntity* e)
{
    if (e->toReg())
        return e->size;
    if (e->toArray())
        return e->children.isEmpty() ? 1 : layoutAlignment(e->children.first());
    if (!e->toStruct() && !e->toModule())
        return 1;
    quint32 widest = 1;
    for (const DevDescEntity* child : e->children) {
        if (child->toReg() || child->toArray() || child->toStruct())
            widest = std::max(widest, layoutAlignment(child));
    }
    return widest;
}

quint32 holeUnit(const DevDescModule* module)
{
    // Starting at 4 caps the unit at 4; registers of 4 and 2 bytes give 2.
    quint32 unit = 4;
    for (const DevDescEntity* child : module->children) {
        if (child->toReg())
            unit = std::min(unit, child->size);
    }
    return unit;
}

quint32 bitRangeMask(quint32 lsb, quint32 msb)
{
    if (msb - lsb == 31)
        return 0xFFFFFFFFu;
    // lsb 4, msb 7 gives width 4, ones 0xF and mask 0xF0; lsb 28, msb 35 gives 0xFF0000000, cut to
    // 0xF0000000.
    const quint64 width = quint64(msb) - lsb + 1;
    const quint32 ones = width >= 32 ? 0xFFFFFFFFu : quint32((quint64(1) << width) - 1);
    return lsb >= 32 ? 0 : quint32(quint64(ones) << lsb);
}

quint32 DevDescBitGroup::mask() const
{
    quint32 result = 0;
    for (const DevDescBitField* member : members)
        result |= bitRangeMask(member->lsb, member->msb);
    return result;
}

quint32 DevDescBitGroup::lowestBit() const
{
    quint32 lowest = 31;
    for (const DevDescBitField* member : members)
        lowest = std::min(lowest, member->lsb);
    return lowest;
}

quint32 DevDescBitGroup::valueMask() const
{
    // Members 4:5 and 8:9 give mask 0x330, lowest bit 4 and value mask 0x33.
    return mask() >> lowestBit();
}

QString entityText(const DevDescEntity* e)
{
    const char* kind = e->toArchive()     ? "archive"
                       : e->toModule()    ? "module"
                       : e->toInstance()  ? "instance"
                       : e->toVar()       ? "var"
                       : e->toEnum()      ? "enum"
                       : e->toEnumEntry() ? "entry"
                       : e->toEnumBound() ? "bound"
                       : e->toReg()       ? "reg"
                       : e->toBitField()  ? "bits"
                       : e->toBitHole()   ? "bit hole"
                       : e->toBitOption() ? "option"
                       : e->toBitGroup()  ? "bitgroup"
                       : e->toArray()     ? "array"
                       : e->toStruct()    ? "struct"
                       : e->toHole()      ? "hole"
                       : e->toMemory()    ? "memory"
                                          : "entity";
    return e->name.isEmpty() ? QString(kind) : QString("%1 %2").arg(kind, e->name);
}

QString hexText(quint32 value)
{
    // Pads to at least eight digits: 0x1f gives "0x0000001f".
    return QString("0x%1").arg(value, 8, 16, QChar('0'));
}
