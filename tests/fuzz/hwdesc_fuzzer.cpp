// Hardware-description XML as hwcgen and hwsvdgen read it, with the C
// headers, the CMSIS-SVD file and the model dump made from what it read.
#include "HwdescOutputs.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startScriptEngine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString path = fuzz::writeScratch("chip.xml", reinterpret_cast<const char*>(data), qint64(size));
    DevDescModel model(fuzz::logger());
    if (!model.loadXml(path))
        return 0;
    fuzz::makeHwdescOutputs(model);
    return 0;
}
