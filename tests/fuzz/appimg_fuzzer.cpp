// appimg files as appimginfo reads them, and the size and CRC fill-in.
#include "FuzzSupport.h"

#include "AppImg.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    printAppImgInfo(fuzz::logger(), fuzz::writeScratch("in.appimg", bytes));
    QByteArray image = bytes;
    finishAppImage(image);
    return 0;
}
