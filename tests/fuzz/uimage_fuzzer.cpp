// uImage files as uimageinfo reads them.
#include "FuzzSupport.h"

#include "UImage.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString path = fuzz::writeScratch("in.uimage", reinterpret_cast<const char*>(data), qint64(size));
    printUImageInfo(fuzz::logger(), path);
    return 0;
}
