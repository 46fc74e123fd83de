/*
 * Maps heap type names to values and holds the part that every heap report shares. It loads the
 * ELF file set, resolves symbols through it in load order, opens the output file and streams the
 * subclass's report into it.
 */
#include "HeapReport.h"

#include "ElfUtils.h"
#include "FileIo.h"

#include <QTextStream>

const EnumNameTable heapTypeTable = {
    {Heap6120AP, "6120AP"}, {Heap6120CP, "6120CP"}, {Heap7120, "7120"}, {Heap5190, "5190"}, {Heap5140, "5140"},
};

int heapTypeFromName(const QString& name)
{
    return enumValue(name, heapTypeTable);
}

QStringList heapTypeNames()
{
    return enumNames(heapTypeTable);
}

HeapReport::HeapReport(const Logger& logger, const QSharedPointer<BaseConnection>& connection)
    : logger(logger), connection(connection)
{
}

HeapReport::~HeapReport()
{
    delete elfFiles;
}

bool HeapReport::findSymbol(const QString& name, uint& address) const
{
    uint size = 0;
    return findSymbol(name, address, size);
}

// With no ELF set loaded, as after a failed load, every lookup fails.
bool HeapReport::findSymbol(const QString& name, uint& address, uint& size) const
{
    if (!elfFiles)
        return false;
    for (const ElfUtils* file : elfFiles->files())
        if (file->findSymbol(name, address, size))
            return true;
    return false;
}

bool HeapReport::report(const QStringList& elfFnames, const QString& fname)
{
    // A second call drops the set loaded by the first. After a failed load the pointer is cleared,
    // so the destructor does not free the set twice.
    delete elfFiles;
    elfFiles = new ElfFileSet(logger);
    if (!elfFiles->load(elfFnames)) {
        delete elfFiles;
        elfFiles = nullptr;
        return false;
    }

    OutputFile file(fname);
    if (!file.open()) {
        logger.error("failed to open %s for write", fname.toUtf8().constData());
        return false;
    }
    // Streamed straight into the file: a large heap makes a large report.
    QTextStream out(file.device());
    out.setCodec("UTF-8");
    const bool ok = report(out);
    out.flush();
    // A stream error skips the commit. The call returns true only if the file was written and the
    // subclass report also succeeded.
    if (out.status() != QTextStream::Ok || !file.commit()) {
        logger.error("failed to write %s", fname.toUtf8().constData());
        return false;
    }
    return ok;
}
