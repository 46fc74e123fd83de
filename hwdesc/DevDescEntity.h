#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

class DevDescArchive;
class DevDescModule;
class DevDescInstance;
class DevDescVar;
class DevDescEnum;
class DevDescEnumEntry;
class DevDescEnumBound;
class DevDescReg;
class DevDescBitField;
class DevDescBitHole;
class DevDescBitOption;
class DevDescBitGroup;
class DevDescArray;
class DevDescStruct;
class DevDescHole;
class DevDescMemory;

// One node of a hardware description: archives, modules, registers, bit
// fields and the rest. A node owns its children; every other pointer in the
// tree is a plain reference.
class DevDescEntity
{
public:
    explicit DevDescEntity(DevDescEntity* parent = nullptr) : parent(parent) {}
    virtual ~DevDescEntity();
    DevDescEntity(const DevDescEntity&) = delete;
    DevDescEntity& operator=(const DevDescEntity&) = delete;

#define DEVDESC_DOWNCAST(Cls, fn)                 \
    virtual Cls* fn() { return nullptr; }         \
    virtual const Cls* fn() const { return nullptr; }
    DEVDESC_DOWNCAST(DevDescArchive, toArchive)
    DEVDESC_DOWNCAST(DevDescModule, toModule)
    DEVDESC_DOWNCAST(DevDescInstance, toInstance)
    DEVDESC_DOWNCAST(DevDescVar, toVar)
    DEVDESC_DOWNCAST(DevDescEnum, toEnum)
    DEVDESC_DOWNCAST(DevDescEnumEntry, toEnumEntry)
    DEVDESC_DOWNCAST(DevDescEnumBound, toEnumBound)
    DEVDESC_DOWNCAST(DevDescReg, toReg)
    DEVDESC_DOWNCAST(DevDescBitField, toBitField)
    DEVDESC_DOWNCAST(DevDescBitHole, toBitHole)
    DEVDESC_DOWNCAST(DevDescBitOption, toBitOption)
    DEVDESC_DOWNCAST(DevDescBitGroup, toBitGroup)
    DEVDESC_DOWNCAST(DevDescArray, toArray)
    DEVDESC_DOWNCAST(DevDescStruct, toStruct)
    DEVDESC_DOWNCAST(DevDescHole, toHole)
    DEVDESC_DOWNCAST(DevDescMemory, toMemory)
#undef DEVDESC_DOWNCAST

    // cjoker content is accepted and has no effect.
    virtual void setCJoker(const QString&) {}

    quint32 childrenSize() const;
    DevDescModule* parentModule() const;
    // Exact, case-sensitive name match among the direct children.
    DevDescEntity* findChild(const QString& childName) const;
    bool containsBitField() const;

    // Direct children first, then the descendants of each child in turn.
    QList<DevDescEntity*> descendants() const;
    QList<DevDescEnumEntry*> descendantEntries() const;
    QList<DevDescModule*> descendantModules() const;
    QList<DevDescBitField*> descendantBitFields() const;
    QList<DevDescBitGroup*> descendantBitGroups() const;
    QList<DevDescHole*> descendantHoles() const;

    // Names compared ignoring case; only the first match is followed.
    DevDescEntity* findByPath(const QStringList& path);
    // Unlinks the entity that the path names from its parent and hands it
    // to the caller; null when the path is empty or names nothing. The
    // element of an array takes the array with it. Later entities keep
    // their offsets: a hole of the same size takes the place of whatever
    // had one, and a register that loses a field gets a bit hole there.
    DevDescEntity* takeByPath(const QStringList& path);
    // takeByPath, then destroys what it took.
    bool removeByPath(const QStringList& path);

    DevDescEntity* parent = nullptr;
    QString comment;
    QString name;
    quint32 offset = 0;
    quint32 size = 0;
    QList<DevDescEntity*> children;
};

#define DEVDESC_KIND(Cls, fn)                \
    Cls* fn() override { return this; }      \
    const Cls* fn() const override { return this; }

class DevDescArchive : public DevDescEntity
{
public:
    using DevDescEntity::DevDescEntity;
    DEVDESC_KIND(DevDescArchive, toArchive)
    QString relativePath;
};

class DevDescModule : public DevDescEntity
{
public:
    using DevDescEntity::DevDescEntity;
    DEVDESC_KIND(DevDescModule, toModule)
    QString category;
};

class DevDescInstance : public DevDescEntity
{
public:
    using DevDescEntity::DevDescEntity;
    DEVDESC_KIND(DevDescInstance, toInstance)
    DevDescModule* module = nullptr;
    quint32 address = 0;
    QMap<QString, quint32> altAddresses;
};

class DevDescVar : public DevDescEntity
{
public:
    using DevDescEntity::DevDescEntity;
    DEVDESC_KIND(DevDescVar, toVar)
    quint32 value = 0;
};

class DevDescEnum : public DevDescEntity
{
public:
    using DevDescEntity::DevDescEntity;
    DEVDESC_KIND(DevDescEnum, toEnum)
    DevDescEnumEntry* entryByValue(quint32 value) const;
    quint32 firstValue() const;
    quint32 nextValue = 0;
};

class DevDescEnumEntry : public DevDescEntity
{
public:
    using DevDescEntity::DevDescEntity;
    DEVDESC_KIND(DevDescEnumEntry, toEnumEntry)
    quint32 value = 0;
};

class DevDescEnumBound : public DevDescEntity
{
public:
    using DevDescEntity::DevDescEntity;
    DEVDESC_KIND(DevDescEnumBound, toEnumBound)
    quint32 value = 0;
};

// C type of a register kind: 0 32-bit, 1 16-bit, 2 and 3 8-bit.
extern const QMap<int, QString> widthCTypeTable;
// Width in bytes of a register kind.
quint32 regKindSize(int kind);

class DevDescReg : public DevDescEntity
{
public:
    // Kind 0 reg/reg32, 1 reg16, 2 reg8, 3 ireg.
    DevDescReg(DevDescEntity* parent, int kind);
    DEVDESC_KIND(DevDescReg, toReg)
    // Bit groups first, then fields ordered by low bit with bit holes over
    // the bits no field covers.
    void normalizeBitFields();
    QString cType() const;

    int kind = 0;
    bool noRead = false;
    bool noWrite = false;
    bool hasBitFields = false;
};

class DevDescBitOption;

class DevDescBitField : public DevDescEntity
{
public:
    using DevDescEntity::DevDescEntity;
    DEVDESC_KIND(DevDescBitField, toBitField)
    QList<DevDescBitOption*> options() const;
    DevDescBitField* clonePiece(const QString& pieceName, quint32 pieceLsb, quint32 pieceMsb) const;

    bool writeOnly = false;
    int writeMode = 1;   // 0 none, 1 write, 2 write set, 3 write clear
    quint32 lsb = 0;
    quint32 msb = 0;
    bool nameConflict = false;
    DevDescEnum* linkedEnum = nullptr;
};

class DevDescBitHole : public DevDescEntity
{
public:
    using DevDescEntity::DevDescEntity;
    DEVDESC_KIND(DevDescBitHole, toBitHole)
    quint32 lsb = 0;
    quint32 msb = 0;
};

class DevDescBitOption : public DevDescEntity
{
public:
    using DevDescEntity::DevDescEntity;
    DEVDESC_KIND(DevDescBitOption, toBitOption)
    DevDescBitOption* clone(DevDescEntity* newParent) const;
    quint32 value = 0;
    // Set by the C header generator when the option's macro, or its value
    // macro, would share its name with a different macro.
    bool nameConflict = false;
    bool valueNameConflict = false;
};

class DevDescBitGroup : public DevDescEntity
{
public:
    using DevDescEntity::DevDescEntity;
    DEVDESC_KIND(DevDescBitGroup, toBitGroup)
    quint32 mask() const;
    quint32 lowestBit() const;
    quint32 valueMask() const;

    bool nameConflict = false;
    QList<DevDescBitField*> members;
};

class DevDescArray : public DevDescEntity
{
public:
    using DevDescEntity::DevDescEntity;
    DEVDESC_KIND(DevDescArray, toArray)
    quint32 count = 1;
};

class DevDescStruct : public DevDescEntity
{
public:
    using DevDescEntity::DevDescEntity;
    DEVDESC_KIND(DevDescStruct, toStruct)
};

class DevDescHole : public DevDescEntity
{
public:
    using DevDescEntity::DevDescEntity;
    DEVDESC_KIND(DevDescHole, toHole)
    quint32 bits = 0;
    quint32 unit = 1;
};

class DevDescMemory : public DevDescEntity
{
public:
    using DevDescEntity::DevDescEntity;
    DEVDESC_KIND(DevDescMemory, toMemory)
};

#undef DEVDESC_KIND

// The alignment a C compiler gives the entity as the header writes it: a
// register its width, an array that of its element, a struct the largest
// of its members'; holes and memories are byte arrays (the header writes a
// hole with a wider type only where that changes nothing).
quint32 layoutAlignment(const DevDescEntity* e);

// The element width, in bytes, of the module's holes: its narrowest direct
// register, 4 when it has none.
quint32 holeUnit(const DevDescModule* module);

// Whether taking the child out of its owner leaves a hole in its place
// (what has an offset and a size in the owner's layout).
bool leavesHole(const DevDescEntity* taken);

// The hole that takes the child's place, of the given element width.
DevDescHole* holeInPlaceOf(DevDescEntity* owner, const DevDescEntity* taken, quint32 unit);

// Mask of the bits lsb..msb, computed so that bit numbers beyond 31 give
// no bits instead of an undefined shift.
quint32 bitRangeMask(quint32 lsb, quint32 msb);

// What an entity is, as a message names it: its kind, then its name.
QString entityText(const DevDescEntity* e);

// "0x" and eight lower-case hexadecimal digits.
QString hexText(quint32 value);
