// pac packages as pacinfo, pacdump and the package writers read them: from
// the file, streamed as every command reads it, and from memory, which must
// agree. The first byte is a mode: bit 0 recomputes the size field and both
// CRCs so that mutations reach the records and the XML, bit 1 extracts every
// entry into a folder (as pacdump does, in one pass over the file, and from a
// package read) and saves the package, bit 2 loads the contents too
// (else they stay in the file until written).
#include "FuzzSupport.h"

#include "FileIo.h"
#include "PacChecks.h"

#include <QSet>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Steering in(data, size);
    const quint8 mode = in.byte();
    QByteArray bytes = in.rest();
    if (mode & 1)
        fuzz::fixPacChecks(bytes);

    const QString path = fuzz::writeScratch("in.pac", bytes);
    PacFile pac(fuzz::logger());
    const bool loaded = pac.load(path, mode & 4);
    if (mode & 2) {
        // pacdump's one pass over the file: refuses what load refuses, and
        // what it writes is what load read.
        const QString out = fuzz::box("pacdump");
        PacFile dumped(fuzz::logger());
        const PacFile::DumpResult result = dumped.loadIntoDirectory(path, out);
        if ((result == PacFile::DumpResult::ParseFailed) == loaded)
            __builtin_trap();
        fuzz::checkBox("pacdump");
        if (result == PacFile::DumpResult::Done) {
            // (A name that is no plain file name, or that the system
            // refuses, is told and skipped.)
            for (const PacFileEntry& entry : pac.entries) {
                const QString entryPath = entry.Name.isEmpty() ? QString() : safeChildPath(out, entry.Name);
                QFile file(entryPath);
                if (!entryPath.isEmpty() && file.open(QIODevice::ReadOnly) && file.readAll() != pac.contentOf(entry))
                    __builtin_trap();
            }
        }
    }
    // The same bytes from memory: the same verdict, entries and contents.
    PacFile inMemory(fuzz::logger());
    if (inMemory.parse(bytes) != loaded)
        __builtin_trap();
    if (!loaded)
        return 0;
    if (inMemory.entries.size() != pac.entries.size())
        __builtin_trap();
    for (int i = 0; i < pac.entries.size(); ++i) {
        const PacFileEntry& entry = pac.entries[i];
        if (entry.ID != inMemory.entries[i].ID || pac.contentOf(entry) != inMemory.entries[i].content)
            __builtin_trap();
    }
    pac.print();
    for (const PacFileEntry& entry : pac.entries)
        pac.findFile(entry.ID);
    if (mode & 2) {
        const QString out = fuzz::box("pacdump");
        pac.dumpToDirectory(out);
        fuzz::checkBox("pacdump");
    }
    // A package the reader took is written so that the reader takes it
    // again, and writing that gives the same bytes. (Entries that share an
    // ID share their XML file element: the first of them takes it.) Not
    // with more than one XML entry: writing replaces the first only, and
    // the one kept is read as XML again, naming entries as it did before.
    int xmlEntries = 0;
    for (const PacFileEntry& entry : pac.entries)
        xmlEntries += entry.Flag == PacFile::kXmlFlag;
    const QByteArray written = pac.serialize();
    if (mode & 2) {
        // Saved as it is serialized, by a package read afresh (writing
        // rebuilds the XML entry of the package in memory).
        const QString saved = fuzz::scratchPath("out.pac");
        QFile::remove(saved);
        PacFile fresh(fuzz::logger());
        const bool wrote = fresh.load(path, mode & 4) && fresh.save(saved);
        QFile file(saved);
        if (wrote != !written.isEmpty()
            || (wrote && (!file.open(QIODevice::ReadOnly) || file.readAll() != written)))
            __builtin_trap();
    }
    if (written.isEmpty() || xmlEntries > 1)
        return 0;
    QSet<QString> ids;
    for (const PacFileEntry& entry : pac.entries)
        ids.insert(entry.ID);
    PacFile again(fuzz::logger());
    if (!again.parse(written) || (ids.size() == pac.entries.size() && again.serialize() != written))
        __builtin_trap();
    return 0;
}
