// JSON tweaks of a hardware description as hwcgen and hwsvdgen apply them,
// on the description the tests use, and the outputs made after them.
#include "HwdescOutputs.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startScriptEngine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString path = fuzz::writeScratch("tweak.json", reinterpret_cast<const char*>(data), qint64(size));
    DevDescModel model(fuzz::logger());
    if (!model.loadXml(KORVEX_HWDESC_FIXTURE))
        abort();
    if (!model.applyTweak(path))
        return 0;
    fuzz::makeHwdescOutputs(model);
    return 0;
}
