#pragma once

#include "FileIo.h"
#include "FirstIndex.h"
#include "Format.h"
#include "Logger.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <memory>

class QIODevice;
class NvModule;
class OutputFileSet;

// NV item type codes; the labels in nvItemTypeTable are the exact texts of
// module files. A scalar's byte width equals its code.
enum NvItemType {
    NvTypeChar = 1,
    NvTypeShort = 2,
    NvTypeLong = 4,
    NvTypeArray = 5,
    NvTypeAString = 6,
    NvTypeStruct = 7,
    NvTypeWString = 8,
};
extern const EnumNameTable nvItemTypeTable;

// A value wider than its CHAR or SHORT item keeps only the low bytes in the
// image: "<place>: value 0x1ff of CHAR <item> cut to 0xff" when that
// happens to `value`, else empty.
QByteArray nvValueCut(const QByteArray& place, int type, const QByteArray& item, quint32 value);

// First lines of project and module files; the version is the table key.
// Both versions read alike; the writers always write version 1.
constexpr char nvProjectHeaderV1[] = "# Dravensoft Quortane Project File, Format Version 1.0";
constexpr char nvProjectHeaderV2[] = "# Dravensoft Quortane Project File, Format Version 2.0";
constexpr char nvModuleHeaderV1[] = "# Dravensoft Quortane NV Module File, Format Version 1.0";
constexpr char nvModuleHeaderV2[] = "# Dravensoft Quortane NV Module File, Format Version 2.0";
extern const EnumNameTable nvProjectHeaderTable;
extern const EnumNameTable nvModuleHeaderTable;

// One item or nested member of a module. Scalars (CHAR, SHORT, LONG) hold
// their value; ARRAY, ASTRING, WSTRING and STRUCT span their nested items.
class NvItem
{
public:
    static bool isScalar(int type) { return type == NvTypeChar || type == NvTypeShort || type == NvTypeLong; }
    static bool isSized(int type) { return type == NvTypeArray || type == NvTypeAString || type == NvTypeWString; }

    bool addChild(NvItem* child);
    NvItem* lastDescendant();
    void collectPath(QList<NvItem*>& path);
    QList<QByteArray> pathNames();
    int assignIndex(int next);
    int layout(int offset);
    void writeValues(uchar* data);
    void readValues(const char* data);
    bool indexScalars(QList<QByteArray>& paths, QHash<QByteArray, NvItem*>& index);

    // Module file block (NvProjectFiles.cpp); `path` names the file in
    // messages.
    bool read(QIODevice& file, int& lineNumber, const QString& path);
    void write(QIODevice& file);

    // The item and its subtree in pre-order, without recursion, so that a
    // deeply nested file cannot exhaust the stack.
    QList<NvItem*> subtree();

    int type = NvTypeStruct;
    quint32 id = 0;
    quint32 value = 0;
    int index = 0;
    int offset = 0;
    int size = 0;
    NvModule* module = nullptr;
    NvItem* parent = nullptr;
    QByteArray name;
    QByteArray description;
    QList<NvItem*> children;
};

class NvItemOrder;

// One module file; owns all its items (allItems).
class NvModule
{
public:
    explicit NvModule(const Logger& logger);
    ~NvModule();
    NvModule(const NvModule&) = delete;
    NvModule& operator=(const NvModule&) = delete;

    bool contains(NvItem* item) const { return itemSet.contains(item); }
    bool addItem(NvItem* item);
    // `child` as the last child of `parent`, behind its subtree in the
    // pre-order (NvItem::addChild); false unless parent is the module's
    // and child is not yet.
    bool addChildItem(NvItem* parent, NvItem* child);
    // Every item in pre-order (each directly followed by its subtree),
    // their number, and the item at a position of that order. Blocks may
    // come in any order: a position is found, and a child put in place,
    // without walking the items.
    const QList<NvItem*>& allItems() const;
    int itemCount() const;
    NvItem* itemAt(int position) const;
    // Steps taken keeping and reading that order, for the tests that keep
    // a module's load in proportion to its items.
    quint64 orderSteps() const { return orderSteps_; }
    NvItem* findItem(int id) const;
    void numberItems();
    void layoutItems();
    void writeItems(uchar* data);
    int binSize() const;

    bool load(const QString& path);
    // An entry beside the project file, one of the project's set of outputs.
    bool save(const QString& path, OutputFileSet& files);

    Logger logger;
    int version = 0;
    QByteArray fileName;
    QByteArray name;
    QByteArray description;
    QList<NvItem*> items;
    QSet<NvItem*> itemSet;

private:
    quint64 orderSteps_ = 0;
    std::unique_ptr<NvItemOrder> order_;
    // allItems as last listed; stale once an item joins.
    mutable QList<NvItem*> listed_;
    mutable bool stale_ = false;
};

// A project file as read, before it is loaded. Reading it notes the module
// files it names as inputs: a command reads all its projects before it
// says anything, so that no message goes into a module.
struct NvProjectFile
{
    QString path;
    ReadStatus status;
    QByteArray text;
};
NvProjectFile readNvProjectFile(const QString& path);

// A loaded NV project: its modules, settings, and the nv.bin, value dump and
// difference outputs built from them.
class NvProject
{
public:
    explicit NvProject(const Logger& logger);
    ~NvProject();
    NvProject(const NvProject&) = delete;
    NvProject& operator=(const NvProject&) = delete;

    void clear();
    NvItem* findItem(int id) const;
    // Among the modules loaded: a module joins `modules` through load.
    NvModule* findModule(const QByteArray& name) const;
    // Module names compared while modules load and by findModule, for the
    // tests that keep loading in proportion to the number of modules.
    quint64 moduleNameComparisons() const { return moduleNameComparisons_; }

    int binSize() const;
    // False (logged) when an item cannot be described by the image's 16-bit
    // head fields.
    bool writeNvBin(QByteArray& out);
    // The outputs below (and save) join `files` when it is given, to go in
    // place with the command's other outputs at its commit; without, each
    // is put in place at once.
    bool saveNvBin(const QString& path, OutputFileSet* files = nullptr);
    bool dumpNvValues(const QString& path, OutputFileSet* files = nullptr);
    bool writeDiff(NvProject& other, const QString& path, bool diffOnly, OutputFileSet* files = nullptr);
    bool applyNvValues(const QString& path);
    bool applyNvBin(const QString& path);

    // Scalar paths in project order, and the item of each (a repeated path
    // maps to its later item).
    void buildScalarIndex(QList<QByteArray>& paths, QHash<QByteArray, NvItem*>& index);

    // Text files (NvProjectFiles.cpp).
    bool load(const NvProjectFile& file);
    bool load(const QString& path) { return load(readNvProjectFile(path)); }
    // Module files go beside the project file under their file names, in
    // one set with it.
    bool save(const QString& path, OutputFileSet* files = nullptr);
    // `lines` gets the line each value was read from, for its messages.
    bool loadNvValues(const QString& path, QHash<QByteArray, uint>& values, QHash<QByteArray, int>* lines = nullptr);

    Logger logger;
    QList<NvModule*> modules;
    QByteArray projectName;
    QByteArray description;
    QByteArray target;
    // Not used by the layout; written back as read (4 when no file set it).
    quint32 alignment = 4;
    int version = 0;

private:
    quint64 moduleNameComparisons_ = 0;
    // Each module by its name; names are unique (load refuses a second).
    FirstIndex<QByteArray, NvModule*> moduleIndex_{moduleNameComparisons_};
};

// Copies a text value file, giving its names new names through a CSV map
// (first column to second, or back with `reverse`); `count` receives the
// number of changed lines.
bool migrateDeltaNv(const Logger& logger, const QString& configPath, const QString& inputPath,
                    const QString& outputPath, int& count, bool reverse);
