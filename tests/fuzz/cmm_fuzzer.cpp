// TRACE32 scripts as the offline memory image loads them, with the files
// they name. The input is the script, then the contents of a.bin and b.elf
// beside it, split by "\n--8<--\n" lines. A script whose load commands
// name a file in another folder ends the run: the image may only read what
// the input gives. Anything else may hold slashes (/NOCLEAR and the like).
#include "FuzzSupport.h"

#include "MemoryImage.h"

namespace {

// Whether a load command of the script names a file outside its folder,
// read as the image reads the lines.
bool namesOtherFolder(const QByteArray& script)
{
    for (QByteArray raw : script.split('\n')) {
        while (raw.endsWith('\r'))
            raw.chop(1);
        // Every byte, as the image reads a line: a NUL ends no field.
        const QString line = QString::fromUtf8(raw.constData(), raw.size());
        if (!line.startsWith("DATA.LOAD.", Qt::CaseInsensitive))
            continue;
        const QStringList fields = line.split(' ', Qt::SkipEmptyParts);
        if (fields.size() >= 2 && (fields.at(1).contains('/') || fields.at(1).contains('\\')))
            return true;
    }
    return false;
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
    QList<QByteArray> parts = fuzz::splitParts(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    while (parts.size() < 3)
        parts.append(QByteArray());
    if (namesOtherFolder(parts[0]))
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
