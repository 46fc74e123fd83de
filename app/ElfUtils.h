#pragma once

#include "Logger.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <atomic>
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
    // The same for the bytes of the file at `path`, read by the caller
    // (who looked at what the file is first); `path` names it in messages.
    bool load(const QString& path, const QByteArray& bytes);

    // The symbol at or below `address` (compared with bit 0 set, so even
    // return addresses meet odd Thumb/MIPS16 symbols); offset from that key.
    bool symbolAt(quint32 address, QString& name, uint& offset) const;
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
    // The file last loaded, as given (UTF-8).
    const QByteArray& path() const { return path_; }
    const QList<ElfSection>& sections() const { return sections_; }
    const QList<ElfSymbol*>& symbolsByAddress() const { return symbolsByAddress_; }
    const QList<ElfSymbol*>& symbolsByName() const { return symbolsByName_; }

    // Names whose address the user gives; consulted before the symbol table.
    QMap<QByteArray, uint> symbolOverrides;

    // Addresses and entries compared in placing symbols and in symbolAt,
    // for the tests of their cost.
    quint64 steps() const { return steps_; }

private:
    bool loadSections();
    void placeSymbols();
    void indexSections();
    int firstReaching(int node, int lo, int hi, int from, int to, quint64 key, quint64& steps) const;
    bool loadSymbols(void* scn, quint32 link, quint64 offset, quint64 size, quint64 entrySize);
    bool isAcceptable(const ElfSymbol* symbol) const;
    const ElfSymbol* preferredAt(const QList<ElfSymbol*>& list, int index) const;

    // A program header, as readRange needs it.
    struct Segment
    {
        quint64 paddr;
        quint64 filesz;
        quint64 memsz;
        quint64 offset;
    };

    Logger logger_;
    QByteArray path_;       // the file being loaded, for its messages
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
    // Maxima of the sections' masked ends, as a tree over their order
    // (leaves from the middle on).
    std::vector<quint64> reach_;
    // Per section, over its symbol list: the last acceptable symbol at or
    // before each place (-1: none), the preferred symbol of each address.
    struct SymbolIndex
    {
        std::vector<int> lastAcceptable;
        std::vector<const ElfSymbol*> preferred;
    };
    std::vector<SymbolIndex> symbolIndex_;
    mutable std::atomic<quint64> steps_{0};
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
