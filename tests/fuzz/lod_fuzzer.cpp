// lod text images: the model's load, merge, boot patch and save, and the
// lod2bin conversion.
#include "FuzzSupport.h"

#include "LodConvert.h"
#include "LodFile.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString path = fuzz::writeScratch("in.lod", reinterpret_cast<const char*>(data), qint64(size));
    LodFile lod(fuzz::logger());
    if (!lod.load(path))
        return 0;
    lod.mergePackets();
    lod.patchBootSector();
    quint32 checksum = 0;
    lod.text(size % 2 == 0, &checksum);
    lodToBin(fuzz::logger(), path, fuzz::scratchPath("out.bin"));
    return 0;
}
