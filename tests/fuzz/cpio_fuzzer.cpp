// cpio archives (old binary format) inside packages.
#include "FuzzSupport.h"

#include "CpioArchive.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CpioArchive archive(fuzz::logger());
    if (!archive.setData(QByteArray(reinterpret_cast<const char*>(data), int(size))))
        return 0;
    for (const QString& name : archive.fileNames())
        archive.fileData(name);
    return 0;
}
