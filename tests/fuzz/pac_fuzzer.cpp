// pac packages as pacinfo, pacdump and the package writers read them. The
// first byte is a mode: bit 0 recomputes the size field and both CRCs so
// that mutations reach the records and the XML, bit 1 extracts every entry
// into a folder.
#include "FuzzSupport.h"

#include "Crc16.h"
#include "PacFile.h"

#include <QtEndian>

namespace {

void fixChecks(QByteArray& pac)
{
    if (pac.size() < int(PacFile::kHeaderSize))
        return;
    char* h = pac.data();
    qToLittleEndian<quint32>(quint32(pac.size()), h + 48);
    qToLittleEndian<quint16>(crc16(h, 2120), h + 2120);
    qToLittleEndian<quint16>(crc16(h + PacFile::kHeaderSize, size_t(pac.size()) - PacFile::kHeaderSize), h + 2122);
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
        fuzz::clearScratch("pacdump");
        pac.dumpToDirectory(fuzz::scratchPath("pacdump"));
    }
    // A package the reader took is written so that the reader takes it again.
    const QByteArray written = pac.serialize();
    PacFile again(fuzz::logger());
    if (!written.isEmpty() && !again.parse(written))
        __builtin_trap();
    return 0;
}
