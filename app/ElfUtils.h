#pragma once

#include "Logger.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

struct Elf;

// One symbol table entry (the fields of the class-independent libelf record)
// with its masked address and its name.
struct ElfSymbol
{
    quint32 st_name = 0;
    quint8 st_info = 0;
    quint8 st_other = 0;
    quint16 st_shndx = 0;
    quint64 st_value = 0;
    quint64 st_size = 0;
    quint32 maskedAddress = 0;
    QByteArray name;
};

// One loaded section: allocated PROGBITS of non-zero size.
struct ElfSection
{
    quint32 address = 0;
    quint32 maskedAddress = 0;
    quint32 size = 0;
    QByteArray name;
    // The file's bytes as the ElfUtils holds them, not a copy: valid while
    // it holds that file; sectionContents() gives copies to keep.
    QByteArray data;
    quint32 type = 0;
    quint32 flags = 0;
    QList<ElfSymbol*> symbols;   // not owned; ascending by masked address
};

struct ElfSectionData
{
    quint32 address = 0;
    QByteArray data;
};

// A 32-bit ELF firmware file read through libelf: sections, symbols sorted
// by address and by name, lookups both ways and the load image by load
// address. On MIPS files (machine 8) addresses compare masked with
// 0x1FFFFFFF so cached, uncached and physical views of a location agree.
class ElfUtils
{
public:
    explicit ElfUtils(const Logger& logger);
    ~ElfUtils();
    ElfUtils(const ElfUtils&) = delete;
    ElfUtils& operator=(const ElfUtils&) = delete;

    // Initialises libelf; logs "elf library internal error" on failure.
    // Every user calls it before its first load.
    static bool initLibrary(const Logger& logger);

    void clear();
    bool load(const QString& path);

    // The symbol at or below `address` (compared with bit 0 set, so even
    // return addresses meet odd Thumb/MIPS16 symbols); offset from that key.
    // Found by binary searches of the sections and of their named symbols,
    // indexed at the first lookup.
    bool symbolAt(quint32 address, QString& name, uint& offset) const;
    // Sections and symbols stepped over by symbolAt, all told: a few per
    // lookup whatever their number (for tests).
    quint64 symbolSteps() const { return symbolSteps_; }
    bool findSymbol(const QString& name, uint& address) const;
    bool findSymbol(const QString& name, uint& address, uint& size) const;
    QList<ElfSectionData> sectionContents() const;
    // Load image between two load (physical) addresses; gaps stay zero.
    // Empty when end is not above start, when the program headers cannot
    // be read, or when the range is far larger than the file's segments.
    QByteArray readRange(quint32 start, quint32 end) const;

    quint32 maskAddress(quint32 address) const { return machine_ == 8 ? (address & 0x1FFFFFFF) : address; }

    quint16 machine() const { return machine_; }
    quint32 entry() const { return entry_; }
    const QByteArray& fileData() const { return fileData_; }
    const QList<ElfSection>& sections() const { return sections_; }
    const QList<ElfSymbol*>& symbolsByAddress() const { return symbolsByAddress_; }
    const QList<ElfSymbol*>& symbolsByName() const { return symbolsByName_; }

    // Names whose address the user gives; consulted before the symbol table.
    QMap<QByteArray, uint> symbolOverrides;

private:
    bool loadSections();
    bool loadSymbols(void* scn, quint32 link, quint64 offset, quint64 size, quint64 entrySize);
    bool isAcceptable(const ElfSymbol* symbol) const;
    const ElfSymbol* preferredAt(const QList<ElfSymbol*>& list, int index) const;
    void indexSymbols() const;

    // A program header, as readRange needs it.
    struct Segment
    {
        quint64 paddr;
        quint64 filesz;
        quint64 memsz;
        quint64 offset;
    };

    Logger logger_;
    QByteArray fileData_;
    QByteArray elfImage_;   // libelf's own copy of fileData_, while loading
    Elf* elf_ = nullptr;    // only while loading
    QList<Segment> segments_;
    bool segmentsRead_ = false;
    quint16 machine_ = 0;
    quint32 entry_ = 0;
    QList<ElfSection> sections_;
    QList<ElfSymbol*> symbolsByAddress_;
    QList<ElfSymbol*> symbolsByName_;
    // For symbolAt, per section in order: the preferred named symbol at
    // each address that has one, ascending; and the highest end of the
    // sections up to each, so that those that may hold an address are
    // found by a search.
    mutable std::vector<std::vector<std::pair<quint32, const ElfSymbol*>>> named_;
    mutable std::vector<quint64> endsSoFar_;
    mutable bool indexed_ = false;
    mutable quint64 symbolSteps_ = 0;
};

// Several ELF files asked in load order to name a target address.
class ElfFileSet
{
public:
    explicit ElfFileSet(const Logger& logger) : logger_(logger) {}
    ~ElfFileSet();
    ElfFileSet(const ElfFileSet&) = delete;
    ElfFileSet& operator=(const ElfFileSet&) = delete;

    bool load(const QStringList& paths);
    // "<name+0x1f>", "<name>" at offset 0, or empty when no file knows it.
    QString symbolize(quint32 address) const;

    const QList<ElfUtils*>& files() const { return files_; }

private:
    Logger logger_;
    QList<ElfUtils*> files_;
};
