// pac packages as pacinfo, pacdump and the package writers read them: from
// the file, streamed as every command reads it, and from memory, which must
// agree. The first byte is a mode: bit 0 recomputes the size field and both
// CRCs so that mutations reach the records and the XML, bit 1 extracts every
// entry into a folder (as pacdump does, in one pass over the file, and from a
// package read) and saves the package, bit 2 loads the contents too
// (else they stay in the file until written). In a libFuzzer build the
// mutator below changes the package as a whole: the entry count, the record
// table (grown or cut to any length the input may take, the data moved
// behind it), a record's size, offset and data fields, and cuts at the end;
// then, mostly, it gives the size field and CRCs the bytes need, so that
// the changes reach past those checks.
#include "FuzzSupport.h"

#include "FileIo.h"
#include "PacChecks.h"

#include <QSet>

#include <random>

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

#ifdef KORVEX_LIBFUZZER
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

constexpr quint32 kHeader = PacFile::kHeaderSize;
constexpr quint32 kRecord = PacFile::kRecordSize;
// Header and record fields the mutator sets.
constexpr int kEntryCount = 1076;
constexpr int kRecordFields[] = {0, 1540, 1544, 1552, 1564};
constexpr int kDataOffset = 1552;

quint32 u32(const QByteArray& b, int at)
{
    return qFromLittleEndian<quint32>(b.constData() + at);
}

void setU32(QByteArray& b, int at, quint32 v)
{
    qToLittleEndian<quint32>(v, b.data() + at);
}

// The record table made `count` records long, the records kept first and
// empty ones after, the data behind it moved and the kept offsets with it.
QByteArray withRecords(const QByteArray& pac, quint32 count)
{
    const quint32 had = std::min<quint32>(u32(pac, kEntryCount), (quint32(pac.size()) - kHeader) / kRecord);
    const QByteArray data = pac.mid(int(kHeader + had * kRecord));
    QByteArray out = pac.left(int(kHeader));
    for (quint32 i = 0; i < count; ++i) {
        QByteArray record = i < had ? pac.mid(int(kHeader + i * kRecord), int(kRecord)) : QByteArray(int(kRecord), '\0');
        if (i >= had)
            setU32(record, 0, kRecord);
        else if (u32(record, kDataOffset) >= kHeader + had * kRecord)
            setU32(record, kDataOffset, u32(record, kDataOffset) + (count - had) * kRecord);
        out += record;
    }
    setU32(out, kEntryCount, count);
    return out + data;
}

// A value near what a size, count or offset field of this package holds.
quint32 nearValue(std::minstd_rand& rng, quint32 now, quint32 size)
{
    const quint32 small = 1 + rng() % 8;
    switch (rng() % 6) {
    case 0: return 0;
    case 1: return 0xFFFFFFFFu;
    case 2: return size - small;
    case 3: return size + small;
    case 4: return now + small;
    default: return now - small;
    }
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed)
{
    std::minstd_rand rng(seed);
    if (size < 1 + kHeader || rng() % 8 == 0)
        return LLVMFuzzerMutate(data, size, maxSize);
    QByteArray pac(reinterpret_cast<const char*>(data + 1), int(size - 1));
    const quint32 count = u32(pac, kEntryCount);
    const quint32 fit = (quint32(pac.size()) - kHeader) / kRecord;
    switch (rng() % 32) {
    case 0:
    case 1: // the count near its own value and what the table holds
        setU32(pac, kEntryCount, rng() % 2 ? nearValue(rng, count, fit) : fit + rng() % 3 - 1);
        break;
    case 2: { // the table of any length the input may take, short ones
        // more often (a long one costs every run made from it)
        const quint32 room = quint32((maxSize - 1 - std::min<size_t>(maxSize - 1, size_t(pac.size()))) / kRecord);
        const quint32 most = std::min<quint32>(fit, count) + room;
        const quint32 scale = 1u << (rng() % 10);
        pac = withRecords(pac, std::min(most, quint32(scale + rng() % scale)));
        break;
    }
    case 3:
    case 4:
    case 5:
    case 6: { // a field of one record
        const quint32 records = std::min(count, fit);
        if (records) {
            const int at = int(kHeader + rng() % records * kRecord) + kRecordFields[rng() % 5];
            setU32(pac, at, nearValue(rng, u32(pac, at), quint32(pac.size())));
        }
        break;
    }
    case 7: // cut short
        pac.chop(int(std::min<quint32>(quint32(pac.size()) - kHeader, 1 + rng() % 64)));
        break;
    default: {
        // A little longer at a time: the record table alone grows by much.
        const size_t had = size_t(pac.size());
        const size_t most = std::min(maxSize - 1, had + 1024);
        pac.resize(int(most));
        pac.resize(int(LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(pac.data()), had, most)));
        break;
    }
    }
    // Mostly checks that agree, sometimes as they are: the checks are
    // fuzzed too.
    if (rng() % 8 != 0)
        fuzz::fixPacChecks(pac);
    const size_t out = std::min(size_t(pac.size()), maxSize - 1);
    memcpy(data + 1, pac.constData(), out);
    return 1 + out;
}
#endif
