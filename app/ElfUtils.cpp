#include "ElfUtils.h"

#include "ByteReader.h"
#include "FileIo.h"
#include "Format.h"

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstring>
#include <queue>
#include <vector>

namespace {

// readRange refuses a range this much larger than the span of the file's
// own segments: a wrong symbol pair must not allocate gigabytes.
constexpr quint64 kRangeSlack = 64u << 20;

bool byMaskedAddress(const ElfSymbol* a, const ElfSymbol* b)
{
    return a->maskedAddress < b->maskedAddress;
}

bool byName(const ElfSymbol* a, const ElfSymbol* b)
{
    return qstrcmp(a->name, b->name) < 0;
}

// True when [offset, offset + size) lies inside a file of fileSize bytes.
bool inFile(quint64 offset, quint64 size, quint64 fileSize)
{
    return offset <= fileSize && size <= fileSize - offset;
}

// The header tables of a 32-bit ELF file must lie inside it before libelf
// is given the file: libelf trusts some of them. Files of another class or
// no ELF at all are left to libelf, which refuses them by itself. Gives
// what is wrong, "offset <n>: <what>", or nothing.
QByteArray elf32TablesProblem(const QByteArray& file)
{
    if (file.size() < 5 || !file.startsWith("\x7f" "ELF") || file.at(4) != 1)
        return QByteArray();
    const quint64 size = quint64(file.size());
    if (file.size() < 52)
        return formatByteArray("offset 0: the file ends at %llu bytes, an ELF header of 52 bytes expected", size);
    const char encoding = file.at(5);
    if (encoding != 1 && encoding != 2)
        return formatByteArray("offset 5: data encoding %d, 1 (little-endian) or 2 (big-endian) expected",
                               int(quint8(encoding)));
    const bool big = encoding == 2;
    ByteReader r(file);
    auto u16 = [&](quint32 at) { r.seek(at); return big ? r.readU16BE() : r.readU16(); };
    auto u32 = [&](quint32 at) { r.seek(at); return big ? r.readU32BE() : r.readU32(); };
    const quint32 phoff = u32(0x1C);
    const quint32 shoff = u32(0x20);
    const quint16 phentsize = u16(0x2A);
    quint32 phnum = u16(0x2C);
    const quint16 shentsize = u16(0x2E);
    quint32 shnum = u16(0x30);
    auto pastEnd = [&](const char* table, quint32 offset, quint64 bytes) {
        return formatByteArray("offset %u: the %s of %llu bytes runs past the end of the file (%llu bytes)", offset,
                               table, bytes, size);
    };
    if (shoff != 0) {
        if (!inFile(shoff, 40, size))
            return pastEnd("section header table", shoff, 40);
        // Extended numbering keeps the counts in section 0.
        if (shnum == 0)
            shnum = u32(shoff + 20);
        if (phnum == 0xFFFF)
            phnum = u32(shoff + 28);
        if (shnum > 0 && shentsize != 40)
            return formatByteArray("offset 46: section header size %u, 40 expected", shentsize);
        if (shnum > 0 && !inFile(shoff, quint64(shnum) * 40, size))
            return pastEnd("section header table", shoff, quint64(shnum) * 40);
    }
    if (phnum > 0 && phentsize != 32)
        return formatByteArray("offset 42: program header size %u, 32 expected", phentsize);
    if (phnum > 0 && !inFile(phoff, quint64(phnum) * 32, size))
        return pastEnd("program header table", phoff, quint64(phnum) * 32);
    return r.ok() ? QByteArray() : QByteArray("offset 0: the ELF header runs past the end of the file");
}

} // namespace

ElfUtils::ElfUtils(const Logger& logger) : logger_(logger) {}

ElfUtils::~ElfUtils()
{
    clear();
}

bool ElfUtils::initLibrary(const Logger& logger)
{
    if (elf_version(EV_CURRENT) == EV_NONE) {
        logger.error("elf library internal error");
        return false;
    }
    return true;
}

void ElfUtils::clear()
{
    if (elf_) {
        elf_end(elf_);
        elf_ = nullptr;
    }
    elfImage_.clear();
    qDeleteAll(symbolsByName_);
    symbolsByName_.clear();
    symbolsByAddress_.clear();
    sections_.clear();
    reach_.clear();
    symbolIndex_.clear();
    segments_.clear();
    segmentsRead_ = false;
}

bool ElfUtils::load(const QString& path)
{
    QByteArray bytes;
    const ReadStatus read = readWholeFile(path, bytes);
    if (!read) {
        clear();
        logReadFailure(logger_, path, read);
        return false;
    }
    return load(path, bytes);
}

bool ElfUtils::load(const QString& path, const QByteArray& bytes)
{
    clear();
    const QByteArray pathUtf8 = path.toUtf8();
    path_ = pathUtf8;
    fileData_ = bytes;

    // libelf gets its own copy: it may convert headers of a file of the
    // other byte order in place, and fileData stays the file as it is.
    const QByteArray problem = elf32TablesProblem(fileData_);
    if (!problem.isEmpty()) {
        logger_.error("%s: %s", pathUtf8.constData(), problem.constData());
        logger_.error("elf file %s parse error", pathUtf8.constData());
        return false;
    }
    elf_version(EV_CURRENT);
    elfImage_ = QByteArray(fileData_.constData(), fileData_.size());
    elf_ = elf_memory(elfImage_.data(), size_t(elfImage_.size()));
    if (!elf_) {
        logger_.error("elf file %s parse error", pathUtf8.constData());
        return false;
    }
    if (elf_kind(elf_) != ELF_K_ELF) {
        // The line below says what, not why.
        if (fileData_.isEmpty())
            logger_.error("%s is empty: an ELF file expected", pathUtf8.constData());
        else
            logger_.error("%s: offset 0: magic %s, an ELF file (7f 45 4c 46) expected", pathUtf8.constData(),
                          shownMagic(fileData_.left(4)).constData());
        logger_.error("file %s not an elf object", pathUtf8.constData());
        return false;
    }
    Elf32_Ehdr* ehdr = elf32_getehdr(elf_);
    if (!ehdr) {
        // Said first: the line below tells nothing of why.
        if (fileData_.size() > EI_CLASS && fileData_.at(EI_CLASS) == ELFCLASS64)
            logger_.error("%s is a 64-bit ELF file, a 32-bit one expected", pathUtf8.constData());
        logger_.error("failed to get ehdr");
        return false;
    }
    entry_ = ehdr->e_entry;
    machine_ = ehdr->e_machine;

    if (!loadSections())
        return false;

    const quint64 fileSize = quint64(fileData_.size());
    size_t phnum = 0;
    if (elf_getphdrnum(elf_, &phnum) != 0) {
        logger_.error("failed to get phdr num");
        return false;
    }
    QList<Segment> segments;
    for (size_t i = 0; i < phnum; ++i) {
        GElf_Phdr phdr;
        if (!gelf_getphdr(elf_, int(i), &phdr)) {
            logger_.error("failed to get phdr %d", int(i));
            return false;
        }
        if (phdr.p_type != PT_NULL && phdr.p_filesz != 0 && !inFile(phdr.p_offset, phdr.p_filesz, fileSize)) {
            logger_.error("%s: offset %llu: phdr %d (%llu bytes) runs past the end of the file (%llu bytes)",
                          path_.constData(), static_cast<unsigned long long>(phdr.p_offset), int(i),
                          static_cast<unsigned long long>(phdr.p_filesz), static_cast<unsigned long long>(fileSize));
            return false;
        }
        segments.append(Segment{phdr.p_paddr, phdr.p_filesz, phdr.p_memsz, phdr.p_offset});
    }

    std::stable_sort(symbolsByAddress_.begin(), symbolsByAddress_.end(), byMaskedAddress);
    std::stable_sort(symbolsByName_.begin(), symbolsByName_.end(), byName);
    std::stable_sort(sections_.begin(), sections_.end(),
                     [](const ElfSection& a, const ElfSection& b) { return a.maskedAddress < b.maskedAddress; });

    placeSymbols();
    indexSections();
    // Everything is read out of libelf's copy now: a large image is not
    // held twice for the rest of the work.
    segments_ = segments;
    segmentsRead_ = true;
    elf_end(elf_);
    elf_ = nullptr;
    elfImage_ = QByteArray();
    return true;
}

// Each symbol goes to the first section, in list order, whose range holds
// its value (unmasked and 32-bit, as the section header states it). The
// ranges are cut at every section bound into pieces held by one first
// section each, in one sweep; a symbol then finds its piece by a binary
// search, where a walk over the sections for each symbol cost their number
// (symbols outside every section looked at all of them).
void ElfUtils::placeSymbols()
{
    quint64 steps = 0;
    const size_t count = size_t(sections_.size());
    auto startOf = [&](int i) { return quint64(sections_.at(i).address); };
    auto endOf = [&](int i) { return quint64(sections_.at(i).address) + sections_.at(i).size; };
    std::vector<int> byStart(count);
    for (size_t i = 0; i < count; ++i)
        byStart[i] = int(i);
    std::vector<int> byEnd = byStart;
    std::sort(byStart.begin(), byStart.end(), [&](int a, int b) { return ++steps, startOf(a) < startOf(b); });
    std::sort(byEnd.begin(), byEnd.end(), [&](int a, int b) { return ++steps, endOf(a) < endOf(b); });

    // From `from` up to the next piece, `section` holds the addresses
    // first (-1: none does).
    struct Piece
    {
        quint64 from;
        int section;
    };
    std::vector<Piece> pieces;
    auto later = [&](int a, int b) { return ++steps, a > b; };
    std::priority_queue<int, std::vector<int>, decltype(later)> open(later);
    std::vector<bool> ended(count, false);
    size_t s = 0, e = 0;
    // Every section ends after it starts: the last bound is an end.
    while (e < count) {
        const quint64 at = s < count ? std::min(startOf(byStart[s]), endOf(byEnd[e])) : endOf(byEnd[e]);
        for (; e < count && endOf(byEnd[e]) == at; ++e)
            ended[size_t(byEnd[e])] = true;
        for (; s < count && startOf(byStart[s]) == at; ++s)
            open.push(byStart[s]);
        while (!open.empty() && ended[size_t(open.top())])
            open.pop();
        const int first = open.empty() ? -1 : open.top();
        if (pieces.empty() || pieces.back().section != first)
            pieces.push_back({at, first});
    }

    for (ElfSymbol* symbol : symbolsByAddress_) {
        const quint64 value = quint32(symbol->st_value);
        auto after = std::upper_bound(pieces.begin(), pieces.end(), value,
                                      [&](quint64 v, const Piece& p) { return ++steps, v < p.from; });
        if (after != pieces.begin() && std::prev(after)->section >= 0)
            sections_[std::prev(after)->section].symbols.append(symbol);
    }
    steps_ += steps;
}

// What symbolAt looks up: the sections' masked ends in a tree of maxima
// (the first section holding an address is found without a walk over those
// below it), and in each section's list the last acceptable symbol at or
// before each place and the preferred one of each address.
void ElfUtils::indexSections()
{
    int leaves = 1;
    while (leaves < sections_.size())
        leaves *= 2;
    reach_.assign(size_t(2 * leaves), 0);
    for (int i = 0; i < sections_.size(); ++i)
        reach_[size_t(leaves + i)] = quint64(sections_.at(i).maskedAddress) + sections_.at(i).size;
    for (int node = leaves - 1; node > 0; --node)
        reach_[size_t(node)] = std::max(reach_[size_t(2 * node)], reach_[size_t(2 * node + 1)]);

    symbolIndex_.clear();
    symbolIndex_.resize(size_t(sections_.size()));
    for (int k = 0; k < sections_.size(); ++k) {
        const QList<ElfSymbol*>& list = sections_.at(k).symbols;
        SymbolIndex& index = symbolIndex_[size_t(k)];
        index.lastAcceptable.resize(size_t(list.size()));
        index.preferred.resize(size_t(list.size()));
        int last = -1;
        for (int i = 0; i < list.size(); ++i) {
            if (isAcceptable(list.at(i)))
                last = i;
            index.lastAcceptable[size_t(i)] = last;
            // The first of an address answers for the ones after it.
            const bool sameAsBefore = i > 0 && list.at(i - 1)->maskedAddress == list.at(i)->maskedAddress;
            index.preferred[size_t(i)] = sameAsBefore ? index.preferred[size_t(i - 1)] : preferredAt(list, i);
        }
    }
}

// The first section at or after `from` and before `to` whose masked end
// lies above `key`, below tree node `node` (covering [lo, hi)); -1 if none.
int ElfUtils::firstReaching(int node, int lo, int hi, int from, int to, quint64 key, quint64& steps) const
{
    ++steps;
    if (hi <= from || lo >= to || reach_[size_t(node)] <= key)
        return -1;
    if (hi - lo == 1)
        return lo;
    const int mid = (lo + hi) / 2;
    const int left = firstReaching(2 * node, lo, mid, from, to, key, steps);
    return left >= 0 ? left : firstReaching(2 * node + 1, mid, hi, from, to, key, steps);
}

bool ElfUtils::loadSections()
{
    size_t shstrndx = 0;
    if (elf_getshdrstrndx(elf_, &shstrndx) != 0) {
        logger_.error("failed to get shstrndx");
        return false;
    }
    const quint64 fileSize = quint64(fileData_.size());
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(elf_, scn)) != nullptr) {
        GElf_Shdr shdr;
        if (!gelf_getshdr(scn, &shdr)) {
            logger_.error("failed to get shdr");
            return false;
        }
        const char* name = elf_strptr(elf_, shstrndx, shdr.sh_name);
        if (!name) {
            logger_.error("%s: section %zu: its name at %u lies outside the section name table (section %zu)",
                          path_.constData(), elf_ndxscn(scn), shdr.sh_name, shstrndx);
            logger_.error("failed to get section name");
            return false;
        }
        if (shdr.sh_type == SHT_PROGBITS) {
            if (shdr.sh_size == 0 || !(shdr.sh_flags & SHF_ALLOC))
                continue;
            if (!inFile(shdr.sh_offset, shdr.sh_size, fileSize)) {
                logger_.error("%s: offset %llu: section %s (%llu bytes) runs past the end of the file (%llu bytes)",
                              path_.constData(), static_cast<unsigned long long>(shdr.sh_offset), name,
                              static_cast<unsigned long long>(shdr.sh_size),
                              static_cast<unsigned long long>(fileSize));
                return false;
            }
            ElfSection section;
            section.address = quint32(shdr.sh_addr);
            section.maskedAddress = maskAddress(section.address);
            section.size = quint32(shdr.sh_size);
            section.name = QByteArray(name);
            // The file's own bytes, not a copy (see ElfSection::data).
            section.data = QByteArray::fromRawData(fileData_.constData() + shdr.sh_offset, int(shdr.sh_size));
            section.type = shdr.sh_type;
            section.flags = quint32(shdr.sh_flags);
            sections_.append(section);
        } else if (shdr.sh_type == SHT_SYMTAB) {
            if (!loadSymbols(scn, shdr.sh_link, shdr.sh_offset, shdr.sh_size, shdr.sh_entsize))
                return false;
        }
    }
    return true;
}

bool ElfUtils::loadSymbols(void* scnHandle, quint32 link, quint64 offset, quint64 size, quint64 entrySize)
{
    Elf_Scn* scn = static_cast<Elf_Scn*>(scnHandle);
    if (!inFile(offset, size, quint64(fileData_.size()))) {
        logger_.error("%s: offset %llu: the symbol table (%llu bytes) runs past the end of the file (%lld bytes)",
                      path_.constData(), static_cast<unsigned long long>(offset),
                      static_cast<unsigned long long>(size), static_cast<long long>(fileData_.size()));
        logger_.error("failed to get symtab data");
        return false;
    }
    // A zero entry size gives no count; such a table is damaged.
    if (entrySize == 0) {
        logger_.error("%s: section %zu: symbol table of entry size 0, 16 expected", path_.constData(),
                      elf_ndxscn(scn));
        return false;
    }
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data) {
        logger_.error("failed to get symtab data");
        return false;
    }
    const quint64 count = size / entrySize;
    for (quint64 i = 0; i < count; ++i) {
        GElf_Sym sym;
        if (!gelf_getsym(data, int(i), &sym)) {
            logger_.error("%s: section %zu: symbol %llu does not read, the table's entry size being %llu (16 expected)",
                          path_.constData(), elf_ndxscn(scn), static_cast<unsigned long long>(i),
                          static_cast<unsigned long long>(entrySize));
            logger_.error("failed to get sym %d", int(i));
            return false;
        }
        const char* name = elf_strptr(elf_, link, sym.st_name);
        if (!name) {
            logger_.error("%s: symbol %llu: its name at %u lies outside the string table (section %u)",
                          path_.constData(), static_cast<unsigned long long>(i), sym.st_name, link);
            logger_.error("failed to get sym name");
            return false;
        }
        ElfSymbol* symbol = new ElfSymbol;
        symbol->st_name = sym.st_name;
        symbol->st_info = sym.st_info;
        symbol->st_other = sym.st_other;
        symbol->st_shndx = sym.st_shndx;
        symbol->st_value = sym.st_value;
        symbol->st_size = sym.st_size;
        symbol->maskedAddress = maskAddress(quint32(sym.st_value));
        symbol->name = QByteArray(name);
        symbolsByName_.append(symbol);
        symbolsByAddress_.append(symbol);
    }
    return true;
}

bool ElfUtils::isAcceptable(const ElfSymbol* symbol) const
{
    const QByteArray& name = symbol->name;
    // Section and null symbols have no name of their own.
    if (name.isEmpty() || name.startsWith('$'))
        return false;
    if (machine_ == 8) {
        if (name.startsWith("__pool_") || name.startsWith("__pend_") || name.startsWith("__jump_") ||
            name.startsWith("__jend_"))
            return false;
    }
    return true;
}

// Among acceptable symbols at the address of list[index], a function or
// object over a plain label, a global over a local, else the first.
const ElfSymbol* ElfUtils::preferredAt(const QList<ElfSymbol*>& list, int index) const
{
    auto rank = [](const ElfSymbol* s) {
        const int type = s->st_info & 0xF;
        const int bind = s->st_info >> 4;
        return ((type == STT_FUNC || type == STT_OBJECT) ? 2 : 0) + (bind != STB_LOCAL ? 1 : 0);
    };
    const quint32 address = list.at(index)->maskedAddress;
    int first = index;
    while (first > 0 && list.at(first - 1)->maskedAddress == address)
        --first;
    const ElfSymbol* best = nullptr;
    for (int i = first; i < list.size() && list.at(i)->maskedAddress == address; ++i) {
        const ElfSymbol* s = list.at(i);
        if (isAcceptable(s) && (!best || rank(s) > rank(best)))
            best = s;
    }
    return best;
}

bool ElfUtils::symbolAt(quint32 address, QString& name, uint& offset) const
{
    const quint32 key = maskAddress(address) | 1;
    quint64 steps = 0;
    // Sections starting at or below the key; of those, each whose end lies
    // above it, in list order.
    const auto past = std::upper_bound(sections_.begin(), sections_.end(), key, [&](quint32 k, const ElfSection& s) {
        return ++steps, k < s.maskedAddress;
    });
    const int below = int(past - sections_.begin());
    const int leaves = int(reach_.size() / 2);
    const ElfSymbol* symbol = nullptr;
    for (int next = 0; !symbol;) {
        const int k = firstReaching(1, 0, leaves, next, below, key, steps);
        if (k < 0)
            break;
        next = k + 1;
        const QList<ElfSymbol*>& list = sections_.at(k).symbols;
        const SymbolIndex& index = symbolIndex_[size_t(k)];
        // The last acceptable symbol at or below the key: the first one at
        // the key itself, or any before it.
        const auto it = std::lower_bound(list.begin(), list.end(), key, [&](const ElfSymbol* s, quint32 value) {
            return ++steps, s->maskedAddress < value;
        });
        const int at = int(it - list.begin());
        int found = -1;
        if (at < list.size() && list.at(at)->maskedAddress == key)
            found = index.lastAcceptable[size_t(at)];
        else if (at > 0)
            found = index.lastAcceptable[size_t(at - 1)];
        if (found >= 0)
            symbol = index.preferred[size_t(found)];
    }
    steps_ += steps;
    if (!symbol)
        return false;
    name = QString::fromUtf8(symbol->name);
    offset = key - symbol->maskedAddress;
    return true;
}

bool ElfUtils::findSymbol(const QString& name, uint& address) const
{
    uint size = 0;
    return findSymbol(name, address, size);
}

bool ElfUtils::findSymbol(const QString& name, uint& address, uint& size) const
{
    const QByteArray key = name.toUtf8();
    auto over = symbolOverrides.constFind(key);
    if (over != symbolOverrides.constEnd()) {
        address = over.value();
        size = 0;
        return true;
    }
    auto it = std::lower_bound(symbolsByName_.begin(), symbolsByName_.end(), key,
                               [](const ElfSymbol* s, const QByteArray& k) { return qstrcmp(s->name, k) < 0; });
    if (it == symbolsByName_.end() || (*it)->name != key)
        return false;
    address = quint32((*it)->st_value);
    size = quint32((*it)->st_size);
    return true;
}

QList<ElfSectionData> ElfUtils::sectionContents() const
{
    QList<ElfSectionData> result;
    // Copies of their own: they may outlive this object and its file bytes.
    for (const ElfSection& section : sections_)
        result.append(ElfSectionData{section.address, QByteArray(section.data.constData(), section.data.size())});
    return result;
}

QByteArray ElfUtils::readRange(quint32 start, quint32 end) const
{
    if (qint32(end - start) <= 0)
        return QByteArray();
    const quint32 length = end - start;

    if (!segmentsRead_) {
        logger_.error("failed to get phdr num");
        return QByteArray();
    }
    quint64 low = ~quint64(0);
    quint64 high = 0;
    for (const Segment& segment : segments_) {
        const quint64 c = quint32(segment.paddr);
        low = std::min(low, c);
        high = std::max(high, c + std::max<quint64>(segment.filesz, segment.memsz));
    }
    const quint64 span = high > low ? high - low : 0;
    if (length > span + kRangeSlack) {
        logger_.debug("range 0x%x to 0x%x is far beyond the load segments", start, end);
        return QByteArray();
    }
    if (length > kMaxByteArraySize) {
        logger_.debug("range 0x%x to 0x%x is larger than %lld bytes", start, end,
                      static_cast<long long>(kMaxByteArraySize));
        return QByteArray();
    }

    QByteArray image(int(length), '\0');
    const quint64 fileSize = quint64(fileData_.size());
    for (const Segment& segment : segments_) {
        // 64-bit sums: a segment that wraps past 4 GiB must not wrap here.
        const quint64 c = quint32(segment.paddr);
        const quint64 d = c + segment.filesz;
        const quint64 from = std::max<quint64>(start, c);
        const quint64 to = std::min<quint64>(d, end);
        if (to <= from)
            continue;
        const quint64 source = segment.offset + (from - c);
        if (source >= fileSize)
            continue;
        const quint64 count = std::min(to - from, fileSize - source);
        memcpy(image.data() + (from - start), fileData_.constData() + source, size_t(count));
    }
    return image;
}

ElfFileSet::~ElfFileSet()
{
    qDeleteAll(files_);
}

bool ElfFileSet::load(const QStringList& paths)
{
    for (const QString& path : paths) {
        ElfUtils* file = new ElfUtils(logger_);
        if (!ElfUtils::initLibrary(logger_) || !file->load(path)) {
            delete file;
            return false;
        }
        files_.append(file);
    }
    return true;
}

QString ElfFileSet::symbolize(quint32 address) const
{
    for (const ElfUtils* file : files_) {
        QString name;
        uint offset = 0;
        if (!file->symbolAt(address, name, offset))
            continue;
        if (offset != 0)
            return formatString("<%s+0x%x>", name.toUtf8().constData(), offset);
        return QString("<%1>").arg(name);
    }
    return QString();
}
