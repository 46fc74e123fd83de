// Hardware-description XML as hwcgen and hwsvdgen read it, with the C
// headers, the CMSIS-SVD file and the model dump made from what it read.
#include "FuzzSupport.h"

#include "DevDescModel.h"

#include <QDomDocument>
#include <QTextStream>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString path = fuzz::writeScratch("chip.xml", reinterpret_cast<const char*>(data), qint64(size));
    DevDescModel model(fuzz::logger());
    if (!model.loadXml(path))
        return 0;
    QString dump;
    QTextStream out(&dump);
    model.dumpModel(out);
    fuzz::clearScratch("headers");
    model.generateHeaders(fuzz::scratchPath("headers"));
    // What the SVD generator writes is XML a reader takes.
    QFile::remove(fuzz::scratchPath("chip.svd"));
    if (model.generateSvd(fuzz::scratchPath("chip.svd"))) {
        QFile svd(fuzz::scratchPath("chip.svd"));
        QDomDocument doc;
        if (!svd.open(QIODevice::ReadOnly) || !doc.setContent(&svd))
            __builtin_trap();
    }
    return 0;
}
