#pragma once

#include "DevDescEntity.h"
#include "Format.h"
#include "Logger.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>
#include <vector>

class DevDescNameIndex;
class ExpressionEvaluator;
class OutputFileSet;
class HwXmlElement;
class HwXmlSource;
class QTextStream;
struct HeaderSections;
struct SvdDocument;

// Element kinds of the hardware XML, one bit each; a parent's mask says
// which kinds it may contain.
enum HwTagKind : quint32 {
    HwVar = 0x1,
    HwEnum = 0x2,
    HwEntry = 0x4,
    HwBound = 0x8,
    HwBits = 0x10,
    HwOptions = 0x20,
    HwOption = 0x40,
    HwBitGroup = 0x80,
    HwBigArchive = 0x100,
    HwArchive = 0x200,
    HwModule = 0x400,
    HwInstance = 0x800,
    HwAltAddress = 0x1000,
    HwStruct = 0x2000,
    HwReg = 0x4000,
    HwLow = 0x8000,
    HwHigh = 0x10000,
    HwMemory = 0x20000,
    HwHole = 0x40000,
    HwComment = 0x80000,
    HwCJoker = 0x100000,
    HwRange = 0x200000,
    HwInclude = 0x400000,
};

// Lower-cased tag to kind bit; register tags to register kind.
extern const QMap<QString, quint32> hwTagKindTable;
extern const QMap<QString, int> regTagWidthTable;

QString sanitizeName(const QString& text);
// Every character outside A-Z, a-z, 0-9 and "_" made "_".
QString identifierChars(const QString& text);

// A name as a C (and SVD) identifier: characters outside A-Z, a-z, 0-9
// and "_" become "_", a leading digit (or nothing at all) gets "_" before
// it, and a C keyword gets "_" after it.
QString cIdentifier(const QString& text);

// Name forms of the C header generator.
QString typeName(const QString& name);
QString toLowerCamel(const QString& name);
QString accessComment(int writeMode);

// A hardware description loaded from XML: the entity tree under `root`,
// the lists to find things by name, and the script engine that evaluates
// the numeric attributes.
class DevDescModel
{
public:
    explicit DevDescModel(const Logger& logger);
    ~DevDescModel();
    DevDescModel(const DevDescModel&) = delete;
    DevDescModel& operator=(const DevDescModel&) = delete;

    // Lookups by name, ignoring case; null when nothing matches.
    DevDescArchive* findArchive(const QString& archiveName) const;
    DevDescModule* findModule(const QString& moduleName) const;
    DevDescEnum* findEnum(const QString& enumName) const;
    QList<DevDescInstance*> instancesOf(const DevDescModule* module) const;
    // First name a module, the rest children below it.
    DevDescEntity* findByPath(const QStringList& path) const;
    // Needs at least a module and one child name; a module itself stays.
    bool removeByPath(const QStringList& path);
    // Why findByPath finds nothing, or removeByPath removes nothing.
    QString pathProblem(const QStringList& path, bool removal) const;

    // XML reader.
    bool loadXml(const QString& path);
    bool parseChildren(const HwXmlElement& element, DevDescEntity* parent, quint32 mask);
    bool parseElement(const HwXmlElement& element, DevDescEntity* parent, quint32 mask);
    bool parseVar(const HwXmlElement& element, DevDescEntity* parent);
    bool parseArchive(const HwXmlElement& element, DevDescEntity* parent);
    bool parseModule(const HwXmlElement& element, DevDescEntity* parent);
    bool parseInstance(const HwXmlElement& element, DevDescEntity* parent);
    bool parseAltAddress(const HwXmlElement& element, DevDescEntity* parent);
    bool parseEnum(const HwXmlElement& element, DevDescEntity* parent);
    bool parseEntry(const HwXmlElement& element, DevDescEntity* parent);
    bool parseBound(const HwXmlElement& element, DevDescEntity* parent);
    bool parseMemory(const HwXmlElement& element, DevDescEntity* parent);
    bool parseHole(const HwXmlElement& element, DevDescEntity* parent);
    bool placeArray(DevDescArray* array, quint32 count, const HwXmlElement& element, DevDescEntity* parent);
    bool parseRegOrArray(const HwXmlElement& element, DevDescEntity* parent);
    bool parseReg(const HwXmlElement& element, DevDescEntity* parent);
    bool parseBits(const HwXmlElement& element, DevDescEntity* parent);
    bool parseOptions(const HwXmlElement& element, DevDescEntity* parent);
    bool parseOption(const HwXmlElement& element, DevDescEntity* parent);
    bool parseBitGroup(const HwXmlElement& element, DevDescEntity* parent);
    bool parseStructOrArray(const HwXmlElement& element, DevDescEntity* parent);
    bool parseStruct(const HwXmlElement& element, DevDescEntity* parent);

    // JSON tweak.
    bool applyTweak(const QString& path);
    void lowercaseModule(DevDescModule* module);
    bool lowercaseArchive(const QString& archiveName);
    void lowercaseAllModules();
    void removeReservedBits(DevDescModule* module);
    bool removeReservedBitsOfArchive(const QString& archiveName);
    void removeReservedBitsAllModules();
    // Names compared and entities visited so far by the look-ups and
    // removals of tweaks and by the reader's look-ups of cut pieces: their
    // cost, for the tests.
    quint64 lookupWork() const { return work; }

    // C headers, one per archive, put in place together: with `files`, at
    // its commit, with the command's other outputs.
    bool generateHeaders(const QString& outDir, OutputFileSet* files = nullptr);
    void prepareModule(DevDescModule* module);
    // Register-level macros of one header that would share a name with
    // different values get their register's name as well, with a warning.
    void separateMacroNames(const DevDescArchive* archive);
    // The macros of a register's lines whose names can take the register's
    // (of its fields, options and groups), as the flags name them now: the
    // name, what follows it, and the flag that adds the register.
    struct RegisterMacro {
        QString name;
        QString rest;
        bool* withRegister;
    };
    QVector<RegisterMacro> registerMacros(const DevDescReg* reg) const;
    // Macro names computed and groups of one name checked by
    // separateMacroNames so far: its cost, for the tests.
    quint64 macroNameWork() const { return macroWork; }
    void writeEntityHeader(HeaderSections& sections, const DevDescEntity* entity) const;
    void writeChildrenHeaders(HeaderSections& sections, const DevDescEntity* entity) const;

    // CMSIS-SVD.
    bool generateSvd(const QString& path);
    bool writeSvdEntity(SvdDocument& svd, const DevDescEntity* entity) const;
    // A child of a module or struct: as writeSvdEntity, instances excepted.
    bool writeNestedSvdEntity(SvdDocument& svd, const DevDescEntity* entity) const;

    // Model dump: the script variables, "archives", then the entity tree.
    // False, after the evaluator's reason, when a variable's value could
    // not be had.
    bool dumpModel(QTextStream& out) const;
    void dumpEntity(QTextStream& out, int depth, const DevDescEntity* entity) const;
    void dumpChildren(QTextStream& out, int depth, const DevDescEntity* entity) const;

    Logger logger;
    ExpressionEvaluator* evaluator;
    DevDescArchive* root;
    QList<DevDescEnum*> enums;
    QList<DevDescArchive*> archives;
    QList<DevDescModule*> modules;
    QList<DevDescInstance*> instances;

private:
    // The name a register gives its union and qualified macros where it is
    // not its own upper-case name: registers of one name in different
    // structs of a module carry the struct names before theirs. Set by
    // prepareModule.
    QHash<const DevDescReg*, QString> registerNames;
    // The element width, in bytes, the header writes each hole with. Set by
    // prepareModule.
    QHash<const DevDescHole*, quint32> holeElements;
    // instancesOf for every module at once, while headers are generated.
    QHash<const DevDescModule*, QList<DevDescInstance*>> headerInstances;
    bool headerInstancesSet = false;

    // The names the reader's instances give peripherals and macros: upper
    // case, and the pointer macro's lower camel case.
    QSet<QString> instanceNames;

    // Subtrees unlinked from the tree, destroyed together once every
    // reference into them is dropped: a tweak's removals drop those of the
    // lists and of entities anywhere in the tree in one walk, not one each.
    struct Removals {
        QList<DevDescEntity*> taken;
        QSet<const DevDescEntity*> gone;
        bool named = false;   // an enum or an instance went, which the lists hold
        // A register that lost fields or groups: its groups drop them, and
        // its bit holes are made again, once for all its removals.
        struct Register {
            DevDescReg* reg;
            int fieldsTaken = 0;
            const DevDescBitField* lastField = nullptr;
            bool holesStale = false;
        };
        std::vector<Register> registers;
        QHash<const DevDescReg*, int> registerAt;
        Register& of(DevDescReg* reg);
    };
    // Notes the register the subtree leaves, if any.
    void forget(DevDescEntity* subtree, Removals& removals);
    // Puts right the registers that lost children, drops the remaining
    // references into the subtrees, then destroys them.
    void finish(Removals& removals);
    // forget and finish: a failed element.
    void discard(DevDescEntity* subtree);
    bool removeByPath(const QStringList& path, Removals& removals);
    // DevDescEntity::takeByPath through the tweak's index.
    DevDescEntity* takeIndexed(DevDescModule* module, const QStringList& rest, Removals& removals);
    // The child of that name through the tweak's index, as it would be
    // with the register's bit holes made again after each removal.
    DevDescEntity* indexedChild(DevDescEntity* owner, const QString& childName, Removals& removals);
    // normalizeBitFields of a register that lost fields, as after its last
    // removal so far.
    void remakeBitHoles(Removals::Register& r);

    // While a tweak runs: its look-ups, and the modules and archives it has
    // lower-cased and rid of reserved bits (doing either again changes
    // nothing).
    std::unique_ptr<DevDescNameIndex> names;
    QSet<const DevDescEntity*>* lowercased = nullptr;
    QSet<const DevDescEntity*>* unreserved = nullptr;
    mutable quint64 work = 0;
    quint64 macroWork = 0;

    // "<file>:<line>: <element>: <why>", said before the reader's own line
    // for what is wrong inside the description.
    void told(const HwXmlElement& element, const QString& why) const;
    bool missing(const char* attribute, const HwXmlElement& element) const;
    // "%s attribute is invalid, line %d" after what was wrong: `why`, or
    // for an expression that did not give a value, where it is with its
    // text and why (the engine's error, the evaluator's fault, or a value
    // past 32 bits).
    bool invalid(const char* attribute, const HwXmlElement& element, const QString& why = QString()) const;
    // "<file>:<line>: invalid <attribute> <text>, ..." for a number that did
    // not read, or a value that does not fit 32 bits.
    bool unreadNumber(const char* attribute, const HwXmlElement& element, NumberRead why) const;
    bool duplicated(const QString& what, const QString& entityName, const HwXmlElement& element,
                    const QString& why) const;
    // A C compiler would move the entity or pad it: the header's layout
    // would no longer be the model's.
    bool misplaced(const QString& entityName, quint32 offset, quint32 width, const HwXmlElement& element) const;
    bool unevenSize(const QString& entityName, quint32 bytes, quint32 width, const HwXmlElement& element) const;
    // Notes the bits a field of the register being read covers, with a
    // warning when an earlier field covers some of them.
    void noteBits(const DevDescReg* reg, const HwXmlElement& element, const QString& fieldName, quint32 lsb,
                  quint32 msb);

    // Entities of a kind by name, ignoring case as the find functions do,
    // for the reader's own lookups; the first match in list order wins.
    template <class T>
    class NameIndex
    {
    public:
        void add(T* e) { byKey[foldedKey(e->name)].append(e); }
        T* find(const QString& name) const
        {
            const auto it = byKey.constFind(foldedKey(name));
            if (it == byKey.constEnd())
                return nullptr;
            for (T* e : it.value()) {
                if (e->name.compare(name, Qt::CaseInsensitive) == 0)
                    return e;
            }
            return nullptr;
        }

    private:
        QHash<QString, QVector<T*>> byKey;
    };
    struct ReaderIndex {
        NameIndex<DevDescArchive> archives;
        NameIndex<DevDescModule> modules;
        NameIndex<DevDescEnum> enums;
        // The first entry of each value of the enums a cut has named.
        QHash<const DevDescEnum*, QHash<quint32, const DevDescEnumEntry*>> entriesByValue;
        const DevDescEnumEntry* entryByValue(const DevDescEnum* e, quint32 value, quint64& work);
        void build(const DevDescModel& model);

        // The elements being read, innermost last, with the names and the
        // sizes of the children they have so far: each register of a
        // module looks for its name and its place among all before it.
        struct Open {
            const DevDescEntity* entity = nullptr;
            int counted = 0;
            quint32 size = 0;
            QHash<QString, DevDescEntity*> names;   // the first child of a name
            // Of a register: the fields read so far, and which of them
            // first covered each bit.
            struct Field {
                QString name;
                quint32 lsb;
                quint32 msb;
                int line;
            };
            QVector<Field> fields;
            QVector<int> bitOwner;
        };
        QVector<Open> open;
        // The entry of `parent` brought up to its children; null when it is
        // not being read.
        Open* caughtUp(const DevDescEntity* parent);
    };
    // An element's children are looked up while it is read.
    struct Reading {
        ReaderIndex& index;
        Reading(ReaderIndex& index, const DevDescEntity* parent) : index(index) { index.open.append({parent}); }
        ~Reading() { index.open.removeLast(); }
    };
    // findChild and childrenSize of the parent a child is read into.
    DevDescEntity* childNamed(const DevDescEntity* parent, const QString& childName) const;
    quint32 sizeSoFar(const DevDescEntity* parent) const;
    // Names that compare equal ignoring case have equal keys.
    static QString foldedKey(const QString& name);

    // While a document is read: where its elements come from, and the
    // index of what it has defined so far.
    HwXmlSource* xml = nullptr;
    QString xmlPath;
    std::unique_ptr<ReaderIndex> readerIndex;
};
