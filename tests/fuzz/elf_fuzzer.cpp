// ELF reader: a firmware ELF file as the image and symbol commands read it,
// with the lod and binary conversions and sectdump. What it loads is held
// to the header tables read here from the bytes: the loaded sections, the
// symbol count and the load image agree with them.
#include "FormatChecks.h"

#include "ElfConvert.h"
#include "ElfUtils.h"
#include "SectDump.h"

#include <algorithm>
#include <vector>

namespace {

// The header tables of a 32-bit ELF file, in its byte order.
class Tables
{
public:
    explicit Tables(const QByteArray& file) : file_(file), big_(file.size() > 5 && file.at(5) == 2) {}

    // Zero past the end of the file.
    quint32 u16(quint64 at) const
    {
        return at + 2 > size() ? 0 : big_ ? qFromBigEndian<quint16>(p(at)) : qFromLittleEndian<quint16>(p(at));
    }
    quint32 u32(quint64 at) const
    {
        return at + 4 > size() ? 0 : big_ ? qFromBigEndian<quint32>(p(at)) : qFromLittleEndian<quint32>(p(at));
    }

    quint32 shoff() const { return u32(0x20); }
    // Extended numbering keeps the counts in section 0.
    quint32 shnum() const { return shoff() == 0 ? 0 : u16(0x30) ? u16(0x30) : u32(shoff() + 20); }
    quint32 phnum() const { return u16(0x2C) == 0xFFFF && shoff() ? u32(shoff() + 28) : u16(0x2C); }
    quint64 section(quint32 i, int field) const { return quint64(shoff()) + 40ull * i + quint64(field); }
    quint64 segment(quint32 i, int field) const { return quint64(u32(0x1C)) + 32ull * i + quint64(field); }
    quint64 size() const { return quint64(file_.size()); }
    QByteArray bytes(quint64 at, quint64 n) const { return file_.mid(int(at), int(n)); }

private:
    const char* p(quint64 at) const { return file_.constData() + at; }
    const QByteArray& file_;
    bool big_;
};

enum { kType = 4, kFlags = 8, kAddr = 12, kOffset = 16, kSize = 20, kEntSize = 36 };
enum { kPOffset = 4, kPAddr = 12, kPFileSize = 16 };

void checkLoaded(const ElfUtils& elf, const QByteArray& file)
{
    fuzz::expect(file.size() >= 52 && file.at(4) == 1, "elf: loaded a file that is not 32-bit ELF");
    const Tables t(file);
    // The sections kept: allocated PROGBITS with bytes, by address.
    struct Section { quint32 address; quint32 masked; QByteArray data; };
    std::vector<Section> expected;
    quint64 symbols = 0;
    std::vector<quint32> values;
    for (quint32 i = 1; i < t.shnum(); ++i) {
        const quint32 type = t.u32(t.section(i, kType));
        const quint32 size = t.u32(t.section(i, kSize));
        const quint32 offset = t.u32(t.section(i, kOffset));
        if (type == 1 && size != 0 && (t.u32(t.section(i, kFlags)) & 2)) {
            const quint32 address = t.u32(t.section(i, kAddr));
            expected.push_back({address, elf.maskAddress(address), t.bytes(offset, size)});
        } else if (type == 2) {
            const quint32 entrySize = t.u32(t.section(i, kEntSize));
            symbols += size / entrySize;
            // Entries of 16 bytes, the value the second word.
            for (quint32 k = 0; entrySize == 16 && k < size / 16; ++k)
                values.push_back(t.u32(quint64(offset) + 16ull * k + 4));
        }
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Section& a, const Section& b) { return a.masked < b.masked; });
    const QList<ElfSection>& sections = elf.sections();
    fuzz::expect(size_t(sections.size()) == expected.size(), "elf: %d sections loaded, the table has %zu",
                 sections.size(), expected.size());
    for (int i = 0; i < sections.size(); ++i) {
        const Section& e = expected[size_t(i)];
        fuzz::expect(sections.at(i).address == e.address && sections.at(i).size == quint32(e.data.size())
                         && sections.at(i).data == e.data,
                     "elf: section %d at 0x%x (%u bytes) loaded, the table has 0x%x (%d bytes)", i,
                     sections.at(i).address, sections.at(i).size, e.address, e.data.size());
    }
    fuzz::expect(quint64(elf.symbolsByAddress().size()) == symbols
                     && elf.symbolsByName().size() == elf.symbolsByAddress().size(),
                 "elf: %d symbols loaded, the tables hold %llu", elf.symbolsByAddress().size(),
                 static_cast<unsigned long long>(symbols));
    if (values.size() == size_t(symbols)) {
        std::vector<quint32> loaded;
        for (const ElfSymbol* symbol : elf.symbolsByAddress())
            loaded.push_back(quint32(symbol->st_value));
        std::sort(loaded.begin(), loaded.end());
        std::sort(values.begin(), values.end());
        fuzz::expect(loaded == values, "elf: symbol values differ from the table's");
    }

    // The load image after the entry point: every program header's file
    // bytes at its physical address, later ones over earlier ones, zeros
    // where none reaches.
    const quint32 start = elf.entry();
    const quint32 end = start + 0x1000;
    const QByteArray image = elf.readRange(start, end);
    if (image.isEmpty() || end < start)
        return;
    QByteArray model(int(end - start), '\0');
    for (quint32 i = 0; i < t.phnum(); ++i) {
        const quint64 c = t.u32(t.segment(i, kPAddr));
        const quint64 from = std::max<quint64>(start, c);
        const quint64 to = std::min<quint64>(c + t.u32(t.segment(i, kPFileSize)), end);
        const quint64 source = t.u32(t.segment(i, kPOffset)) + (from - c);
        if (to > from && source < t.size())
            model.replace(int(from - start), int(std::min(to - from, t.size() - source)),
                          t.bytes(source, std::min(to - from, t.size() - source)));
    }
    fuzz::expect(image == model, "elf: load image from 0x%x differs from what the program headers put there", start);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    ElfUtils::initLibrary(fuzz::logger());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString path = fuzz::writeScratch("in.elf", reinterpret_cast<const char*>(data), qint64(size));
    ElfUtils elf(fuzz::logger());
    if (!elf.load(path))
        return 0;
    checkLoaded(elf, QByteArray(reinterpret_cast<const char*>(data), int(size)));
    // Every lookup the commands make: by name, by address, and the load
    // image between symbols as elf2bin and mksimage read it. A range far
    // apart is as large as asked (gaps read as zeros), so only ranges up to
    // 16 MiB are taken.
    constexpr quint64 kLargestRange = 16u << 20;
    const ElfSymbol* previous = nullptr;
    for (const ElfSymbol* symbol : elf.symbolsByAddress()) {
        uint address = 0;
        uint symbolSize = 0;
        elf.findSymbol(QString::fromUtf8(symbol->name), address, symbolSize);
        QString name;
        uint offset = 0;
        elf.symbolAt(quint32(symbol->st_value) + 1, name, offset);
        if (previous && quint64(symbol->st_value) - previous->st_value <= kLargestRange)
            elf.readRange(quint32(previous->st_value), quint32(symbol->st_value));
        previous = symbol;
    }
    QString name;
    uint offset = 0;
    elf.symbolAt(elf.entry(), name, offset);
    elf.sectionContents();
    elf.readRange(elf.entry(), elf.entry() + 0x1000);

    ElfFileSet set(fuzz::logger());
    if (set.load({path}))
        set.symbolize(elf.entry());

    // The conversions and sectdump of the same file, between the default
    // flash symbols.
    ElfToLodOptions lod;
    lod.elfPath = path;
    lod.outputPath = fuzz::scratchPath("out.lod");
    lod.boot = true;
    elfToLod(fuzz::logger(), lod);
    ElfToBinOptions bin;
    bin.elfPath = path;
    bin.outputPath = fuzz::scratchPath("out.bin");
    elfToBin(fuzz::logger(), bin);
    dumpElfSections(fuzz::logger(), path, fuzz::box("sections"));
    fuzz::checkBox("sections");
    return 0;
}
