// ELF reader: a firmware ELF file as the image and symbol commands read it,
// with the lod and binary conversions and sectdump.
#include "FuzzSupport.h"

#include "ElfConvert.h"
#include "ElfUtils.h"
#include "SectDump.h"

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
