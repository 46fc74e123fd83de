// The BMAConfig XML of a package, for a package named "FUZZ", and the
// document the writers make of what it read.
#include "FuzzSupport.h"

#include "PacFile.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PacFile pac(fuzz::logger());
    pac.ProdName = "FUZZ";
    // Entries the document may describe.
    for (const char* id : {"FDL", "NV", "Kernel"}) {
        PacFileEntry entry;
        entry.ID = id;
        entry.content = QByteArray(8, 'x');
        pac.entries.append(entry);
    }
    if (!pac.parseXml(QByteArray(reinterpret_cast<const char*>(data), int(size))))
        return 0;
    const QByteArray xml = pac.buildXml();
    PacFile again(fuzz::logger());
    again.ProdName = pac.ProdName;
    again.entries = pac.entries;
    if (!again.parseXml(xml))
        __builtin_trap();
    return 0;
}
