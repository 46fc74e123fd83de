#include "SectDump.h"

#include "ElfConvert.h"
#include "FileIo.h"

#include <QDir>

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
            logger.error("invalid section name %s", section.name.constData());
            return false;
        }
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
