// pac packages as pacinfo, pacdump and the package writers read them. The
// first byte is a mode: bit 0 recomputes the size field and both CRCs so
// that mutations reach the records and the XML, bit 1 extracts every entry
// into a folder.
#include "FuzzSupport.h"

#include "Crc16.h"
#include "PacFile.h"

#include <QSet>
#include <QtEndian>

namespace {

void putLe(QByteArray& bytes, int at, quint32 value, int size)
{
    char field[4];
    qToLittleEndian<quint32>(value, field);
    bytes.replace(at, size, field, size);
}

void fixChecks(QByteArray& pac)
{
    if (pac.size() < int(PacFile::kHeaderSize))
        return;
    putLe(pac, 48, quint32(pac.size()), 4);
    putLe(pac, 2120, crc16(pac.constData(), 2120), 2);
    putLe(pac, 2122, crc16(pac.constData() + PacFile::kHeaderSize, size_t(pac.size()) - PacFile::kHeaderSize), 2);
}

} // namespace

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
        fixChecks(bytes);

    PacFile pac(fuzz::logger());
    if (!pac.parse(bytes))
        return 0;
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
