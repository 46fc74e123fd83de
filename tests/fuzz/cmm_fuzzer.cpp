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

// The addresses of the script's plainest loads of a.bin, read by hand:
// "DATA.LOAD.BINARY a.bin 0x<1 to 8 hex digits>", maybe " /NOCLEAR", one
// space between fields. Whatever else the script holds, each such address
// must start memory of the image.
QList<quint32> plainLoads(const QByteArray& script)
{
    QList<quint32> addresses;
    for (QByteArray raw : script.split('\n')) {
        while (raw.endsWith('\r'))
            raw.chop(1);
        const QList<QByteArray> fields = raw.split(' ');
        if ((fields.size() != 3 && (fields.size() != 4 || fields[3] != "/NOCLEAR")) ||
            fields[0].toUpper() != "DATA.LOAD.BINARY" || fields[1] != "a.bin" || !fields[2].startsWith("0x"))
            continue;
        const QByteArray digits = fields[2].mid(2);
        if (digits.isEmpty() || digits.size() > 8 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return isxdigit(uchar(c)) != 0; }))
            continue;
        addresses.append(quint32(strtoul(digits.constData(), nullptr, 16)));
    }
    return addresses;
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
        // A file of bytes loaded where a plain load line says (fitting below
        // 4 GiB) is memory of the image: a load refused or read elsewhere is
        // a fault of the script reader.
        const quint64 mask = mips ? MemoryImage::kMipsMask : 0xFFFFFFFFu;
        for (const quint32 address : plainLoads(parts[0])) {
            const quint64 at = address & mask;
            if (parts[1].isEmpty() || at + quint64(parts[1].size()) > mask + 1)
                continue;
            if (std::none_of(regions.begin(), regions.end(), [&](const MemoryImage::Region& region) {
                    return region.start <= at && at < quint64(region.start) + quint64(region.bytes.size());
                }))
                __builtin_trap();
        }
        for (const MemoryImage::Region& region : regions) {
            QByteArray back(qMin(region.bytes.size() + 8, 4096), '\0');
            image.read(region.start - 4, back.data(), back.size());
            // Bytes written read back, whether they land inside the region
            // or run past its end by one and grow it.
            const quint32 last = region.start + quint32(region.bytes.size()) - 1;
            for (const auto& [at, length] : {std::make_pair(last, 2), std::make_pair(region.start + 1, 3)}) {
                const QByteArray bytes(length, '\x5a');
                image.write(at, bytes);
                QByteArray got(length, '\0');
                if (!image.read(at, got.data(), length) || got != bytes)
                    __builtin_trap();
            }
        }
    }
    return 0;
}
