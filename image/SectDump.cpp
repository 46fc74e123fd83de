#include "SectDump.h"

#include "ElfConvert.h"
#include "FileIo.h"
#include "Format.h"

#include <QDir>
#include <QHash>

namespace {

quint32 fieldAt(const QByteArray& file, qint64 at, int size, bool big)
{
    if (at < 0 || at + size > file.size())
        return 0;
    quint32 value = 0;
    for (int i = 0; i < size; ++i) {
        const quint32 byte = quint8(file.at(int(at + (big ? i : size - 1 - i))));
        value = (value << 8) | byte;
    }
    return value;
}

// The index of the section header whose bytes are `section`'s, as readelf
// numbers sections; -1 when none is found.
long long headerIndex(const ElfUtils& elf, const ElfSection& section)
{
    const QByteArray& file = elf.fileData();
    const qint64 offset = section.data.constData() - file.constData();
    const bool big = file.size() > 5 && file.at(5) == 2;
    const quint32 table = fieldAt(file, 0x20, 4, big);
    const quint32 entry = fieldAt(file, 0x2e, 2, big);
    quint32 count = fieldAt(file, 0x30, 2, big);
    if (count == 0 && table != 0)
        count = fieldAt(file, qint64(table) + 0x14, 4, big);
    if (entry < 0x28)
        return -1;
    for (quint32 i = 0; i < count && qint64(table) + qint64(i + 1) * entry <= file.size(); ++i) {
        const qint64 at = qint64(table) + qint64(i) * entry;
        if (fieldAt(file, at + 0x10, 4, big) == quint64(offset) && fieldAt(file, at + 0x14, 4, big) == section.size)
            return i;
    }
    return -1;
}

}  // namespace

bool dumpElfSections(const Logger& logger, const QString& elfPath, const QString& outDir)
{
    ElfUtils elf(logger);
    if (!loadElfFile(logger, elf, elfPath))
        return false;
    // Names come from inside the file: a separator, a drive colon or a
    // dot name could put the output elsewhere.
    for (const ElfSection& section : elf.sections()) {
        const QString name = QString::fromUtf8(section.name);
        if (!name.isEmpty() && !isSafeEntryName(name)) {
            logger.error("%s: section %s: no plain file name, it would leave the folder", utf8(elfPath).constData(),
                         section.name.constData());
            return false;
        }
    }
    // Two sections of one name would be one file: neither can win. The
    // sections are named by their indexes, as the ELF file numbers them.
    QHash<QByteArray, int> seen;
    for (int i = 0; i < elf.sections().size(); ++i) {
        const ElfSection& section = elf.sections().at(i);
        const auto first = seen.constFind(section.name);
        if (first == seen.constEnd()) {
            seen.insert(section.name, i);
            continue;
        }
        long long a = headerIndex(elf, elf.sections().at(first.value()));
        long long b = headerIndex(elf, section);
        if (a > b)
            std::swap(a, b);
        logger.error("%s: sections %lld and %lld are both named %s: %s would hold both", utf8(elfPath).constData(), a,
                     b, section.name.constData(),
                     QString("%1/bin%2").arg(outDir, QString::fromUtf8(section.name)).toUtf8().constData());
        return false;
    }
    // The sections go in place together, into the folder made for them.
    OutputFileSet files(logger);
    files.makePath(outDir);
    for (const ElfSection& section : elf.sections()) {
        const QString path = QString("%1/bin%2").arg(outDir, QString::fromUtf8(section.name));
        if (!files.add(path, section.data))
            return false;
    }
    return files.commit();
}
