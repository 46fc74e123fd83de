// TRACE32 scripts as the offline memory image loads them, with the files
// they name. The input is the script, then the contents of a.bin and b.elf
// beside it, split by "\n--8<--\n" lines. Scripts that name files elsewhere
// end the run: the image may only read what the input gives.
#include "FuzzSupport.h"

#include "MemoryImage.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    ElfUtils::initLibrary(fuzz::logger());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QList<QByteArray> parts = fuzz::splitParts(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    while (parts.size() < 3)
        parts.append(QByteArray());
    if (parts[0].contains('/') || parts[0].contains('\\'))
        return 0;
    fuzz::clearScratch("cmm");
    QDir().mkpath(fuzz::scratchPath("cmm"));
    const QString script = fuzz::writeScratch("cmm/t.cmm", parts[0]);
    fuzz::writeScratch("cmm/a.bin", parts[1]);
    fuzz::writeScratch("cmm/b.elf", parts[2]);

    for (bool mips : {false, true}) {
        MemoryImage image(fuzz::logger(), mips);
        image.loadCmm(script);
        const QList<MemoryImage::Region> regions = image.regions();
        // The regions are ordered and neither overlap nor touch.
        for (int i = 1; i < regions.size(); ++i) {
            if (quint64(regions[i - 1].start) + quint64(regions[i - 1].bytes.size()) >= regions[i].start)
                __builtin_trap();
        }
        for (const MemoryImage::Region& region : regions) {
            QByteArray back(qMin(region.bytes.size() + 8, 4096), '\0');
            image.read(region.start - 4, back.data(), back.size());
            image.write(region.start + 1, QByteArray(3, '\x5a'));
        }
    }
    return 0;
}
